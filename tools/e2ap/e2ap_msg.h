#ifndef PKT_SM_E2AP_MSG_H
#define PKT_SM_E2AP_MSG_H

/*
 * The E2AP messages both programs exchange (E2AP v03.01), as plain values.
 *
 * One record per message; e2ap::pdu holds exactly one of them. Every field
 * owns its memory (vectors and strings), so a pdu can be moved into a queue
 * and outlive the bytes it was decoded from. Integer fields hold the value
 * itself; their ASN.1 ranges are checked by the encoder (which refuses to
 * write an out-of-range value) and by the decoder (which refuses to read
 * one), not by these records.
 *
 * Optional IEs are std::optional. A list IE whose size constraint starts at
 * 1 (RAN functions accepted/rejected) is absent when its vector is empty.
 */

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace e2ap {

using bytes = std::vector<uint8_t>;

enum class criticality : uint8_t { reject = 0, ignore = 1, notify = 2 };

// The three kinds of PDU; also CriticalityDiagnostics' TriggeringMessage.
enum class message_kind : uint8_t { initiating = 0, successful = 1, unsuccessful = 2 };

enum class procedure : uint8_t {
  e2_setup = 1,
  error_indication = 2,
  reset = 3,
  ric_control = 4,
  ric_indication = 5,
  ric_service_query = 6,
  ric_service_update = 7,
  ric_subscription = 8,
  ric_subscription_delete = 9,
};

// The protocol IE ids this codec knows.
namespace ie {
inline constexpr uint16_t cause = 1;
inline constexpr uint16_t criticality_diagnostics = 2;
inline constexpr uint16_t global_e2node_id = 3;
inline constexpr uint16_t global_ric_id = 4;
inline constexpr uint16_t ran_function_id = 5;
inline constexpr uint16_t ran_function_id_item = 6;
inline constexpr uint16_t ran_function_id_cause_item = 7;
inline constexpr uint16_t ran_function_item = 8;
inline constexpr uint16_t ran_functions_accepted = 9;
inline constexpr uint16_t ran_functions_added = 10;
inline constexpr uint16_t ran_functions_rejected = 13;
inline constexpr uint16_t ric_action_admitted_item = 14;
inline constexpr uint16_t ric_action_id = 15;
inline constexpr uint16_t ric_action_not_admitted_item = 16;
inline constexpr uint16_t ric_actions_admitted = 17;
inline constexpr uint16_t ric_actions_not_admitted = 18;
inline constexpr uint16_t ric_action_to_be_setup_item = 19;
inline constexpr uint16_t ric_call_process_id = 20;
inline constexpr uint16_t ric_control_ack_request = 21;
inline constexpr uint16_t ric_control_header = 22;
inline constexpr uint16_t ric_control_message = 23;
inline constexpr uint16_t ric_indication_header = 25;
inline constexpr uint16_t ric_indication_message = 26;
inline constexpr uint16_t ric_indication_sn = 27;
inline constexpr uint16_t ric_indication_type = 28;
inline constexpr uint16_t ric_request_id = 29;
inline constexpr uint16_t ric_subscription_details = 30;
inline constexpr uint16_t time_to_wait = 31;
inline constexpr uint16_t ric_control_outcome = 32;
inline constexpr uint16_t transaction_id = 49;
inline constexpr uint16_t component_config_addition = 50;
inline constexpr uint16_t component_config_addition_item = 51;
inline constexpr uint16_t component_config_addition_ack = 52;
inline constexpr uint16_t component_config_addition_ack_item = 53;
}  // namespace ie

// ---------------------------------------------------------------- values ---

// Three BCD octets: MCC2<<4|MCC1, MNC3<<4|MCC3 (MNC3 = F for two digits),
// MNC2<<4|MNC1.
struct plmn_id {
  std::array<uint8_t, 3> octets{};
  bool operator==(const plmn_id&) const = default;
};

// A gNB-ID: `value` holds the `bits` low-order bits (22..32).
struct gnb_id {
  plmn_id plmn;
  uint32_t value = 0;
  uint8_t bits = 32;
  bool operator==(const gnb_id&) const = default;
};

// An eNB-ID (of an eNB) or ng-eNB-ID: `bits` names the alternative, 20
// macro, 18 short macro, 21 long macro, and for an eNB also 28 home.
struct enb_id {
  plmn_id plmn;
  uint32_t value = 0;
  uint8_t bits = 20;
  bool operator==(const enb_id&) const = default;
};

enum class node_type : uint8_t { gnb = 0, en_gnb = 1, ng_enb = 2, enb = 3 };

// GlobalE2node-ID. Which fields a node type uses:
//   gnb     gnb (global gNB id), en_gnb, cu_up_id, du_id
//   en_gnb  gnb (the global en-gNB id), cu_up_id, du_id
//   ng_enb  enb (the global ng-eNB id), global_enb, du_id (ngENB-DU-ID)
//   enb     enb (the global eNB id)
// The others are left empty (the encoder refuses a value that sets one).
struct global_e2node_id {
  node_type type = node_type::gnb;
  gnb_id gnb;
  std::optional<gnb_id> en_gnb;      // global-en-gNB-ID of a gNB
  std::optional<uint64_t> cu_up_id;  // 0..2^36-1
  std::optional<uint64_t> du_id;     // 0..2^36-1
  std::optional<enb_id> enb;
  std::optional<enb_id> global_enb;  // global-eNB-ID of an ng-eNB
  bool operator==(const global_e2node_id&) const = default;
};

struct global_ric_id {
  plmn_id plmn;
  uint32_t ric_id = 0;  // 20 bits
  bool operator==(const global_ric_id&) const = default;
};

struct ric_request_id {
  uint16_t requestor = 0;
  uint16_t instance = 0;
  bool operator==(const ric_request_id&) const = default;
};

// Cause: the alternative and the index of the value in that alternative's
// enumeration (root values first, then extension values where allowed).
enum class cause_kind : uint8_t { ric_request = 0, ric_service = 1, e2_node = 2, transport = 3, protocol = 4, misc = 5 };

namespace cause_ric_request {
enum : uint8_t {
  ran_function_id_invalid, action_not_supported, excessive_actions, duplicate_action, duplicate_event,
  function_resource_limit, request_id_unknown, inconsistent_action_subsequent_action_sequence,
  control_message_invalid, ric_call_process_id_invalid, control_timer_expired, control_failed_to_execute,
  system_not_ready, unspecified,
  // Six extension values follow (14..19), carried by number.
};
}
namespace cause_ric_service {
enum : uint8_t { ran_function_not_supported, excessive_functions, ric_resource_limit };
}
namespace cause_e2_node {
enum : uint8_t { e2node_component_unknown };
}
namespace cause_transport {
enum : uint8_t { unspecified, transport_resource_unavailable };
}
namespace cause_protocol {
enum : uint8_t {
  transfer_syntax_error, abstract_syntax_error_reject, abstract_syntax_error_ignore_and_notify,
  message_not_compatible_with_receiver_state, semantic_error, abstract_syntax_error_falsely_constructed_message,
  unspecified,
};
}
namespace cause_misc {
enum : uint8_t { control_processing_overload, hardware_failure, om_intervention, unspecified };
}

struct cause {
  cause_kind kind = cause_kind::misc;
  uint8_t value = cause_misc::unspecified;
  bool operator==(const cause&) const = default;
};

enum class error_type : uint8_t { not_understood = 0, missing = 1 };

struct ie_diagnostic {
  criticality crit = criticality::reject;
  uint16_t id = 0;
  error_type type = error_type::not_understood;
  bool operator==(const ie_diagnostic&) const = default;
};

struct criticality_diagnostics {
  std::optional<uint8_t> procedure_code;
  std::optional<message_kind> triggering;
  std::optional<criticality> procedure_criticality;
  std::optional<ric_request_id> request_id;
  std::vector<ie_diagnostic> ies;  // absent when empty; at most 256
  bool operator==(const criticality_diagnostics&) const = default;
};

struct ran_function_item {
  uint16_t id = 0;  // 0..4095
  bytes definition;
  uint16_t revision = 0;  // 0..4095
  std::string oid;        // PrintableString, 1..1000 characters
  bool operator==(const ran_function_item&) const = default;
};

struct ran_function_id_item {
  uint16_t id = 0;
  uint16_t revision = 0;
  bool operator==(const ran_function_id_item&) const = default;
};

struct ran_function_id_cause {
  uint16_t id = 0;
  e2ap::cause cause;
  bool operator==(const ran_function_id_cause&) const = default;
};

enum class component_interface : uint8_t { ng = 0, xn = 1, e1 = 2, f1 = 3, w1 = 4, s1 = 5, x2 = 6 };

// E2nodeComponentID: `kind` is the alternative; NG and S1 carry `name` (the
// AMF or MME name, 1..150 printable characters), E1, F1 and W1 `number`
// (0..2^36-1). Xn and X2 are refused.
struct component_id {
  component_interface kind = component_interface::ng;
  std::string name;
  uint64_t number = 0;
  bool operator==(const component_id&) const = default;
};

struct component_config_addition {
  component_interface iface = component_interface::ng;
  component_id id;
  bytes request_part;
  bytes response_part;
  bool operator==(const component_config_addition&) const = default;
};

struct component_config_ack {
  component_interface iface = component_interface::ng;
  component_id id;
  bool success = true;
  std::optional<cause> failure_cause;
  bool operator==(const component_config_ack&) const = default;
};

enum class action_type : uint8_t { report = 0, insert = 1, policy = 2 };
enum class subsequent_action_type : uint8_t { continue_ = 0, wait = 1 };

// RICtimeToWait, by index: w1ms, w2ms, w5ms, w10ms, w20ms, w30ms, w40ms,
// w50ms, w100ms, w200ms, w500ms, w1s, w2s, w5s, w10s, w20s, w60s (0..16).
struct subsequent_action {
  subsequent_action_type type = subsequent_action_type::continue_;
  uint8_t time_to_wait = 0;
  bool operator==(const subsequent_action&) const = default;
};

struct ric_action {
  uint8_t id = 0;
  action_type type = action_type::report;
  std::optional<bytes> definition;
  std::optional<subsequent_action> subsequent;
  bool operator==(const ric_action&) const = default;
};

struct ric_action_not_admitted {
  uint8_t id = 0;
  e2ap::cause cause;
  bool operator==(const ric_action_not_admitted&) const = default;
};

// TimeToWait of E2setupFailure, by index: v1s, v2s, v5s, v10s, v20s, v60s.
enum class time_to_wait : uint8_t { v1s, v2s, v5s, v10s, v20s, v60s };

enum class indication_type : uint8_t { report = 0, insert = 1 };
enum class control_ack_request : uint8_t { no_ack = 0, ack = 1 };

// -------------------------------------------------------------- messages ---

struct e2setup_request {
  uint8_t transaction_id = 0;
  global_e2node_id node;
  std::vector<ran_function_item> functions;               // 1..256
  std::vector<component_config_addition> components;      // 1..1024
  bool operator==(const e2setup_request&) const = default;
};

struct e2setup_response {
  uint8_t transaction_id = 0;
  global_ric_id ric;
  std::vector<ran_function_id_item> accepted;   // absent when empty
  std::vector<ran_function_id_cause> rejected;  // absent when empty
  std::vector<component_config_ack> components;  // 1..1024
  bool operator==(const e2setup_response&) const = default;
};

struct e2setup_failure {
  uint8_t transaction_id = 0;
  e2ap::cause cause;
  std::optional<e2ap::time_to_wait> time_to_wait;
  std::optional<criticality_diagnostics> diagnostics;
  bool operator==(const e2setup_failure&) const = default;
};

struct ric_subscription_request {
  ric_request_id request;
  uint16_t ran_function = 0;
  bytes event_trigger;
  std::vector<ric_action> actions;  // 1..16
  bool operator==(const ric_subscription_request&) const = default;
};

struct ric_subscription_response {
  ric_request_id request;
  uint16_t ran_function = 0;
  std::vector<uint8_t> admitted;  // action ids, 1..16
  std::optional<std::vector<ric_action_not_admitted>> not_admitted;  // 0..16
  bool operator==(const ric_subscription_response&) const = default;
};

struct ric_subscription_failure {
  ric_request_id request;
  uint16_t ran_function = 0;
  e2ap::cause cause;
  std::optional<criticality_diagnostics> diagnostics;
  bool operator==(const ric_subscription_failure&) const = default;
};

struct ric_indication {
  ric_request_id request;
  uint16_t ran_function = 0;
  uint8_t action_id = 0;
  std::optional<uint16_t> sn;
  indication_type type = indication_type::report;
  bytes header;
  bytes message;
  std::optional<bytes> call_process_id;
  bool operator==(const ric_indication&) const = default;
};

struct ric_control_request {
  ric_request_id request;
  uint16_t ran_function = 0;
  std::optional<bytes> call_process_id;
  bytes header;
  bytes message;
  std::optional<control_ack_request> ack_request;
  bool operator==(const ric_control_request&) const = default;
};

struct ric_control_acknowledge {
  ric_request_id request;
  uint16_t ran_function = 0;
  std::optional<bytes> call_process_id;
  std::optional<bytes> outcome;
  bool operator==(const ric_control_acknowledge&) const = default;
};

struct ric_control_failure {
  ric_request_id request;
  uint16_t ran_function = 0;
  std::optional<bytes> call_process_id;
  e2ap::cause cause;
  std::optional<bytes> outcome;
  std::optional<criticality_diagnostics> diagnostics;
  bool operator==(const ric_control_failure&) const = default;
};

struct ric_subscription_delete_request {
  ric_request_id request;
  uint16_t ran_function = 0;
  bool operator==(const ric_subscription_delete_request&) const = default;
};

struct ric_subscription_delete_response {
  ric_request_id request;
  uint16_t ran_function = 0;
  bool operator==(const ric_subscription_delete_response&) const = default;
};

struct ric_subscription_delete_failure {
  ric_request_id request;
  uint16_t ran_function = 0;
  e2ap::cause cause;
  std::optional<criticality_diagnostics> diagnostics;
  bool operator==(const ric_subscription_delete_failure&) const = default;
};

struct error_indication {
  std::optional<uint8_t> transaction_id;
  std::optional<ric_request_id> request;
  std::optional<uint16_t> ran_function;
  std::optional<e2ap::cause> cause;
  std::optional<criticality_diagnostics> diagnostics;
  bool operator==(const error_indication&) const = default;
};

struct reset_request {
  uint8_t transaction_id = 0;
  e2ap::cause cause;
  bool operator==(const reset_request&) const = default;
};

struct reset_response {
  uint8_t transaction_id = 0;
  std::optional<criticality_diagnostics> diagnostics;
  bool operator==(const reset_response&) const = default;
};

using pdu = std::variant<e2setup_request, e2setup_response, e2setup_failure, ric_subscription_request,
                         ric_subscription_response, ric_subscription_failure, ric_indication, ric_control_request,
                         ric_control_acknowledge, ric_control_failure, ric_subscription_delete_request,
                         ric_subscription_delete_response, ric_subscription_delete_failure, error_indication,
                         reset_request, reset_response>;

// The procedure and PDU kind a message belongs to, and the name of its
// record ("RICindication", ...), for logs.
procedure procedure_of(const pdu& p);
message_kind kind_of(const pdu& p);
const char* message_name(const pdu& p);

}  // namespace e2ap

#endif
