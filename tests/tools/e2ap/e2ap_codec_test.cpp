#include "e2ap_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/e2ap/e2ap_test_util.h"

namespace {

using namespace e2ap;
using e2ap_test::cat;
using e2ap_test::hex;
using e2ap_test::to_hex;

const plmn_id kPlmn{{0x00, 0xf1, 0x10}};
const ric_request_id kReq{1001, 7};
const std::string kOid = "1.3.6.1.4.1.53148.1.1.2.149";

bytes definition67() {
  return hex(R"(00 c0 "ORAN-E2SM-PKT" 00 00 1a "1.3.6.1.4.1.53148.1.1.2.149" 08 00 "Packet statistics" 00 01 02)");
}

bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

global_e2node_id gnb32(uint32_t id) {
  global_e2node_id n;
  n.gnb = {kPlmn, id, 32};
  return n;
}

component_config_addition amf1() { return {component_interface::ng, {component_interface::ng, "amf1", 0}, hex("00 15"), hex("20 15")}; }

cause C(cause_kind k, uint8_t v) { return {k, v}; }

struct worked {
  const char* name;
  bytes wire;
  pdu value;
};

// Whole PDUs of the fact sheet, in their v03.01 form, plus (marked derived)
// v3 forms built by its rules where it gives only the v1 bytes.
std::vector<worked> worked_pdus() {
  const bytes req29 = hex("00 1d 00 05 00 03 e9 00 07");
  const bytes fn5 = hex("00 05 00 02 00 95");
  bytes msg140 = cat({hex("00 00 00 00"), pattern(136, 3)});
  std::vector<worked> t;

  t.push_back({"E2setupRequest",
               cat({hex("00 01 00 80 9e 00 00 04 00 31 00 02 00 01 00 03 00 09 00 00 f1 10 50 00 00 0e 00"
                        "00 0a 00 6c 00 00 08 40 67 00 00 95 43"),
                    definition67(), hex(R"(00 01 00 00 1a "1.3.6.1.4.1.53148.1.1.2.149")"),
                    hex("00 32 00 14 00 00 00 33 00 0e 00 00 60 61 6d 66 31 00 02 00 15 02 20 15")}),
               e2setup_request{1, gnb32(0xe00), {{149, definition67(), 1, kOid}}, {amf1()}}});
  t.push_back({"E2setupResponse (derived)",
               hex("20 01 00 34 00 00 04 00 31 00 02 00 01 00 04 00 07 00 00 f1 10 ab cd e0"
                   "00 09 00 0a 00 00 06 40 05 00 00 95 00 01"
                   "00 34 00 0e 00 00 00 35 00 08 00 00 60 61 6d 66 31 00"),
               e2setup_response{1, {kPlmn, 0xabcde}, {{149, 1}}, {}, {{component_interface::ng, {component_interface::ng, "amf1", 0}, true, {}}}}});
  t.push_back({"E2setupFailure (derived)",
               hex("40 01 00 1a 00 00 04 00 31 00 02 00 01 00 01 40 01 46 00 1f 40 01 10 00 02 40 03 70 01 00"),
               e2setup_failure{1, C(cause_kind::protocol, cause_protocol::unspecified), time_to_wait::v2s,
                               criticality_diagnostics{1, message_kind::initiating, criticality::reject, {}, {}}}});
  t.push_back({"RICsubscriptionRequest",
               hex("00 08 00 30 00 00 03 00 1d 00 05 00 03 e9 00 07 00 05 00 02 00 95 00 1e 00 1a 00 04 00 00 03 e8 10"
                   "00 13 40 07 40 01 00 03 00 01 01 00 13 40 04 20 02 04 40"),
               ric_subscription_request{kReq, 149, hex("00 00 03 e8"),
                                        {{1, action_type::report, hex("00 01 01"), {}},
                                         {2, action_type::report, {}, subsequent_action{subsequent_action_type::wait, 4}}}}});
  t.push_back({"RICsubscriptionResponse",
               cat({hex("20 08 00 2a 00 00 04"), req29, fn5,
                    hex("00 11 00 07 00 00 0e 40 02 00 01 00 12 00 09 08 00 10 40 04 00 02 00 80")}),
               ric_subscription_response{kReq, 149, {1}, std::vector<ric_action_not_admitted>{{2, C(cause_kind::ric_request, 1)}}}});
  t.push_back({"RICsubscriptionFailure", cat({hex("40 08 00 18 00 00 03"), req29, fn5, hex("00 01 00 02 00 80")}),
               ric_subscription_failure{kReq, 149, C(cause_kind::ric_request, cause_ric_request::action_not_supported), {}}});
  t.push_back({"RICsubscriptionDeleteRequest", cat({hex("00 09 00 12 00 00 02"), req29, fn5}),
               ric_subscription_delete_request{kReq, 149}});
  t.push_back({"RICsubscriptionDeleteResponse", cat({hex("20 09 00 12 00 00 02"), req29, fn5}),
               ric_subscription_delete_response{kReq, 149}});
  t.push_back({"RICsubscriptionDeleteFailure", cat({hex("40 09 00 18 00 00 03"), req29, fn5, hex("00 01 40 02 03 00")}),
               ric_subscription_delete_failure{kReq, 149, C(cause_kind::ric_request, cause_ric_request::request_id_unknown), {}}});
  t.push_back({"RICindication",
               cat({hex("00 05 40 80 c7 00 00 08"), req29, fn5,
                    hex("00 0f 00 01 01 00 1b 00 02 02 01 00 1c 00 01 00 00 19 00 05 04 00 00 00 2a 00 1a 00 80 8e 80 8c"),
                    msg140, hex("00 14 00 05 04 00 80 61 62")}),
               ric_indication{kReq, 149, 1, 513, indication_type::report, hex("00 00 00 2a"), msg140, hex("00 80 61 62")}});
  t.push_back({"RICcontrolRequest (noAck)",
               cat({hex("00 04 00 33 00 00 06"), req29, fn5,
                    hex("00 14 00 05 04 00 80 61 62 00 16 00 02 01 01 00 17 00 09 08 01 02 03 04 05 06 07 08 00 15 00 01 00")}),
               ric_control_request{kReq, 149, hex("00 80 61 62"), hex("01"), hex("01 02 03 04 05 06 07 08"),
                                   control_ack_request::no_ack}});
  t.push_back({"RICcontrolAcknowledge", cat({hex("20 04 00 19 00 00 03"), req29, fn5, hex("00 20 00 03 02 00 01")}),
               ric_control_acknowledge{kReq, 149, {}, hex("00 01")}});
  t.push_back({"RICcontrolFailure", cat({hex("40 04 00 18 00 00 03"), req29, fn5, hex("00 01 40 02 04 00")}),
               ric_control_failure{kReq, 149, {}, C(cause_kind::ric_request, cause_ric_request::control_message_invalid), {}, {}}});
  t.push_back({"ErrorIndication",
               cat({hex("00 02 40 1e 00 00 04"), req29, fn5, hex("00 01 40 01 30 00 02 40 03 70 05 10")}),
               error_indication{{}, kReq, 149, C(cause_kind::transport, cause_transport::unspecified),
                                criticality_diagnostics{5, message_kind::initiating, criticality::ignore, {}, {}}}});
  t.push_back({"ResetRequest", hex("00 03 00 0e 00 00 02 00 31 00 02 00 04 00 01 40 01 54"),
               reset_request{4, C(cause_kind::misc, cause_misc::om_intervention)}});
  t.push_back({"ResetResponse (derived)", hex("20 03 00 09 00 00 01 00 31 00 02 00 04"), reset_response{4, {}}});
  return t;
}

void expect_rejected_prefixes(const bytes& wire) {
  for (size_t n = 0; n < wire.size(); ++n) {
    auto r = decode(std::span(wire.data(), n));
    if (r.status == decode_status::ok) {
      ADD_FAILURE() << "prefix of " << n << " octets decoded";
      return;
    }
  }
}

TEST(E2apCodec, WorkedPdusEncodeByteForByteAndDecodeBack) {
  for (const worked& w : worked_pdus()) {
    SCOPED_TRACE(w.name);
    bytes out = hex("ff ee");  // encode appends
    ASSERT_TRUE(encode(w.value, out));
    EXPECT_EQ(to_hex(bytes(out.begin() + 2, out.end())), to_hex(w.wire));
    auto r = decode(w.wire);
    ASSERT_EQ(r.status, decode_status::ok);
    EXPECT_TRUE(r.msg == w.value);
    EXPECT_EQ(r.consumed, w.wire.size());
    EXPECT_TRUE(r.ies.empty());
    EXPECT_EQ(message_name(r.msg), std::string(w.name).substr(0, std::string(w.name).find(' ')));
    expect_rejected_prefixes(w.wire);
  }
}

// Messages with every optional part filled, beyond the worked ones.
std::vector<std::pair<const char*, pdu>> rich_pdus() {
  global_e2node_id node = gnb32(0xabcdef);
  node.gnb = {hex("02 f8 39").size() == 3 ? plmn_id{{0x02, 0xf8, 0x39}} : kPlmn, 1, 22};
  node.en_gnb = gnb_id{kPlmn, 0x3fffff, 22};
  node.cu_up_id = (uint64_t{1} << 36) - 1;
  node.du_id = 0;
  criticality_diagnostics diag{9, message_kind::unsuccessful, criticality::notify, ric_request_id{65535, 0},
                               {{criticality::reject, 49, error_type::missing}, {criticality::ignore, 65535, error_type::not_understood}}};
  std::vector<std::pair<const char*, pdu>> t;
  t.push_back({"E2setupRequest, all node ids, several functions and components",
               e2setup_request{255, node,
                               {{0, {}, 4095, "a"}, {4095, pattern(20000, 1), 0, std::string(1000, '9')}},
                               {amf1(),
                                {component_interface::f1, {component_interface::f1, "", 7}, {}, pattern(300, 2)},
                                {component_interface::e1, {component_interface::e1, "", (uint64_t{1} << 36) - 1}, hex("01"), {}},
                                {component_interface::s1, {component_interface::s1, std::string(150, 'M'), 0}, {}, {}},
                                {component_interface::w1, {component_interface::w1, "", 256}, {}, {}}}}});
  t.push_back({"E2setupResponse with rejected functions and failed components",
               e2setup_response{0, {kPlmn, 0xfffff}, {{1, 2}, {3, 4}},
                                {{150, C(cause_kind::ric_service, 0)}, {151, C(cause_kind::e2_node, 0)},
                                 {152, C(cause_kind::ric_request, 19)}},
                                {{component_interface::ng, {component_interface::ng, "amf1", 0}, false, C(cause_kind::misc, 3)},
                                 {component_interface::f1, {component_interface::f1, "", 5}, true, {}}}}});
  t.push_back({"E2setupFailure, cause only", e2setup_failure{7, C(cause_kind::transport, 1), {}, {}}});
  t.push_back({"E2setupFailure with full diagnostics", e2setup_failure{7, C(cause_kind::misc, 0), time_to_wait::v60s, diag}});
  std::vector<ric_action> actions;
  for (uint8_t i = 0; i < 16; ++i) {
    actions.push_back({i, static_cast<action_type>(i % 3), i % 2 ? std::optional<bytes>(pattern(i * 10u, i)) : std::nullopt,
                       i % 4 == 0 ? std::optional<subsequent_action>({subsequent_action_type::continue_, 16}) : std::nullopt});
  }
  t.push_back({"RICsubscriptionRequest, 16 actions", ric_subscription_request{{0, 65535}, 4095, pattern(17000, 9), actions}});
  t.push_back({"RICsubscriptionResponse, empty not-admitted list",
               ric_subscription_response{kReq, 1, {0, 255}, std::vector<ric_action_not_admitted>{}}});
  t.push_back({"RICsubscriptionResponse, no not-admitted list", ric_subscription_response{kReq, 1, {3}, {}}});
  t.push_back({"RICsubscriptionFailure with diagnostics", ric_subscription_failure{kReq, 2, C(cause_kind::ric_request, 13), diag}});
  t.push_back({"RICindication, insert, no SN, no call process id",
               ric_indication{kReq, 0, 255, {}, indication_type::insert, {}, {}, {}}});
  t.push_back({"RICcontrolRequest, ack, no call process id",
               ric_control_request{kReq, 3, {}, pattern(200, 1), {}, control_ack_request::ack}});
  t.push_back({"RICcontrolRequest, no ack request", ric_control_request{kReq, 3, hex("00"), hex("01"), hex("02"), {}}});
  t.push_back({"RICcontrolAcknowledge, all", ric_control_acknowledge{kReq, 3, hex("00 80 61 62"), bytes{}}});
  t.push_back({"RICcontrolFailure, all", ric_control_failure{kReq, 3, hex("aa"), C(cause_kind::protocol, 5), hex("bb"), diag}});
  t.push_back({"RICsubscriptionDeleteFailure with diagnostics",
               ric_subscription_delete_failure{kReq, 3, C(cause_kind::misc, 1), diag}});
  t.push_back({"ErrorIndication, empty", error_indication{}});
  t.push_back({"ErrorIndication, all", error_indication{9, kReq, 4095, C(cause_kind::protocol, 0), diag}});
  t.push_back({"ResetResponse with diagnostics", reset_response{0, diag}});
  return t;
}

TEST(E2apCodec, EveryMessageRoundTripsAndNoPrefixDecodes) {
  for (const auto& [name, value] : rich_pdus()) {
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

}  // namespace
