// POST /api/nodes/{node}/control with {"action": N, "text": "..."} behind
// the bearer token: sent to the node through the source; the request waits
// suspended for the agent's answer.

#include <string.h>

#include <algorithm>
#include <set>

#include "common/clock.h"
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

std::string from_to(call const& c) { return "http: control from " + c.peer() + " to node " + pkt_common::escaped_text(c.cap[0]); }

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
  std::string const node(c.cap[0]);
  std::string const what_line = from_to(c) + " (action " + std::to_string(msg.action) + ", " +
                                std::to_string(text_len) + "-byte text): ";
  // Registered before the source is asked: it may answer at once.
  uint64_t const id = f.next_wait++;
  c.wait_on(id);
  std::weak_ptr<int> alive = f.alive;
  face_state* fs = &f;
  control_submit const s = f.src->control(node, msg, [fs, alive, id, node, what_line](control_result res) {
    if (alive.expired()) return;
    char const* what = res.what == control_result::kind::acknowledged ? "acknowledged"
                       : res.what == control_result::kind::failed     ? "failed"
                       : res.what == control_result::kind::timed_out  ? "no answer in time"
                                                                       : "no answer: the node went away";
    try {
      if (!fs->waiting(id)) return;  // the wait expired first: already answered 504
      fs->log(what_line + what + (res.detail.empty() ? "" : ": " + pkt_common::escaped_text(res.detail, 256)));
      // The agent's answer, its refusal, or the session's own wait running
      // out first: 200, 502, 504, as the face's own deadline would.
      unsigned const status = res.what == control_result::kind::acknowledged ? 200
                              : res.what == control_result::kind::timed_out  ? 504
                                                                              : 502;
      fs->finish_wait(id, status, to_text(json{{"node", node}, {"result", what}, {"detail", res.detail}}));
    } catch (std::exception const& e) {
      fs->internal_error_off_request("a control outcome", e.what());
      fs->finish_wait(id, 500, "{\"error\":\"internal error\"}");
    }
  });
  if (s != control_submit::sent) c.stop_waiting();
  switch (s) {
    case control_submit::unknown_node:
      log_refused(f, c, "unknown node");
      return answer::error(404, "unknown node");
    case control_submit::not_connected:
      log_refused(f, c, "the node is not connected");
      return answer::error(409, "the node is not connected");
    case control_submit::busy:
      log_refused(f, c, "too many control requests waiting for this node");
      return answer::error(503, "too many control requests waiting for this node");
    case control_submit::sent: break;
  }
  answer a;
  a.what = answer::kind::wait;
  if (c.answered_at_once()) return a;
  f.log(from_to(c) + " (action " + std::to_string(msg.action) + ", " + std::to_string(text_len) + "-byte text): sent");
  a.deadline_ms = pkt_common::monotonic_ms() + f.opt.control_timeout_ms;
  a.expire_log = from_to(c) + " (action " + std::to_string(msg.action) + "): no answer within " +
                 std::to_string(f.opt.control_timeout_ms) + " ms";
  return a;
}

}  // namespace pkt_web::control
