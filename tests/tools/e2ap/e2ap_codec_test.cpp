/*
 * Checks the E2AP encoder and decoder against each other and against fixed octets. Tables pair
 * message values with hand-worked bytes, with single IE values or with an expected decode status;
 * the test bodies run each row through encode, decode or both. Truncated input must not decode, a
 * reused decode result must read like a fresh one, and a refused encode must leave its output
 * untouched. Large indications are compared with a second, deliberately simple encoder kept here.
 * The small builders at the top supply shared ids and components, and several hex strings repeat
 * those ids, so the two have to change together.
 */
#include "e2ap_codec.h"

#include "e2ap_per.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/e2ap/e2ap_test_util.h"

namespace {

using namespace e2ap;
using e2ap_test::cat;
using e2ap_test::hex;
using e2ap_test::ie_value;
using e2ap_test::to_hex;

const plmn_id kPlmn{{0x00, 0xf1, 0x10}};
// On the wire this is 00 03 e9 00 07, as 1001 is 0x03e9. The hex strings spell those octets out,
// and tests compare decoded ids with this constant, so a new value here means editing the hex as
// well.
const ric_request_id kReq{1001, 7};
// 27 characters long. Its encoded length octet is 1a, which is 26, because the length is written
// less its lower bound of one.
const std::string kOid = "1.3.6.1.4.1.53148.1.1.2.149";

// With the quoted text counted as characters this comes to 67 octets, or 0x43, the length octet
// that stands before it in the worked E2setupRequest.
bytes definition67()
{
  return hex(R"(00 c0 "ORAN-E2SM-PKT" 00 00 1a "1.3.6.1.4.1.53148.1.1.2.149" 08 00 "Packet statistics" 00 01 02)");
}

// Filler in which a shifted or swapped block is visible. The step of 7 alone would repeat every
// 256 octets, so i >> 8 moves each block on by one: with seed 3, octet 0 is 3 and octet 256 is 3 +
// 1792 + 1, which is 4 modulo 256.
bytes pattern(size_t n, uint8_t seed)
{
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

global_e2node_id gnb32(uint32_t id)
{
  global_e2node_id n;
  n.gnb = {kPlmn, id, 32};
  return n;
}

// Components are built field by field: GCC 12 at -O3 warns falsely on
// strings inside nested brace-initialised lists.
component_config_addition addition(component_interface k, std::string name, uint64_t number, bytes req, bytes resp)
{
  component_config_addition a;
  // The interface is held twice, in iface and in the id's kind; setting both from one argument
  // keeps them in step.
  a.iface = k;
  a.id.kind = k;
  a.id.name = std::move(name);
  a.id.number = number;
  a.request_part = std::move(req);
  a.response_part = std::move(resp);
  return a;
}

// Defaults describe an accepted component without a cause. A failed one passes false and, as in
// rich_pdus(), the cause that goes with it.
component_config_ack ack(component_interface k, std::string name, uint64_t number, bool success = true,
                         std::optional<cause> failure = {})
{
  component_config_ack a;
  a.iface = k;
  a.id.kind = k;
  a.id.name = std::move(name);
  a.id.number = number;
  a.success = success;
  a.failure_cause = failure;
  return a;
}

std::vector<component_config_ack> amf1_acked()
{
  std::vector<component_config_ack> v;
  v.push_back(ack(component_interface::ng, "amf1", 0));
  return v;
}

// Valid filler for setup requests whose test is about something else: the encoder refuses a setup
// request with no component.
component_config_addition amf1() { return addition(component_interface::ng, "amf1", 0, hex("00 15"), hex("20 15")); }

cause C(cause_kind k, uint8_t v) { return {k, v}; }

// One message in both forms. The name up to its first space must equal what message_name()
// returns, so a remark such as "(derived)" has to follow a space.
struct worked {
  char const* name;
  bytes wire;
  pdu value;
};

// Whole PDUs as worked out and cross-checked for the v03.01 forms, plus (marked derived)
// v3 forms built by the same rules where only v1 bytes were worked out.
std::vector<worked> worked_pdus()
{
  // Complete IEs, reused in most of the PDUs below: a two-octet id, a criticality octet, a length,
  // then the value. Here id 0x1d is 29 with five octets of value; fn5 is id 5 with 0x0095, which
  // is 149.
  const bytes req29 = hex("00 1d 00 05 00 03 e9 00 07");
  const bytes fn5 = hex("00 05 00 02 00 95");
  // 4 + 136 makes 140 octets, just enough to need the two-octet length form that starts at 128: 80
  // 8c for the string, and 80 8e for the IE around it, which also holds those two length octets.
  bytes msg140 = cat({hex("00 00 00 00"), pattern(136, 3)});
  std::vector<worked> t;

  // The lengths nest. One function item is 4 + 67 + 5 + 27 = 103 octets (0x67), its list is five
  // more, 108 (0x6c), and the whole value is 158, written 80 9e because it exceeds 127. A change
  // to the definition or the OID moves all three.
  t.push_back({"E2setupRequest",
               cat({hex("00 01 00 80 9e 00 00 04 00 31 00 02 00 01 00 03 00 09 00 00 f1 10 50 00 00 0e 00"
                        "00 0a 00 6c 00 00 08 40 67 00 00 95 43"),
                    definition67(), hex(R"(00 01 00 00 1a "1.3.6.1.4.1.53148.1.1.2.149")"),
                    hex("00 32 00 14 00 00 00 33 00 0e 00 00 60 61 6d 66 31 00 02 00 15 02 20 15")}),
               e2setup_request{1, gnb32(0xe00), {{149, definition67(), 1, kOid}}, {amf1()}}});
  // The RIC id has 20 bits and is written from the left, so 0xabcde becomes ab cd e0 with four
  // padding bits at the end.
  t.push_back({"E2setupResponse (derived)",
               hex("20 01 00 34 00 00 04 00 31 00 02 00 01 00 04 00 07 00 00 f1 10 ab cd e0"
                   "00 09 00 0a 00 00 06 40 05 00 00 95 00 01"
                   "00 34 00 0e 00 00 00 35 00 08 00 00 60 61 6d 66 31 00"),
               e2setup_response{1, {kPlmn, 0xabcde}, {{149, 1}}, {}, amf1_acked()}});
  // The first octet carries the kind of PDU: 00 initiating, 20 successful, 40 unsuccessful. The
  // second is the procedure code, shared by a request and its answers.
  t.push_back({"E2setupFailure (derived)",
               hex("40 01 00 1a 00 00 04 00 31 00 02 00 01 00 01 40 01 46 00 1f 40 01 10 00 02 40 03 70 01 00"),
               e2setup_failure{1, C(cause_kind::protocol, cause_protocol::unspecified), time_to_wait::v2s,
                               criticality_diagnostics{1, message_kind::initiating, criticality::reject, {}, {}}}});
  // The two actions cover the optional parts separately: the first has a definition and no
  // subsequent action, the second the reverse. The list length is written less one in the top four
  // bits, so two actions give 10.
  t.push_back(
      {"RICsubscriptionRequest",
       hex("00 08 00 30 00 00 03 00 1d 00 05 00 03 e9 00 07 00 05 00 02 00 95 00 1e 00 1a 00 04 00 00 03 e8 10"
           "00 13 40 07 40 01 00 03 00 01 01 00 13 40 04 20 02 04 40"),
       ric_subscription_request{kReq,
                                149,
                                hex("00 00 03 e8"),
                                {{1, action_type::report, hex("00 01 01"), {}},
                                 {2, action_type::report, {}, subsequent_action{subsequent_action_type::wait, 4}}}}});
  t.push_back({"RICsubscriptionResponse",
               cat({hex("20 08 00 2a 00 00 04"), req29, fn5,
                    hex("00 11 00 07 00 00 0e 40 02 00 01 00 12 00 09 08 00 10 40 04 00 02 00 80")}),
               ric_subscription_response{
                   kReq, 149, {1}, std::vector<ric_action_not_admitted>{{2, C(cause_kind::ric_request, 1)}}}});
  t.push_back(
      {"RICsubscriptionFailure", cat({hex("40 08 00 18 00 00 03"), req29, fn5, hex("00 01 00 02 00 80")}),
       ric_subscription_failure{kReq, 149, C(cause_kind::ric_request, cause_ric_request::action_not_supported), {}}});
  // This request and the response after it have the same body, 3 + 9 + 6 = 18 octets (0x12); they
  // differ in the first octet alone.
  t.push_back({"RICsubscriptionDeleteRequest", cat({hex("00 09 00 12 00 00 02"), req29, fn5}),
               ric_subscription_delete_request{kReq, 149}});
  t.push_back({"RICsubscriptionDeleteResponse", cat({hex("20 09 00 12 00 00 02"), req29, fn5}),
               ric_subscription_delete_response{kReq, 149}});
  // The Cause IE goes out with criticality ignore (40) here, while RICsubscriptionFailure above
  // sends it as reject (00). Criticality belongs to the IE within its message, not to the IE id.
  t.push_back({"RICsubscriptionDeleteFailure", cat({hex("40 09 00 18 00 00 03"), req29, fn5, hex("00 01 40 02 03 00")}),
               ric_subscription_delete_failure{
                   kReq, 149, C(cause_kind::ric_request, cause_ric_request::request_id_unknown), {}}});
  // The one worked PDU that carries eight IEs. Its value is 199 octets, hence 80 c7, of which 147
  // belong to the message IE.
  t.push_back(
      {"RICindication",
       cat({hex("00 05 40 80 c7 00 00 08"), req29, fn5,
            hex("00 0f 00 01 01 00 1b 00 02 02 01 00 1c 00 01 00 00 19 00 05 04 00 00 00 2a 00 1a 00 80 8e 80 8c"),
            msg140, hex("00 14 00 05 04 00 80 61 62")}),
       ric_indication{kReq, 149, 1, 513, indication_type::report, hex("00 00 00 2a"), msg140, hex("00 80 61 62")}});
  t.push_back(
      {"RICcontrolRequest (noAck)",
       cat({hex("00 04 00 33 00 00 06"), req29, fn5,
            hex("00 14 00 05 04 00 80 61 62 00 16 00 02 01 01 00 17 00 09 08 01 02 03 04 05 06 07 08 00 15 00 01 00")}),
       ric_control_request{kReq, 149, hex("00 80 61 62"), hex("01"), hex("01 02 03 04 05 06 07 08"),
                           control_ack_request::no_ack}});
  t.push_back({"RICcontrolAcknowledge", cat({hex("20 04 00 19 00 00 03"), req29, fn5, hex("00 20 00 03 02 00 01")}),
               ric_control_acknowledge{kReq, 149, {}, hex("00 01")}});
  t.push_back({"RICcontrolFailure", cat({hex("40 04 00 18 00 00 03"), req29, fn5, hex("00 01 40 02 04 00")}),
               ric_control_failure{
                   kReq, 149, {}, C(cause_kind::ric_request, cause_ric_request::control_message_invalid), {}, {}}});
  // The transaction id is left out, so four IEs are counted; an absent optional field leaves no
  // trace on the wire beyond that count.
  t.push_back({"ErrorIndication",
               cat({hex("00 02 40 1e 00 00 04"), req29, fn5, hex("00 01 40 01 30 00 02 40 03 70 05 10")}),
               error_indication{{},
                                kReq,
                                149,
                                C(cause_kind::transport, cause_transport::unspecified),
                                criticality_diagnostics{5, message_kind::initiating, criticality::ignore, {}, {}}}});
  t.push_back({"ResetRequest", hex("00 03 00 0e 00 00 02 00 31 00 02 00 04 00 01 40 01 54"),
               reset_request{4, C(cause_kind::misc, cause_misc::om_intervention)}});
  t.push_back({"ResetResponse (derived)", hex("20 03 00 09 00 00 01 00 31 00 02 00 04"), reset_response{4, {}}});
  return t;
}

// Decodes each proper prefix, from the empty one to the one lacking its last octet. It returns
// after the first that decodes, so one fault does not flood the log. The number of decodes equals
// the size of the wire, which makes it costly for large messages.
void expect_rejected_prefixes(bytes const& wire)
{
  for (size_t n = 0; n < wire.size(); ++n) {
    auto r = decode(std::span(wire.data(), n));
    if (r.status == decode_status::ok) {
      ADD_FAILURE() << "prefix of " << n << " octets decoded";
      return;
    }
  }
}

TEST(E2apCodec, WorkedPdusEncodeByteForByteAndDecodeBack)
{
  for (worked const& w : worked_pdus()) {
    SCOPED_TRACE(w.name);
    // The two octets already present must survive, and the comparison therefore starts at offset
    // 2.
    bytes out = hex("ff ee");  // encode appends
    ASSERT_TRUE(encode(w.value, out));
    EXPECT_EQ(to_hex(bytes(out.begin() + 2, out.end())), to_hex(w.wire));
    auto r = decode(w.wire);
    ASSERT_EQ(r.status, decode_status::ok);
    EXPECT_TRUE(r.msg == w.value);
    EXPECT_EQ(r.consumed, w.wire.size());
    // A well-formed message leaves no diagnostics, not even for skipped IEs.
    EXPECT_TRUE(r.ies.empty());
    // Cuts the name at its first space. With no space, find() returns npos and substr() keeps the
    // whole name.
    EXPECT_EQ(message_name(r.msg), std::string(w.name).substr(0, std::string(w.name).find(' ')));
    expect_rejected_prefixes(w.wire);
  }
}

// Messages with every optional part filled, beyond the worked ones.
std::vector<std::pair<char const*, pdu>> rich_pdus()
{
  global_e2node_id node = gnb32(0xabcdef);
  node.gnb = {hex("02 f8 39").size() == 3 ? plmn_id{{0x02, 0xf8, 0x39}} : kPlmn, 1, 22};
  // 0x3fffff fills all 22 bits, the shortest gNB-ID length that encodes. The CU-UP id is 2^36 - 1,
  // while the DU id is 0, which must come back as a present zero and not as absent.
  node.en_gnb = gnb_id{kPlmn, 0x3fffff, 22};
  node.cu_up_id = (uint64_t{1} << 36) - 1;
  node.du_id = 0;
  // Diagnostics with each optional part set and the extreme value 65535 in both a request id and
  // an IE id. Several of the messages below share it.
  criticality_diagnostics diag{
      9,
      message_kind::unsuccessful,
      criticality::notify,
      ric_request_id{65535, 0},
      {{criticality::reject, 49, error_type::missing}, {criticality::ignore, 65535, error_type::not_understood}}};
  // Components identified by name or by number, with empty parts among them. The 300-octet
  // response needs the two-octet length form, and the S1 name is 150 characters long.
  std::vector<component_config_addition> components;
  components.push_back(amf1());
  components.push_back(addition(component_interface::f1, "", 7, {}, pattern(300, 2)));
  components.push_back(addition(component_interface::e1, "", (uint64_t{1} << 36) - 1, hex("01"), {}));
  components.push_back(addition(component_interface::s1, std::string(150, 'M'), 0, {}, {}));
  components.push_back(addition(component_interface::w1, "", 256, {}, {}));
  std::vector<component_config_ack> acks;
  acks.push_back(ack(component_interface::ng, "amf1", 0, false, C(cause_kind::misc, 3)));
  acks.push_back(ack(component_interface::f1, "", 5));
  std::vector<std::pair<char const*, pdu>> t;
  // Function ids 0 and 4095 are the two ends of the range, and the 20000-octet definition exceeds
  // 16384, so its length has to be fragmented.
  t.push_back({"E2setupRequest, all node ids, several functions and components",
               e2setup_request{
                   255, node, {{0, {}, 4095, "a"}, {4095, pattern(20000, 1), 0, std::string(1000, '9')}}, components}});
  global_e2node_id en;
  en.type = node_type::en_gnb;
  en.gnb = {kPlmn, 77, 30};
  en.cu_up_id = 1;
  en.du_id = 2;
  global_e2node_id ng;
  ng.type = node_type::ng_enb;
  // 0x1fffff fills a 21-bit eNB-ID. The 21-bit and 18-bit forms are both extension alternatives of
  // the choice, so this node exercises that path twice.
  ng.enb = enb_id{kPlmn, 0x1fffff, 21};
  ng.global_enb = enb_id{kPlmn, 5, 18};
  ng.du_id = 9;
  global_e2node_id ng_plain;
  ng_plain.type = node_type::ng_enb;
  ng_plain.enb = enb_id{kPlmn, 3, 18};
  // Each node gets a request of its own, with the one function and one component the encoder
  // insists on.
  for (global_e2node_id const& n : {en, ng, ng_plain}) {
    e2setup_request q{1, n, {{1, {}, 1, "o"}}, {}};
    q.components.push_back(amf1());
    t.push_back({"E2setupRequest from another node type", q});
  }
  // The last rejected function uses ricRequest value 19, the highest that encodes: 14 is the first
  // extension value and 20 is refused further down.
  t.push_back({"E2setupResponse with rejected functions and failed components",
               e2setup_response{0,
                                {kPlmn, 0xfffff},
                                {{1, 2}, {3, 4}},
                                {{150, C(cause_kind::ric_service, 0)},
                                 {151, C(cause_kind::e2_node, 0)},
                                 {152, C(cause_kind::ric_request, 19)}},
                                acks}});
  t.push_back({"E2setupFailure, cause only", e2setup_failure{7, C(cause_kind::transport, 1), {}, {}}});
  t.push_back(
      {"E2setupFailure with full diagnostics", e2setup_failure{7, C(cause_kind::misc, 0), time_to_wait::v60s, diag}});
  // Sixteen actions is the most the encoder takes. Odd ids have a definition of ten times the id
  // in octets, so those of 13 and 15 (130 and 150 octets) pass the one-octet length limit. Ids 0,
  // 4, 8 and 12 have a subsequent action, the other even ones neither. The time to wait of 16 is
  // also the highest accepted.
  std::vector<ric_action> actions;
  for (uint8_t i = 0; i < 16; ++i) {
    actions.push_back(
        {i, static_cast<action_type>(i % 3), i % 2 ? std::optional<bytes>(pattern(i * 10u, i)) : std::nullopt,
         i % 4 == 0 ? std::optional<subsequent_action>({subsequent_action_type::continue_, 16}) : std::nullopt});
  }
  t.push_back(
      {"RICsubscriptionRequest, 16 actions", ric_subscription_request{{0, 65535}, 4095, pattern(17000, 9), actions}});
  // An empty list and an absent list are different values. The empty one is still sent as an IE
  // holding a zero count, and this message and the next must each come back as they were.
  t.push_back({"RICsubscriptionResponse, empty not-admitted list",
               ric_subscription_response{kReq, 1, {0, 255}, std::vector<ric_action_not_admitted>{}}});
  t.push_back({"RICsubscriptionResponse, no not-admitted list", ric_subscription_response{kReq, 1, {3}, {}}});
  t.push_back({"RICsubscriptionFailure with diagnostics",
               ric_subscription_failure{kReq, 2, C(cause_kind::ric_request, 13), diag}});
  t.push_back({"RICindication, insert, no SN, no call process id",
               ric_indication{kReq, 0, 255, {}, indication_type::insert, {}, {}, {}}});
  t.push_back({"RICcontrolRequest, ack, no call process id",
               ric_control_request{kReq, 3, {}, pattern(200, 1), {}, control_ack_request::ack}});
  t.push_back({"RICcontrolRequest, no ack request", ric_control_request{kReq, 3, hex("00"), hex("01"), hex("02"), {}}});
  // The outcome here is present but empty, which has to survive the round trip as such and not
  // turn into an absent field.
  t.push_back({"RICcontrolAcknowledge, all", ric_control_acknowledge{kReq, 3, hex("00 80 61 62"), bytes{}}});
  t.push_back(
      {"RICcontrolFailure, all", ric_control_failure{kReq, 3, hex("aa"), C(cause_kind::protocol, 5), hex("bb"), diag}});
  t.push_back({"RICsubscriptionDeleteFailure with diagnostics",
               ric_subscription_delete_failure{kReq, 3, C(cause_kind::misc, 1), diag}});
  // Nothing is mandatory in this message, so a container with no IEs at all is valid for it.
  t.push_back({"ErrorIndication, empty", error_indication{}});
  t.push_back({"ErrorIndication, all", error_indication{9, kReq, 4095, C(cause_kind::protocol, 0), diag}});
  t.push_back({"ResetResponse with diagnostics", reset_response{0, diag}});
  return t;
}

// The values go out, come back and go out again. Comparing the second encoding with the first also
// catches a field that the equality operator might not look at.
TEST(E2apCodec, EveryMessageRoundTripsAndNoPrefixDecodes)
{
  for (auto const& [name, value] : rich_pdus()) {
    SCOPED_TRACE(name);
    bytes wire;
    ASSERT_TRUE(encode(value, wire));
    auto r = decode(wire);
    ASSERT_EQ(r.status, decode_status::ok);
    EXPECT_TRUE(r.msg == value);
    EXPECT_EQ(r.consumed, wire.size());
    bytes again;
    ASSERT_TRUE(encode(r.msg, again));
    EXPECT_EQ(again, wire);
    // Checking each prefix means as many decodes as octets, each over a longer input, so the work
    // grows with the square of the size. The messages carrying 17000 and 20000 octets are sampled
    // instead.
    if (wire.size() < 4096) {
      expect_rejected_prefixes(wire);
    } else {
      // Large ones: every prefix around the fragment boundaries, and a stride.
      for (size_t n = 0; n < wire.size(); n += (n % 16384 < 64 || n % 16384 > 16320) ? 1 : 97) {
        ASSERT_NE(decode(std::span(wire.data(), n)).status, decode_status::ok) << n;
      }
    }
  }
}

// One result for a stream of PDUs, as a receiver keeps it: each decode
// reads as a fresh one, whatever the result held before (another message,
// a failure, a larger indication), and an indication that fits the
// buffers the previous one left takes no new ones.
TEST(E2apCodec, DecodingIntoOneResultReadsAsFreshAndReusesTheIndicationsBuffers)
{
  // Good and broken input alternate here: each complete wire is followed by its own first half,
  // which does not decode.
  std::vector<bytes> wires;
  for (auto const& [name, value] : rich_pdus()) {
    wires.emplace_back();
    ASSERT_TRUE(encode(value, wires.back()));
    // A truncated copy after each: a failure between two good ones.
    wires.push_back(
        bytes(wires.back().begin(), wires.back().begin() + static_cast<std::ptrdiff_t>(wires.back().size() / 2)));
  }
  // Compares two results field by field. The message itself is compared only when both decoded;
  // after a failure the remaining fields still have to agree, so leftovers from an earlier decode
  // would show.
  auto same = [](decode_result const& a, decode_result const& b) {
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.procedure_code, b.procedure_code);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.procedure_criticality, b.procedure_criticality);
    EXPECT_EQ(a.request_id, b.request_id);
    EXPECT_EQ(a.transaction_id, b.transaction_id);
    EXPECT_EQ(a.ies, b.ies);
    EXPECT_EQ(a.suggested_cause, b.suggested_cause);
    EXPECT_EQ(a.consumed, b.consumed);
    if (a.status == decode_status::ok && b.status == decode_status::ok) {
      EXPECT_TRUE(a.msg == b.msg);
    }
  };
  // The second pass runs backwards, so that each message meets a different predecessor. Forwards,
  // a broken half follows its own whole; backwards, it comes just before it.
  for (bool reverse : {false, true}) {
    decode_result kept;
    for (size_t k = 0; k < wires.size(); ++k) {
      bytes const& w = wires[reverse ? wires.size() - 1 - k : k];
      SCOPED_TRACE(testing::Message() << (reverse ? "backwards " : "forwards ") << k);
      // The kept result is overwritten in place, then measured against one made from nothing for
      // the same octets.
      decode(w, kept);
      same(kept, decode(w));
    }
  }

  // The second indication is smaller in both fields, header 16 to 4 octets and message 4096 to
  // 2048, so the storage left by the first is large enough for it.
  ric_indication big{kReq, 149, 1, 7, indication_type::report, bytes(16, 1), bytes(4096, 2), std::nullopt};
  ric_indication small = big;
  small.header.assign(4, 3);
  small.message.assign(2048, 4);
  bytes wb, ws;
  ASSERT_TRUE(encode(big, wb));
  ASSERT_TRUE(encode(small, ws));
  decode_result kept;
  decode(wb, kept);
  ASSERT_EQ(kept.status, decode_status::ok);
  // Remembered before the second decode. Equal addresses afterwards show that the vectors kept
  // their storage; replacing the indication by a new one would normally move it.
  uint8_t const* msg_buf = std::get<ric_indication>(kept.msg).message.data();
  uint8_t const* hdr_buf = std::get<ric_indication>(kept.msg).header.data();
  decode(ws, kept);
  ASSERT_EQ(kept.status, decode_status::ok);
  EXPECT_TRUE(kept.msg == pdu(small));
  EXPECT_EQ(std::get<ric_indication>(kept.msg).message.data(), msg_buf);
  EXPECT_EQ(std::get<ric_indication>(kept.msg).header.data(), hdr_buf);
}

// Picks one IE out of an encoded message. The expected octets are the IE's value alone, without
// its id, criticality and length.
struct value_case {
  char const* name;
  pdu value;
  uint16_t id;
  bytes expected;
};

TEST(E2apCodec, WorkedValuesInsideTheirIes)
{
  // These builders fill in what the encoder demands, so that each row shows only the field it is
  // about.
  auto del = [](ric_request_id r, uint16_t f) { return ric_subscription_delete_request{r, f}; };
  auto ind = [](uint8_t action, uint16_t sn, indication_type t, bytes h, bytes m) {
    return ric_indication{kReq, 149, action, sn, t, std::move(h), std::move(m), {}};
  };
  auto fail = [](cause c) { return ric_subscription_failure{kReq, 149, c, {}}; };
  auto node = [](global_e2node_id n) { return e2setup_request{1, std::move(n), {{149, {}, 1, "x"}}, {amf1()}}; };
  // A DU id takes as few octets as it needs, and the count less one stands in the top three bits
  // before it: 5 gives 00 05, 256 gives 20 01 00, and 2^36 - 1 needs five octets and starts with
  // 80.
  auto with_du = [](uint64_t du) {
    global_e2node_id n = gnb32(0xe00);
    n.du_id = du;
    return n;
  };
  auto sub = [](std::vector<ric_action> a) {
    return ric_subscription_request{kReq, 149, hex("00 00 03 e8"), std::move(a)};
  };
  // The second argument is an optional list: left empty there is no IE, while an empty vector
  // gives an IE whose value is a single 00.
  auto resp = [](std::vector<uint8_t> adm, std::optional<std::vector<ric_action_not_admitted>> na) {
    return ric_subscription_response{kReq, 149, std::move(adm), std::move(na)};
  };
  e2setup_request f1 = node(gnb32(0xe00));
  f1.components.assign(1, addition(component_interface::f1, "", 7, hex("01"), hex("02")));
  e2setup_request oid = node(gnb32(0xe00));
  // With a three-octet definition the function item is 4 + 3 + 5 + 27 = 39 octets, the 27 in hex
  // in the expected value.
  oid.functions = {{149, hex("01 02 03"), 1, kOid}};
  global_e2node_id short_id;
  // The length is written as bits above 22, and the id from the left. Here the length field is 0
  // and 0xe00 shifted up by two padding bits gives 00 38 00. With 32 bits the field is 10, which
  // appears as the octet 50.
  short_id.gnb = {kPlmn, 0xe00, 22};
  auto enb_node = [](enb_id e) {
    global_e2node_id n;
    n.type = node_type::enb;
    n.enb = e;
    return n;
  };

  // Causes pack tightly: an extension bit, three bits of choice, another extension bit, then the
  // value in as many bits as its group needs. ricRequest 1 is 0 000 0 0001, padded to 00 80;
  // protocol/unspecified is 0 100 0 110, which is 46. From 14 on, ricRequest values set the inner
  // extension bit and count from zero again, so 14 becomes 08 00.
  std::vector<value_case> t = {
      {"RICrequestID {1001, 7}", del(kReq, 149), ie::ric_request_id, hex("00 03 e9 00 07")},
      {"RANfunctionID 149", del(kReq, 149), ie::ran_function_id, hex("00 95")},
      {"RICactionID 1", ind(1, 513, indication_type::report, {}, {}), ie::ric_action_id, hex("01")},
      {"RICindicationSN 513", ind(1, 513, indication_type::report, {}, {}), ie::ric_indication_sn, hex("02 01")},
      {"RICindicationType report", ind(1, 0, indication_type::report, {}, {}), ie::ric_indication_type, hex("00")},
      {"RICindicationType insert", ind(1, 0, indication_type::insert, {}, {}), ie::ric_indication_type, hex("40")},
      {"OCTET STRING of 4", ind(1, 0, indication_type::report, hex("00 00 00 2a"), {}), ie::ric_indication_header,
       hex("04 00 00 00 2a")},
      {"OCTET STRING of 140", ind(1, 0, indication_type::report, {}, pattern(140, 0)), ie::ric_indication_message,
       cat({hex("80 8c"), pattern(140, 0)})},
      {"empty OCTET STRING", ric_control_acknowledge{kReq, 1, {}, bytes{}}, ie::ric_control_outcome, hex("00")},
      {"TimeToWait v2s", e2setup_failure{1, {}, time_to_wait::v2s, {}}, ie::time_to_wait, hex("10")},
      {"TransactionID 5", reset_request{5, {}}, ie::transaction_id, hex("00 05")},
      {"Cause ricRequest/action-not-supported", fail(C(cause_kind::ric_request, 1)), ie::cause, hex("00 80")},
      {"Cause protocol/unspecified", fail(C(cause_kind::protocol, cause_protocol::unspecified)), ie::cause, hex("46")},
      {"Cause misc/om-intervention", fail(C(cause_kind::misc, cause_misc::om_intervention)), ie::cause, hex("54")},
      {"Cause ricRequest/unspecified", fail(C(cause_kind::ric_request, cause_ric_request::unspecified)), ie::cause,
       hex("06 80")},
      {"Cause e2Node/component-unknown", fail(C(cause_kind::e2_node, 0)), ie::cause, hex("20")},
      {"Cause ricRequest, first extension value", fail(C(cause_kind::ric_request, 14)), ie::cause, hex("08 00")},
      {"GlobalE2node-ID, 22-bit gNB-ID", node(short_id), ie::global_e2node_id, hex("00 00 f1 10 00 00 38 00")},
      {"GlobalE2node-ID, 32-bit gNB-ID", node(gnb32(0xe00)), ie::global_e2node_id, hex("00 00 f1 10 50 00 00 0e 00")},
      {"GlobalE2node-ID + gNB-DU-ID 5", node(with_du(5)), ie::global_e2node_id,
       hex("02 00 f1 10 50 00 00 0e 00 00 05")},
      {"gNB-DU-ID 256", node(with_du(256)), ie::global_e2node_id, hex("02 00 f1 10 50 00 00 0e 00 20 01 00")},
      {"gNB-DU-ID 2^36-1", node(with_du((uint64_t{1} << 36) - 1)), ie::global_e2node_id,
       hex("02 00 f1 10 50 00 00 0e 00 80 0f ff ff ff ff")},
      {"GlobalE2node-ID eNB, macro 0xABCDE", node(enb_node(enb_id{kPlmn, 0xabcde, 20})), ie::global_e2node_id,
       hex("60 00 f1 10 00 ab cd e0")},
      {"GlobalE2node-ID eNB, home", node(enb_node(enb_id{kPlmn, 0xabcdef1, 28})), ie::global_e2node_id,
       hex("60 00 f1 10 40 ab cd ef 10")},
      {"GlobalE2node-ID eNB, short macro (extension)", node(enb_node(enb_id{kPlmn, 0x2abcd, 18})), ie::global_e2node_id,
       hex("60 00 f1 10 80 03 aa f3 40")},
      {"GlobalE2node-ID eNB, long macro (extension)", node(enb_node(enb_id{kPlmn, 0x1abcde, 21})), ie::global_e2node_id,
       hex("60 00 f1 10 81 03 d5 e6 f0")},
      {"GlobalRIC-ID", e2setup_response{1, {kPlmn, 0xabcde}, {}, {}, amf1_acked()}, ie::global_ric_id,
       hex("00 00 f1 10 ab cd e0")},
      {"action {1, report}", sub({{1, action_type::report, {}, {}}}), ie::ric_subscription_details,
       hex("00 04 00 00 03 e8 00 00 13 40 03 00 01 00")},
      {"action {3, insert, aa, {continue, 0}}",
       sub({{3, action_type::insert, hex("aa"), subsequent_action{subsequent_action_type::continue_, 0}}}),
       ie::ric_subscription_details, hex("00 04 00 00 03 e8 00 00 13 40 07 60 03 20 01 aa 00 00")},
      {"Admitted [1]", resp({1}, {}), ie::ric_actions_admitted, hex("00 00 0e 40 02 00 01")},
      {"Admitted [1, 2]", resp({1, 2}, {}), ie::ric_actions_admitted, hex("10 00 0e 40 02 00 01 00 0e 40 02 00 02")},
      {"NotAdmitted []", resp({1}, std::vector<ric_action_not_admitted>{}), ie::ric_actions_not_admitted, hex("00")},
      {"RANfunctions-List with OID", oid, ie::ran_functions_added,
       hex(R"(00 00 08 40 27 00 00 95 03 01 02 03 00 01 00 00 1a "1.3.6.1.4.1.53148.1.1.2.149")")},
      {"RANfunctionsID-List [(149, 1)]", e2setup_response{1, {}, {{149, 1}}, {}, amf1_acked()},
       ie::ran_functions_accepted, hex("00 00 06 40 05 00 00 95 00 01")},
      {"RANfunctionsIDcause-List [(150, ricService/0)]",
       e2setup_response{1, {}, {}, {{150, C(cause_kind::ric_service, 0)}}, amf1_acked()}, ie::ran_functions_rejected,
       hex("00 00 07 40 04 00 00 96 10")},
      {"CriticalityDiagnostics {1, initiating, reject}",
       e2setup_failure{1, {}, {}, criticality_diagnostics{1, message_kind::initiating, criticality::reject, {}, {}}},
       ie::criticality_diagnostics, hex("70 01 00")},
      {"ComponentConfigAddition NG", node(gnb32(1)), ie::component_config_addition,
       hex("00 00 00 33 00 0e 00 00 60 61 6d 66 31 00 02 00 15 02 20 15")},
      {"ComponentConfigAdditionAck NG", e2setup_response{1, {}, {}, {}, amf1_acked()},
       ie::component_config_addition_ack, hex("00 00 00 35 00 08 00 00 60 61 6d 66 31 00")},
      {"ComponentConfigAddition F1", f1, ie::component_config_addition,
       hex("00 00 00 33 00 08 19 80 07 00 01 01 01 02")},
  };
  for (value_case const& c : t) {
    SCOPED_TRACE(c.name);
    bytes wire;
    ASSERT_TRUE(encode(c.value, wire));
    // The encoded IE is compared first, so a wrong layout is reported as octets even if the
    // decoder would mirror the same mistake and return an equal value.
    EXPECT_EQ(to_hex(ie_value(wire, c.id)), to_hex(c.expected));
    auto r = decode(wire);
    ASSERT_EQ(r.status, decode_status::ok);
    EXPECT_TRUE(r.msg == c.value);
  }
}

// tshark-era bytes that v03.01 reads differently: the v1 `ack` (20) of a
// control request is noAck in v2 and later.
TEST(E2apCodec, V1ControlAckReadsAsNoAck)
{
  // The last octet, 20, is 0010 0000. The current form reads one extension bit and one value bit,
  // both zero here, which is noAck; the bit that is set falls into the padding.
  bytes v1 =
      hex("00 04 00 33 00 00 06 00 1d 00 05 00 03 e9 00 07 00 05 00 02 00 95 00 14 00 05 04 00 80 61 62"
          "00 16 00 02 01 01 00 17 00 09 08 01 02 03 04 05 06 07 08 00 15 00 01 20");
  auto r = decode(v1);
  ASSERT_EQ(r.status, decode_status::ok);
  EXPECT_EQ(std::get<ric_control_request>(r.msg).ack_request, control_ack_request::no_ack);
}

// One damaged or unusual input, with the status and the list of IE problems that decoding must
// give, in order.
struct bad_case {
  char const* name;
  bytes wire;
  decode_status status;
  std::vector<ie_diagnostic> ies;  // for ie_error: the problems; for ok: the skipped IEs
};

TEST(E2apCodec, MalformedInputsAreReportedPrecisely)
{
  const bytes req29 = hex("00 1d 00 05 00 03 e9 00 07");
  const bytes fn5 = hex("00 05 00 02 00 95");
  auto const R = criticality::reject;
  auto const I = criticality::ignore;
  auto const N = criticality::notify;
  auto const NU = error_type::not_understood;
  auto const MI = error_type::missing;
  // Builds a delete request around arbitrary IEs. The count is passed separately from the IEs so
  // that a row can make it wrong, and the length is a single octet, so the body has to stay under
  // 128 octets.
  auto del = [&](char const* count, std::initializer_list<bytes> ies) {
    bytes body = cat({hex("00 00"), hex(count)});
    for (bytes const& b : ies) body.insert(body.end(), b.begin(), b.end());
    return cat({hex("00 09 00"), bytes{static_cast<uint8_t>(body.size())}, body});
  };
  const bytes setup_head = hex("00 31 00 02 00 01");
  // The functions and components of a valid setup request. With the transaction id in front and a
  // node IE between, that makes the four IEs counted by the builder below, so only the node id can
  // be at fault.
  const bytes setup_tail =
      hex("00 0a 00 0f 00 00 08 40 0a 00 00 95 00 00 01 00 00 00 78"
          "00 32 00 14 00 00 00 33 00 0e 00 00 60 61 6d 66 31 00 02 00 15 02 20 15");
  auto setup = [&](bytes const& node_ie) {
    bytes body = cat({hex("00 00 04"), setup_head, node_ie, setup_tail});
    return cat({hex("00 01 00"), bytes{static_cast<uint8_t>(body.size())}, body});
  };
  // Broken framing makes the whole input undecodable, while sound framing with a bad IE gives
  // ie_error and names the IE. An unknown IE is an error only if marked reject; with ignore or
  // notify the message still decodes and the IE is listed as skipped. A duplicate counts as not
  // understood. In the fragment rows the low six bits count blocks of 16384 octets and only 1 to 4
  // are valid, so c0 and c5 both fail.
  std::vector<bad_case> t = {
      {"empty input", {}, decode_status::undecodable, {}},
      {"extension alternative of the PDU", hex("80 01 00 03 00 00 00"), decode_status::undecodable, {}},
      {"PDU choice index 3", hex("60 01 00 03 00 00 00"), decode_status::undecodable, {}},
      {"procedure criticality 3", hex("00 09 c0 03 00 00 00"), decode_status::undecodable, {}},
      {"value longer than the input", hex("00 09 00 12 00 00 02 00 1d"), decode_status::undecodable, {}},
      {"fragment header with m = 0", hex("00 09 00 c0"), decode_status::undecodable, {}},
      {"fragment header with m = 5", hex("00 09 00 c5"), decode_status::undecodable, {}},
      {"container shorter than its value", del("03", {req29, fn5}), decode_status::undecodable, {}},
      {"trailing octet in the value", cat({del("02", {req29, fn5, hex("00")})}), decode_status::undecodable, {}},
      {"IE criticality 3", del("02", {req29, hex("00 05 c0 02 00 95")}), decode_status::undecodable, {}},
      {"unknown procedure 17", hex("00 11 00 03 00 00 00"), decode_status::unknown_message, {}},
      {"successful outcome of the service query", hex("20 06 00 03 00 00 00"), decode_status::unknown_message, {}},
      {"unsuccessful outcome of the delete required", hex("40 0c 00 03 00 00 00"), decode_status::unknown_message, {}},
      {"successful outcome of the indication", hex("20 05 00 03 00 00 00"), decode_status::unknown_message, {}},
      {"unknown IE, reject", del("03", {req29, fn5, hex("00 63 00 01 00")}), decode_status::ie_error, {{R, 99, NU}}},
      {"unknown IE, ignore", del("03", {req29, hex("00 63 40 01 00"), fn5}), decode_status::ok, {{I, 99, NU}}},
      {"unknown IE, notify", del("03", {hex("00 63 80 02 ff ff"), req29, fn5}), decode_status::ok, {{N, 99, NU}}},
      {"IEs in another order", del("02", {fn5, req29}), decode_status::ok, {}},
      {"mandatory IE missing", del("01", {req29}), decode_status::ie_error, {{R, 5, MI}}},
      {"no IEs at all", del("00", {}), decode_status::ie_error, {{R, 29, MI}, {R, 5, MI}}},
      {"duplicate IE", del("03", {req29, fn5, fn5}), decode_status::ie_error, {{R, 5, NU}}},
      {"RANfunctionID 4096", del("02", {req29, hex("00 05 00 02 10 00")}), decode_status::ie_error, {{R, 5, NU}}},
      {"trailing octet in an IE value",
       del("02", {req29, hex("00 05 00 03 00 95 00")}),
       decode_status::ie_error,
       {{R, 5, NU}}},
      {"IE value cut short", del("02", {req29, hex("00 05 00 01 00")}), decode_status::ie_error, {{R, 5, NU}}},
      {"RICrequestID with extension additions flagged but absent",
       del("02", {hex("00 1d 00 05 80 03 e9 00 07"), fn5}),
       decode_status::ie_error,
       {{R, 29, NU}}},
      {"v1 ResetRequest: no TransactionID",
       hex("00 03 00 08 00 00 01 00 01 40 01 44"),
       decode_status::ie_error,
       {{R, 49, MI}}},
      {"v1 ResetResponse: no TransactionID", hex("20 03 00 03 00 00 00"), decode_status::ie_error, {{R, 49, MI}}},
      {"v1 E2setupFailure: no TransactionID",
       hex("40 01 00 14 00 00 03 00 01 40 01 36 00 1f 40 01 10 00 02 40 03 70 01 00"),
       decode_status::ie_error,
       {{R, 49, MI}}},
      {"v1 RICsubscriptionFailure: NotAdmitted instead of Cause",
       cat({hex("40 08 00 27 00 00 03"), req29, fn5,
            hex("00 12 00 11 10 00 10 40 04 00 01 00 80 00 10 40 04 00 02 00 80")}),
       decode_status::ie_error,
       {{R, 18, NU}, {R, 1, MI}}},
      {"v1 RICcontrolAcknowledge: RICcontrolStatus",
       cat({hex("20 04 00 1e 00 00 04"), req29, fn5, hex("00 18 00 01 00 00 20 00 03 02 00 01")}),
       decode_status::ie_error,
       {{R, 24, NU}}},
      {"TransactionID beyond 255",
       hex("00 03 00 0e 00 00 02 00 31 00 02 80 04 00 01 40 01 54"),
       decode_status::ie_error,
       {{R, 49, NU}}},
      {"Cause alternative 6",
       cat({hex("40 09 00 17 00 00 03"), req29, fn5, hex("00 01 40 01 60")}),
       decode_status::ie_error,
       {{I, 1, NU}}},
      {"Cause extension alternative",
       cat({hex("40 09 00 17 00 00 03"), req29, fn5, hex("00 01 40 01 80")}),
       decode_status::ie_error,
       {{I, 1, NU}}},
      {"Cause misc with an extension value",
       cat({hex("40 09 00 17 00 00 03"), req29, fn5, hex("00 01 40 01 58")}),
       decode_status::ie_error,
       {{I, 1, NU}}},
      {"E2setupRequest as sent", setup(hex("00 03 00 09 00 00 f1 10 50 00 00 0e 00")), decode_status::ok, {}},
      {"gNB-ID of 33 bits",
       setup(hex("00 03 00 0a 00 00 f1 10 58 00 00 00 0e 00")),
       decode_status::ie_error,
       {{R, 3, NU}}},
      {"PLMN of 2 octets", setup(hex("00 03 00 03 00 00 f1")), decode_status::ie_error, {{R, 3, NU}}},
      {"en-gNB node", setup(hex("00 03 00 09 20 00 f1 10 50 00 00 0e 00")), decode_status::ok, {}},
      {"eNB with the third extension alternative",
       setup(hex("00 03 00 09 60 00 f1 10 82 03 d5 e6 f0")),
       decode_status::ie_error,
       {{R, 3, NU}}},
      {"node id choice extension",
       setup(hex("00 03 00 09 80 00 f1 10 50 00 00 0e 00")),
       decode_status::ie_error,
       {{R, 3, NU}}},
  };
  // The first wrong status ends the test, because the checks after it depend on which status was
  // reached.
  for (bad_case const& c : t) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.wire);
    ASSERT_EQ(static_cast<int>(r.status), static_cast<int>(c.status));
    EXPECT_TRUE(r.ies == c.ies) << r.ies.size();
    if (c.status == decode_status::ie_error || c.status == decode_status::unknown_message) {
      // The second octet of a PDU is its procedure code. It is known even when the contents are
      // rejected, and so is the end of the PDU, which lets a receiver step over it to the next
      // one.
      EXPECT_EQ(r.procedure_code, c.wire[1]);
      EXPECT_EQ(r.consumed, c.wire.size());
    }
    // The request id is expected back only if the input holds the intact RICrequestID IE; rows
    // that omit or damage it, or that belong to messages without one, are left out by the search.
    if (c.status == decode_status::ie_error &&
        std::search(c.wire.begin(), c.wire.end(), req29.begin(), req29.end()) != c.wire.end()) {
      EXPECT_EQ(r.request_id, kReq);
    }
    if (c.status != decode_status::ok) {
      // After a failure the variant holds a setup request, whatever message was on the wire. The
      // message may therefore be read only when the status is ok.
      EXPECT_TRUE(std::holds_alternative<e2setup_request>(r.msg));
    }
  }
}

// The indication is read from its octets when it is in a form the reader
// knows exactly, and by the general reader otherwise: every form a peer may
// send reads the same either way, into a fresh result or a kept one (which
// held the previous case's message), and every fault is reported as for any
// other message.
TEST(E2apCodec, IndicationsInEveryFormReadAsAnyMessage)
{
  auto const R = criticality::reject;
  auto const I = criticality::ignore;
  auto const NU = error_type::not_understood;
  auto const MI = error_type::missing;
  // The IEs of one indication, kept apart so that rows can reorder, repeat, drop or replace them.
  const bytes req = hex("00 1d 00 05 00 03 e9 00 07");
  const bytes fn = hex("00 05 00 02 00 95");
  const bytes action = hex("00 0f 00 01 01");
  const bytes sn = hex("00 1b 00 02 02 01");
  const bytes type = hex("00 1c 00 01 40");
  const bytes header = hex("00 19 00 05 04 00 00 00 2a");
  const bytes message = hex("00 1a 00 04 03 0a 0b 0c");
  const bytes cpid = hex("00 14 00 03 02 61 62");
  // An indication PDU of these IEs, `head` its first three octets.
  auto ind = [](char const* head, char const* count, std::initializer_list<bytes> ies) {
    // As in the previous test, the count is given by hand and the one-octet length limits the body
    // to 127 octets. The head is a parameter because one row changes its padding bits.
    bytes body = cat({hex("00 00"), hex(count)});
    for (bytes const& b : ies) body.insert(body.end(), b.begin(), b.end());
    return cat({hex(head), bytes{static_cast<uint8_t>(body.size())}, body});
  };
  const ric_indication full{kReq,        149, 1, 513, indication_type::insert, hex("00 00 00 2a"), hex("0a 0b 0c"),
                            hex("61 62")};
  // The same indication without its two optional fields, which is what the rows that leave out the
  // sequence number and call process id must decode to.
  ric_indication lean = full;
  lean.sn.reset();
  lean.call_process_id.reset();
  struct form {
    char const* name;
    bytes wire;
    decode_status status;
    std::vector<ie_diagnostic> ies;
    ric_indication value;  // when ok
  };
  // Padding and length forms must not affect the outcome. In 1f only the top three bits count and
  // give an initiating message; in 7f the top two give criticality ignore; and as an indication
  // type 7f still reads as insert. A length of 80 04 means 4 just as 04 does. The faults below
  // these rows are the ones a fixed-offset reader could miss: flagged extensions, inner and outer
  // lengths that disagree, a wrong count and trailing octets.
  const std::vector<form> t = {
      {"as this encoder writes it",
       ind("00 05 40", "08", {req, fn, action, sn, type, header, message, cpid}),
       decode_status::ok,
       {},
       full},
      {"no SN, no call process id",
       ind("00 05 40", "06", {req, fn, action, type, header, message}),
       decode_status::ok,
       {},
       lean},
      {"IEs in another order",
       ind("00 05 40", "08", {cpid, message, type, header, sn, action, fn, req}),
       decode_status::ok,
       {},
       full},
      {"padding bits set, IE criticality ignore",
       ind("1f 05 7f", "06", {req, fn, action, hex("00 1c 7f 01 7f"), header, message}),
       decode_status::ok,
       {},
       lean},
      {"two-octet lengths for short values",
       ind("00 05 40", "06", {req, fn, action, type, hex("00 19 00 80 06 80 04 00 00 00 2a"), message}),
       decode_status::ok,
       {},
       lean},
      {"empty header and message",
       ind("00 05 40", "06", {req, fn, action, type, hex("00 19 00 01 00"), hex("00 1a 00 01 00")}),
       decode_status::ok,
       {},
       [&] {
         // Both IEs are there but hold strings of length zero, so the fields are expected empty
         // rather than reported as missing.
         ric_indication v = lean;
         v.header.clear();
         v.message.clear();
         return v;
       }()},
      {"unknown IE, ignore",
       ind("00 05 40", "07", {req, fn, action, type, hex("00 63 40 01 00"), header, message}),
       decode_status::ok,
       {{I, 99, NU}},
       lean},
      {"unknown IE, reject",
       ind("00 05 40", "07", {req, fn, action, type, hex("00 63 00 01 00"), header, message}),
       decode_status::ie_error,
       {{R, 99, NU}},
       {}},
      {"duplicate header",
       ind("00 05 40", "07", {req, fn, action, type, header, header, message}),
       decode_status::ie_error,
       {{R, 25, NU}},
       {}},
      {"message missing",
       ind("00 05 40", "05", {req, fn, action, type, header}),
       decode_status::ie_error,
       {{R, 26, MI}},
       {}},
      {"RANfunctionID 4096",
       ind("00 05 40", "06", {req, hex("00 05 00 02 10 00"), action, type, header, message}),
       decode_status::ie_error,
       {{R, 5, NU}},
       {}},
      {"RICrequestID extension flagged",
       ind("00 05 40", "06", {hex("00 1d 00 05 80 03 e9 00 07"), fn, action, type, header, message}),
       decode_status::ie_error,
       {{R, 29, NU}},
       {}},
      {"RICindicationType extension value",
       ind("00 05 40", "06", {req, fn, action, hex("00 1c 00 01 80"), header, message}),
       decode_status::ie_error,
       {{R, 28, NU}},
       {}},
      {"RICactionID of two octets",
       ind("00 05 40", "06", {req, fn, hex("00 0f 00 02 01 00"), type, header, message}),
       decode_status::ie_error,
       {{R, 15, NU}},
       {}},
      {"message shorter than its IE",
       ind("00 05 40", "06", {req, fn, action, type, header, hex("00 1a 00 05 03 0a 0b 0c 0d")}),
       decode_status::ie_error,
       {{R, 26, NU}},
       {}},
      {"message longer than its IE",
       ind("00 05 40", "06", {req, fn, action, type, header, hex("00 1a 00 03 03 0a 0b")}),
       decode_status::ie_error,
       {{R, 26, NU}},
       {}},
      {"IE criticality 3",
       ind("00 05 40", "06", {req, fn, action, hex("00 1c c0 01 40"), header, message}),
       decode_status::undecodable,
       {},
       {}},
      {"one IE fewer than counted",
       ind("00 05 40", "07", {req, fn, action, type, header, message}),
       decode_status::undecodable,
       {},
       {}},
      {"trailing octet in the value",
       ind("00 05 40", "06", {req, fn, action, type, header, message, hex("00")}),
       decode_status::undecodable,
       {},
       {}},
      {"container extension flagged",
       [&] {
         bytes w = ind("00 05 40", "06", {req, fn, action, type, header, message});
         // Octets 0 to 2 are the head and octet 3 is the length, so octet 4 opens the container;
         // its top bit announces an extension.
         w[4] = 0x80;
         return w;
       }(),
       decode_status::undecodable,
       {},
       {}},
  };
  // Lives across all rows, so a good indication is decoded over a failed one and the reverse.
  decode_result kept;
  for (form const& c : t) {
    SCOPED_TRACE(c.name);
    decode_result fresh = decode(c.wire);
    decode(c.wire, kept);
    for (decode_result const* r : {&fresh, &kept}) {
      ASSERT_EQ(static_cast<int>(r->status), static_cast<int>(c.status));
      EXPECT_TRUE(r->ies == c.ies) << r->ies.size();
      // With the framing broken, nothing beyond the status and the empty problem list is checked.
      if (c.status == decode_status::undecodable) continue;
      EXPECT_EQ(r->consumed, c.wire.size());
      // This covers the row whose RICrequestID has its extension bit set: the IE is reported as
      // not understood, and the id is nevertheless expected back.
      EXPECT_EQ(r->request_id, kReq);
      EXPECT_EQ(r->procedure_criticality, criticality::ignore);
      if (c.status == decode_status::ok) {
        EXPECT_TRUE(r->msg == pdu(c.value));
      } else {
        // For the kept result this also shows that the indication decoded by an earlier row is
        // gone.
        EXPECT_TRUE(std::holds_alternative<e2setup_request>(r->msg));
      }
    }
  }
}

TEST(E2apCodec, DiagnosticsNameTheFailedMessage)
{
  // A delete request with just its request id: 3 + 9 = 12 octets (0c), so the mandatory
  // RANfunctionID, IE 5, is missing.
  bytes wire = hex("00 09 00 0c 00 00 01 00 1d 00 05 00 03 e9 00 07");
  auto r = decode(wire);
  ASSERT_EQ(r.status, decode_status::ie_error);
  // The diagnostics are built from the failed result alone: procedure 9, its kind and criticality,
  // the request id and the list of problems.
  criticality_diagnostics d = diagnostics(r);
  EXPECT_TRUE(
      d ==
      (criticality_diagnostics{
          9, message_kind::initiating, criticality::reject, kReq, {{criticality::reject, 5, error_type::missing}}}));
  EXPECT_EQ(r.suggested_cause, (cause{cause_kind::protocol, cause_protocol::abstract_syntax_error_reject}));
  // The answer itself encodes and decodes.
  bytes out;
  // The sender has to be able to answer with what it was given, so the request id, suggested cause
  // and diagnostics go straight into an ErrorIndication.
  ASSERT_TRUE(encode(error_indication{{}, r.request_id, {}, r.suggested_cause, d}, out));
  EXPECT_EQ(decode(out).status, decode_status::ok);
}

TEST(E2apCodec, ErrorsCarryTheIdsTheAnswerRepeats)
{
  // ResetRequest with TransactionID 4 and an unknown reject IE.
  auto r = decode(hex("00 03 00 13 00 00 03 00 31 00 02 00 04 00 01 40 01 54 00 63 00 01 00"));
  ASSERT_EQ(r.status, decode_status::ie_error);
  // The transaction id was read before the unknown IE and has to survive the failure. A reset has
  // no request id, and none may be invented.
  EXPECT_EQ(r.transaction_id, 4);
  EXPECT_FALSE(r.request_id.has_value());
  // ErrorIndication whose cause does not decode: its optional ids still come back.
  r = decode(hex("00 02 40 17 00 00 03 00 31 00 02 00 09 00 1d 00 05 00 03 e9 00 07 00 01 40 01 e0"));
  ASSERT_EQ(r.status, decode_status::ie_error);
  // Both ids are optional in this message and precede the cause that fails, whose octet e0 sets
  // the extension bit of the choice.
  EXPECT_EQ(r.transaction_id, 9);
  EXPECT_EQ(r.request_id, kReq);
}

TEST(E2apCodec, DescriptionsForLogs)
{
  // A decoded message with skipped IEs is described with a comma and the IE's criticality; a
  // failed one has a colon followed by each problem. The number 17 stands in for a name when the
  // procedure is not handled.
  struct {
    bytes wire;
    char const* text;
  } t[] = {
      {hex("00 09 00 12 00 00 02 00 1d 00 05 00 03 e9 00 07 00 05 00 02 00 95"), "RICsubscriptionDeleteRequest"},
      {hex("00 09 00 17 00 00 03 00 1d 00 05 00 03 e9 00 07 00 63 80 01 00 00 05 00 02 00 95"),
       "RICsubscriptionDeleteRequest, IE 99 (notify) not understood"},
      {hex("00 09 00 0c 00 00 01 00 1d 00 05 00 03 e9 00 07"), "RICsubscriptionDeleteRequest: IE 5 missing"},
      {hex("20 03 00 03 00 00 00"), "ResetResponse: IE 49 missing"},
      {hex("00 11 00 03 00 00 00"), "procedure 17 (initiating) not handled"},
      {hex("00 10 00 03 00 00 00"), "RICqueryRequest: IE 29 missing, IE 5 missing, IE 95 missing, IE 96 missing"},
      {hex("00 09"), "undecodable PDU"},
  };
  // The text is compared whole, so even a change of punctuation in the log line fails here.
  for (auto const& c : t) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe(decode(c.wire)), c.text);
  }
}

TEST(E2apCodec, ConsumedMarksTheEndOfTheFirstOfTwoPdus)
{
  bytes two;
  ASSERT_TRUE(encode(ric_subscription_delete_request{kReq, 1}, two));
  // encode() appends, so the size after the first call is the offset at which the second PDU
  // begins, and decoding must report exactly that as consumed.
  size_t first = two.size();
  ASSERT_TRUE(encode(reset_request{1, {}}, two));
  auto r = decode(two);
  ASSERT_EQ(r.status, decode_status::ok);
  EXPECT_EQ(r.consumed, first);
  EXPECT_EQ(decode(std::span(two).subspan(first)).status, decode_status::ok);
}

TEST(E2apCodec, EncoderRefusesValuesOutOfRangeAndLeavesTheOutputAlone)
{
  // A setup request valid apart from what the row changes. With 32 bits and value 1 it is sound,
  // so each copy made below has a single fault.
  auto node_bits = [](uint8_t bits, uint32_t value) {
    global_e2node_id n;
    n.gnb = {kPlmn, value, bits};
    return e2setup_request{1, n, {{1, {}, 1, "o"}}, {amf1()}};
  };
  e2setup_request enb = node_bits(32, 1);
  // The type now says eNB, but only the gNB id is filled in.
  enb.node.type = node_type::enb;
  e2setup_request bad_oid = node_bits(32, 1);
  bad_oid.functions[0].oid = "1.3.6\x01";
  e2setup_request xn = node_bits(32, 1);
  // An Xn id with nothing but its kind set, so there is no neighbour to name.
  xn.components[0].id = component_id(component_interface::xn);
  e2setup_request ng_home = node_bits(32, 1);
  ng_home.node.type = node_type::ng_enb;
  // 28 bits is the home eNB form, which encodes for an eNB node in the value table but is refused
  // for an ng-eNB.
  ng_home.node.enb = enb_id{kPlmn, 1, 28};
  e2setup_request enb_19 = node_bits(32, 1);
  enb_19.node.type = node_type::enb;
  // Lengths of 18, 20, 21 and 28 bits are the forms used elsewhere in these tables; 19 matches
  // none of them.
  enb_19.node.enb = enb_id{kPlmn, 1, 19};
  e2setup_request enb_du = node_bits(32, 1);
  enb_du.node.type = node_type::enb;
  enb_du.node.enb = enb_id{kPlmn, 1, 20};
  enb_du.node.du_id = 1;
  e2setup_request du_too_big = node_bits(32, 1);
  // One more than the largest DU id that encodes, which the value table covers.
  du_too_big.node.du_id = uint64_t{1} << 36;
  // Most rows sit one step outside a limit: 21 and 33 bits around the gNB-ID range of 22 to 32, 1
  // << 22 needing 23 bits, 17 actions where 16 pass, function id 4096 where 4095 passes. Those
  // limits are accepted in the tables above, so the pair of tests pins each of them from both
  // sides.
  std::vector<std::pair<char const*, pdu>> t = {
      {"gNB-ID of 21 bits", node_bits(21, 1)},
      {"gNB-ID of 33 bits", node_bits(33, 1)},
      {"gNB-ID wider than its length", node_bits(22, 1u << 22)},
      {"eNB node without its id", enb},
      {"ng-eNB with a home eNB-ID", ng_home},
      {"eNB-ID of 19 bits", enb_19},
      {"eNB with a DU id", enb_du},
      {"OID outside PrintableString", bad_oid},
      {"Xn component naming no neighbour", xn},
      {"no RAN function", e2setup_request{1, node_bits(32, 1).node, {}, {amf1()}}},
      {"no component", e2setup_request{1, node_bits(32, 1).node, {{1, {}, 1, "o"}}, {}}},
      {"RANfunctionID 4096", ric_subscription_delete_request{kReq, 4096}},
      {"no action", ric_subscription_request{kReq, 1, {}, {}}},
      {"17 actions", ric_subscription_request{kReq, 1, {}, std::vector<ric_action>(17)}},
      {"time to wait 17",
       ric_subscription_request{
           kReq, 1, {}, {{1, action_type::report, {}, subsequent_action{subsequent_action_type::wait, 17}}}}},
      {"no admitted action", ric_subscription_response{kReq, 1, {}, {}}},
      {"ric-ID of 21 bits", e2setup_response{1, {kPlmn, 1u << 20}, {}, {}, amf1_acked()}},
      {"Cause misc value 4", reset_request{1, C(cause_kind::misc, 4)}},
      {"Cause ricRequest value 20", reset_request{1, C(cause_kind::ric_request, 20)}},
      {"gNB-DU-ID 2^36", du_too_big},
  };
  for (auto const& [name, value] : t) {
    SCOPED_TRACE(name);
    // The buffer starts non-empty to show that a refusal neither clears what was there nor leaves
    // part of a PDU behind it.
    bytes out = hex("01 02");
    EXPECT_FALSE(encode(value, out));
    EXPECT_EQ(out, hex("01 02"));
  }
}

// The indication with a large message, against a PDU framed level by level
// with the plain bit writer: the rope must lay out the same octets.
bytes naive_indication(ric_indication const& v)
{
  bytes ies;
  unsigned count = 0;
  // Appends one IE with criticality reject. The value goes through octet_string() because an IE
  // value is framed like an octet string, with a length that is split into fragments when needed.
  auto add = [&](uint16_t id, bytes const& value) {
    ies.push_back(static_cast<uint8_t>(id >> 8));
    ies.push_back(static_cast<uint8_t>(id));
    ies.push_back(0);
    per::writer w(ies);
    w.octet_string(value);
    ++count;
  };
  // Header and message are octet strings inside an IE, so they carry a length of their own as well
  // as the one add() puts around them.
  auto octets = [](bytes const& b) {
    bytes o;
    per::writer(o).octet_string(b);
    return o;
  };
  // Ids, action and type are fixed to kReq, 149, 1 and report. Only the header and message come
  // from the argument, so an indication passed in must have those same values and neither a
  // sequence number nor a call process id.
  add(29, hex("00 03 e9 00 07"));
  add(5, hex("00 95"));
  add(15, hex("01"));
  add(28, hex("00"));
  add(25, octets(v.header));
  add(26, octets(v.message));
  // The count stands before the IEs but is known only after they are written, so the body is
  // assembled last.
  bytes body = cat({hex("00 00"), bytes{static_cast<uint8_t>(count)}, ies});
  bytes out = hex("00 05 40");
  per::writer(out).octet_string(body);
  return out;
}

// From an empty message to one past every fragment boundary: below one
// fragment the encoder writes the PDU in one pass, above it through ropes;
// both byte for byte as the plain writer.
TEST(E2apCodec, LargeIndicationsFragmentAtEveryLevel)
{
  // Sizes on both sides of each length form. Between 128 and 16381 octets of message the PDU value
  // is n + 41 octets, so 16341 gives 16382 and stays in one piece, while 16350 gives 16391 and is
  // split although the message alone is not. At 16384 the message string is split too, and 65536
  // is exactly one largest fragment of four blocks.
  for (size_t n : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{8204}, size_t{16330}, size_t{16339},
                   size_t{16340}, size_t{16341}, size_t{16350}, size_t{16383}, size_t{16384}, size_t{16385},
                   size_t{65536}, size_t{100000}, size_t{131084}}) {
    SCOPED_TRACE(n);
    // The one-octet header and the fixed ids match what naive_indication() writes, which the byte
    // comparison relies on.
    ric_indication v{kReq, 149, 1, {}, indication_type::report, hex("00"), pattern(n, 5), {}};
    bytes wire;
    ASSERT_TRUE(encode(v, wire));
    EXPECT_TRUE(wire == naive_indication(v));
    auto r = decode(wire);
    ASSERT_EQ(r.status, decode_status::ok);
    EXPECT_TRUE(std::get<ric_indication>(r.msg) == v);
    EXPECT_EQ(r.consumed, wire.size());
    // Cuts at the last octet, in the middle, near the first fragment boundary and inside the
    // opening octets. A fragmented value starts after four octets, so with a first fragment of one
    // block, 16388 is exactly where that fragment ends and a reader could mistake it for the end
    // of the PDU.
    for (size_t cut : {wire.size() - 1, wire.size() / 2, size_t{16384}, size_t{16388}, size_t{5}}) {
      // Short messages are smaller than the fixed cut points, which are then passed over.
      if (cut < wire.size()) {
        EXPECT_NE(decode(std::span(wire.data(), cut)).status, decode_status::ok) << cut;
      }
    }
  }
}

}  // namespace
