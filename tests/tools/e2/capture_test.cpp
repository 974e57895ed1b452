// --pcap on both programs: a run with a control request and a stop of the
// RIC, captured at both ends, read back by tshark (skipped where tshark is
// absent). The E2AP procedures come in the order the run took them, at
// both ends, with the two ends' ports, and tshark finds nothing malformed.
//
// What tshark 4.0 cannot check: it decodes E2AP v1 only, so the setup pair
// (v3: transaction id, one-octet list counts, component IEs) is recognised
// by procedure and kind but not field by field; and it reads every
// service-model octet string as E2SM-KPM, so the model's own bytes are not
// checked here (the codec's and the faces' tests do that).

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "tools/support/deploy_support.h"

namespace {

using namespace deploy;

constexpr int kWaitMs = 10000;

std::string tshark_path()
{
  for (char const* p : {"/usr/bin/tshark", "/usr/local/bin/tshark"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

struct frame_row {
  int procedure = 0;
  char kind = '?';  // i(nitiating), s(uccessful), u(nsuccessful)
  int src_port = 0, dst_port = 0;
};

// One row per captured PDU, through tshark's field output.
std::vector<frame_row> read_capture(scratch const& dir, std::string const& pcap, std::string* listing)
{
  process p({tshark_path(), "-n",
             "-r",          pcap,
             "-T",          "fields",
             "-E",          "occurrence=f",
             "-e",          "e2ap.procedureCode",
             "-e",          "e2ap.initiatingMessage_element",
             "-e",          "e2ap.successfulOutcome_element",
             "-e",          "e2ap.unsuccessfulOutcome_element",
             "-e",          "exported_pdu.src_port",
             "-e",          "exported_pdu.dst_port"},
            dir.path("fields.out"), dir.path("fields.err"));
  EXPECT_EQ(p.wait_exit(kWaitMs * 3), 0) << p.err();
  std::vector<frame_row> rows;
  std::istringstream in(p.out());
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    std::string cell;
    while (std::getline(ls, cell, '\t')) f.push_back(cell);
    f.resize(6);
    frame_row r;
    r.procedure = f[0].empty() ? 0 : std::stoi(f[0]);
    r.kind = !f[1].empty() ? 'i' : !f[2].empty() ? 's' : !f[3].empty() ? 'u' : '?';
    r.src_port = f[4].empty() ? 0 : std::stoi(f[4]);
    r.dst_port = f[5].empty() ? 0 : std::stoi(f[5]);
    rows.push_back(r);
  }
  process v({tshark_path(), "-n", "-r", pcap, "-q", "-z", "expert"}, dir.path("expert.out"), dir.path("expert.err"));
  EXPECT_EQ(v.wait_exit(kWaitMs * 3), 0) << v.err();
  process l({tshark_path(), "-n", "-r", pcap}, dir.path("list.out"), dir.path("list.err"));
  EXPECT_EQ(l.wait_exit(kWaitMs * 3), 0) << l.err();
  *listing = v.out() + l.out();
  return rows;
}

// The order of a run: setup, subscription, indications, the control
// request and its acknowledgement among them, then the delete.
void expect_run_order(std::vector<frame_row> const& rows, int ric_port)
{
  ASSERT_GE(rows.size(), 8u);
  std::string seq;
  for (auto const& r : rows) {
    EXPECT_NE(r.kind, '?');
    EXPECT_TRUE(r.src_port == ric_port || r.dst_port == ric_port) << r.src_port << " -> " << r.dst_port;
    EXPECT_NE(r.src_port, r.dst_port);
    std::string const step = std::to_string(r.procedure) + r.kind;
    // Runs of indications fold into one "5i" so that the order reads plainly.
    if (step == "5i" && seq.size() >= 3 && seq.substr(seq.size() - 3) == "5i ") continue;
    seq += step + " ";
  }
  EXPECT_EQ(rows[0].dst_port, ric_port) << "the node opens with its setup request";
  EXPECT_EQ(seq.rfind("1i 1s 8i 8s 5i ", 0), 0u) << seq;
  size_t const ctrl = seq.find("4i ");
  size_t const ack = seq.find("4s ");
  size_t const del = seq.find("9i ");
  ASSERT_NE(ctrl, std::string::npos) << seq;
  ASSERT_NE(ack, std::string::npos) << seq;
  ASSERT_NE(del, std::string::npos) << seq;
  EXPECT_LT(ctrl, ack) << seq;
  EXPECT_LT(ack, del) << seq;
  EXPECT_NE(seq.find("9s ", del), std::string::npos) << seq;
  EXPECT_EQ(seq.find('u'), std::string::npos) << "no unsuccessful outcome: " << seq;
}

TEST(Capture, BothEndsCaptureTheRunAndTsharkReadsItInOrder)
{
  if (tshark_path().empty()) GTEST_SKIP() << "tshark is not installed";
  scratch dir;
  int const port = free_port();
  std::string const ric_pcap = dir.path("ric.pcap"), agent_pcap = dir.path("agent.pcap");
  process ric({PKT_SM_RIC_PATH, "--listen", "127.0.0.1:" + std::to_string(port), "--db", dir.path("db"), "--quiet",
               "--control", "3:capture", "--pcap", ric_pcap},
              dir.path("ric.out"), dir.path("ric.err"));
  ASSERT_TRUE(wait_for([&] { return port_open(port) || !ric.running(); }, kWaitMs) && ric.running()) << ric.err();
  process agent({PKT_SM_AGENT_PATH, "--ric", "127.0.0.1:" + std::to_string(port), "--gnb-id", "77", "--pcap",
                 agent_pcap, "--retry-min-ms", "5000"},
                dir.path("agent.out"), dir.path("agent.err"));
  ASSERT_TRUE(wait_for([&] { return ric.err().find("acknowledged") != std::string::npos; }, kWaitMs)) << ric.err();
  ric.signal(SIGTERM);  // deletes the subscription, then closes
  ASSERT_EQ(ric.wait_exit(kWaitMs), 0) << ric.err();
  ASSERT_TRUE(wait_for([&] { return agent.err().find("connection lost") != std::string::npos; }, kWaitMs))
      << agent.err();
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(kWaitMs), 0) << agent.err();

  for (std::string const& pcap : {ric_pcap, agent_pcap}) {
    SCOPED_TRACE(pcap);
    std::string listing;
    std::vector<frame_row> const rows = read_capture(dir, pcap, &listing);
    expect_run_order(rows, port);
    EXPECT_EQ(listing.find("Malformed"), std::string::npos) << listing.substr(0, 4000);
    EXPECT_EQ(count_lines(listing, "Error/"), 0u) << listing.substr(0, 4000);
  }
}

}  // namespace
