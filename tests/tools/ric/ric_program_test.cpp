// The RIC program with real agents over loopback: what the database holds
// afterwards against what each agent says it sent, the faults (an agent
// killed, the RIC restarted, SIGTERM with samples in flight) and a table of
// bad peers on raw sockets beside a good agent.

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "net/e2_frame.h"
#include "net/transport.h"
#include "tools/support/deploy_support.h"

namespace {

using namespace deploy;
using e2net::e2_msg_type;

constexpr int kStartMs = 10000;
constexpr int kRunMs = 30000;

class RicProcess : public ::testing::Test {
 protected:
  std::unique_ptr<process> start_ric(std::vector<std::string> extra = {}, std::string const& tag = "ric")
  {
    std::vector<std::string> argv = {PKT_SM_RIC_PATH, "--listen", "127.0.0.1:" + std::to_string(port_), "--db", db_,
                                     "--batch-ms", "20"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<process>(argv, dir_.path(tag + ".out"), dir_.path(tag + ".err"));
    EXPECT_TRUE(wait_for([&] { return port_open(port_) || !p->running(); }, kStartMs) && p->running())
        << "the RIC did not come up:\n" << p->err();
    return p;
  }

  std::unique_ptr<process> start_agent(std::string const& node, int ues, int bearers, int count,
                                       std::vector<std::string> extra = {})
  {
    std::vector<std::string> argv = {PKT_SM_AGENT_PATH,       "--ric",   "127.0.0.1:" + std::to_string(port_),
                                     "--node",                node,      "--ues",
                                     std::to_string(ues),     "--bearers", std::to_string(bearers),
                                     "--count",               std::to_string(count), "--seed",
                                     std::to_string(ues * 31 + bearers), "--retry-max-ms", "200"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<process>(argv, dir_.path(node + ".out"), dir_.path(node + ".err"));
  }

  // Stops the RIC as an operator does and requires a clean exit.
  void stop_ric(process& ric)
  {
    ric.signal(SIGTERM);
    EXPECT_EQ(ric.wait_exit(kRunMs), 0) << ric.err();
  }

  std::string q(std::string const& sql) { return query_one(db_, sql); }

  // The database against an agent's summary: one row per bearer per
  // indication, the same counter sums, no row twice.
  void expect_recorded_exactly(nlohmann::json const& a)
  {
    std::string const node = a["node_id"];
    SCOPED_TRACE("node " + node);
    std::string const where = " from samples where node_id = '" + node + "'";
    EXPECT_EQ(q("select count(*)" + where), std::to_string(a["rows"].get<uint64_t>()));
    for (char const* col : {"txpdu_bytes", "rxpdu_bytes", "txpdu_pkts", "rxpdu_pkts"})
      EXPECT_EQ(q(std::string("select coalesce(sum(") + col + "), 0)" + where),
                std::to_string(a["sums"][col].get<uint64_t>()))
          << col;
    expect_no_duplicates(node);
  }

  // A row written twice repeats every column. Two indications that share a
  // millisecond time stamp (a timer that fired late, then on time) do not:
  // the simulated RAN draws its buffer occupancies and waiting time afresh
  // at every read.
  void expect_no_duplicates(std::string const& node)
  {
    EXPECT_EQ(q("select count(*) from (select 1 from samples where node_id = '" + node +
                "' group by rnti, rbid, tstamp, txbuf_occ_bytes, rxbuf_occ_bytes, txpdu_wt_ms, txpdu_bytes"
                " having count(*) > 1)"),
              "0");
  }

  scratch dir_;
  int port_ = free_port();
  std::string db_ = dir_.path("pkt_stats.db");
};

TEST_F(RicProcess, ThreeAgentsOfDifferentShapesAreRecordedExactly)
{
  auto ric = start_ric({"--control", "5:boost rb 1"});
  struct shape {
    char const* node;
    int ues, bearers, count;
  };
  shape const shapes[] = {{"tiny-1x1", 1, 1, 40}, {"mid-4x2", 4, 2, 30}, {"big-64x16", 64, 16, 25}};
  std::vector<std::unique_ptr<process>> agents;
  for (auto const& s : shapes) agents.push_back(start_agent(s.node, s.ues, s.bearers, s.count));
  std::vector<nlohmann::json> sent;
  for (size_t i = 0; i < agents.size(); ++i) {
    ASSERT_EQ(agents[i]->wait_exit(kRunMs), 0) << agents[i]->err();
    sent.push_back(agent_summary(agents[i]->out()));
    ASSERT_TRUE(sent.back().is_object()) << agents[i]->out();
  }
  stop_ric(*ric);

  for (size_t i = 0; i < std::size(shapes); ++i) {
    auto const& a = sent[i];
    SCOPED_TRACE(shapes[i].node);
    EXPECT_EQ(a["indications"], shapes[i].count);
    EXPECT_EQ(a["rows"], uint64_t(shapes[i].count) * uint64_t(shapes[i].ues) * uint64_t(shapes[i].bearers));
    expect_recorded_exactly(a);
    EXPECT_EQ(a["ctrl_received"], 1) << "the control request reaches every RAN once";
    EXPECT_EQ(a["last_ctrl"]["action"], 5);
    EXPECT_EQ(a["last_ctrl"]["text"], "boost rb 1");
    auto const node = query(db_, std::string("select ran_function_id, short_name, connected, drops, "
                                             "first_seen_ms <= last_seen_ms, address like '127.0.0.1:%' "
                                             "from nodes where node_id = '") + shapes[i].node + "'");
    ASSERT_EQ(node.size(), 1u);
    EXPECT_EQ(node[0], (std::vector<std::string>{"149", "E2SM-PKT", "0", "0", "1", "1"}));
  }
  EXPECT_EQ(q("select count(*) from nodes"), "3");
  std::string const out = ric->out();
  EXPECT_EQ(count_lines(out, "pkt-sm-ric: summary node="), 3u) << out;
  EXPECT_EQ(count_lines(out, "pkt-sm-ric: summary total nodes=3 indications=95 samples=25880 stored=25880 dropped=0"),
            1u)
      << out;
}

TEST_F(RicProcess, AKilledAgentIsMarkedDownAndTheOthersGoOn)
{
  auto ric = start_ric();
  auto victim = start_agent("victim", 4, 4, 100000);
  auto other = start_agent("survivor", 2, 3, 60);
  ASSERT_TRUE(wait_for([&] { return q("select count(*) from samples where node_id = 'victim'") > "0" &&
                                    q("select connected from nodes where node_id = 'victim'") == "1"; },
                       kStartMs));
  victim->signal(SIGKILL);
  ASSERT_EQ(victim->wait_exit(kStartMs), -1);
  EXPECT_TRUE(wait_for([&] { return q("select connected from nodes where node_id = 'victim'") == "0"; }, kStartMs))
      << "the RIC marks the node disconnected while it serves on";
  ASSERT_EQ(other->wait_exit(kRunMs), 0) << other->err();
  EXPECT_TRUE(ric->running());
  stop_ric(*ric);
  expect_recorded_exactly(agent_summary(other->out()));
  expect_no_duplicates("victim");
}

TEST_F(RicProcess, AgentsReconnectToARestartedRicOnTheSameDatabase)
{
  auto ric = start_ric({}, "ric1");
  auto agent = start_agent("phoenix", 3, 2, 120);
  ASSERT_TRUE(wait_for([&] { return std::atoi(q("select count(*) from samples").c_str()) >= 6 * 20; }, kStartMs));
  stop_ric(*ric);
  std::string const first_run = q("select count(*) from samples");
  int64_t const gap_from = std::atoll(q("select max(tstamp) from samples").c_str());
  ASSERT_GT(std::atoi(first_run.c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the agent retries meanwhile
  ric = start_ric({}, "ric2");
  ASSERT_EQ(agent->wait_exit(kRunMs), 0) << agent->err();
  stop_ric(*ric);

  auto const a = agent_summary(agent->out());
  EXPECT_GE(a["connects"], 2) << agent->err();
  EXPECT_EQ(a["indications"], 120);
  // What an agent wrote while the first RIC was closing may be lost with
  // that connection (at most a few indications); nothing is recorded twice
  // and both runs are there.
  uint64_t const rows = std::strtoull(q("select count(*) from samples").c_str(), nullptr, 10);
  EXPECT_LE(rows, a["rows"].get<uint64_t>());
  EXPECT_GE(rows + 6 * 3, a["rows"].get<uint64_t>());
  EXPECT_GT(std::atoi(q("select count(*) from samples where tstamp > " + std::to_string(gap_from)).c_str()), 0);
  expect_no_duplicates("phoenix");
  EXPECT_EQ(q("select count(*) || ' ' || sum(connected) || ' ' || (first_seen_ms < last_seen_ms) from nodes"), "1 0 1");
}

TEST_F(RicProcess, SigtermFlushesEverySampleReceived)
{
  auto ric = start_ric({"--period", "1_ms", "--batch-rows", "500"});
  auto agent = start_agent("firehose", 16, 16, 1000000);
  ASSERT_TRUE(wait_for([&] { return std::atoi(q("select count(*) from samples").c_str()) > 256 * 20; }, kStartMs));
  stop_ric(*ric);
  // The RIC's own account of what it received, per node, against the file.
  std::string const out = ric->out();
  size_t const at = out.find("summary node=firehose ");
  ASSERT_NE(at, std::string::npos) << out;
  uint64_t received = 0, stored = 0;
  ASSERT_EQ(sscanf(out.c_str() + at, "summary node=firehose indications=%*u samples=%lu stored=%lu", &received, &stored),
            2);
  EXPECT_GT(received, 0u);
  EXPECT_EQ(stored, received);
  // (At 1 ms two indications may share a millisecond time stamp, so rows
  // are not unique per instant here.)
  EXPECT_EQ(q("select count(*) from samples"), std::to_string(received));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(kStartMs), 0);
}

TEST_F(RicProcess, StartUpErrorsAreOneLineAndANonZeroExit)
{
  struct bad_start {
    char const* name;
    std::vector<std::string> args;
    int status;
    char const* says;
  };
  std::vector<bad_start> cases = {
      {"unknown period", {"--period", "3_ms"}, 2, "unknown period name '3_ms'"},
      {"database in a missing folder", {"--db", dir_.path("no/such/dir/x.db")}, 1, "cannot record"},
      {"listen address", {"--listen", "localhost:1"}, 2, "bad IPv4 address"},
      {"control without text", {"--control", "7"}, 2, "bad --control"},
      {"unknown store", {"--store", "pg://user:secret@h/db"}, 1, "unknown store scheme 'pg'"},
  };
  // Where the kernel refuses SCTP, asking for it is an error too.
  if (!e2net::sctp_available())
    cases.push_back({"sctp without the kernel's", {"--transport", "sctp"}, 1, "offers no SCTP"});
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {PKT_SM_RIC_PATH, "--listen", "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    process p(argv, dir_.path("bad.out"), dir_.path("bad.err"));
    EXPECT_EQ(p.wait_exit(kStartMs), c.status);
    std::string const err = p.err();
    EXPECT_EQ(count_lines(err, "pkt-sm-ric"), 1u) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(err.find("secret"), std::string::npos) << "a URL's credentials are never echoed";
  }
}

// --- Bad peers ---------------------------------------------------------------

std::vector<uint8_t> frame(e2_msg_type t, std::vector<std::string> const& parts)
{
  std::vector<std::span<uint8_t const>> spans;
  for (auto const& p : parts) spans.emplace_back(reinterpret_cast<uint8_t const*>(p.data()), p.size());
  std::vector<uint8_t> out;
  e2net::encode_e2_frame(t, spans, &out);
  return out;
}

std::vector<uint8_t> setup(std::string const& node, uint16_t id = 149, std::string const& name = "E2SM-PKT")
{
  std::string idrev(4, '\0');
  memcpy(idrev.data(), &id, 2);
  idrev[2] = 1;
  return frame(e2_msg_type::setup_request, {node, idrev, name, "1.3.6.1.4.1.53148.1.1.2.149", "PKT_STATS_V0"});
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, std::vector<uint8_t> const& b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(RicProcess, EachBadPeerIsClosedAloneAndLeavesNoSample)
{
  auto ric = start_ric();
  auto good = start_agent("good", 2, 2, 150);
  ASSERT_TRUE(wait_for([&] { return q("select count(*) from samples where node_id = 'good'") > "0"; }, kStartMs));

  // A peer that sends half a frame and stalls holds its own buffer and
  // nothing else: it stays connected through every case below.
  int const stalled = connect_loopback(port_);
  ASSERT_GE(stalled, 0);
  std::vector<uint8_t> half = cat(setup("stalled"),
                                  frame(e2_msg_type::indication, {std::string(4, '\0'), std::string(8 << 20, 's'), ""}));
  half.resize(half.size() - (4 << 20));
  ASSERT_TRUE(send_all(stalled, half));

  std::vector<uint8_t> indication = frame(e2_msg_type::indication, {std::string(4, '\0'), std::string(12, '\0'), ""});
  std::vector<uint8_t> big_header(indication.begin(), indication.begin() + e2net::kFrameHeaderLen);
  uint32_t const big = (16u << 20) + 1;
  memcpy(big_header.data() + 8, &big, 4);
  std::vector<uint8_t> wrong_magic = indication;
  wrong_magic[1] = 'X';
  std::vector<uint8_t> unknown_type = indication;
  unknown_type[3] = 42;
  std::vector<uint8_t> half_setup = setup("half");
  half_setup.resize(half_setup.size() / 2);
  std::vector<uint8_t> bad_face = frame(e2_msg_type::indication, {"abc", std::string(12, '\0'), ""});

  struct bad_peer {
    char const* name;
    std::vector<uint8_t> bytes;
    bool client_closes;  // the peer hangs up itself after sending
    bool expect_failure_frame;
  };
  bad_peer const cases[] = {
      {"garbage", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'}, false, false},
      {"wrong magic", wrong_magic, false, false},
      {"unknown type", unknown_type, false, false},
      {"oversize length", big_header, false, false},
      {"truncated frame then close", half_setup, true, false},
      {"another RAN function", setup("other-rf", 148), false, true},
      {"another short name", setup("other-name", 149, "E2SM-KPM"), false, true},
      {"node id not printable", setup(std::string("bad\x01id")), false, false},
      {"node id too long", setup(std::string(65, 'n')), false, false},
      {"node id already connected", setup("good"), false, true},
      {"indication before setup", indication, false, false},
      {"indication the RIC face rejects", cat(setup("face-reject"), bad_face), false, false},
      {"second setup on one connection", cat(setup("twice"), setup("twice")), false, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    int const fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.bytes));
    if (c.client_closes) {
      close(fd);
      continue;
    }
    std::vector<uint8_t> got;
    EXPECT_TRUE(read_until_closed(fd, kStartMs, &got)) << "the RIC closes the connection";
    close(fd);
    if (c.expect_failure_frame) {
      e2net::e2_frame f;
      ASSERT_EQ(e2net::decode_e2_frame(got, &f).status, e2net::decode_status::frame);
      EXPECT_EQ(f.type, e2_msg_type::setup_failure);
    }
  }
  ASSERT_EQ(good->wait_exit(kRunMs), 0) << good->err();
  EXPECT_TRUE(ric->running());
  EXPECT_EQ(q("select connected from nodes where node_id = 'stalled'"), "1");
  stop_ric(*ric);
  close(stalled);

  expect_recorded_exactly(agent_summary(good->out()));
  EXPECT_EQ(q("select group_concat(distinct node_id) from samples"), "good");
  // Only the setups that passed are nodes; none of them recorded a sample.
  EXPECT_EQ(q("select group_concat(node_id, ',') from (select node_id from nodes order by node_id)"),
            "face-reject,good,stalled,twice");
  std::string const log = ric->err();
  EXPECT_GE(count_lines(log, "pkt-sm-ric: closing "), std::size(cases) - 1) << log;
}

}  // namespace
