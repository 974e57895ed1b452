/*
 * Turns a decoded message or a failed decode into the reply the peer should get and the text for
 * the log, without keeping any state between calls. For a failed decode, answer_decode_failure
 * decides whether to reply, cause_for picks the cause, and failure_answer tries the procedure's
 * own failure message; where that yields nothing, error_indication_for builds the general reply.
 * Messages that decoded well but can't be accepted go through error_indication_about, and those
 * that merely had skipped IEs through notify_report. Both rest on the id lookups, which work on
 * any message type in the variant.
 */
#include "e2/session/session_common.h"

#include <array>
#include <span>
#include <string_view>
#include <type_traits>

namespace e2sess {

namespace {

// The position in each of these tables is the numeric cause value, so entries must stay in value
// order: value 6 here prints as request-id-unknown. An entry inserted in the middle would rename
// every later cause in the logs. The stated size must match too, since a missing entry would leave
// an empty name at the end, not a number.
constexpr std::array<std::string_view, 20> kRicRequest = {"ran-function-id-invalid",
                                                          "action-not-supported",
                                                          "excessive-actions",
                                                          "duplicate-action",
                                                          "duplicate-event",
                                                          "function-resource-limit",
                                                          "request-id-unknown",
                                                          "inconsistent-action-subsequent-action-sequence",
                                                          "control-message-invalid",
                                                          "ric-call-process-id-invalid",
                                                          "control-timer-expired",
                                                          "control-failed-to-execute",
                                                          "system-not-ready",
                                                          "unspecified",
                                                          "ric-subscription-end-time-expired",
                                                          "ric-subscription-end-time-invalid",
                                                          "duplicate-ric-request-id",
                                                          "eventTriggerNotSupported",
                                                          "requested-information-unavailable",
                                                          "invalid-information-request"};
constexpr std::array<std::string_view, 3> kRicService = {"ran-function-not-supported", "excessive-functions",
                                                         "ric-resource-limit"};
constexpr std::array<std::string_view, 1> kE2Node = {"e2node-component-unknown"};
constexpr std::array<std::string_view, 2> kTransport = {"unspecified", "transport-resource-unavailable"};
constexpr std::array<std::string_view, 7> kProtocol = {"transfer-syntax-error",
                                                       "abstract-syntax-error-reject",
                                                       "abstract-syntax-error-ignore-and-notify",
                                                       "message-not-compatible-with-receiver-state",
                                                       "semantic-error",
                                                       "abstract-syntax-error-falsely-constructed-message",
                                                       "unspecified"};
constexpr std::array<std::string_view, 4> kMisc = {"control-processing-overload", "hardware-failure", "om-intervention",
                                                   "unspecified"};

// Gives tables of different lengths one type, so they can sit in one array. The span only views a
// table, which works because the tables have static lifetime.
struct cause_names {
  std::string_view kind;
  std::span<std::string_view const> values;
};

// Indexed by the numeric value of the cause kind, so the rows must follow the order of that
// enumeration.
constexpr std::array<cause_names, 6> kCauses = {{{"ricRequest", kRicRequest},
                                                 {"ricService", kRicService},
                                                 {"e2Node", kE2Node},
                                                 {"transport", kTransport},
                                                 {"protocol", kProtocol},
                                                 {"misc", kMisc}}};

}  // namespace

std::string cause_text(e2ap::cause const& c)
{
  auto const k = static_cast<size_t>(c.kind);
  // Both numbers are bounds-checked before they index a table. A kind of 6 with value 2 gives
  // "cause-6/2", while a known kind with an unlisted value keeps its name, as in "misc/9".
  if (k >= kCauses.size()) return "cause-" + std::to_string(k) + "/" + std::to_string(c.value);
  std::string s(kCauses[k].kind);
  s += '/';
  if (c.value < kCauses[k].values.size())
    s += kCauses[k].values[c.value];
  else
    s += std::to_string(c.value);
  return s;
}

std::string request_text(e2ap::ric_request_id const& r)
{
  return std::to_string(r.requestor) + "/" + std::to_string(r.instance);
}

std::optional<e2ap::ric_request_id> request_of(e2ap::pdu const& p)
{
  return std::visit(
      [](auto const& m) -> std::optional<e2ap::ric_request_id> {
        // The test runs at compile time for each message type, and the discarded branch is what
        // lets types without the member compile. Detection is by member name alone: a message type
        // that spells the member differently still compiles and silently yields nullopt.
        if constexpr (requires { m.request; }) return m.request;  // a value or an optional
        return std::nullopt;
      },
      p);
}

std::optional<uint16_t> ran_function_of(e2ap::pdu const& p)
{
  return std::visit(
      [](auto const& m) -> std::optional<uint16_t> {
        if constexpr (requires { m.ran_function; }) return m.ran_function;
        return std::nullopt;
      },
      p);
}

std::optional<uint8_t> transaction_of(e2ap::pdu const& p)
{
  return std::visit(
      [](auto const& m) -> std::optional<uint8_t> {
        if constexpr (requires { m.transaction_id; }) return m.transaction_id;
        return std::nullopt;
      },
      p);
}

// Builds the diagnostics by hand, because a message that decoded well has no failed result to take
// them from. No IEs are listed, as the complaint is about the message as a whole.
e2ap::error_indication error_indication_about(e2ap::pdu const& about, e2ap::cause c)
{
  e2ap::error_indication e;
  e.transaction_id = transaction_of(about);
  e.request = request_of(about);
  e.ran_function = ran_function_of(about);
  e.cause = c;
  e2ap::criticality_diagnostics d;
  d.procedure_code = static_cast<uint8_t>(e2ap::procedure_of(about));
  d.triggering = e2ap::kind_of(about);
  d.request_id = e.request;
  e.diagnostics = d;
  return e;
}

e2ap::error_indication error_indication_for(e2ap::decode_result const& r, e2ap::cause c)
{
  e2ap::error_indication e;
  e.transaction_id = r.transaction_id;
  e.request = r.request_id;
  e.cause = c;
  // Undecodable input gets the cause alone, without diagnostics.
  if (r.status == e2ap::decode_status::ie_error || r.status == e2ap::decode_status::unknown_message)
    e.diagnostics = e2ap::diagnostics(r);
  return e;
}

e2ap::cause cause_for(e2ap::decode_result const& r)
{
  if (r.status == e2ap::decode_status::unknown_message) {
    // Criticality ignore would also come out as reject here; answer_decode_failure returns false
    // for that case, so it has to be asked before a reply is sent.
    return {e2ap::cause_kind::protocol, r.procedure_criticality == e2ap::criticality::notify
                                            ? e2ap::cause_protocol::abstract_syntax_error_ignore_and_notify
                                            : e2ap::cause_protocol::abstract_syntax_error_reject};
  }
  return r.suggested_cause;
}

std::optional<e2ap::error_indication> notify_report(e2ap::decode_result const& r)
{
  // An ErrorIndication is never reported on, otherwise two peers could keep answering each other's
  // error reports.
  if (r.status != e2ap::decode_status::ok || std::holds_alternative<e2ap::error_indication>(r.msg)) return std::nullopt;
  // The codec's diagnostics() lists IEs for failed decodes only; these come
  // from a good one.
  e2ap::criticality_diagnostics d = e2ap::diagnostics(r);
  d.ies.clear();
  // The list stops at 256 entries, so of 300 skipped notify IEs the last 44 go unreported. IEs of
  // other criticality are passed over without using up a place.
  for (e2ap::ie_diagnostic const& x : r.ies)
    if (x.crit == e2ap::criticality::notify && d.ies.size() < 256) d.ies.push_back(x);
  if (d.ies.empty()) return std::nullopt;
  e2ap::error_indication e = error_indication_about(
      r.msg, {e2ap::cause_kind::protocol, e2ap::cause_protocol::abstract_syntax_error_ignore_and_notify});
  // Replaces the diagnostics that error_indication_about filled in, which name no IEs; the ids and
  // the cause it set remain.
  e.diagnostics = std::move(d);
  return e;
}

std::string unanswered_text(e2ap::decode_result const& r)
{
  // The wording fits only results for which answer_decode_failure returned false: the criticality
  // is printed as ignore without being looked at.
  if (r.status == e2ap::decode_status::unknown_message)
    return "a message of procedure " + std::to_string(r.procedure_code) + " (criticality ignore)";
  return "an undecodable ErrorIndication";
}

std::optional<e2ap::pdu> failure_answer(e2ap::decode_result const& r, e2ap::cause c, uint16_t ran_function)
{
  // Only a request can be answered with a failure; a faulty response or outcome falls to the
  // caller's ErrorIndication.
  if (r.status != e2ap::decode_status::ie_error || r.kind != e2ap::message_kind::initiating) return std::nullopt;
  e2ap::criticality_diagnostics const d = e2ap::diagnostics(r);
  using P = e2ap::procedure;
  auto const p = static_cast<P>(r.procedure_code);
  // Procedures answered by request id come first. A procedure not in this switch falls through to
  // the transaction id below, even when a request id was read.
  if (r.request_id) {
    e2ap::ric_request_id const q = *r.request_id;
    switch (p) {
      case P::ric_subscription: return e2ap::ric_subscription_failure{q, ran_function, c, d};
      case P::ric_subscription_delete: return e2ap::ric_subscription_delete_failure{q, ran_function, c, d};
      // The two empty optionals are parts of the control failure that a failed decode gives
      // nothing to fill with.
      case P::ric_control: return e2ap::ric_control_failure{q, ran_function, std::nullopt, c, std::nullopt, d};
      case P::ric_subscription_modification: return e2ap::ric_subscription_modification_failure{q, ran_function, c, d};
      case P::ric_subscription_modification_required:
        return e2ap::ric_subscription_modification_refuse{q, ran_function, c, d};
      case P::ric_query: return e2ap::ric_query_failure{q, ran_function, c, d};
      default: break;
    }
  }
  // These failures repeat the transaction id and carry no RAN function, so the caller's
  // ran_function goes unused here.
  if (r.transaction_id) {
    uint8_t const t = *r.transaction_id;
    switch (p) {
      case P::e2_setup: return e2ap::e2setup_failure{t, c, std::nullopt, d};
      case P::ric_service_update: return e2ap::ric_service_update_failure{t, c, std::nullopt, d};
      case P::e2node_configuration_update: return e2ap::e2node_configuration_update_failure{t, c, std::nullopt, d};
      case P::e2_connection_update: return e2ap::e2connection_update_failure{t, c, std::nullopt, d};
      case P::e2_removal: return e2ap::e2_removal_failure{t, c, d};
      default: break;
    }
  }
  return std::nullopt;
}

bool answer_decode_failure(e2ap::decode_result const& r)
{
  // Handled first because the procedure code counts only if something was consumed. With nothing
  // consumed the answer is true, whatever the code field holds.
  if (r.status == e2ap::decode_status::undecodable) {
    // Only when the frame was read far enough to know it is an
    // ErrorIndication is it left unanswered.
    return !(r.consumed != 0 && r.procedure_code == static_cast<uint8_t>(e2ap::procedure::error_indication));
  }
  if (r.procedure_code == static_cast<uint8_t>(e2ap::procedure::error_indication)) return false;
  if (r.status == e2ap::decode_status::unknown_message) return r.procedure_criticality != e2ap::criticality::ignore;
  // IE problems in any other message end here and are answered. A result with status ok would also
  // give true, so the question makes sense only for failed decodes.
  return true;
}

}  // namespace e2sess
