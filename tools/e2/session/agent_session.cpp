/*
 * Runs the node's side of an E2AP association as a state machine that opens no socket and reads no
 * clock: the caller passes in messages and the time, and collects from agent_output the messages
 * to send, the events to report and the wish to close. start() sends the setup request,
 * on_decoded() turns a decoding result into an answer or passes the message to on_pdu(), which
 * picks a handler by phase and type. Accepted subscriptions live in subs_, which on_timer() walks
 * to send indications that fall due. deadline() tells when on_timer() next has work, so it has to
 * be read again after calls that change phase or subscriptions.
 */
#include "e2/session/agent_session.h"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace e2sess {

namespace {

using e2ap::cause;
using e2ap::cause_kind;

constexpr cause ric_request(uint8_t v) { return {cause_kind::ric_request, v}; }
constexpr cause not_compatible_cause()
{
  return {cause_kind::protocol, e2ap::cause_protocol::message_not_compatible_with_receiver_state};
}

// The enumerator's number is the index, so the table must keep the order of the enumerators:
// number 2 gives 5000 ms. A number past the table gives 60000, the longest wait in it.
int64_t time_to_wait_ms(e2ap::time_to_wait t)
{
  static constexpr int64_t ms[] = {1000, 2000, 5000, 10000, 20000, 60000};
  auto const i = static_cast<size_t>(t);
  return i < std::size(ms) ? ms[i] : 60000;
}

}  // namespace

// There is no default case, so a compiler that checks switches over enums can point out an
// enumerator without a name. A value outside the enum gives "?". The names also end up in the text
// of protocol error events.
char const* agent_phase_name(agent_phase p)
{
  switch (p) {
    case agent_phase::idle: return "idle";
    case agent_phase::awaiting_setup: return "awaiting-setup";
    case agent_phase::up: return "up";
    case agent_phase::closed: return "closed";
  }
  return "?";
}

char const* agent_event_kind_name(agent_event_kind k)
{
  switch (k) {
    case agent_event_kind::setup_accepted: return "setup-accepted";
    case agent_event_kind::setup_refused: return "setup-refused";
    case agent_event_kind::setup_timed_out: return "setup-timed-out";
    case agent_event_kind::subscribed: return "subscribed";
    case agent_event_kind::subscription_refused: return "subscription-refused";
    case agent_event_kind::unsubscribed: return "unsubscribed";
    case agent_event_kind::reset: return "reset";
    case agent_event_kind::control_done: return "control-done";
    case agent_event_kind::error_indication: return "error-indication";
    case agent_event_kind::protocol_error: return "protocol-error";
    case agent_event_kind::closing: return "closing";
    case agent_event_kind::service_update: return "service-update";
    case agent_event_kind::subscription_modified: return "subscription-modified";
    case agent_event_kind::connection_update: return "connection-update";
    case agent_event_kind::query: return "query";
    case agent_event_kind::removed: return "removed";
  }
  return "?";
}

// cfg.model must be set before start(): the setup request, the RAN function id, the periods,
// controls and reports are all taken from it without a null check.
agent_session::agent_session(agent_config cfg) : cfg_(std::move(cfg)) {}

void agent_session::event(agent_output& out, agent_event e) const { out.events.push_back(std::move(e)); }

// Acts only in the idle phase, so a second call sends nothing and leaves the running deadline
// alone. A closed session cannot be started again either.
void agent_session::start(int64_t now_ms, agent_output& out)
{
  if (phase_ != agent_phase::idle) return;
  e2sm::function_definition f = cfg_.model->setup();
  e2ap::ran_function_item item;
  item.id = f.id;
  item.revision = f.revision;
  item.definition = std::move(f.definition);
  item.oid = std::move(f.oid);

  // The copy has to be taken before the item is moved into the request below. on_service_query()
  // compares the RIC's list with it later and sends it again when the RIC lacks it.
  function_ = item;
  // Service updates number their transactions from the one after the setup's. The cast wraps, so a
  // setup transaction of 255 is followed by 0.
  next_transaction_ = static_cast<uint8_t>(cfg_.transaction_id + 1);
  e2ap::e2setup_request req;
  req.transaction_id = cfg_.transaction_id;
  req.node = cfg_.node;
  req.functions.push_back(std::move(item));
  req.components.push_back(cfg_.component);
  out.send.emplace_back(std::move(req));
  phase_ = agent_phase::awaiting_setup;
  // A timeout of 0 or less means waiting for the setup answer without limit. Otherwise, started at
  // 1000 with a timeout of 5000, the session gives up in the first on_timer() call at 6000 or
  // later.
  setup_deadline_ = cfg_.setup_timeout_ms > 0 ? now_ms + cfg_.setup_timeout_ms : no_deadline;
}

// Takes the decoder's result, good or bad. A message that was decoded goes on to on_pdu(), with
// any report on it queued ahead of the message's own answer; that report does not count as a
// protocol error. A failure that may be answered goes through protocol_error() and so counts
// towards the limit that closes the session.
void agent_session::on_decoded(e2ap::decode_result const& r, int64_t now_ms, agent_output& out)
{
  if (phase_ == agent_phase::closed) return;
  if (r.status == e2ap::decode_status::ok) {
    // Carry on with the message, and say which IEs were not understood.
    if (auto e = notify_report(r)) out.send.emplace_back(std::move(*e));
    on_pdu(r.msg, now_ms, out);
    return;
  }
  cause const c = cause_for(r);
  std::string const what = "undecodable message from the RIC (procedure " + std::to_string(r.procedure_code) +
                           "), answered " + cause_text(c);
  // With no answer due, the failure becomes an event only. It does not raise
  // counters_.protocol_errors, so such messages never bring the session closer to closing.
  if (!answer_decode_failure(r)) {
    event(out, {r.status == e2ap::decode_status::unknown_message ? agent_event_kind::protocol_error
                                                                 : agent_event_kind::error_indication,
                unanswered_text(r) + " from the RIC; not answered",
                {},
                0,
                std::nullopt,
                std::nullopt});
    return;
  }
  // A request of a procedure a RIC starts that has a Failure message is
  // answered with it when its id was read; everything else with an
  // ErrorIndication.
  using P = e2ap::procedure;
  switch (static_cast<P>(r.procedure_code)) {
    case P::ric_subscription:
    case P::ric_subscription_delete:
    case P::ric_control:
    case P::ric_subscription_modification:
    case P::ric_query:
    case P::e2_connection_update:
    case P::e2_removal:
      // failure_answer() may return nothing. The break then leads to the ErrorIndication after the
      // switch, so the RIC still gets an answer.
      if (auto f = failure_answer(r, c, cfg_.model->ran_function_id())) {
        protocol_error(std::move(*f), c, what, out);
        return;
      }
      break;
    default: break;
  }
  protocol_error(error_indication_for(r, c), c, what, out);
}

// Handles one decoded message according to the phase. Messages that do not fit the phase end in
// not_compatible(), which answers and counts them; after closing, everything is dropped without an
// answer.
void agent_session::on_pdu(e2ap::pdu const& msg, int64_t now_ms, agent_output& out)
{
  if (phase_ == agent_phase::closed) return;
  // This comes before the phase checks so that an ErrorIndication is taken while waiting for setup
  // too, and does not reach not_compatible(), which would answer it with another ErrorIndication.
  if (auto const* e = std::get_if<e2ap::error_indication>(&msg)) {
    on_error_indication(*e, out);
    return;
  }
  // Only a setup answer carrying our own transaction id moves the session on. One with another id
  // falls through to not_compatible() like any other message, and the wait and its deadline
  // continue.
  if (phase_ == agent_phase::awaiting_setup) {
    if (auto const* m = std::get_if<e2ap::e2setup_response>(&msg)) {
      if (m->transaction_id == cfg_.transaction_id) return on_setup_response(*m, out);
    } else if (auto const* f = std::get_if<e2ap::e2setup_failure>(&msg)) {
      if (f->transaction_id == cfg_.transaction_id) return on_setup_failure(*f, out);
    }
    not_compatible(msg, out);
    return;
  }
  // Closed and awaiting-setup have returned above, so this catches a message that arrives before
  // start().
  if (phase_ != agent_phase::up) {
    not_compatible(msg, out);
    return;
  }
  if (auto const* m = std::get_if<e2ap::ric_subscription_request>(&msg)) return on_subscription(*m, now_ms, out);
  if (auto const* m = std::get_if<e2ap::ric_subscription_delete_request>(&msg)) return on_delete(*m, out);
  if (auto const* m = std::get_if<e2ap::ric_control_request>(&msg)) return on_control(*m, out);
  if (auto const* m = std::get_if<e2ap::reset_request>(&msg)) return on_reset(*m, out);
  if (auto const* m = std::get_if<e2ap::ric_service_query>(&msg)) return on_service_query(*m, out);
  // Both answers to a service update share one handler. The whole message goes along because the
  // handler reads the acknowledge's rejected list from it, and needs it for not_compatible() when
  // the transaction is unknown.
  if (auto const* m = std::get_if<e2ap::ric_service_update_acknowledge>(&msg))
    return on_service_update_answer(m->transaction_id, std::nullopt, msg, out);
  if (auto const* m = std::get_if<e2ap::ric_service_update_failure>(&msg))
    return on_service_update_answer(m->transaction_id, m->cause, msg, out);
  if (auto const* m = std::get_if<e2ap::e2connection_update>(&msg)) return on_connection_update(*m, out);
  if (auto const* m = std::get_if<e2ap::ric_subscription_modification_request>(&msg))
    return on_modification(*m, now_ms, out);
  if (auto const* m = std::get_if<e2ap::ric_query_request>(&msg)) return on_query(*m, out);
  if (auto const* m = std::get_if<e2ap::e2_removal_request>(&msg)) return on_removal(*m, out);
  // Whatever has no handler in the up phase lands here, including a second setup response after
  // the first was accepted.
  not_compatible(msg, out);
}

void agent_session::not_compatible(e2ap::pdu const& msg, agent_output& out)
{
  protocol_error(error_indication_about(msg, not_compatible_cause()), not_compatible_cause(),
                 std::string(e2ap::message_name(msg)) + " from the RIC while " + agent_phase_name(phase_) +
                     "; answered " + cause_text(not_compatible_cause()),
                 out);
}

// The one place that counts protocol errors. The reply is queued before the count is checked, so
// the error that reaches the limit is answered as well: with a limit of 3, the third puts its
// reply, its own event, the closing event and the close flag into the same output. Nothing here
// lowers the count again, and a good message in between does not reset it.
void agent_session::protocol_error(e2ap::pdu reply, cause sent, std::string text, agent_output& out)
{
  out.send.push_back(std::move(reply));
  ++counters_.protocol_errors;
  event(out, {agent_event_kind::protocol_error, std::move(text), {}, 0, sent, std::nullopt});
  if (counters_.protocol_errors >= cfg_.max_protocol_errors) {
    event(out, {agent_event_kind::closing,
                std::to_string(counters_.protocol_errors) + " protocol errors from the RIC; closing",
                {},
                0,
                std::nullopt,
                std::nullopt});
    out.close = true;
    phase_ = agent_phase::closed;
    subs_.clear();
  }
}

// A setup response is a success only if it lists our RAN function as accepted. If not, the session
// closes although the RIC answered positively, since it could serve no subscription. The deadline
// is cleared in both cases because the answer has come.
void agent_session::on_setup_response(e2ap::e2setup_response const& m, agent_output& out)
{
  uint16_t const rf = cfg_.model->ran_function_id();
  bool const accepted = std::any_of(m.accepted.begin(), m.accepted.end(),
                                    [rf](e2ap::ran_function_id_item const& a) { return a.id == rf; });
  setup_deadline_ = no_deadline;
  if (!accepted) {
    // Stays empty when the RIC lists our function neither as accepted nor as rejected; the event
    // then carries no cause.
    std::optional<cause> why;
    for (auto const& r : m.rejected)
      if (r.id == rf) why = r.cause;
    event(out, {agent_event_kind::setup_refused,
                "E2 setup answered without accepting RAN function " + std::to_string(rf) +
                    (why ? " (" + cause_text(*why) + ")" : std::string()),
                {},
                0,
                why,
                std::nullopt});
    out.close = true;
    phase_ = agent_phase::closed;
    return;
  }
  phase_ = agent_phase::up;
  event(out, {agent_event_kind::setup_accepted,
              "E2 setup accepted: RAN function " + std::to_string(rf),
              {},
              0,
              std::nullopt,
              std::nullopt});
}

// A refusal ends this session for good. The wait the RIC asked for is only passed on in the event,
// as retry in milliseconds, or left empty if it named none; nothing here tries the setup again.
void agent_session::on_setup_failure(e2ap::e2setup_failure const& m, agent_output& out)
{
  setup_deadline_ = no_deadline;
  std::optional<int64_t> retry;
  if (m.time_to_wait) retry = time_to_wait_ms(*m.time_to_wait);
  event(out, {agent_event_kind::setup_refused,
              "E2 setup refused: " + cause_text(m.cause) +
                  (retry ? "; retry after " + std::to_string(*retry) + " ms" : std::string()),
              {},
              0,
              m.cause,
              retry});
  out.close = true;
  phase_ = agent_phase::closed;
}

// Checks the whole request before anything is stored, so a refusal leaves subs_ as it was.
// Refusing sends a subscription failure and an event but is not a protocol error, so a RIC may be
// refused any number of times without losing the association.
void agent_session::on_subscription(e2ap::ric_subscription_request const& m, int64_t now_ms, agent_output& out)
{
  uint16_t const rf = cfg_.model->ran_function_id();
  auto refuse = [&](cause c, std::string why) {
    out.send.emplace_back(e2ap::ric_subscription_failure{m.request, m.ran_function, c, std::nullopt});
    event(out, {agent_event_kind::subscription_refused,
                "subscription " + request_text(m.request) + " refused: " + why + " (" + cause_text(c) + ")", m.request,
                0, c, std::nullopt});
  };
  if (m.ran_function != rf) {
    refuse(ric_request(e2ap::cause_ric_request::ran_function_id_invalid),
           "RAN function " + std::to_string(m.ran_function) + " is not served");
    return;
  }
  // The request id is the key by which delete and modification find a subscription, so it must be
  // unique in subs_. Repeating a running request is refused, and the running one continues with
  // its old period.
  if (std::any_of(subs_.begin(), subs_.end(), [&](subscription const& s) { return s.request == m.request; })) {
    refuse(ric_request(e2ap::cause_ric_request::unspecified), "the request id is already subscribed");
    return;
  }
  if (subs_.size() >= cfg_.max_subscriptions) {
    refuse(ric_request(e2ap::cause_ric_request::function_resource_limit),
           std::to_string(subs_.size()) + " subscriptions run already");
    return;
  }
  // Compares each pair of actions once. The answer names actions by id alone, so with a repeated
  // id the RIC could not tell which one was admitted; the whole request is refused.
  for (size_t i = 0; i < m.actions.size(); ++i)
    for (size_t j = i + 1; j < m.actions.size(); ++j)
      if (m.actions[i].id == m.actions[j].id) {
        refuse(ric_request(e2ap::cause_ric_request::duplicate_action),
               "action id " + std::to_string(m.actions[i].id) + " appears twice");
        return;
      }
  // The first report action is served; every other action is listed as not
  // admitted with the reason.
  auto const report = std::find_if(m.actions.begin(), m.actions.end(),
                                   [](e2ap::ric_action const& a) { return a.type == e2ap::action_type::report; });
  if (report == m.actions.end()) {
    refuse(ric_request(e2ap::cause_ric_request::action_not_supported), "no report action");
    return;
  }

  // Filled by period_of() when it returns nothing, and then used as the reason in the refusal.
  std::string why;
  std::optional<int64_t> const period =
      period_of(m.event_trigger, report->definition ? &*report->definition : nullptr, why);
  if (!period) {
    refuse(ric_request(e2ap::cause_ric_request::unspecified), why);
    return;
  }
  int64_t const ms = *period;

  e2ap::ric_subscription_response resp;
  resp.request = m.request;
  resp.ran_function = m.ran_function;
  resp.admitted.push_back(report->id);
  std::vector<e2ap::ric_action_not_admitted> not_admitted;
  // For a report action 1, a report action 2 and an action 3 of another type, 1 is admitted, 2 is
  // refused with excessive_actions and 3 with action_not_supported. The request as a whole still
  // succeeds.
  for (auto it = m.actions.begin(); it != m.actions.end(); ++it) {
    if (it == report) continue;
    not_admitted.push_back(
        {it->id, ric_request(it->type == e2ap::action_type::report ? e2ap::cause_ric_request::excessive_actions
                                                                   : e2ap::cause_ric_request::action_not_supported)});
  }
  // An empty list is left out of the response altogether instead of being sent with no entries.
  if (!not_admitted.empty()) resp.not_admitted = std::move(not_admitted);
  out.send.emplace_back(std::move(resp));
  // The first indication is due one full period after the request, not at once: accepted at 1000
  // with a period of 100, it goes out at 1100. Sequence numbers start at 0.
  subs_.push_back({m.request, report->id, ms, now_ms + ms, 0});
  event(out, {agent_event_kind::subscribed,
              "subscription " + request_text(m.request) + ": one indication every " + std::to_string(ms) + " ms",
              m.request, ms, std::nullopt, std::nullopt});
}

// A refused delete is reported with the same event kind as a successful one. What tells them apart
// is the cause, which is set only for the refusal.
void agent_session::on_delete(e2ap::ric_subscription_delete_request const& m, agent_output& out)
{
  auto fail = [&](cause c) {
    out.send.emplace_back(e2ap::ric_subscription_delete_failure{m.request, m.ran_function, c, std::nullopt});
    event(out, {agent_event_kind::unsubscribed,
                "delete of subscription " + request_text(m.request) + " refused: " + cause_text(c), m.request, 0, c,
                std::nullopt});
  };
  if (m.ran_function != cfg_.model->ran_function_id()) {
    fail(ric_request(e2ap::cause_ric_request::ran_function_id_invalid));
    return;
  }
  auto const it =
      std::find_if(subs_.begin(), subs_.end(), [&](subscription const& s) { return s.request == m.request; });
  if (it == subs_.end()) {
    fail(ric_request(e2ap::cause_ric_request::request_id_unknown));
    return;
  }
  // Once erased, the subscription is out of on_timer()'s reach, so no indication for it is queued
  // after the delete response.
  subs_.erase(it);
  out.send.emplace_back(e2ap::ric_subscription_delete_response{m.request, m.ran_function});
  event(out, {agent_event_kind::unsubscribed, "subscription " + request_text(m.request) + " deleted", m.request, 0,
              std::nullopt, std::nullopt});
}

// Hands the control to the model and answers with the result in the same call. The acknowledge can
// be suppressed by the RIC, but a failure is sent whatever it asked for.
void agent_session::on_control(e2ap::ric_control_request const& m, agent_output& out)
{
  auto fail = [&](cause c, std::string why) {
    out.send.emplace_back(
        e2ap::ric_control_failure{m.request, m.ran_function, m.call_process_id, c, std::nullopt, std::nullopt});
    event(out, {agent_event_kind::control_done,
                "control " + request_text(m.request) + " refused: " + why + " (" + cause_text(c) + ")", m.request, 0, c,
                std::nullopt});
  };
  if (m.ran_function != cfg_.model->ran_function_id()) {
    fail(ric_request(e2ap::cause_ric_request::ran_function_id_invalid),
         "RAN function " + std::to_string(m.ran_function) + " is not served");
    return;
  }
  e2sm::control_result res = cfg_.model->control(m.header, m.message);
  if (!res.taken) {
    fail(ric_request(e2ap::cause_ric_request::control_message_invalid), res.why);
    return;
  }
  e2ap::bytes outcome = std::move(res.outcome);
  // Counts only controls the model has taken; the refusals above return before this.
  ++counters_.controls;
  // Absent counts as asked: a RIC that wants no answer says noAck.
  if (m.ack_request != e2ap::control_ack_request::no_ack) {
    e2ap::ric_control_acknowledge ack;
    ack.request = m.request;
    ack.ran_function = m.ran_function;
    ack.call_process_id = m.call_process_id;
    if (!outcome.empty()) ack.outcome = std::move(outcome);
    out.send.emplace_back(std::move(ack));
  }
  event(out, {agent_event_kind::control_done, "control " + request_text(m.request) + " handed to the RAN", m.request, 0,
              std::nullopt, std::nullopt});
}

// A reset stops the subscriptions but keeps the session up: the RIC can subscribe again without a
// new setup. The counters, protocol errors among them, are not reset.
void agent_session::on_reset(e2ap::reset_request const& m, agent_output& out)
{
  size_t const n = subs_.size();
  subs_.clear();
  out.send.emplace_back(e2ap::reset_response{m.transaction_id, std::nullopt});
  event(out, {agent_event_kind::reset,
              "reset by the RIC (" + cause_text(m.cause) + "): " + std::to_string(n) + " subscription(s) stopped",
              {},
              0,
              m.cause,
              std::nullopt});
}

// Only reports what the RIC said: it sends nothing, counts nothing and leaves the phase and
// subscriptions alone. If the indication names no request, the event carries a default request id.
void agent_session::on_error_indication(e2ap::error_indication const& m, agent_output& out)
{
  std::string text = "ErrorIndication from the RIC";
  if (m.cause) text += ": " + cause_text(*m.cause);
  if (m.request) text += " about request " + request_text(*m.request);
  if (m.diagnostics && m.diagnostics->procedure_code)
    text += " (procedure " + std::to_string(*m.diagnostics->procedure_code) + ")";
  event(out, {agent_event_kind::error_indication, std::move(text), m.request.value_or(e2ap::ric_request_id{}), 0,
              m.cause, std::nullopt});
}

// ------------------------------------------- what else a RIC starts ---

void agent_session::on_service_query(e2ap::ric_service_query const& m, agent_output& out)
{
  e2ap::ric_service_update u;
  u.transaction_id = next_transaction_++;
  bool listed = false;
  for (auto const& a : m.accepted) {
    if (a.id != function_.id) {
      u.deleted.push_back(a);  // the RIC holds a function this node does not serve
    } else {
      listed = true;
      if (a.revision != function_.revision) u.modified.push_back(function_);
    }
  }
  if (!listed) u.added.push_back(function_);
  std::string text = "RIC service query answered with a service update (" + std::to_string(u.added.size()) +
                     " added, " + std::to_string(u.modified.size()) + " modified, " + std::to_string(u.deleted.size()) +
                     " deleted)";
  // Bounds the list of updates awaiting an answer by dropping the oldest. Should the RIC answer
  // that one after all, its transaction is unknown and the answer counts as a protocol error.
  if (updates_pending_.size() >= max_updates_pending) updates_pending_.erase(updates_pending_.begin());
  updates_pending_.push_back(u.transaction_id);
  out.send.emplace_back(std::move(u));
  event(out, {agent_event_kind::service_update, std::move(text), {}, 0, std::nullopt, std::nullopt});
}

// Matches an answer to an update sent by on_service_query(). The transaction is erased on the
// first answer, so a repeated one goes to not_compatible().
void agent_session::on_service_update_answer(uint8_t transaction, std::optional<cause> refused, e2ap::pdu const& msg,
                                             agent_output& out)
{
  auto const it = std::find(updates_pending_.begin(), updates_pending_.end(), transaction);
  if (it == updates_pending_.end()) {
    not_compatible(msg, out);
    return;
  }
  updates_pending_.erase(it);
  std::string text = "service update " + std::to_string(transaction);
  if (refused) {
    text += " refused by the RIC: " + cause_text(*refused);
  } else {
    // The get relies on on_pdu() leaving refused empty only for an acknowledge. Calling this with
    // a failure message and no cause would throw.
    auto const& ack = std::get<e2ap::ric_service_update_acknowledge>(msg);
    std::optional<cause> rejected;
    for (auto const& r : ack.rejected)
      if (r.id == function_.id) rejected = r.cause;
    text += rejected
                ? " acknowledged, RAN function " + std::to_string(function_.id) + " rejected: " + cause_text(*rejected)
                : std::string(" acknowledged");
    // An acknowledge may still reject our function. Its cause then goes into the event just as
    // that of a refused update does. The session stays up either way.
    refused = rejected;
  }
  event(out, {agent_event_kind::service_update, std::move(text), {}, 0, refused, std::nullopt});
}

// The session never opens another association, so each endpoint to add is returned as failed
// inside an acknowledge. Removals and modifications change nothing here and appear only in the
// event's text. The event carries a cause only if there was something to add.
void agent_session::on_connection_update(e2ap::e2connection_update const& m, agent_output& out)
{
  cause const c{cause_kind::transport, e2ap::cause_transport::transport_resource_unavailable};
  e2ap::e2connection_update_acknowledge ack;
  ack.transaction_id = m.transaction_id;
  for (auto const& a : m.add) ack.setup_failed.push_back({a.tnl, c});
  out.send.emplace_back(std::move(ack));
  event(out, {agent_event_kind::connection_update,
              "E2 connection update: " + std::to_string(m.add.size()) + " endpoint(s) to add not set up (" +
                  cause_text(c) + ": one association carries everything), " + std::to_string(m.remove.size()) +
                  " removal(s) and " + std::to_string(m.modify.size()) + " modification(s) need no answer",
              {},
              0,
              m.add.empty() ? std::nullopt : std::optional<cause>(c),
              std::nullopt});
}

// Asks the model for the period and admits only 1 to max_period_ms. The lower bound matters beyond
// the protocol: on_timer() divides by the period, so a zero must never reach subs_. On failure why
// holds the reason, which both callers put into their refusal.
std::optional<int64_t> agent_session::period_of(e2ap::bytes const& trigger, e2ap::bytes const* action_def,
                                                std::string& why) const
{
  std::optional<int64_t> const ms = cfg_.model->period_ms(trigger, action_def);
  if (!ms) {
    why = "the event trigger is refused by the agent face";
    return std::nullopt;
  }
  if (*ms <= 0 || *ms > cfg_.max_period_ms) {
    why = "a period of " + std::to_string(*ms) + " ms (allowed 1.." + std::to_string(cfg_.max_period_ms) + ")";
    return std::nullopt;
  }
  return ms;
}

// Everything that can fail is checked before the subscription is touched, so after a failure it
// keeps its period and its next due time. Parts that cannot be done are listed in the response as
// long as at least one part succeeds.
void agent_session::on_modification(e2ap::ric_subscription_modification_request const& m, int64_t now_ms,
                                    agent_output& out)
{
  auto fail = [&](cause c, std::string why) {
    out.send.emplace_back(e2ap::ric_subscription_modification_failure{m.request, m.ran_function, c, std::nullopt});
    event(out,
          {agent_event_kind::subscription_modified,
           "modification of subscription " + request_text(m.request) + " refused: " + why + " (" + cause_text(c) + ")",
           m.request, 0, c, std::nullopt});
  };
  if (m.ran_function != cfg_.model->ran_function_id()) {
    fail(ric_request(e2ap::cause_ric_request::ran_function_id_invalid),
         "RAN function " + std::to_string(m.ran_function) + " is not served");
    return;
  }
  auto const s =
      std::find_if(subs_.begin(), subs_.end(), [&](subscription const& x) { return x.request == m.request; });
  if (s == subs_.end()) {
    fail(ric_request(e2ap::cause_ric_request::request_id_unknown), "no such subscription");
    return;
  }
  // Ids of the three lists are pooled and sorted so that equal ones become neighbours: remove 1,
  // modify 2 and add 1 give 1, 1, 2 and are refused. An id repeated within one list is caught too.
  std::vector<uint8_t> ids;
  if (m.remove) ids.insert(ids.end(), m.remove->begin(), m.remove->end());
  if (m.modify)
    for (auto const& a : *m.modify) ids.push_back(a.id);
  if (m.add)
    for (auto const& a : *m.add) ids.push_back(a.id);
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
    fail(ric_request(e2ap::cause_ric_request::duplicate_action), "an action id appears in two lists");
    return;
  }
  // A subscription here has exactly one action, and removing it would leave an entry with nothing
  // to report. The whole modification is refused, including a new trigger that came with it.
  if (m.remove && std::find(m.remove->begin(), m.remove->end(), s->action_id) != m.remove->end()) {
    fail(ric_request(e2ap::cause_ric_request::unspecified), "it removes the subscription's only action");
    return;
  }
  // Stays empty when the request brings no event trigger, which means the current period is kept.
  std::optional<int64_t> period;
  if (m.event_trigger) {
    std::string why;
    period = period_of(*m.event_trigger, nullptr, why);
    if (!period) {
      fail(ric_request(e2ap::cause_ric_request::event_trigger_not_supported), why);
      return;
    }
  }
  // The removal of our own action has been refused above, so whatever is still in the remove list
  // names actions this subscription does not have, and all of them fail.
  cause const unsupported = ric_request(e2ap::cause_ric_request::action_not_supported);
  e2ap::ric_subscription_modification_response resp{m.request, m.ran_function, {}, {}, {}, {}, {}, {}};
  std::vector<e2ap::action_cause> failed_remove, failed_modify, failed_add;
  std::vector<uint8_t> modified;
  if (m.remove)
    for (uint8_t id : *m.remove) failed_remove.push_back({id, unsupported});
  if (m.modify) {
    for (auto const& a : *m.modify) {
      // The model takes no action definition and no subsequent action; an
      // execution order means nothing with one action.
      if (a.id == s->action_id && !a.definition && !a.subsequent) {
        modified.push_back(a.id);
      } else {
        failed_modify.push_back({a.id, unsupported});
      }
    }
  }
  if (m.add) {
    for (auto const& a : *m.add) {
      failed_add.push_back({a.id, a.type == e2ap::action_type::report
                                      ? ric_request(e2ap::cause_ric_request::excessive_actions)
                                      : unsupported});
    }
  }
  // Without a new period or an accepted modify entry nothing would succeed, so the answer is a
  // failure. Its cause is the first one found in the order remove, modify, add: a request that
  // only adds a report action fails with excessive_actions. With no list entries at all the cause
  // is unspecified.
  if (!period && modified.empty()) {
    std::optional<cause> first;
    for (auto const* l : {&failed_remove, &failed_modify, &failed_add})
      if (!first && !l->empty()) first = l->front().cause;
    fail(first.value_or(ric_request(e2ap::cause_ric_request::unspecified)),
         first ? "no change it asks can be made" : "it asks no change");
    return;
  }
  if (!modified.empty()) resp.modified = std::move(modified);
  if (!failed_remove.empty()) resp.failed_to_remove = std::move(failed_remove);
  if (!failed_modify.empty()) resp.failed_to_modify = std::move(failed_modify);
  if (!failed_add.empty()) resp.failed_to_add = std::move(failed_add);
  out.send.emplace_back(std::move(resp));
  // The new period counts from now and the old due time is dropped: changed to 200 at 5000, the
  // next indication is due at 5200. The sequence number carries on.
  if (period) {
    s->period_ms = *period;
    s->next_ms = now_ms + *period;
  }
  event(out, {agent_event_kind::subscription_modified,
              "subscription " + request_text(m.request) + " modified: one indication every " +
                  std::to_string(s->period_ms) + " ms",
              m.request, s->period_ms, std::nullopt, std::nullopt});
}

// Every query is answered with a failure; the cause only tells whether the RAN function was ours.
// It is not counted as a protocol error.
void agent_session::on_query(e2ap::ric_query_request const& m, agent_output& out)
{
  bool const ours = m.ran_function == cfg_.model->ran_function_id();
  cause const c = ric_request(ours ? e2ap::cause_ric_request::requested_information_unavailable
                                   : e2ap::cause_ric_request::ran_function_id_invalid);
  out.send.emplace_back(e2ap::ric_query_failure{m.request, m.ran_function, c, std::nullopt});
  event(out, {agent_event_kind::query,
              "RIC query " + request_text(m.request) + " answered " + cause_text(c) +
                  (ours ? ": the model defines no query"
                        : ": RAN function " + std::to_string(m.ran_function) + " is not served"),
              m.request, 0, c, std::nullopt});
}

// Unlike a reset, a removal ends the session. The response is queued in the same output that asks
// for the close, so it has to be sent before the connection is closed.
void agent_session::on_removal(e2ap::e2_removal_request const& m, agent_output& out)
{
  size_t const n = subs_.size();
  subs_.clear();
  out.send.emplace_back(e2ap::e2_removal_response{m.transaction_id, std::nullopt});
  event(out, {agent_event_kind::removed,
              "removed by the RIC: answered, " + std::to_string(n) + " subscription(s) stopped, closing",
              {},
              0,
              std::nullopt,
              std::nullopt});
  out.close = true;
  phase_ = agent_phase::closed;
}

// Handles whatever is due at now_ms: the setup timeout, or the indications of running
// subscriptions. Calling it early does no harm, since nothing that is not yet due is touched.
void agent_session::on_timer(int64_t now_ms, agent_output& out, bool congested)
{
  if (phase_ == agent_phase::awaiting_setup && now_ms >= setup_deadline_) {
    event(out, {agent_event_kind::setup_timed_out,
                "no answer to E2 setup within " + std::to_string(cfg_.setup_timeout_ms) + " ms",
                {},
                0,
                std::nullopt,
                std::nullopt});
    out.close = true;
    phase_ = agent_phase::closed;
    return;
  }
  if (phase_ != agent_phase::up) return;
  for (subscription& s : subs_) {
    // Due times move in whole periods, so a late call does not shift the rhythm. With a due time
    // of 1000, a period of 100 and now at 1350, three periods count as missed, one indication is
    // sent and the next is due at 1400. At exactly 1000 none is missed and the next is due at
    // 1100.
    if (now_ms < s.next_ms) continue;
    // One report for however many periods passed; the rest are counted.
    int64_t const late = (now_ms - s.next_ms) / s.period_ms;
    counters_.ticks_missed += static_cast<uint64_t>(late);
    out.ticks_missed += static_cast<uint64_t>(late);
    s.next_ms += (late + 1) * s.period_ms;
    // The due time has already moved on, so a congested tick is lost, not postponed. No sequence
    // number is used for it, since only report() advances that, and the RIC sees no gap in the
    // numbers.
    if (congested) {
      ++counters_.ticks_skipped;
      ++out.ticks_skipped;
      continue;
    }
    // The limit counts indications over all subscriptions together, and 0 means no limit. It is
    // checked for each subscription, so it can be reached halfway through this loop; later ones
    // then send nothing.
    if (cfg_.indication_limit != 0 && counters_.indications >= cfg_.indication_limit) continue;
    report(s, out);
  }
}

// Asks the model for a fresh report for each subscription that is due, so two subscriptions due in
// the same call lead to two calls of the model. Congestion and the limit must be checked
// beforehand, as on_timer() does.
void agent_session::report(subscription& s, agent_output& out)
{
  e2sm::indication_bytes ind = cfg_.model->report();
  e2ap::ric_indication m;
  m.request = s.request;
  m.ran_function = cfg_.model->ran_function_id();
  m.action_id = s.action_id;
  m.sn = s.sn++;  // wraps at 65536 with the field's type
  m.type = e2ap::indication_type::report;
  m.header = std::move(ind.header);
  m.message = std::move(ind.message);
  m.call_process_id = std::move(ind.call_process_id);
  out.send.emplace_back(std::move(m));
  ++out.indications;
  ++counters_.indications;
}

// Mirrors the conditions of on_timer(): the setup deadline while waiting, the earliest due time
// while up, and no_deadline when there is nothing to wait for. Change the two together, or the
// caller will sleep past due work or wake for nothing.
int64_t agent_session::deadline() const
{
  if (phase_ == agent_phase::awaiting_setup) return setup_deadline_;
  if (phase_ != agent_phase::up) return no_deadline;
  // Once the limit is reached on_timer() would send nothing more, so there is no reason to wake
  // for the due times that remain.
  if (cfg_.indication_limit != 0 && counters_.indications >= cfg_.indication_limit) return no_deadline;
  int64_t d = no_deadline;
  for (subscription const& s : subs_) d = std::min(d, s.next_ms);
  return d;
}

// With several subscriptions this is the period of the longest-standing one, as new ones are added
// at the end. 0 means none is running, which no real period can be.
int64_t agent_session::period_ms() const { return subs_.empty() ? 0 : subs_.front().period_ms; }

}  // namespace e2sess
