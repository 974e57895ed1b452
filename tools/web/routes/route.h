#ifndef PKT_SM_WEB_ROUTES_ROUTE_H
#define PKT_SM_WEB_ROUTES_ROUTE_H

/*
 * The HTTP face's endpoints as a table of {method, pattern, handler}
 * (routes/table.cpp lists them all), with what a handler sees of a request
 * and what it hands back. Handlers know nothing of the daemon: the face
 * (http_face.cpp) assembles the request, checks it at the boundary, finds
 * its route, and turns the handler's answer into the daemon's response.
 *
 * A pattern is literal text with captures in braces. Matching is by the
 * literal prefix before the first capture and the literal suffix after the
 * last, with at least one byte between; a literal between two captures
 * splits at its last occurrence. So "/api/nodes/{node}/control" takes any
 * node id, slashes included.
 */

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "web/routes/face_state.h"
#include "web/web_assets.h"

namespace pkt_web {

// One request as its handler sees it: passed the boundary's checks (the
// path and the query are UTF-8, the body within the limit or flagged).
class call {
 public:
  virtual ~call() = default;
  std::string_view method, path;
  std::string_view cap[2];  // the pattern's captures, in order
  std::string body;         // routes that take one: what came, up to the limit
  bool too_big = false;     // it came over the limit (and was dropped)

  virtual char const* arg(char const* key) const = 0;     // the query's value, or null
  virtual char const* header(char const* key) const = 0;  // a request header, or null
  virtual std::string peer() const = 0;                   // "ip:port"
  // Registers the request as waiting for id: finish_wait(id, ...) answers
  // it, at once (before the handler returns) or later.
  virtual void wait_on(uint64_t id) = 0;
};

// A control request checked and ready to go. The face hands it to the
// source from its service(), once the daemon's callbacks have returned.
struct control_order {
  std::string node;
  pkt_ctrl_msg_t msg{};
  std::string who;   // "http: control from IP:PORT to node ID", escaped
  std::string what;  // " (action N, L-byte text)"
};

// What a handler hands back to the face.
struct answer {
  enum class kind {
    more,     // nothing to queue yet: the body is being read
    reply,    // status, body, type
    file,     // an embedded file
    events,   // an event stream, opened
    wait,     // suspended until finish_wait, or its deadline
    control,  // suspended; the order goes to the source, the outcome answers
  } what = kind::more;
  unsigned status = 200;
  std::string body;
  char const* type = "application/json";
  web_asset const* file = nullptr;
  std::unique_ptr<stream> events;
  int64_t deadline_ms = 0;  // monotonic
  control_order order;

  static answer json(unsigned status, nlohmann::json const& j);
  static answer error(unsigned status, std::string const& why);
  static answer text(unsigned status, std::string body, char const* type);
};

using handler = answer (*)(face_state& f, call& c);

struct route {
  std::string_view method;  // "GET" serves HEAD as well
  std::string_view pattern;
  handler head;  // run once the headers are in: refuses early, or `more` to read the body
  handler done;  // run once the request is whole (the body too, for routes that take one)
  // The 405 answer to another method on this path.
  char const* other_method;
  bool takes_body() const { return head != nullptr; }
};

// Every endpoint, in the order they are tried.
std::span<route const> route_table();

// The route for path, its captures in cap; null when none matches (the
// table ends in a catch-all, so only for a table without one).
route const* match_route(std::string_view path, std::string_view cap[2]);

// Digits only, at most max; false for anything else.
bool parse_u64_text(std::string_view s, uint64_t max, uint64_t* out);
bool parse_i64_text(std::string_view s, int64_t* out);

// The handlers, by resource.
namespace page {
answer file(face_state& f, call& c);  // the page's files; anything else: 404
}
namespace nodes {
answer list(face_state& f, call& c);
answer bearers(face_state& f, call& c);
}  // namespace nodes
namespace series {
// How long a read may take on the reader's thread: 504 beyond.
constexpr int kSeriesTimeoutMs = 10000;
answer read(face_state& f, call& c);
}  // namespace series
namespace control {
answer head(face_state& f, call& c);
answer send(face_state& f, call& c);
// An order handed to the source, `waiting` of the face's requests already
// waiting for its node. True with *key when it was sent and its outcome is
// to come; false with the answer (a refusal, or an outcome settled at once).
bool submit(face_state& f, control_order const& o, size_t waiting, control_key* key, unsigned* status,
            std::string* body);
// The answer to an order's outcome, logged.
void settle(face_state& f, control_order const& o, control_result const& r, unsigned* status, std::string* body);
}  // namespace control
namespace events {
answer open(face_state& f, call& c);
// The 10 Hz tick: the live view's points and rates, and every stream's events.
void tick(face_state& f);
}  // namespace events
namespace metrics {
answer page(face_state& f, call& c);
}

}  // namespace pkt_web

#endif
