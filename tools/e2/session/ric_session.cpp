/*
 * Runs the RIC's side of one E2 connection as a state machine without I/O: inputs are decoded
 * messages, the clock and local commands, and results are appended to a ric_output as messages to
 * send, events and a close flag. on_decoded() answers what could not be decoded and hands the rest
 * to on_pdu(), which picks a handler by phase and message type. Handlers keep two lists, subs_ and
 * controls_, of what is running or waits for an answer, and settle_phase() derives the phase from
 * the first. on_timer() expires entries that waited too long, and deadline() tells the host when
 * to call it. Endings go through close_now(), which resolves waiting controls and makes the
 * session ignore later input.
 */
#include "e2/session/ric_session.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <tuple>
#include <cstdlib>
#include <utility>

#include "e2ap/e2ap_node_id.h"

namespace e2sess {

namespace {

using e2ap::cause;
using e2ap::cause_kind;

// A subscription asks for one action, under this id. The admitted list of a response, incoming
// indications and modifications are all matched against it.
constexpr uint8_t kActionId = 1;

constexpr cause ric_request(uint8_t v) { return {cause_kind::ric_request, v}; }
// Used both in ErrorIndications and in the Failure messages of procedures that do not fit the
// current phase.
constexpr cause not_compatible_cause()
{
  return {cause_kind::protocol, e2ap::cause_protocol::message_not_compatible_with_receiver_state};
}

}  // namespace

// ------------------------------------------------------------ names ---

char const* ric_phase_name(ric_phase p)
{
  // Without a default label a compiler can warn when an enumerator has no name here; the "?" below
  // serves values outside the enumeration.
  switch (p) {
    case ric_phase::awaiting_setup: return "awaiting-setup";
    case ric_phase::subscribing: return "subscribing";
    case ric_phase::subscribed: return "subscribed";
    case ric_phase::idle: return "idle";
    case ric_phase::stopping: return "stopping";
    case ric_phase::closed: return "closed";
  }
  return "?";
}

char const* ric_event_kind_name(ric_event_kind k)
{
  switch (k) {
    case ric_event_kind::node_up: return "node-up";
    case ric_event_kind::setup_timed_out: return "setup-timed-out";
    case ric_event_kind::setup_refused: return "setup-refused";
    case ric_event_kind::subscribed: return "subscribed";
    case ric_event_kind::subscription_failed: return "subscription-failed";
    case ric_event_kind::unsubscribed: return "unsubscribed";
    case ric_event_kind::reset: return "reset";
    case ric_event_kind::control_outcome: return "control-outcome";
    case ric_event_kind::indications_dropped: return "indications-dropped";
    case ric_event_kind::error_indication: return "error-indication";
    case ric_event_kind::protocol_error: return "protocol-error";
    case ric_event_kind::node_down: return "node-down";
    case ric_event_kind::stopped: return "stopped";
    case ric_event_kind::service_update: return "service-update";
    case ric_event_kind::configuration_update: return "configuration-update";
    case ric_event_kind::delete_required: return "delete-required";
    case ric_event_kind::modification_required: return "modification-required";
    case ric_event_kind::removed: return "removed";
  }
  return "?";
}

char const* control_status_name(control_status s)
{
  switch (s) {
    case control_status::acknowledged: return "acknowledged";
    case control_status::failed: return "failed";
    case control_status::timed_out: return "timed-out";
    case control_status::not_sent: return "not-sent";
  }
  return "?";
}

// -------------------------------------------------------- components ---

bool component_order::operator()(e2ap::component_ref const& a, e2ap::component_ref const& b) const
{
  // The leading 0 or 1 sorts an absent id before any present one, and gives both cases the same
  // tuple type so that they can be compared field by field.
  auto gnb = [](std::optional<e2ap::gnb_id> const& g) {
    return g ? std::make_tuple(1, g->plmn.octets, g->value, g->bits)
             : std::make_tuple(0, std::array<uint8_t, 3>{}, uint32_t{0}, uint8_t{0});
  };
  auto enb = [](std::optional<e2ap::enb_id> const& e) {
    return e ? std::make_tuple(1, e->plmn.octets, e->value, e->bits)
             : std::make_tuple(0, std::array<uint8_t, 3>{}, uint32_t{0}, uint8_t{0});
  };
  // Each field decides only when all earlier ones are equal, which makes this a strict weak
  // ordering. Two references count as the same component only if no field differs, so a field left
  // out here would merge distinct components.
  if (a.iface != b.iface) return a.iface < b.iface;
  if (a.id.kind != b.id.kind) return a.id.kind < b.id.kind;
  if (a.id.name != b.id.name) return a.id.name < b.id.name;
  if (a.id.number != b.id.number) return a.id.number < b.id.number;
  // The node ids are optional, so they are tested for inequality first and ordered through the
  // tuples. The eNB id comes last and needs no such test: equal ids simply give false.
  if (a.id.gnb != b.id.gnb) return gnb(a.id.gnb) < gnb(b.id.gnb);
  return enb(a.id.enb) < enb(b.id.enb);
}

// -------------------------------------------------------- the session ---

ric_session::ric_session(ric_config cfg, ric_host& host, int64_t now_ms)
    : cfg_(std::move(cfg)), host_(host), period_ms_(cfg_.model->period_ms(cfg_.period))
{
  // The wait for the setup request starts at construction: created at 1000 with a timeout of 5000,
  // the session gives up at 6000. A timeout of 0 or less sets no deadline here. The model must
  // already be set in the configuration, because period_ms_ is read from it once, in the
  // initializer list.
  if (cfg_.setup_timeout_ms > 0) setup_deadline_ = now_ms + cfg_.setup_timeout_ms;
}

bool ric_session::is_up() const
{
  // Up means the setup was accepted and the session has not closed. Stopping is included, so code
  // that starts new work has to exclude it separately, as reset() and submit_control() do.
  return phase_ == ric_phase::subscribing || phase_ == ric_phase::subscribed || phase_ == ric_phase::idle ||
         phase_ == ric_phase::stopping;
}

// Stamps the session's period on the event whatever its kind, so a reader should look at period_ms
// only for kinds where it means something.
void ric_session::event(ric_output& out, ric_event_kind k, std::string text, std::optional<cause> c,
                        e2ap::ric_request_id req) const
{
  ric_event e{k, std::move(text)};
  e.cause = c;
  e.request = req;
  e.period_ms = period_ms_;
  out.events.push_back(std::move(e));
}

// Reports the end of one control but does not touch controls_: the caller removes the entry. An
// entry leaves that list only together with such an event, so a ticket gets one outcome.
void ric_session::control_outcome(ric_output& out, pending_control const& pc, control_status st, std::optional<cause> c,
                                  e2ap::bytes outcome, std::string why) const
{
  ric_event e{ric_event_kind::control_outcome, "control " + std::to_string(pc.ticket) + " (" +
                                                   request_text(pc.request) + "): " + control_status_name(st) +
                                                   (why.empty() ? std::string() : ": " + why)};
  e.request = pc.request;
  e.ticket = pc.ticket;
  e.status = st;
  e.cause = c;
  e.outcome = std::move(outcome);
  out.events.push_back(std::move(e));
}

// The node's name is known only after on_setup() accepts it. It is not cleared on closing, so the
// last events still name the node.
std::string ric_session::who() const { return node_text_.empty() ? std::string("connection") : "node " + node_text_; }

// Subscriptions and controls draw from the same counter, so a request id alone identifies what an
// answer belongs to.
e2ap::ric_request_id ric_session::next_request()
{
  // Instance ids are unique among what is outstanding on this connection;
  // 65536 of them and at most a few dozen outstanding, so the loop ends.
  for (;;) {
    // The counter advances even when the id turns out to be taken; otherwise the loop would test
    // the same id again for ever.
    e2ap::ric_request_id const r{cfg_.requestor_id, next_instance_++};
    // Retired subscriptions still block their id. Reports the node sent before it saw a reset can
    // therefore not be mistaken for traffic of a newer request.
    bool const used =
        std::any_of(subs_.begin(), subs_.end(), [&](subscription const& s) { return s.request == r; }) ||
        std::any_of(controls_.begin(), controls_.end(), [&](pending_control const& c) { return c.request == r; });
    if (!used) return r;
  }
}

// Entry point for the decoder's result. A readable message goes on to on_pdu(); a failure is
// either only reported, answered with the procedure's own Failure, or answered with an
// ErrorIndication.
void ric_session::on_decoded(e2ap::decode_result const& r, int64_t now_ms, ric_output& out)
{
  if (phase_ == ric_phase::closed) return;
  if (r.status == e2ap::decode_status::ok) {
    // Carry on with the message, and say which IEs were not understood.
    if (auto e = notify_report(r)) out.send.emplace_back(std::move(*e));
    // Runs after the notification about unknown IEs is queued, so that notification leaves before
    // the answer to the message itself.
    on_pdu(r.msg, now_ms, out);
    return;
  }
  cause const c = cause_for(r);
  std::string const what = "undecodable message from " + who() + " (procedure " + std::to_string(r.procedure_code) +
                           "), answered " + cause_text(c);
  // Some failures must not be answered. They are reported without a cause and do not count towards
  // the protocol error limit.
  if (!answer_decode_failure(r)) {
    event(out,
          r.status == e2ap::decode_status::unknown_message ? ric_event_kind::protocol_error
                                                           : ric_event_kind::error_indication,
          unanswered_text(r) + " from " + who() + "; not answered", std::nullopt);
    // An unanswered failure still ends a connection that has not been set up, since the first
    // message had to be an E2 setup.
    if (phase_ == ric_phase::awaiting_setup) close_now("not an E2 setup", out);
    return;
  }
  // Only an IE error qualifies: the message was then recognised as a setup request, so it can be
  // refused with the matching Failure and its diagnostics.
  bool const setup_request = r.procedure_code == static_cast<uint8_t>(e2ap::procedure::e2_setup) &&
                             r.kind == e2ap::message_kind::initiating && r.status == e2ap::decode_status::ie_error;
  if (setup_request && phase_ == ric_phase::awaiting_setup) {
    // The transaction id may itself be among the IEs that could not be read; 0 is then sent in its
    // place.
    out.send.emplace_back(e2ap::e2setup_failure{r.transaction_id.value_or(0), c, std::nullopt, e2ap::diagnostics(r)});
    // This path bypasses protocol_error() in order to report a refused setup instead of a general
    // fault, so it has to count the error itself.
    ++counters_.protocol_errors;
    event(out, ric_event_kind::setup_refused, "E2 setup request with IE problems refused: " + cause_text(c), c);
    close_now("E2 setup refused", out);
    return;
  }
  // The procedures a node starts that have a Failure: answered with it.
  using P = e2ap::procedure;
  auto const proc = static_cast<P>(r.procedure_code);
  // Before setup these procedures are not served, and their failures fall through to the
  // ErrorIndication at the end.
  if (phase_ != ric_phase::awaiting_setup &&
      (proc == P::ric_service_update || proc == P::e2node_configuration_update ||
       proc == P::ric_subscription_modification_required || proc == P::e2_removal)) {
    // failure_answer() may yield nothing, and the ErrorIndication below is then sent instead. The
    // model's RAN function id is passed along for building the answer.
    if (auto f = failure_answer(r, c, cfg_.model->ran_function_id())) {
      protocol_error(std::move(*f), c, what, out);
      return;
    }
  }
  // While the setup is awaited this also closes the session, because protocol_error() tolerates no
  // fault in that phase.
  protocol_error(error_indication_for(r, c), c, what, out);
}

// The order of the tests matters: an ErrorIndication is taken in every open phase, then the setup
// phase admits only its own messages, and only after that are the messages of a running connection
// tried.
void ric_session::on_pdu(e2ap::pdu const& msg, int64_t now_ms, ric_output& out)
{
  if (phase_ == ric_phase::closed) return;
  if (auto const* e = std::get_if<e2ap::error_indication>(&msg)) {
    on_error_indication(*e, out);
    return;
  }
  if (phase_ == ric_phase::awaiting_setup) {
    if (auto const* m = std::get_if<e2ap::e2setup_request>(&msg)) return on_setup(*m, now_ms, out);
    // The answer goes through protocol_error(), which in this phase also closes the connection.
    if (auto const* m = std::get_if<e2ap::e2node_configuration_update>(&msg)) {
      // The first message of an added association of a node set up
      // elsewhere: this RIC keeps one association a node.
      protocol_error(e2ap::e2node_configuration_update_failure{m->transaction_id, not_compatible_cause(), std::nullopt,
                                                               std::nullopt},
                     not_compatible_cause(),
                     "E2nodeConfigurationUpdate before E2 setup; answered " + cause_text(not_compatible_cause()), out);
      return;
    }
    not_compatible(msg, out);
    return;
  }
  if (auto const* m = std::get_if<e2ap::ric_indication>(&msg)) return on_indication(*m, now_ms, out);
  if (auto const* m = std::get_if<e2ap::ric_subscription_response>(&msg)) return on_sub_response(*m, now_ms, out);
  if (auto const* m = std::get_if<e2ap::ric_subscription_failure>(&msg)) return on_sub_failure(*m, out);
  if (auto const* m = std::get_if<e2ap::ric_control_acknowledge>(&msg)) {
    // An acknowledgement without an outcome is passed on as empty bytes, so a consumer of the
    // event cannot tell an absent outcome from an empty one.
    return on_control_answer(m->request, control_status::acknowledged, std::nullopt, m->outcome.value_or(e2ap::bytes{}),
                             msg, out);
  }
  // Shares its handler with the acknowledgement; only the status and the cause differ.
  if (auto const* m = std::get_if<e2ap::ric_control_failure>(&msg))
    return on_control_answer(m->request, control_status::failed, m->cause, m->outcome.value_or(e2ap::bytes{}), msg,
                             out);
  if (auto const* m = std::get_if<e2ap::ric_subscription_delete_response>(&msg))
    return on_delete_answer(m->request, std::nullopt, msg, out);
  if (auto const* m = std::get_if<e2ap::ric_subscription_delete_failure>(&msg))
    return on_delete_answer(m->request, m->cause, msg, out);
  if (auto const* m = std::get_if<e2ap::reset_request>(&msg)) return on_reset_request(*m, now_ms, out);
  if (auto const* m = std::get_if<e2ap::reset_response>(&msg)) {
    // Only the answer to the reset that is outstanding counts. One with another transaction id, or
    // one arriving after the reset timed out, is a protocol error.
    if (reset_transaction_ && m->transaction_id == *reset_transaction_) return on_reset_response(now_ms, out);
    not_compatible(msg, out);
    return;
  }
  if (auto const* m = std::get_if<e2ap::ric_service_update>(&msg)) return on_service_update(*m, now_ms, out);
  if (auto const* m = std::get_if<e2ap::e2node_configuration_update>(&msg)) return on_configuration_update(*m, out);
  if (auto const* m = std::get_if<e2ap::ric_subscription_delete_required>(&msg))
    return on_delete_required(*m, now_ms, out);
  if (auto const* m = std::get_if<e2ap::ric_subscription_modification_required>(&msg))
    return on_modification_required(*m, out);
  if (auto const* m = std::get_if<e2ap::e2_removal_request>(&msg)) return on_removal(*m, out);
  // Outcomes of procedures this RIC never starts.
  if (std::holds_alternative<e2ap::ric_subscription_modification_response>(msg) ||
      std::holds_alternative<e2ap::ric_subscription_modification_failure>(msg) ||
      std::holds_alternative<e2ap::ric_query_response>(msg) || std::holds_alternative<e2ap::ric_query_failure>(msg)) {
    unknown_request(msg, out);
    return;
  }
  if (auto const* m = std::get_if<e2ap::e2setup_request>(&msg)) {
    // The node set up on this connection already: refuse the second setup and
    // keep serving the first.
    protocol_error(e2ap::e2setup_failure{m->transaction_id, not_compatible_cause(), std::nullopt, std::nullopt},
                   not_compatible_cause(), "second E2setupRequest from " + who() + "; refused, the first stays", out);
    return;
  }
  // What remains is a message that is not handled on a connection already set up, such as one that
  // only a RIC sends.
  not_compatible(msg, out);
}

// Answers a message that does not fit the phase. It counts as a protocol error and may therefore
// close the session.
void ric_session::not_compatible(e2ap::pdu const& msg, ric_output& out)
{
  protocol_error(error_indication_about(msg, not_compatible_cause()), not_compatible_cause(),
                 std::string(e2ap::message_name(msg)) + " from " + who() + " while " + ric_phase_name(phase_) +
                     "; answered " + cause_text(not_compatible_cause()),
                 out);
}

// Answers a message whose request id matches nothing in the state it needs. That includes a second
// response for a subscription already active, not just ids never issued.
void ric_session::unknown_request(e2ap::pdu const& msg, ric_output& out)
{
  cause const c = ric_request(e2ap::cause_ric_request::request_id_unknown);
  // The id may be missing from the message, in which case the text shows "?".
  auto const req = request_of(msg);
  protocol_error(error_indication_about(msg, c), c,
                 std::string(e2ap::message_name(msg)) + " from " + who() + " for request " +
                     (req ? request_text(*req) : std::string("?")) + ", which is not outstanding; answered " +
                     cause_text(c),
                 out);
}

// Single path for a fault that is answered: queue the reply, count, report, then decide about
// closing. The reply is queued first, so it still goes out when this fault ends the session.
// Closing empties subs_, so a caller must not use a subscription pointer after this call.
void ric_session::protocol_error(e2ap::pdu reply, cause sent, std::string text, ric_output& out)
{
  out.send.push_back(std::move(reply));
  ++counters_.protocol_errors;
  event(out, ric_event_kind::protocol_error, std::move(text), sent);
  // Before setup the first fault is enough to close.
  if (phase_ == ric_phase::awaiting_setup) {
    close_now("no E2 setup first", out);
  } else if (counters_.protocol_errors >= cfg_.max_protocol_errors) {
    // The count already includes this fault: with a limit of 3 the third one closes.
    close_now(std::to_string(counters_.protocol_errors) + " protocol errors", out);
  }
}

// Brings the session to its final phase. Controls are resolved before the node is reported down,
// so their events come first in the output.
void ric_session::close_now(std::string why, ric_output& out)
{
  // A repeated call adds no second set of events.
  if (phase_ == ric_phase::closed) return;
  // Has to be read before the phase changes, because is_up() is false once the session is closed.
  bool const was_up = is_up();
  for (pending_control const& pc : controls_)
    control_outcome(out, pc, control_status::not_sent, std::nullopt, {}, "the connection closes");
  // Cleared only after each waiting control got its outcome above; the other way round their
  // tickets would never be resolved.
  controls_.clear();
  subs_.clear();
  subscribed_ms_.reset();
  phase_ = ric_phase::closed;
  out.close = true;
  // A node that never finished its setup was not reported up, so it is not reported down either.
  if (was_up) event(out, ric_event_kind::node_down, who() + " down: " + why, std::nullopt);
}

// ------------------------------------------------------------- setup ---

void ric_session::on_setup(e2ap::e2setup_request const& m, int64_t now_ms, ric_output& out)
{
  uint16_t const rf = cfg_.model->ran_function_id();
  std::string const text = e2ap::node_id_text(m.node);
  // The model handles one RAN function; the setup can succeed only if the node offers that id,
  // whatever else it lists.
  auto const ours = std::find_if(m.functions.begin(), m.functions.end(),
                                 [rf](e2ap::ran_function_item const& f) { return f.id == rf; });
  // A refused setup is a well-formed exchange: it gets an E2setupFailure and closes the
  // connection, but counts no protocol error.
  auto refuse = [&](cause c, std::string why) {
    out.send.emplace_back(e2ap::e2setup_failure{m.transaction_id, c, std::nullopt, std::nullopt});
    event(out, ric_event_kind::setup_refused,
          "E2 setup of " + (text.empty() ? std::string("a node") : text) + " refused: " + why + " (" + cause_text(c) +
              ")",
          c);
    close_now("E2 setup refused", out);
  };
  // A node is named by its id's text everywhere; an id without one (a PLMN
  // that is not BCD, a value beyond its length) names no node: every such
  // peer would share the name ''.
  if (text.empty()) {
    refuse({cause_kind::protocol, e2ap::cause_protocol::semantic_error},
           "its GlobalE2node-ID has no text form (a PLMN that is not BCD, or an id beyond its length)");
    return;
  }
  if (ours == m.functions.end()) {
    refuse(ric_request(e2ap::cause_ric_request::ran_function_id_invalid),
           "no RAN function " + std::to_string(rf) + " among " + std::to_string(m.functions.size()) + " offered");
    return;
  }
  // The host is asked last, after the session's own checks, so it sees only nodes that have a name
  // and offer the function. No state has been stored yet, which lets a refusal simply close.
  setup_answer const a = host_.admit(m, text);
  if (!a.admit) {
    refuse(a.cause, "not admitted");
    return;
  }

  e2ap::e2setup_response resp;
  resp.transaction_id = m.transaction_id;
  resp.ric = cfg_.ric;
  // The revision is echoed as the node announced it.
  resp.accepted.push_back({ours->id, ours->revision});
  // Other functions do not spoil the setup; each is rejected on its own. If the node offers 2, 3
  // and 4 and the model uses 2, then 2 is accepted and 3 and 4 are listed as not supported.
  for (auto const& f : m.functions) {
    if (f.id == rf) continue;
    resp.rejected.push_back({f.id, {cause_kind::ric_service, e2ap::cause_ric_service::ran_function_not_supported}});
  }
  for (auto const& c : m.components) resp.components.push_back({c.iface, c.id, true, std::nullopt});
  out.send.emplace_back(std::move(resp));
  functions_.assign(1, *ours);
  components_.clear();
  // Remembers which components exist, since later configuration updates are judged against this
  // set.
  for (auto const& c : m.components) components_.insert({c.iface, c.id});
  node_ = m.node;
  node_text_ = text;
  // The setup was answered, so its timeout must no longer be pending.
  setup_deadline_ = no_deadline;
  phase_ = ric_phase::idle;
  event(
      out, ric_event_kind::node_up,
      "node " + text + " up: RAN function " + std::to_string(rf) + " revision " + std::to_string(ours->revision) +
          (resp.rejected.empty() ? std::string() : ", " + std::to_string(resp.rejected.size()) + " other(s) rejected"),
      std::nullopt);
  // Queued behind the setup response, so the node learns that it is accepted before it is asked to
  // report.
  subscribe(now_ms, out);
}

// ------------------------------------------------------ subscription ---

void ric_session::subscribe(int64_t now_ms, ric_output& out)
{
  // The model translates the configured period name into a trigger and, if it has one, an action
  // definition. An empty result means it does not take the name.
  std::optional<e2sm::subscription_bytes> sub = cfg_.model->subscription(cfg_.period);
  if (!sub) {
    // The connection stays up without a subscription; controls can still be sent.
    phase_ = ric_phase::idle;
    event(out, ric_event_kind::subscription_failed,
          "the RIC face refuses the period name; " + who() + " is not subscribed", std::nullopt);
    return;
  }
  e2ap::ric_subscription_request req;
  // The id is noted in subs_ below before the next call of next_request(), which is what keeps it
  // from being handed out twice.
  req.request = next_request();
  req.ran_function = cfg_.model->ran_function_id();
  req.event_trigger = std::move(sub->event_trigger);
  e2ap::ric_action act;
  act.id = kActionId;
  act.type = e2ap::action_type::report;
  if (sub->action_definition) act.definition = std::move(*sub->action_definition);
  req.actions.push_back(std::move(act));
  subscription s;
  s.request = req.request;
  // Starts the response timeout that on_timer() and deadline() compute from this value.
  s.asked_ms = now_ms;
  subs_.push_back(s);
  out.send.emplace_back(std::move(req));
  // Set directly instead of through settle_phase(), as the new entry is known to be waiting.
  phase_ = ric_phase::subscribing;
}

// The pointer refers into the vector, so it is invalid after anything that adds or removes
// subscriptions, including a protocol error that closes the session.
ric_session::subscription* ric_session::find_sub(e2ap::ric_request_id const& r)
{
  auto it = std::find_if(subs_.begin(), subs_.end(), [&](subscription const& s) { return s.request == r; });
  return it == subs_.end() ? nullptr : &*it;
}

// Leaves the phase alone; callers follow with settle_phase(). The argument must not refer to an
// element of subs_, because removal moves elements while they are still being compared with it.
void ric_session::drop_sub(e2ap::ric_request_id const& r)
{
  subs_.erase(std::remove_if(subs_.begin(), subs_.end(), [&](subscription const& s) { return s.request == r; }),
              subs_.end());
}

// Recomputes the phase from the subscriptions after one was changed or removed. Phases that do not
// depend on them (awaiting setup, stopping, closed) are left as they are.
void ric_session::settle_phase()
{
  if (phase_ == ric_phase::stopping || phase_ == ric_phase::closed || phase_ == ric_phase::awaiting_setup) return;
  // During a reset the old subscriptions are all retired and would count as none, giving idle. The
  // phase stays subscribing because a new request follows the node's answer.
  if (reset_transaction_) {
    phase_ = ric_phase::subscribing;
    return;
  }
  // One active subscription outweighs pending ones. Active plus pending gives subscribed, pending
  // alone gives subscribing, and retired entries alone give idle.
  bool active = false, pending = false;
  for (subscription const& s : subs_) {
    if (s.retired) continue;
    (s.active ? active : pending) = true;
  }
  phase_ = active ? ric_phase::subscribed : pending ? ric_phase::subscribing : ric_phase::idle;
  // The time of subscribing has meaning only while something is active.
  if (!active) subscribed_ms_.reset();
}

// The most indications a node may send in a burst, as the number of periods that fit into
// burst_credit_ms, but at least 2. With a credit of 1000 ms, a period of 100 ms allows 10; a
// period of 1000 ms would allow 1 and is raised to 2.
double ric_session::credit_cap() const
{
  // Avoids a division by zero. on_indication() applies no rate limit for such a period, so the 0
  // blocks nothing there.
  if (period_ms_ <= 0) return 0;
  return std::max(2.0, static_cast<double>(cfg_.burst_credit_ms) / static_cast<double>(period_ms_));
}

void ric_session::on_sub_response(e2ap::ric_subscription_response const& m, int64_t now_ms, ric_output& out)
{
  subscription* s = find_sub(m.request);
  // Only a pending subscription can be answered. A repeated response, or one for a subscription
  // retired by a reset, is treated as an unknown request.
  if (s == nullptr || s->active || s->retired) {
    unknown_request(m, out);
    return;
  }
  // The subscription stays pending after this fault, so a correct response can still arrive until
  // the timeout removes it.
  if (m.ran_function != cfg_.model->ran_function_id()) {
    cause const c = ric_request(e2ap::cause_ric_request::ran_function_id_invalid);
    protocol_error(error_indication_about(m, c), c,
                   "RICsubscriptionResponse from " + who() + " names RAN function " + std::to_string(m.ran_function),
                   out);
    return;
  }
  // A response that does not admit the action would never lead to reports, so the subscription
  // counts as failed. This is reported but is not a protocol error.
  if (std::find(m.admitted.begin(), m.admitted.end(), kActionId) == m.admitted.end()) {
    drop_sub(m.request);
    settle_phase();
    event(out, ric_event_kind::subscription_failed,
          "subscription " + request_text(m.request) + " of " + who() + " answered without admitting its action",
          std::nullopt, m.request);
    return;
  }
  s->active = true;
  // The credit starts full, so reports queued up around the start of the subscription are not
  // dropped.
  s->tokens = credit_cap();
  s->tokens_ms = now_ms;
  subscribed_ms_ = now_ms;
  settle_phase();
  event(out, ric_event_kind::subscribed,
        who() + " subscribed (" + request_text(m.request) + "), one indication every " + std::to_string(period_ms_) +
            " ms",
        std::nullopt, m.request);
}

void ric_session::on_sub_failure(e2ap::ric_subscription_failure const& m, ric_output& out)
{
  subscription* s = find_sub(m.request);
  // As with the response, only a pending subscription can be refused.
  if (s == nullptr || s->active || s->retired) {
    unknown_request(m, out);
    return;
  }
  // From here s no longer points to a valid entry; the rest works from the message alone.
  drop_sub(m.request);
  settle_phase();
  event(out, ric_event_kind::subscription_failed,
        "subscription " + request_text(m.request) + " refused by " + who() + ": " + cause_text(m.cause), m.cause,
        m.request);
  // While stopping, this may have been the last subscription whose deletion was awaited.
  finish_stop_if_done(out);
}

// -------------------------------------------------------- indication ---

void ric_session::on_indication(e2ap::ric_indication const& m, int64_t now_ms, ric_output& out)
{
  // Checks run from cheap to costly: the subscription, the ids, the rate, and only then the
  // model's decoder.
  subscription* s = find_sub(m.request);
  if (s != nullptr && s->retired) return;  // sent before our reset reached the node
  // A refusal counts twice, as a refused indication and as a protocol error, so a node that keeps
  // sending such messages is disconnected. The closing may empty subs_, hence the return after
  // each use.
  auto refuse = [&](uint8_t v, std::string why) {
    cause const c = ric_request(v);
    ++counters_.indications_refused;
    protocol_error(error_indication_about(m, c), c,
                   "RICindication from " + who() + " (" + request_text(m.request) + ") refused: " + why, out);
  };
  // A subscription being deleted still passes, because the node may go on sending until it has
  // handled the delete.
  if (s == nullptr || !s->active) {
    refuse(e2ap::cause_ric_request::request_id_unknown, "no such subscription");
    return;
  }
  if (m.ran_function != cfg_.model->ran_function_id()) {
    refuse(e2ap::cause_ric_request::ran_function_id_invalid, "RAN function " + std::to_string(m.ran_function));
    return;
  }
  // The subscription asked only for reports of its one action, so another action id or an insert
  // cannot belong to it.
  if (m.action_id != kActionId || m.type != e2ap::indication_type::report) {
    refuse(e2ap::cause_ric_request::action_not_supported,
           "action " + std::to_string(m.action_id) + (m.type == e2ap::indication_type::report ? "" : ", insert"));
    return;
  }
  // A token bucket: one token is earned per period and one spent per indication. With a period of
  // 100 ms and 0.4 tokens left, an indication 70 ms later finds 1.1, passes and leaves 0.1; after
  // only 50 ms it finds 0.9 and is dropped, and the 0.9 is kept.
  if (period_ms_ > 0) {
    double const cap = credit_cap();
    // A clock that steps back earns nothing (and takes nothing).
    int64_t const elapsed = std::max<int64_t>(0, now_ms - s->tokens_ms);
    s->tokens = std::min(cap, s->tokens + static_cast<double>(elapsed) / static_cast<double>(period_ms_));
    // Never moves back, so time that a clock repeats after stepping back is not credited a second
    // time.
    s->tokens_ms = std::max(s->tokens_ms, now_ms);
    // Sending too fast costs the indication but is not a protocol error, so it does not bring the
    // connection closer to closing.
    if (s->tokens < 1.0) {
      uint64_t const n = ++counters_.indications_dropped;
      // Reports the first drop and then each thousandth (1, 1000, 2000), so a flooding node does
      // not also flood the events. The count runs over the whole session, not per subscription.
      if (n == 1 || n % 1000 == 0) {
        ric_event e{ric_event_kind::indications_dropped, who() + " sends faster than every " +
                                                             std::to_string(period_ms_) + " ms: " + std::to_string(n) +
                                                             " indication(s) dropped so far"};
        e.request = m.request;
        e.count = n;
        e.period_ms = period_ms_;
        out.events.push_back(std::move(e));
      }
      return;
    }
    // Spent before decoding, so messages the model refuses use up credit as well.
    s->tokens -= 1.0;
  }
  // spare_ offers the decoder an object from an earlier indication for reuse. A null result means
  // the model refuses the message.
  std::unique_ptr<e2sm::indication> data =
      cfg_.model->decode(m.header, m.message, m.call_process_id ? &*m.call_process_id : nullptr, spare_);
  if (data == nullptr) {
    refuse(e2ap::cause_ric_request::unspecified,
           "the RIC face refuses its " + std::to_string(m.message.size()) + "-byte message");
    return;
  }
  decoded_indication ind{m.request, m.action_id, m.sn, std::move(data)};
  last_ind_ms_ = now_ms;
  // Counted before the host is called, so the host sees a count that includes the indication it is
  // given.
  ++counters_.indications;
  host_.on_indication(std::move(ind));
  // A host that did not take the object leaves it here; its record goes back
  // now, while the rows are still in cache for the next decode's allocation.
  if (ind.data != nullptr) {
    // Released first, so the object kept for the next decode no longer holds this indication's
    // record.
    ind.data->release();
    spare_ = std::move(ind.data);
  }
}

// ----------------------------------------------------------- control ---

uint64_t ric_session::submit_control(e2sm::control_bytes const& ctl, int64_t now_ms, ric_output& out)
{
  // A ticket is used up even if nothing is sent. The caller can thus match the outcome event to
  // the call, although a not-sent outcome is already in the output when the ticket is returned.
  pending_control pc{next_ticket_++, {}, 0};
  // A stopping session is still up but about to close, so it takes no new work.
  if (!is_up() || phase_ == ric_phase::stopping) {
    control_outcome(out, pc, control_status::not_sent, std::nullopt, {},
                    who() + (phase_ == ric_phase::stopping ? " is stopping" : " is not set up"));
    return pc.ticket;
  }
  // Bounds what can wait for a slow node. At the limit the control is turned down at once, not
  // queued for later.
  if (controls_.size() >= cfg_.max_pending_controls) {
    control_outcome(out, pc, control_status::not_sent, std::nullopt, {},
                    std::to_string(controls_.size()) + " controls wait for " + who());
    return pc.ticket;
  }
  e2ap::ric_control_request m;
  m.request = next_request();
  m.ran_function = cfg_.model->ran_function_id();
  m.header = ctl.header;
  m.message = ctl.message;
  // Success is asked to be acknowledged, since the entry in controls_ waits for an answer; without
  // one the control would be reported as timed out.
  m.ack_request = e2ap::control_ack_request::ack;
  pc.request = m.request;
  // Each control has its own deadline: sent at 10000 with a response timeout of 3000, it expires
  // at 13000.
  pc.deadline_ms = now_ms + cfg_.response_timeout_ms;
  controls_.push_back(pc);
  out.send.emplace_back(std::move(m));
  ++counters_.controls_sent;
  return pc.ticket;
}

// Common end of an acknowledgement and a failure. An answer to a control that already timed out or
// was resolved by a reset finds no entry and is an unknown request.
void ric_session::on_control_answer(e2ap::ric_request_id const& r, control_status st, std::optional<cause> c,
                                    e2ap::bytes outcome, e2ap::pdu const& msg, ric_output& out)
{
  auto it = std::find_if(controls_.begin(), controls_.end(), [&](pending_control const& p) { return p.request == r; });
  if (it == controls_.end()) {
    unknown_request(msg, out);
    return;
  }
  // Copied because erasing the entry invalidates the iterator, and the outcome still needs the
  // ticket and request id.
  pending_control const pc = *it;
  controls_.erase(it);
  control_outcome(out, pc, st, c, std::move(outcome), c ? cause_text(*c) : std::string());
}

// ------------------------------------------------------ reset, stop ---

void ric_session::reset(int64_t now_ms, ric_output& out)
{
  // Does nothing before setup, while stopping or while another reset is unanswered, so at most one
  // reset of ours is outstanding.
  if (!is_up() || phase_ == ric_phase::stopping || reset_transaction_) return;
  uint8_t const t = next_transaction_++;
  out.send.emplace_back(e2ap::reset_request{t, {cause_kind::misc, e2ap::cause_misc::om_intervention}});
  // Marked, not erased: reports may still be on their way from before the node saw the reset.
  // on_indication() drops those silently; without the entries they would count as protocol errors.
  for (subscription& s : subs_) s.retired = true;
  subscribed_ms_.reset();
  for (pending_control const& pc : controls_)
    control_outcome(out, pc, control_status::not_sent, std::nullopt, {}, "reset");
  controls_.clear();
  // Serves as the match for the response and also tells settle_phase() and on_service_update()
  // that a reset is under way.
  reset_transaction_ = t;
  reset_deadline_ = now_ms + cfg_.response_timeout_ms;
  phase_ = ric_phase::subscribing;
  event(out, ric_event_kind::reset, "resetting " + who(), std::nullopt);
}

// Reached only for the matching transaction id. The node has now handled the reset, so the retired
// subscriptions can go and a fresh one is requested.
void ric_session::on_reset_response(int64_t now_ms, ric_output& out)
{
  reset_transaction_.reset();
  reset_deadline_.reset();
  subs_.clear();
  subscribed_ms_.reset();
  event(out, ric_event_kind::reset, who() + " reset; subscribing again", std::nullopt);
  subscribe(now_ms, out);
}

void ric_session::on_reset_request(e2ap::reset_request const& m, int64_t now_ms, ric_output& out)
{
  // Answered first, so the node reads the response before any new subscription request.
  out.send.emplace_back(e2ap::reset_response{m.transaction_id, std::nullopt});
  // The node has ended its subscriptions, so deletes still waiting for an answer are given up
  // together with the rest.
  subs_.clear();
  subscribed_ms_.reset();
  // A reset of our own that is still unanswered is dropped too, as the new subscription below
  // starts from the same clean state.
  reset_transaction_.reset();
  reset_deadline_.reset();
  for (pending_control const& pc : controls_)
    control_outcome(out, pc, control_status::not_sent, std::nullopt, {}, "reset by the node");
  controls_.clear();
  event(out, ric_event_kind::reset, "reset by " + who() + " (" + cause_text(m.cause) + ")", m.cause);
  // Nothing is left to delete now, so a stop in progress can finish; subscribing again would undo
  // it.
  if (phase_ == ric_phase::stopping) {
    finish_stop_if_done(out);
    return;
  }
  subscribe(now_ms, out);
}

void ric_session::stop(int64_t now_ms, ric_output& out)
{
  // A repeated call does not extend the deadline or send the deletes again.
  if (phase_ == ric_phase::closed || phase_ == ric_phase::stopping) return;
  // Without a setup there is nothing to delete on the node, so the session closes at once.
  if (!is_up()) {
    event(out, ric_event_kind::stopped, "stopped before E2 setup", std::nullopt);
    close_now("the RIC stops", out);
    return;
  }
  // Set before the last step, because finish_stop_if_done() acts only in this phase.
  phase_ = ric_phase::stopping;
  stop_deadline_ = now_ms + cfg_.stop_timeout_ms;
  // Pending subscriptions get a delete too, since the node may have accepted one whose response
  // has not arrived yet.
  for (subscription& s : subs_) {
    if (s.retired || s.deleting) continue;  // a delete the node required is out already
    s.deleting = true;
    out.send.emplace_back(e2ap::ric_subscription_delete_request{s.request, cfg_.model->ran_function_id()});
  }
  // Retired subscriptions are gone on the node's side once it answers the
  // reset; nothing is waited for them.
  subs_.erase(std::remove_if(subs_.begin(), subs_.end(), [](subscription const& s) { return s.retired; }), subs_.end());
  // Closes immediately if no delete is outstanding, for example when idle or in the middle of a
  // reset.
  finish_stop_if_done(out);
}

// Called after a subscription ends for whatever reason; it has an effect only while stopping and
// once no delete is awaited.
void ric_session::finish_stop_if_done(ric_output& out)
{
  if (phase_ != ric_phase::stopping) return;
  if (std::any_of(subs_.begin(), subs_.end(), [](subscription const& s) { return s.deleting; })) return;
  event(out, ric_event_kind::stopped, who() + ": every subscription deleted", std::nullopt);
  close_now("the RIC stops", out);
}

void ric_session::on_delete_answer(e2ap::ric_request_id const& r, std::optional<cause> c, e2ap::pdu const& msg,
                                   ric_output& out)
{
  subscription* s = find_sub(r);
  // An answer is expected only after a delete was sent, by stop() or at the node's own demand.
  if (s == nullptr || !s->deleting) {
    unknown_request(msg, out);
    return;
  }
  // Dropped even if the node refused the delete: the session no longer counts on the subscription,
  // and further reports for it would be refused as unknown.
  drop_sub(r);
  settle_phase();
  event(out, ric_event_kind::unsubscribed,
        "subscription " + request_text(r) + " of " + who() +
            (c ? " not deleted: " + cause_text(*c) : std::string(" deleted")),
        c, r);
  finish_stop_if_done(out);
}

// Reuses close_now() for the controls and the node-down event, then takes back its request to
// close.
void ric_session::on_connection_lost(int64_t, ric_output& out)
{
  if (phase_ == ric_phase::closed) return;
  close_now("connection lost", out);
  out.close = false;  // nothing left to close
}

// ------------------------------------------------------ the rest ---

void ric_session::on_error_indication(e2ap::error_indication const& m, ric_output& out)
{
  std::string text = "ErrorIndication from " + who();
  if (m.cause) text += ": " + cause_text(*m.cause);
  if (m.request) text += " about request " + request_text(*m.request);
  // Reported without an answer in every case, so that two peers cannot keep sending
  // ErrorIndications to each other.
  event(out, ric_event_kind::error_indication, text, m.cause, m.request.value_or(e2ap::ric_request_id{}));
  if (phase_ == ric_phase::awaiting_setup) {
    close_now("not an E2 setup", out);
    return;
  }
  if (!m.request) return;
  // An ErrorIndication naming a request of ours that waits is its answer.
  subscription* s = find_sub(*m.request);
  // Only a subscription that still waits is ended by this. An active one keeps running, since the
  // error does not say that it stopped.
  if (s != nullptr && !s->active && !s->retired) {
    drop_sub(*m.request);
    settle_phase();
    event(out, ric_event_kind::subscription_failed,
          "subscription " + request_text(*m.request) + " refused by " + who() + " with an ErrorIndication", m.cause,
          *m.request);
    return;
  }
  // Ids are unique across both lists, so a request that is not a waiting subscription can only be
  // a control.
  auto it = std::find_if(controls_.begin(), controls_.end(),
                         [&](pending_control const& p) { return p.request == *m.request; });
  if (it != controls_.end()) {
    pending_control const pc = *it;
    controls_.erase(it);
    control_outcome(out, pc, control_status::failed, m.cause, {}, "ErrorIndication");
  }
}

// ------------------------------------------- what else a node starts ---

void ric_session::on_service_update(e2ap::ric_service_update const& m, int64_t now_ms, ric_output& out)
{
  uint16_t const rf = cfg_.model->ran_function_id();
  cause const not_supported{cause_kind::ric_service, e2ap::cause_ric_service::ran_function_not_supported};
  e2ap::ric_service_update_acknowledge ack;
  ack.transaction_id = m.transaction_id;
  std::optional<e2ap::ran_function_item> ours;  // added or modified
  bool deleted = false;
  // Added and modified entries are treated alike: both mean that the node serves the function in
  // the given revision. If ours is listed more than once, the last entry is kept.
  for (auto const* list : {&m.added, &m.modified}) {
    for (auto const& f : *list) {
      if (f.id == rf) {
        ours = f;
        ack.accepted.push_back({f.id, f.revision});
      } else {
        ack.rejected.push_back({f.id, not_supported});
      }
    }
  }
  // Handled after the other lists, so a deletion wins over an addition of the same function in one
  // message.
  for (auto const& f : m.deleted) {
    if (f.id == rf) {
      deleted = true;
      ours.reset();
      ack.accepted.push_back({f.id, f.revision});
    } else {
      ack.rejected.push_back({f.id, not_supported});
    }
  }
  size_t const listed = m.added.size() + m.modified.size() + m.deleted.size();
  // The whole update fails only if it lists something and nothing of it is ours. With 2 as our
  // function, a list of 3 and 4 fails, a list of 2 and 3 is acknowledged with 3 rejected, and an
  // empty update is acknowledged with nothing listed.
  if (listed != 0 && ack.accepted.empty()) {
    out.send.emplace_back(
        e2ap::ric_service_update_failure{m.transaction_id, not_supported, std::nullopt, std::nullopt});
    event(out, ric_event_kind::service_update,
          "service update of " + who() + " refused: none of its " + std::to_string(listed) + " function(s) is " +
              std::to_string(rf) + " (" + cause_text(not_supported) + ")",
          not_supported);
    return;
  }
  out.send.emplace_back(std::move(ack));
  std::string text = "service update of " + who();
  if (listed == 0) text += ": nothing changed";
  if (ours) {
    functions_.assign(1, *ours);
    text += ": RAN function " + std::to_string(rf) + " revision " + std::to_string(ours->revision);
    bool const runs = std::any_of(subs_.begin(), subs_.end(), [](subscription const& s) { return !s.retired; });
    // A session left idle, for instance after a refused subscription, gets a new try here. A
    // pending or active subscription is kept, an unanswered reset subscribes by itself later, and
    // a stopping session wants none.
    if (!runs && !reset_transaction_ && phase_ != ric_phase::stopping) {
      text += "; subscribing";
      // Reported before subscribing, so a failure to build the subscription follows its trigger in
      // the events.
      event(out, ric_event_kind::service_update, text, std::nullopt);
      subscribe(now_ms, out);
      return;
    }
  } else if (deleted) {
    // The node serves the function no more: what ran of it is over on its side.
    functions_.clear();
    // Taken before the list is emptied, for the text below.
    size_t const n = subs_.size();
    subs_.clear();
    subscribed_ms_.reset();
    settle_phase();
    text += ": RAN function " + std::to_string(rf) + " deleted, " + std::to_string(n) + " subscription(s) ended";
    // The deletes a stop was waiting for have become pointless, so it may finish here.
    finish_stop_if_done(out);
  }
  event(out, ric_event_kind::service_update, text, std::nullopt);
}

void ric_session::on_configuration_update(e2ap::e2node_configuration_update const& m, ric_output& out)
{
  // A missing node id is taken to mean the node of this connection. A different one is refused as
  // a whole, before any component changes, and is not counted as a protocol error.
  if (m.node && *m.node != node_) {
    out.send.emplace_back(e2ap::e2node_configuration_update_failure{m.transaction_id, not_compatible_cause(),
                                                                    std::nullopt, std::nullopt});
    event(out, ric_event_kind::configuration_update,
          "configuration update on the connection of " + who() + " names node " + e2ap::node_id_text(*m.node) +
              "; refused (" + cause_text(not_compatible_cause()) + ")",
          not_compatible_cause());
    return;
  }
  cause const unknown{cause_kind::e2_node, e2ap::cause_e2_node::e2node_component_unknown};
  cause const full{cause_kind::ric_service, e2ap::cause_ric_service::ric_resource_limit};
  auto known = [&](e2ap::component_ref const& r) { return components_.find(r); };
  e2ap::e2node_configuration_update_acknowledge ack;
  ack.transaction_id = m.transaction_id;
  size_t failed = 0;
  // No cause means success. The refusals are counted over all three lists for the event text.
  auto answer = [&](std::vector<e2ap::component_config_ack>& to, e2ap::component_ref const& r, std::optional<cause> c) {
    to.push_back({r.iface, r.id, !c.has_value(), c});
    failed += c.has_value();
  };
  for (auto const& a : m.additions) {
    e2ap::component_ref const r{a.iface, a.id};
    bool const have = known(r) != components_.end();
    // A component already known takes no new room, so adding it again succeeds even at the limit.
    if (!have && components_.size() >= max_components) {
      answer(ack.additions, r, full);
      continue;
    }
    if (!have) components_.insert(r);
    answer(ack.additions, r, std::nullopt);
  }
  // Only the existence of the component is checked, since the session keeps references and not
  // their configuration.
  for (auto const& u : m.updates) {
    e2ap::component_ref const r{u.iface, u.id};
    answer(ack.updates, r, known(r) != components_.end() ? std::nullopt : std::optional<cause>(unknown));
  }
  // Runs after additions and updates, so one message can add, update and remove the same component
  // successfully. A second removal of it is refused as unknown.
  for (auto const& x : m.removals) {
    auto const it = known(x);
    bool const have = it != components_.end();
    if (have) components_.erase(it);
    answer(ack.removals, x, have ? std::nullopt : std::optional<cause>(unknown));
  }
  out.send.emplace_back(std::move(ack));
  // The numbers per list are what the node asked for, refusals included, while the final count is
  // what is known afterwards.
  event(out, ric_event_kind::configuration_update,
        "configuration update of " + who() + ": " + std::to_string(m.additions.size()) + " added, " +
            std::to_string(m.updates.size()) + " updated, " + std::to_string(m.removals.size()) + " removed (" +
            std::to_string(failed) + " refused), " + std::to_string(m.tnl_removals.size()) +
            " TNL association(s) announced removed; " + std::to_string(components_.size()) + " component(s)",
        std::nullopt);
}

void ric_session::on_delete_required(e2ap::ric_subscription_delete_required const& m, int64_t now_ms, ric_output& out)
{
  size_t asked = 0;
  for (auto const& x : m.subscriptions) {
    subscription* s = find_sub(x.request);
    // Pending, retired, already deleting and foreign entries are passed over without an error
    // reply. Marking an entry also catches duplicates: the same request listed twice sends one
    // delete and counts one as ignored.
    if (s == nullptr || !s->active || s->deleting || s->retired || x.ran_function != cfg_.model->ran_function_id())
      continue;
    s->deleting = true;
    // Restarts the response timeout, which now measures the wait for the delete's answer and not
    // for the subscription's.
    s->asked_ms = now_ms;
    out.send.emplace_back(e2ap::ric_subscription_delete_request{s->request, cfg_.model->ran_function_id()});
    ++asked;
  }
  std::string text = who() + " requires " + std::to_string(m.subscriptions.size()) + " subscription(s) deleted";
  if (!m.subscriptions.empty()) text += " (" + cause_text(m.subscriptions.front().cause) + ")";
  text += ": " + std::to_string(asked) + " delete(s) sent";
  if (asked != m.subscriptions.size())
    text += ", " + std::to_string(m.subscriptions.size() - asked) + " unknown, ignored";
  // The event has room for one cause and one request, so those of the first entry stand for the
  // list.
  event(out, ric_event_kind::delete_required, text,
        m.subscriptions.empty() ? std::nullopt : std::optional<cause>(m.subscriptions.front().cause),
        m.subscriptions.empty() ? e2ap::ric_request_id{} : m.subscriptions.front().request);
}

void ric_session::on_modification_required(e2ap::ric_subscription_modification_required const& m, ric_output& out)
{
  // A refusal here is a regular answer to a well-formed message and counts no protocol error.
  auto refuse = [&](cause c, std::string why) {
    out.send.emplace_back(e2ap::ric_subscription_modification_refuse{m.request, m.ran_function, c, std::nullopt});
    event(out, ric_event_kind::modification_required,
          "modification of subscription " + request_text(m.request) + " required by " + who() + " refused: " + why +
              " (" + cause_text(c) + ")",
          c, m.request);
  };
  subscription const* s = find_sub(m.request);
  // Stricter than the check for indications: a subscription whose delete is out is not modified
  // any more.
  if (s == nullptr || !s->active || s->retired || s->deleting) {
    refuse(ric_request(e2ap::cause_ric_request::request_id_unknown), "no such subscription runs");
    return;
  }
  if (m.ran_function != cfg_.model->ran_function_id()) {
    refuse(ric_request(e2ap::cause_ric_request::ran_function_id_invalid),
           "RAN function " + std::to_string(m.ran_function));
    return;
  }
  // Checked before anything is confirmed, because losing the only action would leave a
  // subscription that reports nothing.
  if (m.to_remove) {
    for (auto const& a : *m.to_remove) {
      if (a.id == kActionId) {
        refuse(ric_request(e2ap::cause_ric_request::unspecified), "it removes the subscription's only action");
        return;
      }
    }
  }
  e2ap::ric_subscription_modification_confirm conf{m.request, m.ran_function, {}, {}, {}, {}};
  std::vector<uint8_t> confirmed;
  std::vector<e2ap::action_cause> refused_modify, refused_remove;
  cause const unsupported = ric_request(e2ap::cause_ric_request::action_not_supported);
  if (m.to_modify) {
    for (auto const& a : *m.to_modify) {
      // Modifying actions 1 and 5 confirms 1 and refuses 5. Modifying 5 alone confirms nothing and
      // has the whole message refused below.
      if (a.id == kActionId) {
        confirmed.push_back(a.id);
      } else {
        refused_modify.push_back({a.id, unsupported});
      }
    }
  }
  // Our own action was ruled out above, so each remaining id names an action the subscription does
  // not have.
  if (m.to_remove)
    for (auto const& a : *m.to_remove) refused_remove.push_back({a.id, unsupported});
  if (confirmed.empty()) {
    refuse(unsupported, "nothing it asks concerns the subscription's action");
    return;
  }
  conf.confirmed_modify = std::move(confirmed);
  // The lists are optional in the message; an empty one is left out, not sent with no entries.
  if (!refused_modify.empty()) conf.refused_modify = std::move(refused_modify);
  if (!refused_remove.empty()) conf.refused_remove = std::move(refused_remove);
  out.send.emplace_back(std::move(conf));
  event(out, ric_event_kind::modification_required,
        "modification of subscription " + request_text(m.request) + " required by " + who() +
            ": the action's time to wait confirmed",
        std::nullopt, m.request);
}

void ric_session::on_removal(e2ap::e2_removal_request const& m, ric_output& out)
{
  // Queued before closing, so the node still gets its answer; the host closes once the output is
  // written.
  out.send.emplace_back(e2ap::e2_removal_response{m.transaction_id, std::nullopt});
  event(out, ric_event_kind::removed, who() + " removed itself (E2 removal answered)", std::nullopt);
  functions_.clear();
  components_.clear();
  close_now("removed by the node", out);
}

// Expires whatever is due. Limits are inclusive, so a call at the very time deadline() returned
// does the work instead of making the host wake up again for nothing.
void ric_session::on_timer(int64_t now_ms, ric_output& out)
{
  if (phase_ == ric_phase::closed) return;
  if (phase_ == ric_phase::awaiting_setup) {
    if (now_ms >= setup_deadline_) {
      event(out, ric_event_kind::setup_timed_out,
            "no E2setupRequest within " + std::to_string(cfg_.setup_timeout_ms) + " ms", std::nullopt);
      close_now("setup timeout", out);
    }
    return;
  }
  if (phase_ == ric_phase::stopping && now_ms >= stop_deadline_) {
    // Read before close_now() empties the list.
    size_t const left = subs_.size();
    event(out, ric_event_kind::stopped, who() + ": " + std::to_string(left) + " delete(s) unanswered", std::nullopt);
    close_now("the RIC stops", out);
    return;
  }
  // The index advances only when the entry stays, because after an erase the next entry has moved
  // into its place.
  for (size_t i = 0; i < subs_.size();) {
    subscription const& s = subs_[i];
    // While stopping, the common stop deadline above governs the deletes instead of this one.
    if (s.deleting && phase_ != ric_phase::stopping && now_ms >= s.asked_ms + cfg_.response_timeout_ms) {
      // A delete the node required, unanswered: the node asked for it, so the
      // subscription is taken as gone.
      e2ap::ric_request_id const r = s.request;
      subs_.erase(subs_.begin() + static_cast<std::ptrdiff_t>(i));
      event(out, ric_event_kind::unsubscribed,
            "delete of subscription " + request_text(r) + " of " + who() + " unanswered after " +
                std::to_string(cfg_.response_timeout_ms) + " ms; taken as deleted",
            std::nullopt, r);
      continue;
    }
    // An unanswered subscription is given up and not requested again here. A response that comes
    // later is treated as an unknown request.
    if (!s.active && !s.deleting && !s.retired && now_ms >= s.asked_ms + cfg_.response_timeout_ms) {
      e2ap::ric_request_id const r = s.request;
      subs_.erase(subs_.begin() + static_cast<std::ptrdiff_t>(i));
      event(out, ric_event_kind::subscription_failed,
            "subscription " + request_text(r) + " of " + who() + " unanswered after " +
                std::to_string(cfg_.response_timeout_ms) + " ms",
            std::nullopt, r);
      continue;
    }
    ++i;
  }
  // Without an answer it is unknown what the node still runs, so the session forgets the old
  // subscriptions and stays up without a new one.
  if (reset_deadline_ && now_ms >= *reset_deadline_) {
    reset_deadline_.reset();
    reset_transaction_.reset();
    subs_.clear();
    subscribed_ms_.reset();
    event(out, ric_event_kind::reset, "reset of " + who() + " unanswered; not subscribed", std::nullopt);
  }
  for (size_t i = 0; i < controls_.size();) {
    if (now_ms >= controls_[i].deadline_ms) {
      // Copied because the outcome is reported after the entry is erased.
      pending_control const pc = controls_[i];
      controls_.erase(controls_.begin() + static_cast<std::ptrdiff_t>(i));
      control_outcome(out, pc, control_status::timed_out, std::nullopt, {},
                      "no answer in " + std::to_string(cfg_.response_timeout_ms) + " ms");
      continue;
    }
    ++i;
  }
  // Once for all removals above. It has to follow the handling of the reset, since an outstanding
  // reset would hold the phase at subscribing.
  settle_phase();
}

// Has to mirror the conditions in on_timer(). A timeout missing here would fire late or not at
// all, and one that on_timer() does not act on would wake the host again and again.
int64_t ric_session::deadline() const
{
  if (phase_ == ric_phase::closed) return no_deadline;
  if (phase_ == ric_phase::awaiting_setup) return setup_deadline_;
  int64_t d = phase_ == ric_phase::stopping ? stop_deadline_ : no_deadline;
  for (subscription const& s : subs_) {
    // Active subscriptions have no deadline of their own, and retired ones without a delete are
    // covered by the deadline of the reset.
    if (!s.active && !s.deleting && !s.retired) d = std::min(d, s.asked_ms + cfg_.response_timeout_ms);
    if (s.deleting && phase_ != ric_phase::stopping) d = std::min(d, s.asked_ms + cfg_.response_timeout_ms);
  }
  if (reset_deadline_) d = std::min(d, *reset_deadline_);
  for (pending_control const& pc : controls_) d = std::min(d, pc.deadline_ms);
  return d;
}

}  // namespace e2sess
