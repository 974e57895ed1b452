// POST /api/nodes/{node}/control with {"action": N, "text": "..."} behind
// the bearer token. The handler checks it; the face hands the order to the
// source from its service(), outside the daemon's callbacks, and the request
// waits suspended for the outcome, keyed as the source sent it. The source's
// E2 session bounds the wait (its answer timeout, 504): the face has no
// timer of its own for it.

#include <string.h>

#include <algorithm>
#include <set>

#include "common/escaped_text.h"
#include "web/routes/json_writers.h"
#include "web/routes/route.h"

namespace pkt_web::control {

namespace {

// Equal length and equal bytes, in time that depends on the lengths only.
bool same_secret(std::string_view a, std::string_view b)
{
  size_t const n = std::max(a.size(), b.size());
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char const x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char const y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

std::string from_to(call const& c)
{
  return "http: control from " + c.peer() + " to node " + pkt_common::escaped_text(c.cap[0]);
}

void log_refused(face_state& f, call const& c, std::string const& why)
{
  f.log_limited("control refused", from_to(c) + " refused: " + why);
}

std::string body_over(face_state const& f) { return "body over " + std::to_string(f.opt.max_body_bytes) + " bytes"; }

}  // namespace

answer head(face_state& f, call& c)
{
  if (f.opt.token.empty()) return answer::error(404, "control is off: the RIC runs without --http-token-file");
  char const* auth = c.header("Authorization");
  std::string_view const a = auth != nullptr ? auth : "";
  if (a.substr(0, 7) != "Bearer ") {
    f.log_limited("control refused", "http: control from " + c.peer() + " refused: no bearer token");
    return answer::error(401, "a bearer token is required");
  }
  if (!same_secret(a.substr(7), f.opt.token)) {
    f.log_limited("control refused", "http: control from " + c.peer() + " refused: wrong token");
    return answer::error(403, "wrong token");
  }
  char const* cl = c.header("Content-Length");
  uint64_t n = 0;
  if (cl != nullptr && (!parse_u64_text(cl, UINT64_MAX, &n) || n > f.opt.max_body_bytes)) {
    log_refused(f, c, body_over(f));
    return answer::error(413, body_over(f));
  }
  return answer{};
}

answer send(face_state& f, call& c)
{
  if (c.too_big) {
    log_refused(f, c, body_over(f));
    return answer::error(413, body_over(f));
  }
  // A key given twice would leave it to the parser which one counts: such a
  // body is refused, whatever its values.
  std::vector<std::set<std::string>> keys;
  bool twice = false;
  json::parser_callback_t const seen = [&](int, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (ev == json::parse_event_t::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (ev == json::parse_event_t::key && !keys.empty() && parsed.is_string()) {
      if (!keys.back().insert(parsed.get<std::string>()).second) twice = true;
    }
    return true;
  };
  json const j = json::parse(c.body, seen, false);
  pkt_ctrl_msg_t msg{};
  std::string why;
  size_t text_len = 0;
  if (j.is_discarded() || !j.is_object()) {
    why = "the body is not a JSON object";
  } else if (twice) {
    why = "the body names a key twice";
  } else if (!j.contains("action") || !j["action"].is_number_unsigned() || j["action"].get<uint64_t>() > UINT32_MAX) {
    why = "\"action\" must be an integer from 0 to 4294967295";
  } else if (!j.contains("text") || !j["text"].is_string()) {
    why = "\"text\" must be a string";
  } else {
    std::string const& text = j["text"].get_ref<std::string const&>();
    if (text.size() >= sizeof(msg.pkt) || text.find('\0') != std::string::npos) {
      why = "\"text\" must be under " + std::to_string(sizeof(msg.pkt)) + " bytes, without NUL";
    } else {
      msg.action = j["action"].get<uint32_t>();
      memcpy(msg.pkt, text.data(), text.size());
      text_len = text.size();
    }
  }
  if (!why.empty()) {
    log_refused(f, c, why);
    return answer::error(400, why);
  }
  answer a;
  a.what = answer::kind::control;
  a.order.node = std::string(c.cap[0]);
  a.order.msg = msg;
  a.order.who = from_to(c);
  a.order.what = " (action " + std::to_string(msg.action) + ", " + std::to_string(text_len) + "-byte text)";
  return a;
}

bool submit(face_state& f, control_order const& o, size_t waiting, control_key* key, unsigned* status,
            std::string* body)
{
  auto refuse = [&](unsigned st, std::string const& why) {
    f.log_limited("control refused", o.who + " refused: " + why);
    *status = st;
    *body = to_text(json{{"error", why}});
    return false;
  };
  if (waiting >= kMaxControlsWaiting) return refuse(503, "too many control requests waiting for this node");
  control_sent const s = f.src->control(o.node, o.msg);
  switch (s.what) {
    case control_submit::unknown_node: return refuse(404, "unknown node");
    case control_submit::not_connected: return refuse(409, "the node is not connected");
    case control_submit::busy: return refuse(503, "too many control requests waiting for this node");
    case control_submit::sent: break;
  }
  if (s.at_once) {
    settle(f, o, *s.at_once, status, body);
    return false;
  }
  f.log(o.who + o.what + ": sent");
  *key = s.key;
  return true;
}

void settle(face_state& f, control_order const& o, control_result const& r, unsigned* status, std::string* body)
{
  char const* what = r.what == control_result::kind::acknowledged ? "acknowledged"
                     : r.what == control_result::kind::failed     ? "failed"
                     : r.what == control_result::kind::timed_out  ? "no answer in time"
                                                                  : "no answer: the node went away";
  f.log(o.who + o.what + ": " + what + (r.detail.empty() ? "" : ": " + pkt_common::escaped_text(r.detail, 256)));
  // The agent's answer, its refusal, the session's wait running out, or the
  // connection's end: 200, 502, 504, 502.
  *status = r.what == control_result::kind::acknowledged ? 200 : r.what == control_result::kind::timed_out ? 504 : 502;
  *body = to_text(json{{"node", o.node}, {"result", what}, {"detail", r.detail}});
}

}  // namespace pkt_web::control
