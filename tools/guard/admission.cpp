/*
 * Decides whether a peer may take the node id it claims, and reads the list of permitted ids.
 * Loading fills a separate set and installs it only after the last line has passed, so a failed
 * load leaves the previous list in force. Admission runs a fixed order of checks, and the first
 * that fails gives the verdict.
 */
#include "guard/admission.h"

#include <algorithm>
#include <fstream>

namespace pkt_guard {

char const* verdict_text(verdict v)
{
  switch (v) {
    case verdict::admitted: return "admitted";
    case verdict::already_live: return "node id already connected";
    case verdict::certificate_mismatch: return "node id differs from the certificate's";
    case verdict::not_allowed: return "node id not on the allow-list";
  }
  return "refused";
}

namespace {

bool printable_id(std::string_view s)
{
  // Bytes from 0x7f up fail whether char is signed or not: they are either negative or not below
  // 0x7f.
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char ch) { return ch > ' ' && ch < 0x7f; });
}

}  // namespace

bool allow_list::load(std::string const& path, std::string* err, size_t max_ids)
{
  std::ifstream in(path);
  if (!in) {
    *err = "cannot read the allow-list " + path;
    return false;
  }
  std::set<std::string> ids;
  std::string line;
  size_t n = 0;
  // A line longer than any id is refused as soon as it is seen.
  while (std::getline(in, line)) {
    ++n;
    if (line.size() > 4096) {
      *err = path + ":" + std::to_string(n) + ": line too long";
      return false;
    }
    size_t const b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos || line[b] == '#') continue;
    size_t const e = line.find_last_not_of(" \t\r");
    // For two blanks, "gnb-7" and a carriage return, b is 2 and e is 6, so 5 characters are taken.
    std::string id = line.substr(b, e - b + 1);
    if (!printable_id(id)) {
      *err = path + ":" + std::to_string(n) + ": not a node id (1 to 64 printable characters, no spaces)";
      return false;
    }
    ids.insert(std::move(id));
    // Tested on the set, so a repeated id does not count twice.
    if (ids.size() > max_ids) {
      *err = path + ": more than " + std::to_string(max_ids) + " ids";
      return false;
    }
  }
  ids_ = std::move(ids);
  return true;
}

verdict admit(claim const& c, bool live, allow_list const* allowed)
{
  // The certificate first: a peer that proves another identity learns
  // nothing about which ids are live or listed.
  if (c.over_tls && c.node_id != c.proven_cn) return verdict::certificate_mismatch;
  // A null list lets any id through, while an empty one refuses every id.
  if (allowed != nullptr && !allowed->contains(c.node_id)) return verdict::not_allowed;
  if (live) return verdict::already_live;
  return verdict::admitted;
}

}  // namespace pkt_guard
