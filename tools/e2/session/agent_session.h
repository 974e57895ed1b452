#ifndef PKT_SM_E2_AGENT_SESSION_H
#define PKT_SM_E2_AGENT_SESSION_H

/*
 * The E2 node's side of one connection to a RIC, without I/O.
 *
 * The host creates one session per connection, calls start() once the
 * connection is up, then feeds every decoded PDU (or decode failure) with
 * on_decoded() and calls on_timer() whenever now reaches deadline(). Each
 * call appends to an agent_output: the messages to encode and send, in
 * order, the events to show, and whether to close once the messages are
 * out. When the session asks to close, the host closes, backs off and starts
 * a new session on a new connection.
 *
 * Flow: E2setupRequest (the model's RAN function, one component) ->
 * E2setupResponse accepting the RAN function -> up. While up, each
 * RICsubscriptionRequest the model accepts runs a reporting timer: one
 * RICindication per period per subscription, sequence numbers counting
 * modulo 65536 from 0. Control requests go to the model and are answered
 * with RICcontrolAcknowledge (outcome bytes) or RICcontrolFailure. Delete
 * stops a subscription; a ResetRequest from the RIC stops them all.
 *
 * What else a RIC may start while up, and the answer:
 *  - RICserviceQuery: a RICserviceUpdate of the session's own transaction:
 *    the RAN function as added when the query lists none (or not it), as
 *    modified when it lists another revision, functions the query lists
 *    that the node lacks as deleted; no lists when the query matches. Its
 *    Acknowledge or Failure is reported;
 *  - E2connectionUpdate: E2connectionUpdateAcknowledge listing every
 *    endpoint to add as not set up (transport /
 *    transport-resource-unavailable): the node keeps its one association,
 *    which carries everything; remove and modify entries need no answer;
 *  - RICsubscriptionModificationRequest: a new event trigger changes the
 *    subscription's period (the model decodes it; one it refuses, or a period
 *    outside 1..max_period_ms, gets the Failure with ricRequest /
 *    eventTriggerNotSupported); action changes the model cannot make are
 *    listed as failed (a definition or a subsequent action for the action:
 *    action-not-supported; added actions: excessive-actions for a report,
 *    action-not-supported otherwise; unknown action ids: action-not-supported).
 *    RICsubscriptionModificationResponse when the trigger changed or an
 *    action change succeeded, else RICsubscriptionModificationFailure with
 *    the first refusal's cause; removing the only action, an unknown request
 *    id, another RAN function or an action id in two lists get the Failure
 *    too (unspecified, request-id-unknown, ran-function-id-invalid,
 *    duplicate-action);
 *  - RICqueryRequest: RICqueryFailure, ricRequest / ran-function-id-invalid
 *    for another RAN function, else requested-information-unavailable: the
 *    model defines no query;
 *  - E2RemovalRequest: E2RemovalResponse, then close.
 * Such a request with IE problems gets its Failure with the diagnostics.
 *
 * A message the session cannot take in its phase (anything before the setup
 * answer, a second setup answer, an outcome for nothing outstanding, a
 * message only an E2 node sends) is answered with an ErrorIndication
 * (protocol / message-not-compatible-with-receiver-state); undecodable input
 * with one carrying the codec's cause and, for IE problems, its
 * CriticalityDiagnostics; a request of a procedure that has a Failure
 * message (subscription, control, delete) with IE problems with that Failure
 * instead. Each of these answers counts one protocol error, and after
 * max_protocol_errors the session asks to close. Requests that are well
 * formed but refused (another RAN function, an unknown request id, a period
 * the model refuses) get their procedure's Failure and count nothing. An
 * ErrorIndication received is never answered, only reported.
 *
 * The session borrows the model (e2sm::agent_model, which must outlive it)
 * and calls it on the caller's thread: setup() in start(), period_ms() for
 * each subscription and modification, report() per report (which reads the
 * RAN), control() per control request. One thread drives a session.
 */

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "e2/session/session_common.h"
#include "e2ap/e2ap_msg.h"
#include "model/model.h"

namespace e2sess {

enum class agent_phase : uint8_t {
  idle,            // created, start() not called yet
  awaiting_setup,  // E2setupRequest sent, no answer yet
  up,              // setup accepted; subscriptions and controls are served
  closed,          // asked to close (refused, timed out, too many faults); input is ignored
};

char const* agent_phase_name(agent_phase p);

enum class agent_event_kind : uint8_t {
  setup_accepted,         // the host resets its reconnect backoff
  setup_refused,          // E2setupFailure, or a response not accepting the RAN function; retry_after_ms may be set
  setup_timed_out,        // no setup answer within setup_timeout_ms
  subscribed,             // request, period_ms
  subscription_refused,   // request, cause (sent in RICsubscriptionFailure)
  unsubscribed,           // request; cause empty: deleted, else the delete was refused with it
  reset,                  // the RIC reset the connection: every subscription stopped
  control_done,           // request; cause empty: acknowledged, else refused with it
  error_indication,       // one received from the RIC; cause when it had one
  protocol_error,         // a fault of the RIC's: answered (cause: what was sent), or only reported (no cause)
  closing,                // too many protocol errors: the session asks to close
  service_update,         // a RICserviceUpdate sent in answer to a query, or its answer (cause when refused)
  subscription_modified,  // request; period_ms, or cause when refused
  connection_update,      // an E2connectionUpdate answered
  query,                  // request; a RICqueryRequest answered (cause sent)
  removed,                // the RIC removed the node (answered): the session asks to close
};

char const* agent_event_kind_name(agent_event_kind k);

struct agent_event {
  agent_event_kind kind;
  std::string text;  // one log line, printable ASCII; peer bytes never copied into it
  e2ap::ric_request_id request{};
  int64_t period_ms = 0;
  std::optional<e2ap::cause> cause{};
  std::optional<int64_t> retry_after_ms{};  // from the E2setupFailure's TimeToWait
};

struct agent_output {
  std::vector<e2ap::pdu> send;  // to encode and send, in this order
  std::vector<agent_event> events;
  bool close = false;        // close the connection once `send` is written
  uint32_t indications = 0;  // how many entries of `send` are RICindications (for the host's counts)
  // Of the reports on_timer had due in these calls: periods that passed
  // without one (the host was late), and reports held back because the host
  // said it was congested.
  uint64_t ticks_missed = 0;
  uint64_t ticks_skipped = 0;

  void clear()
  {
    send.clear();
    events.clear();
    close = false;
    indications = 0;
    ticks_missed = 0;
    ticks_skipped = 0;
  }
};

struct agent_config {
  e2ap::global_e2node_id node;
  e2sm::agent_model* model = nullptr;  // borrowed; required, outlives the session
  // The one E2nodeComponentConfigAddition item of the setup request.
  e2ap::component_config_addition component{
      e2ap::component_interface::ng, {e2ap::component_interface::ng, "amf", 0}, {}, {}};
  uint8_t transaction_id = 0;  // of the E2setupRequest
  int64_t setup_timeout_ms = 5000;
  // A period the model answers outside 1..max_period_ms is refused: no RAN
  // statistic is worth an hour's wait, and a 32-bit trigger could ask for
  // 49 days.
  int64_t max_period_ms = 3600 * 1000;
  size_t max_subscriptions = 16;
  // At most this many indications over the session's life (0: no limit);
  // the host passes what is left of its --count.
  uint64_t indication_limit = 0;
  unsigned max_protocol_errors = default_max_protocol_errors;
};

struct agent_counters {
  uint64_t indications = 0;      // RICindications produced
  uint64_t ticks_missed = 0;     // periods that passed without a report (the host was late)
  uint64_t ticks_skipped = 0;    // reports not produced because the host said it was congested
  uint64_t controls = 0;         // control requests the model took
  uint64_t protocol_errors = 0;  // faults of the RIC's answered
};

class agent_session {
 public:
  explicit agent_session(agent_config cfg);

  agent_session(agent_session const&) = delete;
  agent_session& operator=(agent_session const&) = delete;

  // Sends the E2setupRequest; the setup timeout runs from now_ms. Once.
  void start(int64_t now_ms, agent_output& out);

  // One decoded PDU from the RIC.
  void on_pdu(e2ap::pdu const& msg, int64_t now_ms, agent_output& out);

  // Whatever e2ap::decode returned for one framed PDU: ok goes to on_pdu,
  // the rest is answered as the class comment says.
  void on_decoded(e2ap::decode_result const& r, int64_t now_ms, agent_output& out);

  // Runs what is due at now_ms: the setup timeout, and one indication per
  // subscription whose period has come (a late call sends one report per
  // subscription and counts the periods it missed). When `congested`, due
  // reports are skipped and counted instead (the host's output queue is
  // full), and the timers move on.
  void on_timer(int64_t now_ms, agent_output& out, bool congested = false);

  // The earliest time on_timer has something to do; no_deadline when none.
  int64_t deadline() const;

  agent_phase phase() const { return phase_; }
  size_t subscriptions() const { return subs_.size(); }
  agent_counters const& counters() const { return counters_; }
  // The period of the first running subscription, 0 when none.
  int64_t period_ms() const;

 private:
  struct subscription {
    e2ap::ric_request_id request;
    uint8_t action_id = 0;
    int64_t period_ms = 0;
    int64_t next_ms = 0;  // when the next report is due
    uint16_t sn = 0;      // of the next report
  };

  void on_setup_response(e2ap::e2setup_response const& m, agent_output& out);
  void on_setup_failure(e2ap::e2setup_failure const& m, agent_output& out);
  void on_subscription(e2ap::ric_subscription_request const& m, int64_t now_ms, agent_output& out);
  void on_delete(e2ap::ric_subscription_delete_request const& m, agent_output& out);
  void on_control(e2ap::ric_control_request const& m, agent_output& out);
  void on_reset(e2ap::reset_request const& m, agent_output& out);
  void on_error_indication(e2ap::error_indication const& m, agent_output& out);
  void on_service_query(e2ap::ric_service_query const& m, agent_output& out);
  void on_service_update_answer(uint8_t transaction, std::optional<e2ap::cause> refused, e2ap::pdu const& msg,
                                agent_output& out);
  void on_connection_update(e2ap::e2connection_update const& m, agent_output& out);
  void on_modification(e2ap::ric_subscription_modification_request const& m, int64_t now_ms, agent_output& out);
  void on_query(e2ap::ric_query_request const& m, agent_output& out);
  void on_removal(e2ap::e2_removal_request const& m, agent_output& out);
  // The model's period for an event trigger, or nullopt when it refuses it
  // or the period is out of range (`why` says which).
  std::optional<int64_t> period_of(e2ap::bytes const& trigger, e2ap::bytes const* action_def, std::string& why) const;
  void not_compatible(e2ap::pdu const& msg, agent_output& out);
  void protocol_error(e2ap::pdu reply, e2ap::cause sent, std::string text, agent_output& out);
  void report(subscription& s, agent_output& out);
  void event(agent_output& out, agent_event e) const;

  // Service updates awaiting their answer: at most this many are kept (a
  // RIC that queries without answering forgets the oldest).
  static constexpr size_t max_updates_pending = 8;

  agent_config cfg_;
  e2ap::ran_function_item function_;  // as announced in the E2setupRequest
  uint8_t next_transaction_ = 0;
  std::vector<uint8_t> updates_pending_;
  agent_phase phase_ = agent_phase::idle;
  int64_t setup_deadline_ = no_deadline;
  std::vector<subscription> subs_;
  agent_counters counters_;
};

}  // namespace e2sess

#endif
