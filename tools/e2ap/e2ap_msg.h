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
 * 1 (RAN functions, components, TNL endpoints) is absent when its vector is
 * empty; one that may be empty (the action lists, SIZE(0..16)) is an
 * optional vector, so that absent and empty stay apart.
 */

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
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
  e2node_configuration_update = 10,
  e2_connection_update = 11,
  ric_subscription_delete_required = 12,
  e2_removal = 13,
  ric_subscription_modification = 14,
  ric_subscription_modification_required = 15,
  ric_query = 16,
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
inline constexpr uint16_t ran_functions_deleted = 11;
inline constexpr uint16_t ran_functions_modified = 12;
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
inline constexpr uint16_t component_config_update = 33;
inline constexpr uint16_t component_config_update_item = 34;
inline constexpr uint16_t component_config_update_ack = 35;
inline constexpr uint16_t component_config_update_ack_item = 36;
inline constexpr uint16_t connection_setup = 39;
inline constexpr uint16_t connection_setup_failed = 40;
inline constexpr uint16_t connection_setup_failed_item = 41;
inline constexpr uint16_t connection_update_item = 43;
inline constexpr uint16_t connection_update_add = 44;
inline constexpr uint16_t connection_update_modify = 45;
inline constexpr uint16_t connection_update_remove = 46;
inline constexpr uint16_t connection_update_remove_item = 47;
inline constexpr uint16_t tnl_information = 48;
inline constexpr uint16_t transaction_id = 49;
inline constexpr uint16_t component_config_addition = 50;
inline constexpr uint16_t component_config_addition_item = 51;
inline constexpr uint16_t component_config_addition_ack = 52;
inline constexpr uint16_t component_config_addition_ack_item = 53;
inline constexpr uint16_t component_config_removal = 54;
inline constexpr uint16_t component_config_removal_item = 55;
inline constexpr uint16_t component_config_removal_ack = 56;
inline constexpr uint16_t component_config_removal_ack_item = 57;
inline constexpr uint16_t tnl_association_removal = 58;
inline constexpr uint16_t tnl_association_removal_item = 59;
inline constexpr uint16_t ric_subscription_to_be_removed = 60;
inline constexpr uint16_t ric_subscription_with_cause_item = 61;
inline constexpr uint16_t ric_subscription_start_time = 62;
inline constexpr uint16_t ric_subscription_end_time = 63;
inline constexpr uint16_t ric_event_trigger_to_be_modified = 64;
inline constexpr uint16_t ric_actions_to_be_removed = 65;
inline constexpr uint16_t ric_action_to_be_removed_item = 66;
inline constexpr uint16_t ric_actions_to_be_modified = 67;
inline constexpr uint16_t ric_action_to_be_modified_item = 68;
inline constexpr uint16_t ric_actions_to_be_added = 69;
inline constexpr uint16_t ric_action_to_be_added_item = 70;
inline constexpr uint16_t ric_actions_removed = 71;
inline constexpr uint16_t ric_action_removed_item = 72;
inline constexpr uint16_t ric_actions_failed_to_be_removed = 73;
inline constexpr uint16_t ric_action_failed_to_be_removed_item = 74;
inline constexpr uint16_t ric_actions_modified = 75;
inline constexpr uint16_t ric_action_modified_item = 76;
inline constexpr uint16_t ric_actions_failed_to_be_modified = 77;
inline constexpr uint16_t ric_action_failed_to_be_modified_item = 78;
inline constexpr uint16_t ric_actions_added = 79;
inline constexpr uint16_t ric_action_added_item = 80;
inline constexpr uint16_t ric_actions_failed_to_be_added = 81;
inline constexpr uint16_t ric_action_failed_to_be_added_item = 82;
inline constexpr uint16_t ric_actions_required_to_be_modified = 83;
inline constexpr uint16_t ric_action_required_to_be_modified_item = 84;
inline constexpr uint16_t ric_actions_required_to_be_removed = 85;
inline constexpr uint16_t ric_action_required_to_be_removed_item = 86;
inline constexpr uint16_t ric_actions_confirmed_for_modification = 87;
inline constexpr uint16_t ric_action_confirmed_for_modification_item = 88;
inline constexpr uint16_t ric_actions_refused_to_be_modified = 89;
inline constexpr uint16_t ric_action_refused_to_be_modified_item = 90;
inline constexpr uint16_t ric_actions_confirmed_for_removal = 91;
inline constexpr uint16_t ric_action_confirmed_for_removal_item = 92;
inline constexpr uint16_t ric_actions_refused_to_be_removed = 93;
inline constexpr uint16_t ric_action_refused_to_be_removed_item = 94;
inline constexpr uint16_t ric_query_header = 95;
inline constexpr uint16_t ric_query_definition = 96;
inline constexpr uint16_t ric_query_outcome = 97;
}  // namespace ie

// ---------------------------------------------------------------- values ---

// Three BCD octets: MCC2<<4|MCC1, MNC3<<4|MCC3 (MNC3 = F for two digits),
// MNC2<<4|MNC1.
struct plmn_id {
  std::array<uint8_t, 3> octets{};
  bool operator==(plmn_id const&) const = default;
};

// A gNB-ID: `value` holds the `bits` low-order bits (22..32).
struct gnb_id {
  plmn_id plmn;
  uint32_t value = 0;
  uint8_t bits = 32;
  bool operator==(gnb_id const&) const = default;
};

// An eNB-ID (of an eNB) or ng-eNB-ID: `bits` names the alternative, 20
// macro, 18 short macro, 21 long macro, and for an eNB also 28 home.
struct enb_id {
  plmn_id plmn;
  uint32_t value = 0;
  uint8_t bits = 20;
  bool operator==(enb_id const&) const = default;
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
  bool operator==(global_e2node_id const&) const = default;
};

struct global_ric_id {
  plmn_id plmn;
  uint32_t ric_id = 0;  // 20 bits
  bool operator==(global_ric_id const&) const = default;
};

struct ric_request_id {
  uint16_t requestor = 0;
  uint16_t instance = 0;
  bool operator==(ric_request_id const&) const = default;
};

// Cause: the alternative and the index of the value in that alternative's
// enumeration (root values first, then extension values where allowed).
enum class cause_kind : uint8_t {
  ric_request = 0,
  ric_service = 1,
  e2_node = 2,
  transport = 3,
  protocol = 4,
  misc = 5
};

namespace cause_ric_request {
enum : uint8_t {
  ran_function_id_invalid,
  action_not_supported,
  excessive_actions,
  duplicate_action,
  duplicate_event,
  function_resource_limit,
  request_id_unknown,
  inconsistent_action_subsequent_action_sequence,
  control_message_invalid,
  ric_call_process_id_invalid,
  control_timer_expired,
  control_failed_to_execute,
  system_not_ready,
  unspecified,
  // The extension values, after the 14 root values.
  ric_subscription_end_time_expired,
  ric_subscription_end_time_invalid,
  duplicate_ric_request_id,
  event_trigger_not_supported,
  requested_information_unavailable,
  invalid_information_request,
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
  transfer_syntax_error,
  abstract_syntax_error_reject,
  abstract_syntax_error_ignore_and_notify,
  message_not_compatible_with_receiver_state,
  semantic_error,
  abstract_syntax_error_falsely_constructed_message,
  unspecified,
};
}
namespace cause_misc {
enum : uint8_t { control_processing_overload, hardware_failure, om_intervention, unspecified };
}

struct cause {
  cause_kind kind = cause_kind::misc;
  uint8_t value = cause_misc::unspecified;
  bool operator==(cause const&) const = default;
};

enum class error_type : uint8_t { not_understood = 0, missing = 1 };

struct ie_diagnostic {
  criticality crit = criticality::reject;
  uint16_t id = 0;
  error_type type = error_type::not_understood;
  bool operator==(ie_diagnostic const&) const = default;
};

struct criticality_diagnostics {
  std::optional<uint8_t> procedure_code;
  std::optional<message_kind> triggering;
  std::optional<criticality> procedure_criticality;
  std::optional<ric_request_id> request_id;
  std::vector<ie_diagnostic> ies;  // absent when empty; at most 256
  bool operator==(criticality_diagnostics const&) const = default;
};

struct ran_function_item {
  uint16_t id = 0;  // 0..4095
  bytes definition;
  uint16_t revision = 0;  // 0..4095
  std::string oid;        // PrintableString, 1..1000 characters
  bool operator==(ran_function_item const&) const = default;
};

struct ran_function_id_item {
  uint16_t id = 0;
  uint16_t revision = 0;
  bool operator==(ran_function_id_item const&) const = default;
};

struct ran_function_id_cause {
  uint16_t id = 0;
  e2ap::cause cause;
  bool operator==(ran_function_id_cause const&) const = default;
};

enum class component_interface : uint8_t { ng = 0, xn = 1, e1 = 2, f1 = 3, w1 = 4, s1 = 5, x2 = 6 };

// E2nodeComponentID: `kind` is the alternative, and which fields it uses:
//   ng, s1      name: the AMF or MME name, 1..150 printable characters
//   e1, f1, w1  number: gNB-CU-UP-ID, gNB-DU-ID, ng-eNB-DU-ID (0..2^36-1)
//   xn          the neighbour: exactly one of gnb (a global gNB id) or enb
//               (a global ng-eNB id: 20, 18 or 21 bits)
//   x2          the neighbour: enb (a global eNB id), gnb (a global en-gNB
//               id), either, both, or neither (valid, though it names nobody)
// The others are left empty (the encoder refuses a value that sets one).
// The constructor keeps the brace form {kind, name, number} of the
// alternatives that carry no neighbour.
struct component_id {
  component_id(component_interface k = component_interface::ng, std::string n = {}, uint64_t num = 0)
      : kind(k), name(std::move(n)), number(num)
  {
  }
  component_interface kind = component_interface::ng;
  std::string name;
  uint64_t number = 0;
  std::optional<gnb_id> gnb;
  std::optional<enb_id> enb;
  bool operator==(component_id const&) const = default;
};

struct component_config_addition {
  component_interface iface = component_interface::ng;
  component_id id;
  bytes request_part;
  bytes response_part;
  bool operator==(component_config_addition const&) const = default;
};

// An item of E2nodeComponentConfigRemoval: which component went away.
struct component_ref {
  component_interface iface = component_interface::ng;
  component_id id;
  bool operator==(component_ref const&) const = default;
};

struct component_config_ack {
  component_interface iface = component_interface::ng;
  component_id id;
  bool success = true;
  std::optional<cause> failure_cause;
  bool operator==(component_config_ack const&) const = default;
};

enum class action_type : uint8_t { report = 0, insert = 1, policy = 2 };
enum class subsequent_action_type : uint8_t { continue_ = 0, wait = 1 };

// RICtimeToWait, by index: w1ms, w2ms, w5ms, w10ms, w20ms, w30ms, w40ms,
// w50ms, w100ms, w200ms, w500ms, w1s, w2s, w5s, w10s, w20s, w60s (0..16).
struct subsequent_action {
  subsequent_action_type type = subsequent_action_type::continue_;
  uint8_t time_to_wait = 0;
  bool operator==(subsequent_action const&) const = default;
};

struct ric_action {
  uint8_t id = 0;
  action_type type = action_type::report;
  std::optional<bytes> definition;
  std::optional<subsequent_action> subsequent;
  bool operator==(ric_action const&) const = default;
};

struct ric_action_not_admitted {
  uint8_t id = 0;
  e2ap::cause cause;
  bool operator==(ric_action_not_admitted const&) const = default;
};

// TimeToWait of E2setupFailure, by index: v1s, v2s, v5s, v10s, v20s, v60s.
enum class time_to_wait : uint8_t { v1s, v2s, v5s, v10s, v20s, v60s };

enum class indication_type : uint8_t { report = 0, insert = 1 };
enum class control_ack_request : uint8_t { no_ack = 0, ack = 1 };

// TNLinformation: a transport endpoint. `address` holds `address_bits`
// (1..160; 32 for IPv4, 128 for IPv6) left-justified, unused low bits 0.
struct tnl_information {
  bytes address;
  uint8_t address_bits = 32;
  std::optional<uint16_t> port;
  bool operator==(tnl_information const&) const = default;
};

enum class tnl_usage : uint8_t { ric_service = 0, support_function = 1, both = 2 };

struct connection_item {
  tnl_information tnl;
  tnl_usage usage = tnl_usage::both;
  bool operator==(connection_item const&) const = default;
};

struct connection_failed_item {
  tnl_information tnl;
  e2ap::cause cause;
  bool operator==(connection_failed_item const&) const = default;
};

// An E2nodeTNLassociationRemoval item: both ends of the association.
struct tnl_association {
  tnl_information node;
  tnl_information ric;
  bool operator==(tnl_association const&) const = default;
};

struct subscription_with_cause {
  ric_request_id request;
  uint16_t ran_function = 0;
  e2ap::cause cause;
  bool operator==(subscription_with_cause const&) const = default;
};

// An action id with the reason it was not (or cannot be) served; the items
// of the failed / refused lists of procedures 14 and 15.
using action_cause = ric_action_not_admitted;

struct action_to_modify {
  uint8_t id = 0;
  std::optional<bytes> definition;
  std::optional<uint8_t> execution_order;
  std::optional<subsequent_action> subsequent;
  bool operator==(action_to_modify const&) const = default;
};

struct action_to_add {
  uint8_t id = 0;
  action_type type = action_type::report;
  bytes definition;
  uint8_t execution_order = 0;
  std::optional<subsequent_action> subsequent;
  bool operator==(action_to_add const&) const = default;
};

// RICaction-RequiredToBeModified: an action and the time to wait (the
// RICtimeToWait index, as in subsequent_action) the node proposes.
struct action_time_to_wait {
  uint8_t id = 0;
  uint8_t time_to_wait = 0;
  bool operator==(action_time_to_wait const&) const = default;
};

// -------------------------------------------------------------- messages ---

struct e2setup_request {
  uint8_t transaction_id = 0;
  global_e2node_id node;
  std::vector<ran_function_item> functions;           // 1..256
  std::vector<component_config_addition> components;  // 1..1024
  bool operator==(e2setup_request const&) const = default;
};

struct e2setup_response {
  uint8_t transaction_id = 0;
  global_ric_id ric;
  std::vector<ran_function_id_item> accepted;    // absent when empty
  std::vector<ran_function_id_cause> rejected;   // absent when empty
  std::vector<component_config_ack> components;  // 1..1024
  bool operator==(e2setup_response const&) const = default;
};

struct e2setup_failure {
  uint8_t transaction_id = 0;
  e2ap::cause cause;
  std::optional<e2ap::time_to_wait> time_to_wait;
  std::optional<criticality_diagnostics> diagnostics;
  bool operator==(e2setup_failure const&) const = default;
};

struct ric_subscription_request {
  ric_request_id request;
  uint16_t ran_function = 0;
  bytes event_trigger;
  std::vector<ric_action> actions;  // 1..16
  bool operator==(ric_subscription_request const&) const = default;
};

struct ric_subscription_response {
  ric_request_id request;
  uint16_t ran_function = 0;
  std::vector<uint8_t> admitted;                                     // action ids, 1..16
  std::optional<std::vector<ric_action_not_admitted>> not_admitted;  // 0..16
  bool operator==(ric_subscription_response const&) const = default;
};

struct ric_subscription_failure {
  ric_request_id request;
  uint16_t ran_function = 0;
  e2ap::cause cause;
  std::optional<criticality_diagnostics> diagnostics;
  bool operator==(ric_subscription_failure const&) const = default;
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
  bool operator==(ric_indication const&) const = default;
};

struct ric_control_request {
  ric_request_id request;
  uint16_t ran_function = 0;
  std::optional<bytes> call_process_id;
  bytes header;
  bytes message;
  std::optional<control_ack_request> ack_request;
  bool operator==(ric_control_request const&) const = default;
};

struct ric_control_acknowledge {
  ric_request_id request;
  uint16_t ran_function = 0;
  std::optional<bytes> call_process_id;
  std::optional<bytes> outcome;
  bool operator==(ric_control_acknowledge const&) const = default;
};

struct ric_control_failure {
  ric_request_id request;
  uint16_t ran_function = 0;
  std::optional<bytes> call_process_id;
  e2ap::cause cause;
  std::optional<bytes> outcome;
  std::optional<criticality_diagnostics> diagnostics;
  bool operator==(ric_control_failure const&) const = default;
};

struct ric_subscription_delete_request {
  ric_request_id request;
  uint16_t ran_function = 0;
  bool operator==(ric_subscription_delete_request const&) const = default;
};

struct ric_subscription_delete_response {
  ric_request_id request;
  uint16_t ran_function = 0;
  bool operator==(ric_subscription_delete_response const&) const = default;
};

struct ric_subscription_delete_failure {
  ric_request_id request;
  uint16_t ran_function = 0;
  e2ap::cause cause;
  std::optional<criticality_diagnostics> diagnostics;
  bool operator==(ric_subscription_delete_failure const&) const = default;
};

struct error_indication {
  std::optional<uint8_t> transaction_id;
  std::optional<ric_request_id> request;
  std::optional<uint16_t> ran_function;
  std::optional<e2ap::cause> cause;
  std::optional<criticality_diagnostics> diagnostics;
  bool operator==(error_indication const&) const = default;
};

struct reset_request {
  uint8_t transaction_id = 0;
  e2ap::cause cause;
  bool operator==(reset_request const&) const = default;
};

struct reset_response {
  uint8_t transaction_id = 0;
  std::optional<criticality_diagnostics> diagnostics;
  bool operator==(reset_response const&) const = default;
};

// ----------------------------------------------------- service query (6) ---

struct ric_service_query {
  uint8_t transaction_id = 0;
  std::vector<ran_function_id_item> accepted;  // absent when empty
  bool operator==(ric_service_query const&) const = default;
};

// ---------------------------------------------------- service update (7) ---

struct ric_service_update {
  uint8_t transaction_id = 0;
  std::vector<ran_function_item> added;  // each list absent when empty
  std::vector<ran_function_item> modified;
  std::vector<ran_function_id_item> deleted;
  bool operator==(ric_service_update const&) const = default;
};

struct ric_service_update_acknowledge {
  uint8_t transaction_id = 0;
  std::vector<ran_function_id_item> accepted;   // absent when empty
  std::vector<ran_function_id_cause> rejected;  // absent when empty
  bool operator==(ric_service_update_acknowledge const&) const = default;
};

struct ric_service_update_failure {
  uint8_t transaction_id = 0;
  e2ap::cause cause;
  std::optional<e2ap::time_to_wait> time_to_wait;
  std::optional<criticality_diagnostics> diagnostics;
  bool operator==(ric_service_update_failure const&) const = default;
};

// ------------------------------------- E2 node configuration update (10) ---

struct e2node_configuration_update {
  uint8_t transaction_id = 0;
  std::optional<global_e2node_id> node;              // required as the first message on a new association
  std::vector<component_config_addition> additions;  // each list absent when empty, else 1..1024
  std::vector<component_config_addition> updates;
  std::vector<component_ref> removals;
  std::vector<tnl_association> tnl_removals;  // 1..32
  bool operator==(e2node_configuration_update const&) const = default;
};

struct e2node_configuration_update_acknowledge {
  uint8_t transaction_id = 0;
  std::vector<component_config_ack> additions;  // each list absent when empty
  std::vector<component_config_ack> updates;
  std::vector<component_config_ack> removals;
  bool operator==(e2node_configuration_update_acknowledge const&) const = default;
};

struct e2node_configuration_update_failure {
  uint8_t transaction_id = 0;
  e2ap::cause cause;
  std::optional<e2ap::time_to_wait> time_to_wait;
  std::optional<criticality_diagnostics> diagnostics;
  bool operator==(e2node_configuration_update_failure const&) const = default;
};

// ----------------------------------------------- E2 connection update (11) ---

struct e2connection_update {
  uint8_t transaction_id = 0;
  std::vector<connection_item> add;  // each list absent when empty, else 1..32
  std::vector<tnl_information> remove;
  std::vector<connection_item> modify;
  bool operator==(e2connection_update const&) const = default;
};

struct e2connection_update_acknowledge {
  uint8_t transaction_id = 0;
  std::vector<connection_item> setup;  // each list absent when empty
  std::vector<connection_failed_item> setup_failed;
  bool operator==(e2connection_update_acknowledge const&) const = default;
};

struct e2connection_update_failure {
  uint8_t transaction_id = 0;
  std::optional<e2ap::cause> cause;
  std::optional<e2ap::time_to_wait> time_to_wait;
  std::optional<criticality_diagnostics> diagnostics;
  bool operator==(e2connection_update_failure const&) const = default;
};

// --------------------------------- RIC subscription delete required (12) ---

struct ric_subscription_delete_required {
  std::vector<subscription_with_cause> subscriptions;  // 1..1024
  bool operator==(ric_subscription_delete_required const&) const = default;
};

// ------------------------------------------------------- E2 removal (13) ---

struct e2_removal_request {
  uint8_t transaction_id = 0;
  bool operator==(e2_removal_request const&) const = default;
};

struct e2_removal_response {
  uint8_t transaction_id = 0;
  std::optional<criticality_diagnostics> diagnostics;
  bool operator==(e2_removal_response const&) const = default;
};

struct e2_removal_failure {
  uint8_t transaction_id = 0;
  e2ap::cause cause;
  std::optional<criticality_diagnostics> diagnostics;
  bool operator==(e2_removal_failure const&) const = default;
};

// ------------------------------------ RIC subscription modification (14) ---
// The action lists are SIZE(0..16): absent is nullopt, and an empty list is
// a valid value of its own.

struct ric_subscription_modification_request {
  ric_request_id request;
  uint16_t ran_function = 0;
  std::optional<bytes> event_trigger;
  std::optional<std::vector<uint8_t>> remove;
  std::optional<std::vector<action_to_modify>> modify;
  std::optional<std::vector<action_to_add>> add;
  bool operator==(ric_subscription_modification_request const&) const = default;
};

struct ric_subscription_modification_response {
  ric_request_id request;
  uint16_t ran_function = 0;
  std::optional<std::vector<uint8_t>> removed;
  std::optional<std::vector<action_cause>> failed_to_remove;
  std::optional<std::vector<uint8_t>> modified;
  std::optional<std::vector<action_cause>> failed_to_modify;
  std::optional<std::vector<uint8_t>> added;
  std::optional<std::vector<action_cause>> failed_to_add;
  bool operator==(ric_subscription_modification_response const&) const = default;
};

struct ric_subscription_modification_failure {
  ric_request_id request;
  uint16_t ran_function = 0;
  e2ap::cause cause;
  std::optional<criticality_diagnostics> diagnostics;
  bool operator==(ric_subscription_modification_failure const&) const = default;
};

// --------------------------- RIC subscription modification required (15) ---

struct ric_subscription_modification_required {
  ric_request_id request;
  uint16_t ran_function = 0;
  std::optional<std::vector<action_time_to_wait>> to_modify;
  std::optional<std::vector<action_cause>> to_remove;
  bool operator==(ric_subscription_modification_required const&) const = default;
};

struct ric_subscription_modification_confirm {
  ric_request_id request;
  uint16_t ran_function = 0;
  std::optional<std::vector<uint8_t>> confirmed_modify;
  std::optional<std::vector<action_cause>> refused_modify;
  std::optional<std::vector<uint8_t>> confirmed_remove;
  std::optional<std::vector<action_cause>> refused_remove;
  bool operator==(ric_subscription_modification_confirm const&) const = default;
};

struct ric_subscription_modification_refuse {
  ric_request_id request;
  uint16_t ran_function = 0;
  e2ap::cause cause;
  std::optional<criticality_diagnostics> diagnostics;
  bool operator==(ric_subscription_modification_refuse const&) const = default;
};

// -------------------------------------------------------- RIC query (16) ---

struct ric_query_request {
  ric_request_id request;
  uint16_t ran_function = 0;
  bytes header;
  bytes definition;
  bool operator==(ric_query_request const&) const = default;
};

struct ric_query_response {
  ric_request_id request;
  uint16_t ran_function = 0;
  bytes outcome;
  bool operator==(ric_query_response const&) const = default;
};

struct ric_query_failure {
  ric_request_id request;
  uint16_t ran_function = 0;
  e2ap::cause cause;
  std::optional<criticality_diagnostics> diagnostics;
  bool operator==(ric_query_failure const&) const = default;
};

using pdu =
    std::variant<e2setup_request, e2setup_response, e2setup_failure, ric_subscription_request,
                 ric_subscription_response, ric_subscription_failure, ric_indication, ric_control_request,
                 ric_control_acknowledge, ric_control_failure, ric_subscription_delete_request,
                 ric_subscription_delete_response, ric_subscription_delete_failure, error_indication, reset_request,
                 reset_response, ric_service_query, ric_service_update, ric_service_update_acknowledge,
                 ric_service_update_failure, e2node_configuration_update, e2node_configuration_update_acknowledge,
                 e2node_configuration_update_failure, e2connection_update, e2connection_update_acknowledge,
                 e2connection_update_failure, ric_subscription_delete_required, e2_removal_request, e2_removal_response,
                 e2_removal_failure, ric_subscription_modification_request, ric_subscription_modification_response,
                 ric_subscription_modification_failure, ric_subscription_modification_required,
                 ric_subscription_modification_confirm, ric_subscription_modification_refuse, ric_query_request,
                 ric_query_response, ric_query_failure>;

// The procedure and PDU kind a message belongs to, and the name of its
// record ("RICindication", ...), for logs.
procedure procedure_of(pdu const& p);
message_kind kind_of(pdu const& p);
char const* message_name(pdu const& p);

}  // namespace e2ap

#endif
