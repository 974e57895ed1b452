#ifndef PKT_SM_MODEL_MODEL_H
#define PKT_SM_MODEL_MODEL_H

/*
 * A service model as the E2 layer sees it: a RAN function id and name, and
 * byte strings in and out. The sessions (e2/session) hold one of these per
 * side and never look inside what travels through it, so they name no
 * model's records and link no plug-in; which model serves a RAN function is
 * the host's choice, made once where it builds the session.
 *
 * An implementation wraps one face of a plug-in (pkt_ric_model.h,
 * pkt_agent_model.h) and is called on the session's thread only.
 */

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace e2sm {

using bytes = std::vector<uint8_t>;

// The event trigger of a subscription and the definition of its one report
// action, encoded by the model.
struct subscription_bytes {
  bytes event_trigger;
  std::optional<bytes> action_definition;
};

// A control request in the model's encoding: the RICcontrolHeader and
// RICcontrolMessage.
struct control_bytes {
  bytes header;
  bytes message;
};

// The rows one indication carries, in the store's shape (bearer_rows.h);
// declared only, so that the E2 layer can pass an indication on without
// knowing what it holds.
struct bearer_rows;

// One indication decoded by the RIC side of a model, owned: what it decoded
// into is released with the object, or by release() when the object is kept
// to decode the next one into.
class indication {
 public:
  virtual ~indication() = default;
  // A view of the decoded rows, valid as long as the object holds them.
  virtual bearer_rows rows() const = 0;
  // Gives back what it decoded into now rather than at the next decode; the
  // rows are empty after.
  virtual void release() = 0;
};

class ric_model {
 public:
  virtual ~ric_model() = default;
  virtual uint16_t ran_function_id() const = 0;
  // The RAN function's short name ("E2SM-PKT"), which an agent announces as
  // the function's definition at E2 setup.
  virtual std::string const& short_name() const = 0;
  // The subscription asked for a period name ("10_ms"); nullopt when the
  // model knows no such name.
  virtual std::optional<subscription_bytes> subscription(std::string const& period) const = 0;
  // The period a name stands for, in ms; 0 when the name does not say (the
  // session's rate check is then off).
  virtual int64_t period_ms(std::string const& period) const = 0;
  // The indication's header and message decoded; nullptr when the model
  // refuses them (malformed, or a call process id it does not take).
  // `spare`, when not null, is an object this model's decode returned and
  // its caller gave back: the result is that object, decoded into again, so
  // that a steady stream allocates no object per indication. On refusal the
  // spare stays the caller's.
  virtual std::unique_ptr<indication> decode(bytes const& header, bytes const& message, bytes const* call_process_id,
                                             std::unique_ptr<indication>& spare) const = 0;
  std::unique_ptr<indication> decode(bytes const& header, bytes const& message, bytes const* call_process_id) const
  {
    std::unique_ptr<indication> none;
    return decode(header, message, call_process_id, none);
  }
};

// The RAN function an agent announces at E2 setup.
struct function_definition {
  uint16_t id = 0;
  uint16_t revision = 0;
  bytes definition;
  std::string oid;
};

// One report as the agent side encodes it.
struct indication_bytes {
  bytes header;
  bytes message;
  std::optional<bytes> call_process_id;
};

// What became of a control request handed to the agent side.
struct control_result {
  bool taken = false;  // checked and handed to the RAN
  std::string why;     // when not taken: what the check found, one line
  bytes outcome;       // when taken: the RICcontrolOutcome, may be empty
};

class agent_model {
 public:
  virtual ~agent_model() = default;
  virtual uint16_t ran_function_id() const = 0;
  virtual function_definition setup() const = 0;
  // The reporting period an event trigger asks for (the action's definition
  // beside it), in ms; nullopt when the model refuses the trigger. The range
  // is the session's to check.
  virtual std::optional<int64_t> period_ms(bytes const& trigger, bytes const* action_definition) const = 0;
  // Reads the RAN and encodes one report.
  virtual indication_bytes report() = 0;
  // Checks a control request and, when it holds, hands it to the RAN.
  virtual control_result control(bytes const& header, bytes const& message) = 0;
};

}  // namespace e2sm

#endif
