// The procedures beyond setup, subscription, indication, control, reset and
// error indication (service query and update, node configuration update,
// connection update, delete required, removal, subscription modification and
// modification required, query), and the E2 node component alternatives, on
// PDUs an independent aligned-PER encoder produced from the v03.01 modules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2ap_codec.h"
#include "tools/e2ap/e2ap_test_util.h"

namespace {

using namespace e2ap;
using e2ap_test::cat;
using e2ap_test::hex;
using e2ap_test::ie_value;
using e2ap_test::to_hex;

// PLMN 001-01 in its packed form, seen as 00 f1 10 in the expected octets below.
const plmn_id kPlmn{{0x00, 0xf1, 0x10}};
// 1001 is 0x03e9, so this id shows up as 03 e9 00 07 in the wire strings; kQuery differs only in
// its last octet.
const ric_request_id kReq{1001, 7};
const ric_request_id kQuery{1001, 8};

// Takes the cause value as a raw number, which lets the tables use values such as 14, 18 and 19
// without naming an enumerator.
cause C(cause_kind k, uint8_t v) { return {k, v}; }

global_e2node_id gnb32(uint32_t id)
{
  global_e2node_id n;
  n.gnb = {kPlmn, id, 32};
  return n;
}

component_id named(component_interface k, std::string name) { return component_id(k, std::move(name)); }
component_id numbered(component_interface k, uint64_t v) { return component_id(k, {}, v); }
// Xn takes exactly one neighbour: the encoder must refuse an Xn id with neither gnb nor enb set,
// and one with both.
component_id xn_gnb(uint32_t id, uint8_t bits = 32)
{
  component_id c(component_interface::xn);
  c.gnb = gnb_id{kPlmn, id, bits};
  return c;
}
// The bit count picks the eNB-ID form. For an Xn neighbour 18, 20 and 21 bits encode, while 28,
// the home eNB form, is refused.
component_id xn_ng_enb(uint32_t id, uint8_t bits)
{
  component_id c(component_interface::xn);
  c.enb = enb_id{kPlmn, id, bits};
  return c;
}
// Unlike Xn, X2 may name an eNB, an en-gNB, both or neither; the tables below hold all four
// combinations.
component_id x2(std::optional<enb_id> enb, std::optional<gnb_id> en_gnb)
{
  component_id c(component_interface::x2);
  c.enb = enb;
  c.gnb = en_gnb;
  return c;
}
component_id x2_enb(uint32_t id, uint8_t bits) { return x2(enb_id{kPlmn, id, bits}, std::nullopt); }

// The interface type is stored twice, in the entry and inside its id. Copying it from the id
// before the move keeps the two in agreement.
component_config_addition addition(component_id id, bytes req, bytes resp)
{
  component_config_addition a;
  a.iface = id.kind;
  a.id = std::move(id);
  a.request_part = std::move(req);
  a.response_part = std::move(resp);
  return a;
}

// A failed ack may come with or without a cause, and the round-trip table has both.
component_config_ack ack(component_id id, bool success = true, std::optional<cause> why = {})
{
  component_config_ack a;
  a.iface = id.kind;
  a.id = std::move(id);
  a.success = success;
  a.failure_cause = why;
  return a;
}

component_ref ref(component_id id)
{
  component_ref r;
  r.iface = id.kind;
  r.id = std::move(id);
  return r;
}

// The 32 is the address length in bits. Leaving the port out differs from port 0, since the
// encoding has a presence flag for it.
tnl_information ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, std::optional<uint16_t> port = {})
{
  return {{a, b, c, d}, 32, port};
}

// Quoted text inside hex() stands for its ASCII characters. In the wire form the 8 characters of
// the definition follow the length 08, and the 23 characters of the object identifier follow 00
// 16, as printable strings store their length less one.
ran_function_item pkt_function() { return {149, hex(R"("E2SM-PKT")"), 1, "0.0.0.0.0.0.0.0.1.149.0"}; }

struct worked {
  char const* name;
  bytes wire;
  pdu value;
};

// No proper prefix of a valid PDU may decode, the empty one included. It stops at the first prefix
// that does, so a broken decoder gives one failure per PDU instead of hundreds.
void expect_rejected_prefixes(bytes const& wire)
{
  for (size_t n = 0; n < wire.size(); ++n) {
    if (decode(std::span(wire.data(), n)).status == decode_status::ok) {
      ADD_FAILURE() << "prefix of " << n << " octets decoded";
      return;
    }
  }
}

// The PDUs worked out for the v3 procedures, each with the value it encodes.
std::vector<worked> worked_pdus()
{
  // An IE is a two-octet id, a criticality octet, a length and a value. Here id 0x1d is 29 with 5
  // octets, and in fn5 below id 5 holds 0x0095, which is RAN function 149.
  const bytes req29 = hex("00 1d 00 05 00 03 e9 00 07");
  const bytes query29 = hex("00 1d 00 05 00 03 e9 00 08");
  const bytes fn5 = hex("00 05 00 02 00 95");
  std::vector<worked> t;

  // The header reads: initiating message, procedure 6, criticality ignore, 0x17 = 23 octets to
  // follow, then 00 00 02 for two IEs. IE 0x31 holds the transaction id 3. IE 9 is the list, whose
  // first octet is the item count less one, so 00 means one item.
  t.push_back({"RICserviceQuery",
               hex("00 06 40 17 00 00 02 00 31 00 02 00 03 00 09 00 0a 00 00 06 40 05 00 00 95 00 01"),
               ric_service_query{3, {{149, 1}}}});
  t.push_back(
      {"RICserviceQuery without IE 9", hex("00 06 40 09 00 00 01 00 31 00 02 00 03"), ric_service_query{3, {}}});
  t.push_back(
      {"RICserviceUpdate",
       hex(R"(00 07 00 3a 00 00 02 00 31 00 02 00 04 00 0a 00 2d 00 00 08 40 28 00 00 95 08 "E2SM-PKT" 00 01 00)"
           R"( 00 16 "0.0.0.0.0.0.0.0.1.149.0")"),
       ric_service_update{4, {pkt_function()}, {}, {}}});
  t.push_back({"RICserviceUpdate without lists", hex("00 07 00 09 00 00 01 00 31 00 02 00 03"),
               ric_service_update{3, {}, {}, {}}});
  // The first octet tells the kind of message: 00 initiating, 20 successful outcome, 40
  // unsuccessful outcome. The procedure octet stays 07 for all three.
  t.push_back({"RICserviceUpdateAcknowledge",
               hex("20 07 00 17 00 00 02 00 31 00 02 00 04 00 09 00 0a 00 00 06 40 05 00 00 95 00 01"),
               ric_service_update_acknowledge{4, {{149, 1}}, {}}});
  t.push_back({"RICserviceUpdateAcknowledge rejecting",
               hex("20 07 00 16 00 00 02 00 31 00 02 00 04 00 0d 00 09 00 00 07 40 04 00 00 95 10"),
               ric_service_update_acknowledge{4, {}, {{149, C(cause_kind::ric_service, 0)}}}});
  t.push_back({"RICserviceUpdateAcknowledge without lists", hex("20 07 00 09 00 00 01 00 31 00 02 00 03"),
               ric_service_update_acknowledge{3, {}, {}}});
  t.push_back({"RICserviceUpdateFailure", hex("40 07 00 13 00 00 03 00 31 00 02 00 04 00 01 00 01 14 00 1f 40 01 20"),
               ric_service_update_failure{
                   4, C(cause_kind::ric_service, cause_ric_service::ric_resource_limit), time_to_wait::v5s, {}}});

  // Each list gets a different interface, X2 and Xn for additions, NG for updates and F1 for
  // removals, so lists swapped by the codec would show up at once.
  e2node_configuration_update upd{5, gnb32(0xe00), {}, {}, {}, {}};
  upd.additions.push_back(addition(x2_enb(0x1b2c3, 20), hex("00 24"), hex("20 24")));
  upd.additions.push_back(addition(xn_gnb(0xe01), hex("00 00"), hex("20 00")));
  upd.updates.push_back(addition(named(component_interface::ng, "amf1"), hex("00 15"), hex("20 15")));
  upd.removals.push_back(ref(numbered(component_interface::f1, 7)));
  t.push_back({"E2nodeConfigurationUpdate",
               hex("00 0a 00 69 00 00 05 00 31 00 02 00 05 00 03 00 09 00 00 f1 10 50 00 00 0e 00"
                   "00 32 00 2a 00 01 00 33 00 0f 33 20 00 f1 10 00 1b 2c 30 02 00 24 02 20 24"
                   "00 33 00 11 08 80 00 f1 10 50 00 00 0e 01 00 02 00 00 02 20 00"
                   "00 21 00 14 00 00 00 22 00 0e 00 00 60 61 6d 66 31 00 02 00 15 02 20 15"
                   "00 36 00 09 00 00 00 37 00 03 19 80 07"),
               upd});
  // Empty lists are left out rather than written with a zero count, so the IE count is 1 and only
  // the transaction id remains.
  t.push_back({"E2nodeConfigurationUpdate, TransactionID only", hex("00 0a 00 09 00 00 01 00 31 00 02 00 08"),
               e2node_configuration_update{8, {}, {}, {}, {}, {}}});
  t.push_back({"E2nodeConfigurationUpdate on a new association",
               hex("00 0a 00 16 00 00 02 00 31 00 02 00 09 00 03 00 09 00 00 f1 10 50 00 00 0e 00"),
               e2node_configuration_update{9, gnb32(0xe00), {}, {}, {}, {}}});
  // An address starts with flag bits and its bit length less one. In 21 f0 the bits are 0, 0, 1
  // for a port present, 0, then 00011111 = 31 for 32 bits. Padding follows, then 0a 00 01 05 and
  // the port 96 48, which is 38472. Without a port the same address starts with 01 f0.
  t.push_back(
      {"E2nodeConfigurationUpdate removing a TNL association",
       hex("00 0a 00 22 00 00 02 00 31 00 02 00 0a 00 3a 00 15 00 00 3b 00 10"
           "21 f0 0a 00 01 05 96 48 43 e0 0a 00 02 01 8e 45"),
       e2node_configuration_update{10, {}, {}, {}, {}, {{ipv4(10, 0, 1, 5, 38472), ipv4(10, 0, 2, 1, 36421)}}}});
  // The acks mirror the request above list by list with the same component ids; the last octet of
  // each, 00, reports success.
  e2node_configuration_update_acknowledge uack{5, {}, {}, {}};
  uack.additions.push_back(ack(x2_enb(0x1b2c3, 20)));
  uack.additions.push_back(ack(xn_gnb(0xe01)));
  uack.updates.push_back(ack(named(component_interface::ng, "amf1")));
  uack.removals.push_back(ack(numbered(component_interface::f1, 7)));
  t.push_back({"E2nodeConfigurationUpdateAcknowledge",
               hex("20 0a 00 4b 00 00 04 00 31 00 02 00 05 00 34 00 1e 00 01 00 35 00 09 33 20 00 f1 10 00 1b 2c 30"
                   "00 35 00 0b 08 80 00 f1 10 50 00 00 0e 01 00 00 23 00 0e 00 00 00 24 00 08 00 00 60 61 6d 66 31 00"
                   "00 38 00 0a 00 00 00 39 00 04 19 80 07 00"),
               uack});
  t.push_back({"E2nodeConfigurationUpdateAcknowledge, TransactionID only",
               hex("20 0a 00 09 00 00 01 00 31 00 02 00 08"), e2node_configuration_update_acknowledge{8, {}, {}, {}}});
  // The cause octet 56 is 0, 101, 0, 11 and one padding bit: alternative 5 (misc), value 3. The
  // wait time 30 is 0, 011 and padding, the fourth value, 10 s.
  t.push_back(
      {"E2nodeConfigurationUpdateFailure", hex("40 0a 00 13 00 00 03 00 31 00 02 00 05 00 01 40 01 56 00 1f 40 01 30"),
       e2node_configuration_update_failure{5, C(cause_kind::misc, cause_misc::unspecified), time_to_wait::v10s, {}}});

  t.push_back({"E2connectionUpdate",
               hex("00 0b 00 2a 00 00 03 00 31 00 02 00 06 00 2c 00 0e 00 00 2b 40 09 21 f0 0a 00 02 01 8e 45 00"
                   "00 2e 00 0b 00 00 2f 40 06 01 f0 0a 00 02 09"),
               e2connection_update{6, {{ipv4(10, 0, 2, 1, 36421), tnl_usage::ric_service}}, {ipv4(10, 0, 2, 9)}, {}}});
  t.push_back(
      {"E2connectionUpdateAcknowledge",
       hex("20 0b 00 1b 00 00 02 00 31 00 02 00 06 00 28 00 0e 00 00 29 40 09 21 f0 0a 00 02 01 8e 45 34"),
       e2connection_update_acknowledge{
           6,
           {},
           {{ipv4(10, 0, 2, 1, 36421), C(cause_kind::transport, cause_transport::transport_resource_unavailable)}}}});
  t.push_back({"E2connectionUpdateAcknowledge, TransactionID only", hex("20 0b 00 09 00 00 01 00 31 00 02 00 06"),
               e2connection_update_acknowledge{6, {}, {}}});
  t.push_back({"E2connectionUpdateFailure", hex("40 0b 00 0e 00 00 02 00 31 00 02 00 06 00 01 00 01 43"),
               e2connection_update_failure{
                   6, C(cause_kind::protocol, cause_protocol::message_not_compatible_with_receiver_state), {}, {}}});

  t.push_back({"RICsubscriptionDeleteRequired",
               hex("00 0c 40 15 00 00 01 00 3c 40 0e 00 00 00 3d 40 08 00 03 e9 00 07 00 95 54"),
               ric_subscription_delete_required{{{kReq, 149, C(cause_kind::misc, cause_misc::om_intervention)}}}});
  // Cause value 14 is the first one past the 14 root values, so it is written as an extension: a
  // set flag bit and a small number counted from 14. That gives 08 00 here, and 08 40 for value 18
  // in the query failure at the end, as 18 - 14 = 4.
  t.push_back({"RICsubscriptionDeleteRequired, end time expired",
               hex("00 0c 40 16 00 00 01 00 3c 40 0f 00 00 00 3d 40 09 00 03 e9 00 07 00 95 08 00"),
               ric_subscription_delete_required{{{kReq, 149, C(cause_kind::ric_request, 14)}}}});

  t.push_back({"E2RemovalRequest", hex("00 0d 00 09 00 00 01 00 31 00 02 00 07"), e2_removal_request{7}});
  t.push_back({"E2RemovalResponse", hex("20 0d 00 09 00 00 01 00 31 00 02 00 07"), e2_removal_response{7, {}}});
  t.push_back(
      {"E2RemovalFailure", hex("40 0d 00 0e 00 00 02 00 31 00 02 00 07 00 01 40 01 43"),
       e2_removal_failure{7, C(cause_kind::protocol, cause_protocol::message_not_compatible_with_receiver_state), {}}});

  // Removes action 2, modifies action 1 and adds action 3, so each optional list appears once with
  // an id of its own. These lists are std::optional because an absent list and an empty one are
  // different messages.
  ric_subscription_modification_request mod{
      kReq,
      149,
      hex("00 00 07 d0"),
      std::vector<uint8_t>{2},
      std::vector<action_to_modify>{{1, hex("00 01 02"), {}, {}}},
      std::vector<action_to_add>{{3, action_type::report, hex("00 01 01"), 0, {}}}};
  t.push_back(
      {"RICsubscriptionModificationRequest",
       cat({hex("00 0e 00 47 00 00 06"), req29, fn5,
            hex("00 40 40 05 04 00 00 07 d0 00 41 40 07 08 00 42 40 02 00 02 00 43 40 0b 08 00 44 40 06 40 01 03"
                "00 01 02 00 45 40 0e 08 00 46 40 09 00 03 00 03 00 01 01 00 00")}),
       mod});
  // The lists given as empty braces are absent, not empty, so only three of the six are sent. With
  // the request id and the function id that makes the IE count 5.
  ric_subscription_modification_response modr{kReq,
                                              149,
                                              std::vector<uint8_t>{2},
                                              {},
                                              std::vector<uint8_t>{1},
                                              {},
                                              {},
                                              std::vector<action_cause>{{3, C(cause_kind::ric_request, 1)}}};
  t.push_back(
      {"RICsubscriptionModificationResponse",
       cat({hex("20 0e 00 35 00 00 05"), req29, fn5,
            hex("00 47 40 07 08 00 48 40 02 00 02 00 4b 40 07 08 00 4c 40 02 00 01 00 51 40 09 08 00 52 40 04 00"
                "03 00 80")}),
       modr});
  t.push_back({"RICsubscriptionModificationFailure",
               cat({hex("40 0e 00 18 00 00 03"), req29, fn5, hex("00 01 00 02 03 00")}),
               ric_subscription_modification_failure{
                   kReq, 149, C(cause_kind::ric_request, cause_ric_request::request_id_unknown), {}}});
  // The wait time is one flag bit and 5 bits of value, enough for 0 to 16. The value 14 is 0,
  // 01110 and two padding bits, which gives 38.
  t.push_back(
      {"RICsubscriptionModificationRequired",
       cat({hex("00 0f 00 2b 00 00 04"), req29, fn5,
            hex("00 53 40 08 08 00 54 40 03 00 01 38 00 55 40 09 08 00 56 40 04 00 02 02 80")}),
       ric_subscription_modification_required{
           kReq, 149, std::vector<action_time_to_wait>{{1, 14}},
           std::vector<action_cause>{{2, C(cause_kind::ric_request, cause_ric_request::function_resource_limit)}}}});
  t.push_back(
      {"RICsubscriptionModificationConfirm",
       cat({hex("20 0f 00 28 00 00 04"), req29, fn5,
            hex("00 57 40 07 08 00 58 40 02 00 01 00 5b 40 07 08 00 5c 40 02 00 02")}),
       ric_subscription_modification_confirm{kReq, 149, std::vector<uint8_t>{1}, {}, std::vector<uint8_t>{2}, {}}});
  t.push_back({"RICsubscriptionModificationRefuse",
               cat({hex("40 0f 00 18 00 00 03"), req29, fn5, hex("00 01 00 02 06 80")}),
               ric_subscription_modification_refuse{
                   kReq, 149, C(cause_kind::ric_request, cause_ric_request::unspecified), {}}});

  // The header and the definition are octet strings inside an IE, so two lengths follow each
  // other: in 00 02 01 01 the IE is 2 octets long, the string 1 octet, and its content is 01.
  t.push_back({"RICqueryRequest",
               cat({hex("00 10 00 1f 00 00 04"), query29, fn5, hex("00 5f 00 02 01 01 00 60 00 03 02 00 02")}),
               ric_query_request{kQuery, 149, hex("01"), hex("00 02")}});
  t.push_back({"RICqueryResponse", cat({hex("20 10 00 1b 00 00 03"), query29, fn5, hex("00 61 00 05 04 00 00 00 2a")}),
               ric_query_response{kQuery, 149, hex("00 00 00 2a")}});
  t.push_back({"RICqueryFailure", cat({hex("40 10 00 18 00 00 03"), query29, fn5, hex("00 01 40 02 08 40")}),
               ric_query_failure{kQuery, 149, C(cause_kind::ric_request, 18), {}}});
  return t;
}

TEST(E2apProcedures, WorkedPdusEncodeByteForByteAndDecodeBack)
{
  for (worked const& w : worked_pdus()) {
    SCOPED_TRACE(w.name);
    bytes out = hex("ff ee");  // encode appends
    ASSERT_TRUE(encode(w.value, out));
    // The first two octets are the ones already in the buffer and are skipped. Comparing hex text
    // makes a mismatch readable in the test output.
    EXPECT_EQ(to_hex(bytes(out.begin() + 2, out.end())), to_hex(w.wire));
    auto r = decode(w.wire);
    ASSERT_EQ(r.status, decode_status::ok) << describe(r);
    EXPECT_TRUE(r.msg == w.value);
    EXPECT_EQ(r.consumed, w.wire.size());
    // Diagnostics can be present even when decoding succeeds, so the status alone would not show
    // that each IE was understood.
    EXPECT_TRUE(r.ies.empty());
    std::string name = w.name;
    // The row name up to its first space or comma must be the message name: "RICserviceQuery
    // without IE 9" is cut to "RICserviceQuery".
    EXPECT_EQ(name.substr(0, name.find_first_of(" ,")), message_name(r.msg));
    EXPECT_EQ(static_cast<unsigned>(procedure_of(r.msg)), w.wire[1]);
    // The kind sits in the top three bits of the first octet, so 0x20 >> 5 = 1 and 0x40 >> 5 = 2.
    EXPECT_EQ(static_cast<unsigned>(kind_of(r.msg)), unsigned{w.wire[0]} >> 5);
    expect_rejected_prefixes(w.wire);
  }
}

// One single container: id, criticality octet, length, value.
bytes container(uint16_t id, uint8_t crit, bytes const& value)
{
  // The length is written as a single octet, so the value must stay below 128 octets. A longer one
  // would need the two-octet form and would be misread.
  return cat({bytes{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), crit, static_cast<uint8_t>(value.size())},
              value});
}

struct item_case {
  char const* name;
  pdu value;
  // The IE of the message to pick out; the rest of the encoding is not compared in this test.
  uint16_t list;
  bytes expected;  // the list IE's value
};

TEST(E2apProcedures, ComponentAlternativesAndItemsAsOnTheWire)
{
  // The request part aa and the response part bb make the expected items end in 01 aa 01 bb, which
  // marks where the component id stops.
  auto setup_with = [](component_id id) {
    e2setup_request q{1, gnb32(0xe00), {pkt_function()}, {}};
    q.components.push_back(addition(std::move(id), hex("aa"), hex("bb")));
    return q;
  };
  auto acked = [](component_id id, bool success = true, std::optional<cause> why = {}) {
    e2setup_response r{1, {kPlmn, 1}, {}, {}, {}};
    r.components.push_back(ack(std::move(id), success, why));
    return r;
  };
  // Component lists hold 1 to 1024 items, and the count less one takes two aligned octets, so a
  // single item gives 00 00.
  auto one = [](uint16_t item, uint8_t crit, char const* bytes_hex) {
    return cat({hex("00 00"), container(item, crit, hex(bytes_hex))});
  };
  // Action lists may be empty, so the count itself, 0 to 16, is written in 5 bits: one item is
  // 00001 and padding, which gives 08.
  auto one_action = [](uint16_t item, char const* bytes_hex) {
    return cat({hex("08"), container(item, 0x40, hex(bytes_hex))});
  };
  const uint16_t add_list = ie::component_config_addition;
  const uint16_t add_item = ie::component_config_addition_item;
  const uint16_t ack_list = ie::component_config_addition_ack;
  const uint16_t ack_item = ie::component_config_addition_ack_item;

  // The item starts with its flags: 0x30 is 0, 0, 1, 1, meaning no definition but an execution
  // order and a subsequent action. A definition alone gives 40, as in the worked modification
  // request.
  ric_subscription_modification_request modify{
      kReq, 149, {}, {}, std::vector<action_to_modify>{{1, {}, 2, subsequent_action{subsequent_action_type::wait, 3}}},
      {}};
  // The definition of an action to add is mandatory, so an empty one still writes its zero length.
  // It is the 00 after the action type octet 20.
  ric_subscription_modification_request add{
      kReq,
      149,
      {},
      {},
      {},
      std::vector<action_to_add>{
          {3, action_type::insert, {}, 1, subsequent_action{subsequent_action_type::continue_, 0}}}};
  e2connection_update both{1, {{ipv4(10, 0, 2, 1, 36421), tnl_usage::both}}, {}, {}};
  e2node_configuration_update tnl{1, {}, {}, {}, {}, {{ipv4(10, 0, 1, 5), ipv4(10, 0, 2, 1, 36421)}}};
  // An address of 128 bits stores 127, so the four flag bits and 01111111 give 07 f0 before the 16
  // address octets.
  tnl_information v6{hex("20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01"), 128, {}};
  e2connection_update remove_v6{1, {}, {v6}, {}};

  // F1 with DU 7 starts 19 80 07. The bits are two zero flags, interface 011, a zero flag,
  // alternative 011, a zero flag and 000 for a one-octet number, then padding and 07. An eNB-ID of
  // 21 bits is an extension alternative, which travels with its own length: 81 is the flag and
  // index 1, 03 the length, and 0d 96 18 is 0x1b2c3 shifted left by 3.
  std::vector<item_case> t = {
      {"NG, AMF amf1", setup_with(named(component_interface::ng, "amf1")), add_list,
       one(add_item, 0, "00 00 60 61 6d 66 31 00 01 aa 01 bb")},
      {"Xn, gNB 0xE01", setup_with(xn_gnb(0xe01)), add_list,
       one(add_item, 0, "08 80 00 f1 10 50 00 00 0e 01 00 01 aa 01 bb")},
      {"Xn, ng-eNB macro", setup_with(xn_ng_enb(0x1b2c3, 20)), add_list,
       one(add_item, 0, "08 90 00 f1 10 00 1b 2c 30 01 aa 01 bb")},
      {"E1, CU-UP 3", setup_with(numbered(component_interface::e1, 3)), add_list,
       one(add_item, 0, "11 00 03 00 01 aa 01 bb")},
      {"F1, DU 7", setup_with(numbered(component_interface::f1, 7)), add_list,
       one(add_item, 0, "19 80 07 00 01 aa 01 bb")},
      {"W1, ng-eNB-DU 2", setup_with(numbered(component_interface::w1, 2)), add_list,
       one(add_item, 0, "22 00 02 00 01 aa 01 bb")},
      {"S1, MME mme1", setup_with(named(component_interface::s1, "mme1")), add_list,
       one(add_item, 0, "2a 80 60 6d 6d 65 31 00 01 aa 01 bb")},
      {"X2, eNB macro", setup_with(x2_enb(0x1b2c3, 20)), add_list,
       one(add_item, 0, "33 20 00 f1 10 00 1b 2c 30 01 aa 01 bb")},
      {"X2, en-gNB", setup_with(x2(std::nullopt, gnb_id{kPlmn, 0xe02, 32})), add_list,
       one(add_item, 0, "33 10 00 f1 10 50 00 00 0e 02 00 01 aa 01 bb")},
      {"X2, eNB long macro (an extension alternative)", setup_with(x2_enb(0x1b2c3, 21)), add_list,
       one(add_item, 0, "33 20 00 f1 10 81 03 0d 96 18 00 01 aa 01 bb")},
      {"ack X2 eNB macro, success", acked(x2_enb(0x1b2c3, 20)), ack_list,
       one(ack_item, 0, "33 20 00 f1 10 00 1b 2c 30")},
      {"ack Xn gNB, failure e2Node/component-unknown", acked(xn_gnb(0xe01), false, C(cause_kind::e2_node, 0)), ack_list,
       one(ack_item, 0, "08 80 00 f1 10 50 00 00 0e 01 52 00")},
      {"ack NG amf1", acked(named(component_interface::ng, "amf1")), ack_list,
       one(ack_item, 0, "00 00 60 61 6d 66 31 00")},
      {"ack F1 DU 7", acked(numbered(component_interface::f1, 7)), ack_list, one(ack_item, 0, "19 80 07 00")},
      {"E2connectionUpdate-Item {10.0.2.1:36421, both}", both, ie::connection_update_add,
       cat({hex("00"), container(ie::connection_update_item, 0x40, hex("21 f0 0a 00 02 01 8e 45 40"))})},
      {"TNL association removal {10.0.1.5, 10.0.2.1:36421}", tnl, ie::tnl_association_removal,
       cat({hex("00"),
            container(ie::tnl_association_removal_item, 0x00, hex("01 f0 0a 00 01 05 43 e0 0a 00 02 01 8e 45"))})},
      {"IPv6 endpoint", remove_v6, ie::connection_update_remove,
       cat({hex("00"), container(ie::connection_update_remove_item, 0x40,
                                 hex("07 f0 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01"))})},
      {"action to modify {1, order 2, {wait, w10ms}}", modify, ie::ric_actions_to_be_modified,
       one_action(ie::ric_action_to_be_modified_item, "30 01 00 02 21 80")},
      {"action to add {3, insert, empty, order 1, {continue, w1ms}}", add, ie::ric_actions_to_be_added,
       one_action(ie::ric_action_to_be_added_item, "40 03 20 00 00 01 00 00")},
  };
  for (item_case const& c : t) {
    SCOPED_TRACE(c.name);
    bytes wire;
    ASSERT_TRUE(encode(c.value, wire));
    // Cuts out the one list IE under test, so the fixed node id and function list around it need
    // no expected bytes.
    EXPECT_EQ(to_hex(ie_value(wire, c.list)), to_hex(c.expected));
    auto r = decode(wire);
    ASSERT_EQ(r.status, decode_status::ok) << describe(r);
    EXPECT_TRUE(r.msg == c.value);
  }
}

// Every new message with each optional part filled or at its bounds, beyond
// the worked ones: value -> bytes -> value -> the same bytes.
TEST(E2apProcedures, EveryMessageRoundTripsAtItsBounds)
{
  criticality_diagnostics diag{
      10, message_kind::initiating, criticality::reject, {}, {{criticality::reject, 50, error_type::missing}}};
  // All fields sit at their upper limits: 256 items, function id and revision 4095, and a
  // 1000-character identifier. The list runs to more than 256000 octets, so its IE has to be split
  // into fragments.
  std::vector<ran_function_item> functions(256, ran_function_item{4095, {}, 4095, std::string(1000, 'Z')});
  std::vector<ran_function_id_item> ids(256, ran_function_id_item{0, 4095});
  std::vector<component_config_addition> many;
  // 1024 is the most components a list may hold; numbering them makes a lost or reordered entry
  // visible.
  for (unsigned i = 0; i < 1024; ++i) many.push_back(addition(numbered(component_interface::f1, i), {}, {}));
  global_e2node_id du = gnb32(0xabc);
  // The largest DU id, 2^36 - 1, needs all five octets of its number.
  du.du_id = (uint64_t{1} << 36) - 1;
  tnl_information odd{hex("a0"), 3, 65535};  // 3 bits: the port follows unaligned
  // 160 bits, or 20 octets, is the longest address accepted. Port 0 is present here and must come
  // back as present.
  tnl_information longest{bytes(20, 0xff), 160, 0};
  std::vector<connection_item> conns(32, connection_item{ipv4(127, 0, 0, 1, 1), tnl_usage::support_function});
  // The definition is present but empty, which must not come back as absent, and 16 is the highest
  // wait value the encoder takes.
  std::vector<action_to_modify> mods(
      16, action_to_modify{255, bytes{}, 255, subsequent_action{subsequent_action_type::wait, 16}});
  std::vector<action_to_add> adds(16, action_to_add{0, action_type::policy, bytes(300, 1), 0, {}});
  // Cause value 19 lies past the 14 root values, so it also exercises the extension form inside
  // list items.
  std::vector<action_cause> causes(16, action_cause{9, C(cause_kind::ric_request, 19)});
  std::vector<std::pair<char const*, pdu>> t = {
      {"service query, 256 functions", ric_service_query{255, ids}},
      {"service update, every list full", ric_service_update{0, functions, functions, ids}},
      {"service update ack, both lists", ric_service_update_acknowledge{1, ids, {{1, C(cause_kind::misc, 0)}}}},
      {"service update failure, diagnostics",
       ric_service_update_failure{1, C(cause_kind::protocol, 6), time_to_wait::v60s, diag}},
      {"configuration update, 1024 additions and a DU node", e2node_configuration_update{2, du, many, many, {}, {}}},
      {"configuration update, every alternative removed",
       e2node_configuration_update{
           3,
           {},
           {},
           {},
           {ref(named(component_interface::ng, "a")), ref(xn_gnb(1, 22)), ref(xn_ng_enb(3, 18)),
            ref(xn_ng_enb(0x1fffff, 21)), ref(numbered(component_interface::e1, 0)),
            ref(numbered(component_interface::f1, 1)), ref(numbered(component_interface::w1, 2)),
            ref(named(component_interface::s1, std::string(150, 'm'))),
            ref(x2(enb_id{kPlmn, 0xabcdef1, 28}, gnb_id{kPlmn, 5, 22})), ref(x2(enb_id{kPlmn, 1, 18}, std::nullopt)),
            ref(x2(std::nullopt, std::nullopt))},
           {{odd, longest}}}},
      {"configuration update ack, failures with causes",
       e2node_configuration_update_acknowledge{4,
                                               {ack(x2_enb(1, 20), false, C(cause_kind::e2_node, 0))},
                                               {ack(xn_gnb(2), false)},
                                               {ack(numbered(component_interface::w1, 3))}}},
      {"configuration update failure, diagnostics",
       e2node_configuration_update_failure{5, C(cause_kind::transport, 0), {}, diag}},
      {"connection update, 32 of each", e2connection_update{6, conns, std::vector<tnl_information>(32, odd), conns}},
      {"connection update ack, both lists",
       e2connection_update_acknowledge{7, conns, {{longest, C(cause_kind::misc, 3)}}}},
      {"connection update failure without a cause", e2connection_update_failure{8, {}, time_to_wait::v1s, diag}},
      {"delete required, 1024 subscriptions", ric_subscription_delete_required{std::vector<subscription_with_cause>(
                                                  1024, {{65535, 65535}, 4095, C(cause_kind::ric_request, 19)})}},
      {"removal response, diagnostics", e2_removal_response{9, diag}},
      {"removal failure, diagnostics", e2_removal_failure{9, C(cause_kind::misc, 1), diag}},
      {"modification request, empty lists",
       ric_subscription_modification_request{kReq, 1, bytes{}, std::vector<uint8_t>{}, std::vector<action_to_modify>{},
                                             std::vector<action_to_add>{}}},
      {"modification request, 16 of each",
       ric_subscription_modification_request{kReq, 4095, bytes(20000, 7), std::vector<uint8_t>(16, 1), mods, adds}},
      {"modification response, every list",
       ric_subscription_modification_response{kReq, 2, std::vector<uint8_t>{1}, causes, std::vector<uint8_t>{}, causes,
                                              std::vector<uint8_t>(16, 3), causes}},
      {"modification failure, diagnostics",
       ric_subscription_modification_failure{kReq, 2, C(cause_kind::ric_request, 0), diag}},
      {"modification required, 16 each",
       ric_subscription_modification_required{kReq, 2, std::vector<action_time_to_wait>(16, {7, 16}), causes}},
      {"modification confirm, every list",
       ric_subscription_modification_confirm{kReq, 2, std::vector<uint8_t>{}, causes, std::vector<uint8_t>{4}, causes}},
      {"modification refuse, diagnostics", ric_subscription_modification_refuse{kReq, 2, C(cause_kind::misc, 0), diag}},
      {"query request, empty octet strings", ric_query_request{kReq, 0, {}, {}}},
      {"query response, a fragmented outcome", ric_query_response{kReq, 1, bytes(70000, 9)}},
      {"query failure, diagnostics", ric_query_failure{kReq, 1, C(cause_kind::ric_request, 19), diag}},
  };
  for (auto const& [name, value] : t) {
    SCOPED_TRACE(name);
    bytes wire;
    ASSERT_TRUE(encode(value, wire));
    auto r = decode(wire);
    ASSERT_EQ(r.status, decode_status::ok) << describe(r);
    EXPECT_TRUE(r.msg == value);
    EXPECT_EQ(r.consumed, wire.size());
    // Encoding the decoded message again must give the same octets, so the decoder may not lose or
    // normalise anything the encoder depends on.
    bytes again;
    ASSERT_TRUE(encode(r.msg, again));
    EXPECT_TRUE(again == wire);
    // Short messages are cut at every length. Each cut is decoded from the start, so for messages
    // of 2048 octets or more only every 61st length is tried, which keeps the work bounded.
    for (size_t n = 0; n < wire.size(); n += wire.size() < 2048 ? 1 : 61) {
      ASSERT_NE(decode(std::span(wire.data(), n)).status, decode_status::ok) << n;
    }
  }
}

TEST(E2apProcedures, EncoderRefusesWhatTheTypesCannotCarry)
{
  // Apart from the component id this is a request that encodes, empty parts included, so a refusal
  // can only come from the id.
  auto setup_with = [](component_id id) {
    e2setup_request q{1, gnb32(1), {pkt_function()}, {}};
    q.components.push_back(addition(std::move(id), {}, {}));
    return q;
  };
  component_id xn_both = xn_gnb(1);
  xn_both.enb = enb_id{kPlmn, 1, 20};
  // F1 identifies its component by number alone. A name set next to it would be lost on the wire,
  // so the encoder has to refuse it instead of dropping it.
  component_id f1_named = numbered(component_interface::f1, 1);
  f1_named.name = "du";
  component_id ng_neighbour = named(component_interface::ng, "amf");
  ng_neighbour.gnb = gnb_id{kPlmn, 1, 32};
  // Puts the address in the removal list, whose items hold an address and nothing else.
  auto conn = [](tnl_information t) { return e2connection_update{1, {}, {t}, {}}; };
  // Many rows go one step past a limit that the round-trip test reaches: 33 connections against
  // 32, 1025 components against 1024, 257 functions against 256, 17 actions against 16, and RAN
  // function 4096 against 4095. The casts make enum values that have no enumerator, as wrong input
  // could.
  std::vector<std::pair<char const*, pdu>> t = {
      {"Xn naming no neighbour", setup_with(component_id(component_interface::xn))},
      {"Xn naming two neighbours", setup_with(xn_both)},
      {"Xn ng-eNB with a home eNB-ID", setup_with(xn_ng_enb(1, 28))},
      {"X2 eNB of 19 bits", setup_with(x2_enb(1, 19))},
      {"F1 with a name", setup_with(f1_named)},
      {"NG with a neighbour", setup_with(ng_neighbour)},
      {"S1 with an empty name", setup_with(named(component_interface::s1, ""))},
      {"TNL address of 0 bits", conn({{}, 0, {}})},
      {"TNL address of 161 bits", conn({bytes(21, 0), 161, {}})},
      {"TNL address shorter than its bits", conn({hex("0a 00 02"), 32, {}})},
      {"TNL address with bits past its length", conn({hex("ff"), 4, {}})},
      {"TNL usage 3", e2connection_update{1, {{ipv4(1, 2, 3, 4), static_cast<tnl_usage>(3)}}, {}, {}}},
      {"33 connections",
       e2connection_update{1, std::vector<connection_item>(33, {ipv4(1, 2, 3, 4), tnl_usage::both}), {}, {}}},
      {"33 TNL removals",
       e2node_configuration_update{
           1, {}, {}, {}, {}, std::vector<tnl_association>(33, {ipv4(1, 2, 3, 4), ipv4(1, 2, 3, 4)})}},
      {"1025 removals",
       e2node_configuration_update{
           1, {}, {}, {}, std::vector<component_ref>(1025, ref(numbered(component_interface::f1, 1))), {}}},
      {"257 functions added", ric_service_update{1, std::vector<ran_function_item>(257, pkt_function()), {}, {}}},
      {"RAN function 4096 deleted", ric_service_update{1, {}, {}, {{4096, 1}}}},
      {"TimeToWait 6", ric_service_update_failure{1, {}, static_cast<time_to_wait>(6), {}}},
      {"no subscription to delete", ric_subscription_delete_required{}},
      {"17 actions to remove", ric_subscription_modification_request{kReq, 1, {}, std::vector<uint8_t>(17, 1), {}, {}}},
      {"action type 3 to add",
       ric_subscription_modification_request{
           kReq, 1, {}, {}, {}, std::vector<action_to_add>{{1, static_cast<action_type>(3), {}, 0, {}}}}},
      {"time to wait 17 to modify",
       ric_subscription_modification_required{kReq, 1, std::vector<action_time_to_wait>{{1, 17}}, {}}},
      {"subsequent time to wait 17",
       ric_subscription_modification_request{
           kReq,
           1,
           {},
           {},
           std::vector<action_to_modify>{{1, {}, {}, subsequent_action{subsequent_action_type::wait, 17}}},
           {}}},
      {"17 refused removals",
       ric_subscription_modification_confirm{kReq, 1, {}, {}, {}, std::vector<action_cause>(17, {1, {}})}},
      {"query of RAN function 4096", ric_query_request{kReq, 4096, {}, {}}},
  };
  for (auto const& [name, value] : t) {
    SCOPED_TRACE(name);
    // Two octets are already in the buffer. A refused message must leave them as they were, with
    // no half-written PDU behind them, since encode appends.
    bytes out = hex("01 02");
    EXPECT_FALSE(encode(value, out));
    EXPECT_EQ(out, hex("01 02"));
  }
}

struct bad_case {
  char const* name;
  bytes wire;
  decode_status status;
  // The expected diagnostics in order, each with the criticality, the IE id and the kind of error.
  std::vector<ie_diagnostic> ies;
};

TEST(E2apProcedures, MalformedInputsAreReportedPrecisely)
{
  // The criticality of an unknown IE decides the outcome. With reject the message ends in
  // ie_error, with ignore it still decodes as ok, and in both cases the IE is listed.
  auto const R = criticality::reject;
  auto const I = criticality::ignore;
  auto const NU = error_type::not_understood;
  // A missing mandatory IE is reported with its own criticality. The removal failure without a
  // Cause therefore says ignore and still ends in ie_error, while a connection update failure may
  // leave its Cause out and decodes without a diagnostic.
  auto const MI = error_type::missing;
  const bytes req29 = hex("00 1d 00 05 00 03 e9 00 07");
  const bytes fn5 = hex("00 05 00 02 00 95");
  // A message of procedure `proc` and kind octet `kind` holding `ies`.
  auto msg = [](uint8_t kind, uint8_t proc, uint8_t crit, std::initializer_list<bytes> ies) {
    // The body starts with a flag octet and the two-octet IE count, of which only the low octet is
    // filled. The length octet after the header is a single one, so the body must stay below 128
    // octets.
    bytes body = {0, 0, static_cast<uint8_t>(ies.size())};
    for (bytes const& b : ies) body.insert(body.end(), b.begin(), b.end());
    return cat({bytes{kind, proc, crit, static_cast<uint8_t>(body.size())}, body});
  };
  const bytes tid = hex("00 31 00 02 00 05");
  // Wraps one component item in the addition list of a configuration update, procedure 10. An item
  // that fails to decode is reported under the list's id, 50, not under the id of the item inside
  // it.
  auto setup_component = [&](char const* item) {
    bytes list = cat({hex("00 00"), container(ie::component_config_addition_item, 0, hex(item))});
    return msg(0x00, 10, 0x00, {tid, container(ie::component_config_addition, 0, list)});
  };
  // Some values in bits: an address starting 10 f0 has its size extension flag set, and 0a 00
  // holds 10100000 = 160, which means 161 bits. The action list octet 88 is 10001, a count of 17,
  // while 00 is a valid empty list. The execution order 80 02 01 00 is flagged as an extension and
  // holds 256 in two octets. A repeated IE counts as not understood, even though each copy decodes
  // alone.
  std::vector<bad_case> t = {
      {"service update without a TransactionID", msg(0x00, 7, 0x00, {}), decode_status::ie_error, {{R, 49, MI}}},
      {"service query with an unknown reject IE",
       msg(0x00, 6, 0x40, {tid, hex("00 63 00 01 00")}),
       decode_status::ie_error,
       {{R, 99, NU}}},
      {"service query with an unknown ignore IE",
       msg(0x00, 6, 0x40, {hex("00 63 40 01 00"), tid}),
       decode_status::ok,
       {{I, 99, NU}}},
      {"configuration update, Xn neighbour of an extension alternative",
       setup_component("08 a0 00 f1 10 50 00 00 0e 01 00 00 00"),
       decode_status::ie_error,
       {{R, 50, NU}}},
      {"configuration update, X2 eNB with a third extension alternative",
       setup_component("33 20 00 f1 10 82 03 0d 96 18 00 00 00"),
       decode_status::ie_error,
       {{R, 50, NU}}},
      {"configuration update, component alternative 7",
       setup_component("03 80 00 00 00"),
       decode_status::ie_error,
       {{R, 50, NU}}},
      {"configuration update, item with a wrong id",
       msg(0x00, 10, 0x00,
           {tid,
            container(ie::component_config_addition, 0,
                      cat({hex("00 00"), container(ie::component_config_update_item, 0, hex("19 80 07 00 00 00"))}))}),
       decode_status::ie_error,
       {{R, 50, NU}}},
      {"connection update, TNL address beyond 160 bits",
       msg(0x00, 11, 0x00,
           {tid,
            container(ie::connection_update_remove, 0,
                      cat({hex("00"), container(ie::connection_update_remove_item, 0x40, hex("10 f0 0a 00 02 09"))}))}),
       decode_status::ie_error,
       {{R, 46, NU}}},
      {"connection update, TNL address of 161 bits (length 160 in 8 bits)",
       msg(0x00, 11, 0x00,
           {tid,
            container(ie::connection_update_remove, 0,
                      cat({hex("00"), container(ie::connection_update_remove_item, 0x40, hex("0a 00 0a 00 02 09"))}))}),
       decode_status::ie_error,
       {{R, 46, NU}}},
      {"connection update failure without its Cause", msg(0x40, 11, 0x00, {tid}), decode_status::ok, {}},
      {"removal failure without its Cause", msg(0x40, 13, 0x00, {tid}), decode_status::ie_error, {{I, 1, MI}}},
      {"delete required with a count beyond 1024",
       msg(0x00, 12, 0x40, {container(ie::ric_subscription_to_be_removed, 0x40, hex("ff ff"))}),
       decode_status::ie_error,
       {{I, 60, NU}}},
      {"delete required without its list", msg(0x00, 12, 0x40, {}), decode_status::ie_error, {{I, 60, MI}}},
      {"modification request, 17 actions to remove",
       msg(0x00, 14, 0x00, {req29, fn5, container(ie::ric_actions_to_be_removed, 0x40, hex("88"))}),
       decode_status::ie_error,
       {{I, 65, NU}}},
      {"modification request, an empty list to remove",
       msg(0x00, 14, 0x00, {req29, fn5, container(ie::ric_actions_to_be_removed, 0x40, hex("00"))}),
       decode_status::ok,
       {}},
      {"modification request, execution order beyond 255",
       msg(0x00, 14, 0x00,
           {req29, fn5,
            container(
                ie::ric_actions_to_be_modified, 0x40,
                cat({hex("08"), container(ie::ric_action_to_be_modified_item, 0x40, hex("20 01 80 02 01 00"))}))}),
       decode_status::ie_error,
       {{I, 67, NU}}},
      {"modification required without a RANfunctionID",
       msg(0x00, 15, 0x00, {req29}),
       decode_status::ie_error,
       {{R, 5, MI}}},
      {"query request without its definition",
       msg(0x00, 16, 0x00, {req29, fn5, hex("00 5f 00 02 01 01")}),
       decode_status::ie_error,
       {{R, 96, MI}}},
      {"query request with its header twice",
       msg(0x00, 16, 0x00, {req29, fn5, hex("00 5f 00 02 01 01"), hex("00 5f 00 02 01 01"), hex("00 60 00 01 00")}),
       decode_status::ie_error,
       {{R, 95, NU}}},
  };
  for (bad_case const& c : t) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.wire);
    // The casts to int make a failure print the two status numbers.
    ASSERT_EQ(static_cast<int>(r.status), static_cast<int>(c.status)) << describe(r);
    EXPECT_TRUE(r.ies == c.ies) << describe(r);
    EXPECT_EQ(r.procedure_code, c.wire[1]);
    // The whole PDU must be consumed even when its IEs are refused, so a caller can report the
    // error and still knows where the message ended.
    EXPECT_EQ(r.consumed, c.wire.size());
  }
}

// The ids an answer to a refused message repeats come back from the new
// messages too.
TEST(E2apProcedures, ErrorsCarryTheIdsTheAnswerRepeats)
{
  // E2nodeConfigurationUpdate, TransactionID 5, an addition list that does not decode.
  auto r = decode(hex("00 0a 00 10 00 00 02 00 31 00 02 00 05 00 32 00 03 00 00 ff"));
  ASSERT_EQ(r.status, decode_status::ie_error);
  // The transaction id was decoded before the broken list and has to survive the error, since the
  // failure sent in reply repeats it.
  EXPECT_EQ(r.transaction_id, 5);
  // RICqueryRequest {1001, 7} without its header and definition.
  r = decode(hex("00 10 00 0c 00 00 01 00 1d 00 05 00 03 e9 00 07"));
  ASSERT_EQ(r.status, decode_status::ie_error);
  EXPECT_EQ(r.request_id, kReq);
  // The check for missing IEs goes on after the first one: function id 5, header 95 and definition
  // 96 are all named, in that order.
  EXPECT_EQ(describe(r), "RICqueryRequest: IE 5 missing, IE 95 missing, IE 96 missing");
}

}  // namespace
