#ifndef PKT_SM_E2_RIC_SESSION_H
#define PKT_SM_E2_RIC_SESSION_H

/*
 * The RIC's side of one accepted connection from an E2 node, without I/O.
 *
 * The host creates one session per accepted connection and feeds every
 * decoded PDU (or decode failure) with on_decoded(), calls on_timer()
 * whenever now reaches deadline(), and on_connection_lost() when the
 * connection goes away. Each call appends to a ric_output: messages to
 * encode and send, events to show, and whether to close once the messages
 * are out. Two things go to the host through the ric_host interface instead,
 * because they carry an answer or owned data: the setup admission and the
 * decoded indications.
 *
 * The model (e2sm::ric_model, the config's) names the one RAN function
 * served, "RF" below.
 *
 * Flow: E2setupRequest -> admit() -> E2setupResponse (transaction id echoed,
 * RF accepted, every other one rejected with
 * ricService/ran-function-not-supported, each component acknowledged) and,
 * in the same output, a RICsubscriptionRequest (requestor id from the
 * config, a fresh instance id, RF, the model's event trigger for the period
 * name, one action id 1 of type report). A request without RF gets
 * E2setupFailure (ricRequest / ran-function-id-invalid), a refused admission
 * E2setupFailure with the host's cause; both close. RICsubscriptionResponse
 * admitting action 1 -> subscribed. Each RICindication of that subscription
 * is decoded once by the model and handed to the host.
 *
 * Policy for what a node should not send:
 *  - before E2 setup, anything but an E2setupRequest: ErrorIndication
 *    (protocol / message-not-compatible-with-receiver-state), then close.
 *    A node that does not open with setup is not served at all;
 *  - a second E2setupRequest on a set-up connection: E2setupFailure
 *    (protocol / message-not-compatible-with-receiver-state); the
 *    connection and its subscription stay as they were;
 *  - an indication for an unknown request id: ErrorIndication (ricRequest /
 *    request-id-unknown); wrong RAN function: ricRequest /
 *    ran-function-id-invalid; wrong action id or type: ricRequest /
 *    action-not-supported; refused by the model: ricRequest /
 *    unspecified. Such an indication reaches the host in no form;
 *  - an outcome for nothing outstanding: ErrorIndication (ricRequest /
 *    request-id-unknown when it names a request id, else
 *    message-not-compatible-with-receiver-state);
 *  - undecodable input: ErrorIndication with the codec's cause, with
 *    CriticalityDiagnostics for IE problems; an E2setupRequest with IE
 *    problems gets E2setupFailure with them, and closes.
 *  Each of these answers after setup counts one protocol error; at
 *  max_protocol_errors the session asks to close.
 *
 * Indication rate: each subscription may deliver one indication per period
 * plus a credit of up to max(2, burst_credit_ms / period) indications, earned
 * while the node sends less (a token bucket that starts full). So a RIC that
 * fell behind and reads a backlog at once keeps every indication, while a
 * node sending much faster than it was asked has the excess dropped: the
 * dropped ones are counted (counters().indications_dropped) and reported as
 * an event the first time and then once per 1000 drops, and never reach the
 * host.
 *
 * What else a node may start, and the answer:
 *  - RICserviceUpdate: RICserviceUpdateAcknowledge accepting RF (added,
 *    modified or deleted) and listing every other function as rejected
 *    (ricService / ran-function-not-supported); RICserviceUpdateFailure
 *    with that cause when the update lists functions and none is accepted.
 *    The node's functions are updated: deleting RF ends the subscription,
 *    adding it back to an unsubscribed node subscribes again;
 *  - E2nodeConfigurationUpdate: E2nodeConfigurationUpdateAcknowledge with one
 *    item per component listed: additions succeed (up to 1024 components a
 *    node, then ricService / ric-resource-limit), updates and removals of a
 *    component the node never declared fail with e2Node /
 *    e2node-component-unknown. A GlobalE2node-ID other than the node's gets
 *    E2nodeConfigurationUpdateFailure (protocol /
 *    message-not-compatible-with-receiver-state). TNL association removals
 *    need nothing: the node has one association;
 *  - RICsubscriptionDeleteRequired: a RICsubscriptionDeleteRequest for each
 *    listed subscription that runs; unknown ones are ignored. The node is not
 *    subscribed again;
 *  - RICsubscriptionModificationRequired: RICsubscriptionModificationConfirm
 *    confirming a new time to wait for the subscription's action, refusing
 *    other action ids (ricRequest / action-not-supported);
 *    RICsubscriptionModificationRefuse when it would remove the only action
 *    (ricRequest / unspecified), names another request id (request-id-unknown)
 *    or RAN function (ran-function-id-invalid), or confirms nothing;
 *  - E2RemovalRequest: E2RemovalResponse, then close.
 * A request among these with IE problems gets its Failure (Refuse) with the
 * diagnostics, counting one protocol error. Before setup each of them is out
 * of state like any other message (an E2nodeConfigurationUpdate, which may
 * open an additional association of a node elsewhere, gets its Failure).
 *
 * Stop: RICsubscriptionDeleteRequest for every subscription, then close when
 * every one is answered or stop_timeout_ms has passed, whichever is first.
 * Indications that arrive meanwhile are still delivered.
 *
 * The session borrows the model (which must outlive it) and calls it on the
 * caller's thread. One thread drives a session.
 */

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "e2/session/session_common.h"
#include "e2ap/e2ap_msg.h"
#include "model/model.h"

namespace e2sess {

enum class ric_phase : uint8_t {
  awaiting_setup,  // connection accepted, no E2setupRequest yet
  subscribing,     // set up; a RICsubscriptionRequest (or a reset) is unanswered
  subscribed,      // a subscription runs
  idle,            // set up, but no subscription runs or is asked (refused, timed out)
  stopping,        // stop(): delete requests out, answers awaited
  closed,          // asked to close, or the connection is gone; input is ignored
};

char const* ric_phase_name(ric_phase p);

// One indication of a running subscription, decoded once by the model.
// `data` owns what the model decoded; moving the object moves it.
struct decoded_indication {
  e2ap::ric_request_id request{};
  uint8_t action_id = 0;
  std::optional<uint16_t> sn;
  std::unique_ptr<e2sm::indication> data;
};

struct setup_answer {
  bool admit = true;
  // Sent in the E2setupFailure when not admitted, e.g. ricService /
  // ric-resource-limit for a node id live on another connection.
  e2ap::cause cause{e2ap::cause_kind::misc, e2ap::cause_misc::unspecified};
};

// What the session asks of the host, synchronously, from inside its calls.
class ric_host {
 public:
  virtual ~ric_host() = default;
  // A node asks for setup with a valid request offering the model's RAN function;
  // node_text is e2ap::node_id_text(req.node). Not called for requests the
  // session refuses by itself.
  virtual setup_answer admit(e2ap::e2setup_request const& req, std::string const& node_text) = 0;
  // One indication of a running subscription, decoded. The host takes it
  // (records, then lets it die, or keeps it).
  virtual void on_indication(decoded_indication&& ind) = 0;
};

enum class ric_event_kind : uint8_t {
  node_up,                // setup accepted (node_text() names the node)
  setup_timed_out,        // no E2setupRequest within setup_timeout_ms: closing
  setup_refused,          // E2setupFailure sent; cause
  subscribed,             // request, period_ms
  subscription_failed,    // RICsubscriptionFailure or ErrorIndication naming it, or no answer in time; cause when known
  unsubscribed,           // a delete was answered (either way) during stop
  reset,                  // a reset (either side) cleared the subscriptions; they are asked again
  control_outcome,        // ticket; outcome bytes (acknowledge) or cause (failure, timeout, not sent)
  indications_dropped,    // the rate check dropped indications; count is the total so far
  error_indication,       // one received from the node; cause when it had one
  protocol_error,         // a fault of the node's: answered (cause: what was sent), or only reported (no cause)
  node_down,              // the session closed or lost a set-up connection
  stopped,                // stop finished: every delete answered, or the bound passed
  service_update,         // the node changed its RAN functions; answered
  configuration_update,   // the node changed its components; answered
  delete_required,        // the node asked for subscriptions to be deleted; deletes sent
  modification_required,  // the node asked to modify a subscription's actions; answered (cause when refused)
  removed,                // the node removed itself (answered); node_down follows
};

char const* ric_event_kind_name(ric_event_kind k);

enum class control_status : uint8_t {
  acknowledged,  // RICcontrolAcknowledge; outcome holds its bytes (may be empty)
  failed,        // RICcontrolFailure; cause (and outcome bytes if it carried any)
  timed_out,     // no answer within response_timeout_ms
  not_sent,      // the node is not set up, too many controls wait, or the connection was lost
                 // or reset first
};

char const* control_status_name(control_status s);

struct ric_event {
  ric_event_kind kind;
  std::string text;  // one log line, printable ASCII
  e2ap::ric_request_id request{};
  int64_t period_ms = 0;
  std::optional<e2ap::cause> cause{};
  uint64_t ticket = 0;                               // control_outcome
  control_status status = control_status::not_sent;  // control_outcome
  e2ap::bytes outcome{};                             // control_outcome
  uint64_t count = 0;                                // indications_dropped
};

struct ric_output {
  std::vector<e2ap::pdu> send;  // to encode and send, in this order
  std::vector<ric_event> events;
  bool close = false;  // close the connection once `send` is written

  void clear()
  {
    send.clear();
    events.clear();
    close = false;
  }
};

struct ric_config {
  e2ap::global_ric_id ric;
  e2sm::ric_model const* model = nullptr;  // borrowed; required, outlives the session
  std::string period = "10_ms";            // period name the model's subscription is asked for
  uint16_t requestor_id = 1;               // ricRequestorID of every request this RIC makes
  int64_t setup_timeout_ms = 5000;         // accept -> E2setupRequest; 0: the host runs its own timer
  int64_t response_timeout_ms = 5000;      // subscription, reset and control answers
  int64_t stop_timeout_ms = 2000;          // delete answers after stop()
  int64_t burst_credit_ms = 1000;
  size_t max_pending_controls = 64;
  unsigned max_protocol_errors = default_max_protocol_errors;
};

struct ric_counters {
  uint64_t indications = 0;          // handed to the host
  uint64_t indications_dropped = 0;  // over the rate credit
  uint64_t indications_refused = 0;  // answered with an ErrorIndication
  uint64_t protocol_errors = 0;
  uint64_t controls_sent = 0;
};

// An order of components (kind, then id), so that finding one among a
// node's thousand costs a few comparisons.
struct component_order {
  bool operator()(e2ap::component_ref const& a, e2ap::component_ref const& b) const;
};
using component_set = std::set<e2ap::component_ref, component_order>;

class ric_session {
 public:
  // now_ms: when the connection was accepted (the setup timeout runs from it).
  ric_session(ric_config cfg, ric_host& host, int64_t now_ms);

  ric_session(ric_session const&) = delete;
  ric_session& operator=(ric_session const&) = delete;

  void on_pdu(e2ap::pdu const& msg, int64_t now_ms, ric_output& out);
  void on_decoded(e2ap::decode_result const& r, int64_t now_ms, ric_output& out);

  // Runs what is due: the setup timeout (close), unanswered subscription,
  // reset and control requests (events), the stop bound (close).
  void on_timer(int64_t now_ms, ric_output& out);
  int64_t deadline() const;

  // Sends a RICcontrolRequest (ack requested) carrying `ctl`, encoded by the
  // model. Returns the ticket the control_outcome event will carry; the
  // outcome may already be in `out` (not_sent). Any time on the session's
  // thread, also from inside ric_host::on_indication (the session touches
  // nothing of its own after that call returns).
  uint64_t submit_control(e2sm::control_bytes const& ctl, int64_t now_ms, ric_output& out);

  // The RIC resets the connection: ResetRequest, subscriptions cleared; on
  // the ResetResponse they are asked again.
  void reset(int64_t now_ms, ric_output& out);

  // Deletes every subscription, then closes (see the class comment). A
  // session not set up closes at once.
  void stop(int64_t now_ms, ric_output& out);

  // The connection is gone: pending controls end not_sent, node_down if the
  // node was up, phase closed.
  void on_connection_lost(int64_t now_ms, ric_output& out);

  ric_phase phase() const { return phase_; }
  bool is_up() const;                                          // set up and not closed
  std::string const& node_text() const { return node_text_; }  // empty before setup
  e2ap::global_e2node_id const& node() const { return node_; }
  int64_t period_ms() const { return period_ms_; }  // the period name's (the model's reading), 0 when it gives none
  // Receive time of the last indication handed to the host; nullopt before the first.
  std::optional<int64_t> last_indication_ms() const { return last_ind_ms_; }
  // When the running subscription was confirmed (its response arrived);
  // nullopt while none runs. A node that never sends is stale counted from
  // here.
  std::optional<int64_t> subscribed_ms() const { return subscribed_ms_; }
  ric_counters const& counters() const { return counters_; }
  // The node's RAN functions this RIC accepted (at setup and by service
  // updates), and the components it declared.
  std::vector<e2ap::ran_function_item> const& functions() const { return functions_; }
  component_set const& components() const { return components_; }

  // Components a node may declare; past it additions are refused.
  static constexpr size_t max_components = 1024;

 private:
  struct subscription {
    e2ap::ric_request_id request;
    bool active = false;    // response received
    int64_t asked_ms = 0;   // when the request went out
    bool deleting = false;  // a delete request is out (asked_ms: when)
    bool retired = false;   // cleared by a reset of ours: its indications are ignored until the answer
    double tokens = 0;      // rate credit
    int64_t tokens_ms = 0;  // when tokens was last topped up
  };
  struct pending_control {
    uint64_t ticket;
    e2ap::ric_request_id request;
    int64_t deadline_ms;
  };

  void on_setup(e2ap::e2setup_request const& m, int64_t now_ms, ric_output& out);
  void on_indication(e2ap::ric_indication const& m, int64_t now_ms, ric_output& out);
  void on_sub_response(e2ap::ric_subscription_response const& m, int64_t now_ms, ric_output& out);
  void on_sub_failure(e2ap::ric_subscription_failure const& m, ric_output& out);
  void on_control_answer(e2ap::ric_request_id const& r, control_status st, std::optional<e2ap::cause> c,
                         e2ap::bytes outcome, e2ap::pdu const& msg, ric_output& out);
  void on_delete_answer(e2ap::ric_request_id const& r, std::optional<e2ap::cause> c, e2ap::pdu const& msg,
                        ric_output& out);
  void on_reset_request(e2ap::reset_request const& m, int64_t now_ms, ric_output& out);
  void on_reset_response(int64_t now_ms, ric_output& out);
  void on_error_indication(e2ap::error_indication const& m, ric_output& out);
  void on_service_update(e2ap::ric_service_update const& m, int64_t now_ms, ric_output& out);
  void on_configuration_update(e2ap::e2node_configuration_update const& m, ric_output& out);
  void on_delete_required(e2ap::ric_subscription_delete_required const& m, int64_t now_ms, ric_output& out);
  void on_modification_required(e2ap::ric_subscription_modification_required const& m, ric_output& out);
  void on_removal(e2ap::e2_removal_request const& m, ric_output& out);
  void subscribe(int64_t now_ms, ric_output& out);
  void not_compatible(e2ap::pdu const& msg, ric_output& out);
  void unknown_request(e2ap::pdu const& msg, ric_output& out);
  void protocol_error(e2ap::pdu reply, e2ap::cause sent, std::string text, ric_output& out);
  void close_now(std::string why, ric_output& out);
  void finish_stop_if_done(ric_output& out);
  void settle_phase();
  subscription* find_sub(e2ap::ric_request_id const& r);
  void drop_sub(e2ap::ric_request_id const& r);
  double credit_cap() const;
  std::string who() const;
  e2ap::ric_request_id next_request();
  void event(ric_output& out, ric_event_kind k, std::string text, std::optional<e2ap::cause> c,
             e2ap::ric_request_id req = {}) const;
  void control_outcome(ric_output& out, pending_control const& pc, control_status st, std::optional<e2ap::cause> c,
                       e2ap::bytes outcome, std::string why) const;

  ric_config cfg_;
  ric_host& host_;
  ric_phase phase_ = ric_phase::awaiting_setup;
  int64_t setup_deadline_ = no_deadline;
  int64_t stop_deadline_ = no_deadline;
  std::optional<int64_t> reset_deadline_;
  std::optional<uint8_t> reset_transaction_;
  uint8_t next_transaction_ = 0;
  uint16_t next_instance_ = 1;
  uint64_t next_ticket_ = 1;
  int64_t period_ms_ = 0;
  std::string node_text_;
  e2ap::global_e2node_id node_;
  std::optional<int64_t> last_ind_ms_;
  // The decoded indication the host gave back (did not keep), empty: the
  // next one decodes into it.
  std::unique_ptr<e2sm::indication> spare_;
  std::optional<int64_t> subscribed_ms_;
  std::vector<subscription> subs_;
  std::vector<pending_control> controls_;
  std::vector<e2ap::ran_function_item> functions_;
  component_set components_;
  ric_counters counters_;
};

}  // namespace e2sess

#endif
