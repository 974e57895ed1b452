/*
 * Tests the pcap writer by reading its captures back with two independent readers. One test uses
 * libpcap to check the link type, the tag header before each PDU, the timestamps and the cut of an
 * oversized record. Another encodes a table of E2AP messages, writes them to one capture and
 * compares the fields tshark prints, line by line, with the expected text. Each table row holds
 * two messages: the one our own codec must round-trip, and a copy of equal encoded size whose
 * service-model bytes tshark can read.
 */
#include "e2ap_pcap.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "e2ap_codec.h"

namespace {

using namespace e2ap;

// The step of 3 makes neighbouring bytes differ, and the cast wraps the value modulo 256.
bytes filled(size_t n, uint8_t seed)
{
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 3 * i);
  return b;
}

// Lower case without separators, because the result is compared directly with the way tshark
// prints octet strings.
std::string hex_of(bytes const& b)
{
  static char const* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// The address is a plain integer with its first octet on top, so 0x7f000001 is 127.0.0.1. The two
// ports show up in the tags as 9c 40 and 8e 45.
const pcap_endpoint kAgent{0x7f000001, 40000};
const pcap_endpoint kRic{0x7f000002, 36421};

TEST(E2apPcap, RecordsCarryTheDissectorNameAddressesAndThePdu)
{
  std::string path = ::testing::TempDir() + "e2ap_pcap_records.pcap";
  std::string err;
  auto w = pcap_writer::open(path, err);
  ASSERT_NE(w, nullptr) << err;
  bytes a = {1, 2, 3};
  bytes big = filled(300000, 1);
  EXPECT_TRUE(w->write(kAgent, kRic, 1700000000123456, a));
  EXPECT_TRUE(w->write(kRic, kAgent, 1700000001000000, big));
  EXPECT_TRUE(w->close());
  // A write after close must fail and leave the file alone; the end-of-file check further down
  // would catch an extra record.
  EXPECT_FALSE(w->write(kAgent, kRic, 0, a));

  char ebuf[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), ebuf);
  ASSERT_NE(p, nullptr) << ebuf;
  // Link type 252 is the one Wireshark uses for exported upper-layer PDUs, where a list of tags in
  // front of the data names the dissector.
  EXPECT_EQ(pcap_datalink(p), 252);
  pcap_pkthdr* h;
  u_char const* data;
  ASSERT_EQ(pcap_next_ex(p, &h, &data), 1);
  // Each tag is a two-octet number, a two-octet length and the value, all big-endian: 0, 12, 0, 4
  // introduces the four letters of e2ap. Six tags of 8 octets and the 4-octet end marker make 52,
  // so the big record must report a length of 300052.
  const bytes tags = {0, 12, 0,    4,    'e', '2', 'a', 'p', 0, 20, 0,    4,    127, 0, 0, 1,  0, 21,
                      0, 4,  127,  0,    0,   2,   0,   24,  0, 4,  0,    0,    0,   2, 0, 25, 0, 4,
                      0, 0,  0x9c, 0x40, 0,   26,  0,   4,   0, 0,  0x8e, 0x45, 0,   0, 0, 0};
  EXPECT_EQ(bytes(data, data + h->caplen), [&] {
    bytes want = tags;
    want.insert(want.end(), a.begin(), a.end());
    return want;
  }());
  // The writer takes microseconds since the epoch, so 1700000000123456 splits into 1700000000
  // seconds and 123456 microseconds.
  EXPECT_EQ(h->ts.tv_sec, 1700000000);
  EXPECT_EQ(h->ts.tv_usec, 123456);
  ASSERT_EQ(pcap_next_ex(p, &h, &data), 1);
  EXPECT_EQ(h->len, tags.size() + big.size());  // longer than a capture keeps: cut, length kept
  EXPECT_EQ(pcap_next_ex(p, &h, &data), PCAP_ERROR_BREAK);
  pcap_close(p);
}

TEST(E2apPcap, OpenFailureNamesThePath)
{
  std::string err;
  EXPECT_EQ(pcap_writer::open("/nonexistent-dir/x.pcap", err), nullptr);
  EXPECT_NE(err.find("/nonexistent-dir/x.pcap"), std::string::npos);
}

// Collects the standard output of a shell command. The status is what pclose returns, a wait
// status rather than a bare exit code, so callers only compare it with 0; -1 means that the
// command could not be started.
std::string run(std::string const& cmd, int& status)
{
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) {
    status = -1;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  status = pclose(f);
  return out;
}

// What tshark is expected to show for one message.
struct shown {
  char const* name;
  pdu sent;                 // what our decoder must read back from the real bytes
  pdu neutral;              // the copy for tshark: service-model strings replaced, same lengths
  // The test joins these nine columns to the four of enb with a bar, so the number of bars matters
  // even where the columns are empty.
  std::string fields;       // procedure|requestor|instance|function|action|sn|indication message|control message|info
  std::string enb = "|||";  // macro|home|short macro|long macro eNB-ID
};

// The service-model octet strings of a message, replaced by bytes the
// built-in KPM sub-decoder of tshark 4.0 reads cleanly.
const bytes kTrigger = {0x00, 0x00, 0x03, 0xe8};
const bytes kActionDef = {0x00, 0x01, 0x01};
const bytes kCallId = {0x00, 0x80, 0x61, 0x62};

// Zeros of the requested length, so the copy needs the same length fields and fragments as the
// real message.
bytes neutral_message(size_t n) { return bytes(n, 0); }

std::vector<shown> table()
{
  const ric_request_id req{1001, 7};
  std::vector<shown> t;
  ric_subscription_request sub{req,
                               149,
                               filled(4, 0xe0),
                               {{1, action_type::report, filled(3, 0xf0), {}},
                                {2, action_type::insert, {}, subsequent_action{subsequent_action_type::wait, 4}}}};
  // The replacements are as long as what they replace, 4 octets for the trigger and 3 for the
  // definition. The second action has no definition, so it needs no change.
  ric_subscription_request sub_n = sub;
  sub_n.event_trigger = kTrigger;
  sub_n.actions[0].definition = kActionDef;
  t.push_back({"RICsubscriptionRequest", sub, sub_n, "8|1001|7|149|||||RICsubscriptionRequest"});
  ric_subscription_response resp{
      req, 149, {1, 2}, std::vector<ric_action_not_admitted>{{3, {cause_kind::ric_request, 1}}}};
  t.push_back({"RICsubscriptionResponse", resp, resp, "8|1001|7|149|||||RICsubscriptionResponse"});
  t.push_back({"RICsubscriptionDeleteRequest", ric_subscription_delete_request{{5, 6}, 4095},
               ric_subscription_delete_request{{5, 6}, 4095}, "9|5|6|4095|||||RICsubscriptionDeleteRequest"});
  t.push_back({"RICsubscriptionDeleteResponse", ric_subscription_delete_response{{65535, 0}, 0},
               ric_subscription_delete_response{{65535, 0}, 0}, "9|65535|0|0|||||RICsubscriptionDeleteResponse"});
  ric_subscription_delete_failure df{req, 149, {cause_kind::ric_request, cause_ric_request::request_id_unknown}, {}};
  t.push_back({"RICsubscriptionDeleteFailure", df, df, "9|1001|7|149|||||RICsubscriptionDeleteFailure"});
  // The sizes take the octet string through its length forms: 140 needs a two-octet length, 20000
  // one 16K block plus a rest, and 70000 a 64K block plus 4464 octets.
  for (size_t n : {size_t{140}, size_t{20000}, size_t{70000}}) {
    ric_indication ind{req, 149, 1, 513, indication_type::report, filled(4, 0x80), filled(n, 0x40), filled(4, 0x90)};
    ric_indication ind_n = ind;
    ind_n.header = {0, 0, 0, 0x2a};
    ind_n.message = neutral_message(n);
    ind_n.call_process_id = kCallId;
    t.push_back({"RICindication", ind, ind_n, "5|1001|7|149|1|513|" + hex_of(ind_n.message) + "||RICindication"});
  }
  ric_control_request ctl{req, 149, filled(4, 0x10), filled(1, 0x20), filled(300, 0x30), control_ack_request::no_ack};
  ric_control_request ctl_n = ctl;
  ctl_n.call_process_id = kCallId;
  t.push_back(
      {"RICcontrolRequest (noAck)", ctl, ctl_n, "4|1001|7|149||||" + hex_of(ctl.message) + "|RICcontrolRequest"});
  ric_control_request ctl2{req, 149, {}, filled(2, 0x20), filled(8, 0x30), {}};
  t.push_back({"RICcontrolRequest (no AckRequest)", ctl2, ctl2,
               "4|1001|7|149||||" + hex_of(ctl2.message) + "|RICcontrolRequest"});
  ric_control_acknowledge ack{req, 149, {}, filled(2, 0x50)};
  t.push_back({"RICcontrolAcknowledge", ack, ack, "4|1001|7|149|||||RICcontrolAcknowledge"});
  ric_control_failure cf{req, 149, {}, {cause_kind::ric_request, cause_ric_request::control_message_invalid}, {}, {}};
  t.push_back({"RICcontrolFailure", cf, cf, "4|1001|7|149|||||RICcontrolFailure"});
  // The eNB node ids are the same in v1 and v3; the rest of a v3 setup
  // request is not v1's, so only the node id is compared.
  struct {
    // tshark prints the bit string padded with zero bits to whole octets. The 18-bit 0x2abcd is
    // shifted left by 6 and reads aaf340; the 21-bit 0x1abcde is shifted by 3 and reads d5e6f0.
    // The position among the bars tells which of the four eNB-ID forms was recognised.
    uint32_t value;
    uint8_t bits;
    char const* shown;
  } enbs[] = {{0xabcde, 20, "abcde0|||"},
              {0xabcdef1, 28, "|abcdef10||"},
              {0x2abcd, 18, "||aaf340|"},
              {0x1abcde, 21, "|||d5e6f0"}};
  for (auto const& e : enbs) {
    e2setup_request q{1, {}, {{149, {0}, 1, "x"}}, {}};
    q.node.type = node_type::enb;
    q.node.enb = enb_id{{{0x00, 0xf1, 0x10}}, e.value, e.bits};
    component_config_addition c;
    c.id.name = "amf1";
    q.components.push_back(c);
    t.push_back({"E2setupRequest from an eNB", q, q, "1||||||||E2setupRequest", e.shown});
  }
  // Service query and update: tshark 4.0 decodes them as their v1 forms,
  // showing v3's RAN function lists as empty; the failure's cause reads
  // the same in both.
  ran_function_item fn{149, filled(8, 0x41), 1, "0.0.0.0.0.0.0.0.1.149.0"};
  t.push_back({"RICserviceQuery", ric_service_query{3, {{149, 1}}}, ric_service_query{3, {{149, 1}}},
               "6||||||||RICserviceQuery"});
  t.push_back({"RICserviceUpdate", ric_service_update{4, {fn}, {}, {{150, 2}}},
               ric_service_update{4, {fn}, {}, {{150, 2}}}, "7||||||||RICserviceUpdate"});
  ric_service_update_acknowledge sack{4, {{149, 1}}, {{150, {cause_kind::ric_service, 0}}}};
  t.push_back({"RICserviceUpdateAcknowledge", sack, sack, "7||||||||RICserviceUpdateAcknowledge"});
  ric_service_update_failure sf{
      4, {cause_kind::ric_service, cause_ric_service::ric_resource_limit}, time_to_wait::v5s, {}};
  t.push_back({"RICserviceUpdateFailure", sf, sf, "7||||||||RICserviceUpdateFailure"});
  // Procedures 10 to 16: tshark 4.0 shows their code and nothing else (no
  // message, no IE, no expert item).
  const cause om{cause_kind::misc, cause_misc::om_intervention};
  component_config_addition x2;
  x2.iface = component_interface::x2;
  x2.id = component_id(component_interface::x2);
  x2.id.enb = enb_id{{{0x00, 0xf1, 0x10}}, 0x1b2c3, 20};
  std::vector<std::pair<char const*, pdu>> later = {
      {"E2nodeConfigurationUpdate", e2node_configuration_update{5, {}, {x2}, {}, {}, {}}},
      {"E2nodeConfigurationUpdateAcknowledge", e2node_configuration_update_acknowledge{5, {}, {}, {}}},
      {"E2nodeConfigurationUpdateFailure", e2node_configuration_update_failure{5, om, {}, {}}},
      {"E2connectionUpdate", e2connection_update{6, {{{{10, 0, 2, 1}, 32, 36421}, tnl_usage::both}}, {}, {}}},
      {"E2connectionUpdateAcknowledge", e2connection_update_acknowledge{6, {}, {}}},
      {"E2connectionUpdateFailure", e2connection_update_failure{6, om, {}, {}}},
      {"RICsubscriptionDeleteRequired", ric_subscription_delete_required{{{req, 149, om}}}},
      {"E2RemovalRequest", e2_removal_request{7}},
      {"E2RemovalResponse", e2_removal_response{7, {}}},
      {"E2RemovalFailure", e2_removal_failure{7, om, {}}},
      {"RICsubscriptionModificationRequest",
       ric_subscription_modification_request{req, 149, bytes{1, 2, 3, 4}, {}, {}, {}}},
      {"RICsubscriptionModificationResponse",
       ric_subscription_modification_response{req, 149, {}, {}, std::vector<uint8_t>{1}, {}, {}, {}}},
      {"RICsubscriptionModificationFailure", ric_subscription_modification_failure{req, 149, om, {}}},
      {"RICsubscriptionModificationRequired",
       ric_subscription_modification_required{req, 149, std::vector<action_time_to_wait>{{1, 3}}, {}}},
      {"RICsubscriptionModificationConfirm",
       ric_subscription_modification_confirm{req, 149, std::vector<uint8_t>{1}, {}, {}, {}}},
      {"RICsubscriptionModificationRefuse", ric_subscription_modification_refuse{req, 149, om, {}}},
      {"RICqueryRequest", ric_query_request{req, 149, {1}, {2}}},
      {"RICqueryResponse", ric_query_response{req, 149, {3}}},
      {"RICqueryFailure", ric_query_failure{req, 149, om, {}}},
  };
  for (auto const& [name, value] : later) {
    // The procedure code comes from the message itself. The eight bars leave the other eight
    // columns empty, the info column included.
    t.push_back({name, value, value, std::to_string(static_cast<unsigned>(procedure_of(value))) + "||||||||"});
  }
  return t;
}

// One tshark over one capture of every message of the procedures tshark 4.0
// knows: each record decodes with the values we set and no expert item.
TEST(E2apPcap, TsharkDecodesEveryMessageItKnows)
{
  int status = 0;
  // Only the exit status matters here: the shell reports a command it cannot find with a non-zero
  // status, which skips the test instead of failing it.
  run("tshark --version >/dev/null 2>&1", status);
  if (status != 0) GTEST_SKIP() << "tshark not installed";

  auto t = table();
  std::string path = ::testing::TempDir() + "e2ap_tshark.pcap";
  std::string err;
  auto w = pcap_writer::open(path, err);
  ASSERT_NE(w, nullptr) << err;
  int64_t ts = 1700000000000000;
  for (shown const& s : t) {
    SCOPED_TRACE(s.name);
    // The real bytes must survive our own decoder, but only the neutral ones go into the capture.
    bytes real, neutral;
    ASSERT_TRUE(encode(s.sent, real));
    ASSERT_TRUE(encode(s.neutral, neutral));
    ASSERT_EQ(real.size(), neutral.size());
    auto r = decode(real);
    ASSERT_EQ(r.status, decode_status::ok);
    EXPECT_TRUE(r.msg == s.sent);
    ASSERT_TRUE(w->write(kAgent, kRic, ts++, neutral));
  }
  // The writer has to be closed before tshark runs, so that the capture is complete on disk.
  ASSERT_TRUE(w->close());

  // The order of these options sets the order of the output columns, so it must agree with the
  // layout of the fields and enb strings in the table.
  std::string fields =
      "-e e2ap.procedureCode -e e2ap.ricRequestorID -e e2ap.ricInstanceID -e e2ap.RANfunctionID -e e2ap.RICactionID "
      "-e e2ap.RICindicationSN -e e2ap.RICindicationMessage -e e2ap.RICcontrolMessage -e _ws.col.Info "
      "-e e2ap.macro_eNB_ID -e e2ap.home_eNB_ID -e e2ap.short_Macro_eNB_ID -e e2ap.long_Macro_eNB_ID "
      "-e _ws.expert.message -e _ws.malformed.expert -e exported_pdu.ipv4_dst -e exported_pdu.dst_port";
  // The n option turns name resolution off, which keeps addresses and ports numeric, and
  // occurrence=f prints only the first value of a field that repeats within a record.
  std::string out =
      run("tshark -n -r " + path + " -T fields -E separator='|' -E occurrence=f " + fields + " 2>/dev/null", status);
  ASSERT_EQ(status, 0);
  // tshark prints one line per record in capture order, so the lines pair up with the table rows
  // by position alone.
  std::istringstream lines(out);
  std::string line;
  for (shown const& s : t) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(std::getline(lines, line));
    // Then the expert and malformed items (none) and the address the
    // writer put in the tags.
    EXPECT_EQ(line, s.fields + "|" + s.enb + "|||127.0.0.2|36421");
  }
  // A leftover line would mean that the capture held more records than the table has rows.
  EXPECT_FALSE(std::getline(lines, line)) << line;
}

}  // namespace
