#ifndef PKT_GUARD_ADMISSION_H
#define PKT_GUARD_ADMISSION_H

// Who may be which node at the RIC. A node claims its identity in the E2
// setup request (the GlobalE2node-ID, in its text form); the RIC admits the
// claim only when
//   - no live connection holds that identity already (the first stays),
//   - over TLS, the claim is exactly the subject CN of the certificate the
//     peer proved (so only the holder of a node's key can be that node),
//   - with an allow-list, the identity is on it.
// Without TLS nothing proves a claim; docs/security.md says what follows.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace pkt_guard {

enum class verdict { admitted, already_live, certificate_mismatch, not_allowed };

// The reason as the E2setupFailure and the log line say it.
char const* verdict_text(verdict v);

class allow_list {
 public:
  // One node id per line; blank lines and lines starting with '#' are
  // skipped; surrounding blanks trimmed. False (with *err naming the line)
  // on an unreadable file, an id that is not 1 to 64 printable characters,
  // or more than max_ids ids.
  bool load(std::string const& path, std::string* err, size_t max_ids = 1000000);
  bool contains(std::string_view id) const { return ids_.count(std::string(id)) != 0; }
  size_t size() const { return ids_.size(); }

 private:
  std::set<std::string> ids_;
};

struct claim {
  std::string_view node_id;  // from the E2 setup request
  bool over_tls = false;
  std::string_view proven_cn;  // over TLS: the verified certificate's CN
};

// live: whether a connection holds node_id now. allowed: null for no list.
verdict admit(claim const& c, bool live, allow_list const* allowed);

}  // namespace pkt_guard

#endif
