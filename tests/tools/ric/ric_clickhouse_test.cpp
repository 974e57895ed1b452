// The RIC program recording into ClickHouse: real agents over loopback, real
// servers started for the test. What the tables hold afterwards is compared
// with what each agent says it sent, through one server, through a
// Distributed table that two RICs share, and across a store outage.

#include <gtest/gtest.h>

#include <map>

#include "support/clickhouse_server.h"
#include "tools/support/deploy_support.h"

namespace {

using namespace deploy;

// Runs the RIC and agent programs as separate processes against ClickHouse servers and checks the
// tables by SQL. A test starts the server, then a RIC, then agents that each send a fixed number
// of indications; finish() collects the agents' JSON summaries, stop_ric() ends the RIC, and
// expect_recorded_exactly() compares each summary with the tables. That order matters, because the
// exact comparison is only meaningful once the agents have finished sending and the RIC has
// exited.
constexpr int kStartMs = 10000;
// Applies to each process waited for separately, not to a test as a whole.
constexpr int kRunMs = 30000;

class RicClickHouse : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running, so a machine without ClickHouse reports a skip
  // and not a failure.
  void SetUp() override
  {
    if (!pkt_test::clickhouse_installed()) GTEST_SKIP() << pkt_test::k_no_clickhouse;
  }

  // Returns once the port accepts connections, so agents can be started straight away. The tag
  // names the output files and must differ between RICs in one test.
  std::unique_ptr<process> start_ric(int port, std::string const& store_url, std::string const& tag)
  {
    std::vector<std::string> argv = {PKT_SM_RIC_PATH,
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(port),
                                     "--store",
                                     store_url,
                                     "--writers",
                                     "2",
                                     "--batch-ms",
                                     "20",
                                     "--quiet"};
    auto p = std::make_unique<process>(argv, dir_.path(tag + ".out"), dir_.path(tag + ".err"));
    // The wait also ends when the process dies, so a RIC that fails at startup is reported at once
    // with its stderr instead of after the full timeout.
    EXPECT_TRUE(wait_for([&] { return port_open(port) || !p->running(); }, kStartMs) && p->running())
        << "the RIC did not come up:\n"
        << p->err();
    return p;
  }

  // Returns without waiting for the agent to connect. The node name also names the output files,
  // so gnb_id must be unique within a test. The seed follows from the shape, e.g. 4 UEs with 2
  // bearers give 126, so a given shape is started with the same seed on every run.
  std::unique_ptr<process> start_agent(int port, uint32_t gnb_id, int ues, int bearers, int count)
  {
    std::string const node = gnb_text(gnb_id);
    std::vector<std::string> argv = {PKT_SM_AGENT_PATH,
                                     "--ric",
                                     "127.0.0.1:" + std::to_string(port),
                                     "--node",
                                     node,
                                     "--ues",
                                     std::to_string(ues),
                                     "--bearers",
                                     std::to_string(bearers),
                                     "--count",
                                     std::to_string(count),
                                     "--seed",
                                     std::to_string(ues * 31 + bearers),
                                     "--retry-max-ms",
                                     "200"};
    return std::make_unique<process>(argv, dir_.path(node + ".out"), dir_.path(node + ".err"));
  }

  // Waits for every agent and returns their exit summaries.
  std::vector<nlohmann::json> finish(std::vector<std::unique_ptr<process>>& agents)
  {
    // Kept in the order of the agents; each one must exit with 0 and leave a summary that parses
    // as an object.
    std::vector<nlohmann::json> sent;
    for (auto& a : agents) {
      EXPECT_EQ(a->wait_exit(kRunMs), 0) << a->err();
      sent.push_back(agent_summary(a->out()));
      EXPECT_TRUE(sent.back().is_object()) << a->out();
    }
    return sent;
  }

  void stop_ric(process& ric)
  {
    // The RIC has to end by itself with status 0 after SIGTERM. The exact table checks follow this
    // call, so rows it still held at the signal must have been written by then.
    ric.signal(SIGTERM);
    EXPECT_EQ(ric.wait_exit(kRunMs), 0) << ric.err();
  }

  // The tables against an agent's summary: one row per bearer per indication,
  // the same counter sums, no row twice, the node once. A row written twice
  // repeats every column; two indications that share a millisecond time
  // stamp (a timer that fired late, then on time) do not, since the
  // simulated RAN draws its buffer occupancies and waiting time afresh at
  // every read.
  static void expect_recorded_exactly(pkt_test::clickhouse_server const& ch, nlohmann::json const& a,
                                      unsigned shard = 0)
  {
    std::string const node = a["node_id"];
    SCOPED_TRACE("node " + node);
    // Starts with FROM so that it can be appended to any SELECT list below.
    std::string const where = " FROM pkt.samples WHERE node_id = '" + node + "'";
    EXPECT_EQ(ch.value("SELECT count()" + where, shard), std::to_string(a["rows"].get<uint64_t>()));
    std::string got, want;
    // The four sums are joined into one string, so a mismatch in one column shows the others
    // beside it.
    for (char const* col : {"txpdu_bytes", "rxpdu_bytes", "txpdu_pkts", "rxpdu_pkts"}) {
      got += ch.value(std::string("SELECT sum(") + col + ")" + where, shard) + " ";
      want += std::to_string(a["sums"][col].get<uint64_t>()) + " ";
    }
    EXPECT_EQ(got, want) << "txpdu_bytes rxpdu_bytes txpdu_pkts rxpdu_pkts";
    EXPECT_EQ(ch.value("SELECT count() FROM (SELECT count() AS c" + where +
                           " GROUP BY rnti, rbid, tstamp, txbuf_occ_bytes, rxbuf_occ_bytes, txpdu_wt_ms, txpdu_bytes"
                           " HAVING c > 1)",
                       shard),
              "0");
    // FINAL merges row versions at query time, so the count is of nodes and not of updates written
    // for them. With a single row, any() simply returns its value; connected is 0 because the
    // agent has already gone.
    EXPECT_EQ(ch.value("SELECT count(), any(connected), any(short_name), any(drops) FROM pkt.nodes FINAL WHERE "
                       "node_id = '" +
                           node + "' FORMAT TSV",
                       shard),
              "1\t0\tE2SM-PKT\t0");
  }

  // Each test has its own fixture object, so file names need to be unique only within one test.
  // The processes are locals of the test body and are destroyed before this directory.
  scratch dir_;
};

TEST_F(RicClickHouse, OneServerThreeAgentsRecordedExactly)
{
  pkt_test::clickhouse_server ch;
  ASSERT_TRUE(ch.started());
  int const port = free_port();
  auto ric = start_ric(port, ch.url("pkt"), "ric");
  struct {
    uint32_t node;
    // Rows are ues * bearers * count: 40 + 240 + 25600 = 25880, the total expected below. Changing
    // a shape means changing both literals.
    int ues, bearers, count;
  } const shapes[] = {{11, 1, 1, 40}, {42, 4, 2, 30}, {6416, 64, 16, 25}};
  std::vector<std::unique_ptr<process>> agents;
  for (auto const& s : shapes) agents.push_back(start_agent(port, s.node, s.ues, s.bearers, s.count));
  auto const sent = finish(agents);
  stop_ric(*ric);
  for (auto const& a : sent) expect_recorded_exactly(ch, a);
  EXPECT_EQ(ch.value("SELECT count() FROM pkt.samples"), "25880");
  EXPECT_EQ(count_lines(ric->out(), "stored=25880 dropped=0"), 1u) << ric->out();
}

TEST_F(RicClickHouse, TwoRicsShareTwoShardsThroughTheDistributedTable)
{
  pkt_test::clickhouse_server ch(pkt_test::clickhouse_server::TWO_SHARDS);
  ASSERT_TRUE(ch.started());
  int const port[2] = {free_port(), free_port()};
  // Each RIC is given the URL of a different shard, so both servers take part in the writing.
  std::unique_ptr<process> rics[2] = {start_ric(port[0], ch.url("pkt", 0), "ric0"),
                                      start_ric(port[1], ch.url("pkt", 1), "ric1")};
  std::vector<std::unique_ptr<process>> agents;
  // Gives nodes 100 to 102 to the first RIC and 200 to 202 to the second. The ids must not
  // overlap, since the checks select rows by node_id.
  for (int r = 0; r < 2; ++r)
    for (int k = 0; k < 3; ++k) agents.push_back(start_agent(port[r], uint32_t(100 * (r + 1) + k), 2 + k, 3, 30));
  auto const sent = finish(agents);
  for (auto& r : rics) stop_ric(*r);

  // Each shard's Distributed table sees every node of both RICs, once.
  for (unsigned shard = 0; shard < 2; ++shard) {
    SCOPED_TRACE("through shard " + std::to_string(shard));
    // Both figures are needed: 6 distinct ids rule out a missing node, and 6 rows rule out one
    // listed twice.
    EXPECT_EQ(ch.value("SELECT count(), uniqExact(node_id) FROM pkt.nodes FINAL FORMAT TSV", shard), "6\t6");
    for (auto const& a : sent) expect_recorded_exactly(ch, a, shard);
  }
  // And the rows are spread: each node lives on exactly one shard.
  std::string const local =
      "SELECT node_id, count() FROM pkt.samples_local GROUP BY node_id ORDER BY node_id FORMAT TSV";
  std::string const on0 = ch.value(local, 0), on1 = ch.value(local, 1);
  EXPECT_FALSE(on0.empty());
  EXPECT_FALSE(on1.empty());
  // The local tables must add up to what the Distributed table returns, so no row is hidden from
  // it or counted twice.
  EXPECT_EQ(std::stoull(ch.value("SELECT count() FROM pkt.samples_local", 0)) +
                std::stoull(ch.value("SELECT count() FROM pkt.samples_local", 1)),
            std::stoull(ch.value("SELECT count() FROM pkt.samples", 0)));
}

TEST_F(RicClickHouse, TheStoreStoppedMidRunLosesNothingAndWritesNothingTwice)
{
  pkt_test::clickhouse_server ch;
  ASSERT_TRUE(ch.started());
  int const port = free_port();
  auto ric = start_ric(port, ch.url("pkt"), "ric");
  std::vector<std::unique_ptr<process>> agents;
  agents.push_back(start_agent(port, 84, 8, 4, 350));
  agents.push_back(start_agent(port, 22, 2, 2, 350));
  // Makes sure rows were stored before the outage begins. The comparison is between strings, which
  // works because a non-zero count starts with a digit above 0 and an empty answer sorts below
  // "0".
  ASSERT_TRUE(wait_for([&] { return ch.value("SELECT count() FROM pkt.samples") > "0"; }, kStartMs));
  ch.stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // Restarts the same server object; the rows stored before the stop must still be there, as the
  // final counts include them.
  ASSERT_TRUE(ch.start());
  auto const sent = finish(agents);
  stop_ric(*ric);
  for (auto const& a : sent) expect_recorded_exactly(ch, a);
  // Shows that the RIC really ran into the outage and recovered. Without these two checks the
  // exact counts could also pass if no write had met the stopped server.
  EXPECT_NE(ric->err().find("holding the rows and retrying"), std::string::npos) << ric->err();
  EXPECT_NE(ric->err().find("again after"), std::string::npos) << ric->err();
}

}  // namespace
