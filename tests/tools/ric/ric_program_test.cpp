// The RIC program with real agents over loopback: what the database holds
// afterwards against what each agent says it sent, the faults (an agent
// killed, the RIC restarted, SIGTERM with samples in flight) and a table of
// bad peers on raw sockets beside a good agent.

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "e2/transport.h"
#include "store/sample_schema.h"
#include "tools/support/deploy_support.h"

namespace {

using namespace deploy;

// Upper bound in milliseconds for a state to appear: the port opening, a row arriving, the next
// PDU on a raw socket, or a process that should end at once.
constexpr int kStartMs = 10000;
// Upper bound in milliseconds for longer work: an agent sending its whole count, or the RIC
// flushing and exiting after a signal.
constexpr int kRunMs = 30000;

// googletest builds a new fixture object for each test, so each one gets its own scratch folder,
// port and database path. The RIC and the agents run as separate processes; a test learns what
// they did from their exit status, their captured output and SQL on the database file.
class RicProcess : public ::testing::Test {
 protected:
  // Returns once the port accepts connections, so a caller may start agents straight away. The tag
  // names the two output files; a test that starts the RIC more than once passes different tags to
  // keep each run's log apart.
  std::unique_ptr<process> start_ric(std::vector<std::string> extra = {}, std::string const& tag = "ric")
  {
    std::vector<std::string> argv = {PKT_SM_RIC_PATH, "--listen", "127.0.0.1:" + std::to_string(port_), "--db", db_,
                                     "--batch-ms",    "20"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<process>(argv, dir_.path(tag + ".out"), dir_.path(tag + ".err"));
    // The wait also ends when the process dies, so a failed start reports its stderr without using
    // up the whole timeout; running() then tells the two outcomes apart. EXPECT is used because
    // the fatal ASSERT macros do not compile in a function that returns a value.
    EXPECT_TRUE(wait_for([&] { return port_open(port_) || !p->running(); }, kStartMs) && p->running())
        << "the RIC did not come up:\n"
        << p->err();
    return p;
  }

  std::unique_ptr<process> start_agent(uint32_t gnb_id, int ues, int bearers, int count,
                                       std::vector<std::string> extra = {})
  {
    std::string const node = gnb_text(gnb_id);
    // The seed follows from the shape: 4 UEs with 2 bearers give 4 * 31 + 2 = 126. A shape thus
    // gets the same seed at every run, while the three shapes of the first test get 32, 126 and
    // 2000.
    std::vector<std::string> argv = {PKT_SM_AGENT_PATH,
                                     "--ric",
                                     "127.0.0.1:" + std::to_string(port_),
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
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<process>(argv, dir_.path(node + ".out"), dir_.path(node + ".err"));
  }

  // Stops the RIC as an operator does and requires a clean exit.
  void stop_ric(process& ric)
  {
    // The summary lines and the nodes' final connected = 0 are there to check once the RIC has
    // exited, so tests call this before they compare the database with what the agents sent.
    ric.signal(SIGTERM);
    EXPECT_EQ(ric.wait_exit(kRunMs), 0) << ric.err();
  }

  // Results come back as text, which is why the tests compare with "0" or "3" and convert with
  // atoi or strtoull where they need arithmetic.
  std::string q(std::string const& sql) { return query_one(db_, sql); }

  // A token file of the given mode, one per mode.
  std::string token_file(mode_t mode)
  {
    // The name carries the mode in decimal: 0600 gives token-384, 0640 token-416 and 0644
    // token-420, so files of different modes do not overwrite one another.
    std::string const path = dir_.path("token-" + std::to_string(mode));
    FILE* f = fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      fputs("t0ken\n", f);
      fclose(f);
    }
    // fopen creates the file with a mode cut down by the umask of whoever runs the tests. The
    // explicit chmod makes the permission bits exactly those the case is about.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  // The database against an agent's summary: one row per bearer per
  // indication, the same counter sums, no row twice.
  void expect_recorded_exactly(nlohmann::json const& a)
  {
    // Takes one summary object as the agent prints it. Call it when the agent has ended and the
    // RIC has stopped; before that, rows may still be waiting in a batch and the counts would
    // differ for no fault of the recording.
    std::string const node = a["node_id"];
    SCOPED_TRACE("node " + node);
    std::string const where = " from samples where node_id = '" + node + "'";
    EXPECT_EQ(q("select count(*)" + where), std::to_string(a["rows"].get<uint64_t>()));
    // The row count alone would not notice a row stored with wrong values or two counters swapped,
    // so four columns are summed as well. SQL's sum over no rows is NULL; coalesce turns it into
    // 0, so a node without rows still compares as a number.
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
    // The inner query yields one row for each group that holds more than one sample, so the outer
    // count is the number of repeated rows' groups and has to be 0. It needs no agent summary,
    // which makes it usable for an agent that was killed.
    EXPECT_EQ(q("select count(*) from (select 1 from samples where node_id = '" + node +
                "' group by rnti, rbid, tstamp, txbuf_occ_bytes, rxbuf_occ_bytes, txpdu_wt_ms, txpdu_bytes"
                " having count(*) > 1)"),
              "0");
  }

  // Members are initialised in the order they are declared, and db_ is a path inside dir_, so dir_
  // has to stay first. It is also destroyed last of the three.
  scratch dir_;
  int port_ = free_port();
  std::string db_ = dir_.path("pkt_stats.db");
};

TEST_F(RicProcess, ThreeAgentsOfDifferentShapesAreRecordedExactly)
{
  // The text before the colon is the action number and the rest is the control text. Both are
  // looked for again in each agent's last_ctrl below.
  auto ric = start_ric({"--control", "5:boost rb 1"});
  struct shape {
    uint32_t node;
    int ues, bearers, count;
  };
  shape const shapes[] = {{11, 1, 1, 40}, {42, 4, 2, 30}, {6416, 64, 16, 25}};
  std::vector<std::unique_ptr<process>> agents;
  // All three agents are started before the first is waited for, so the RIC serves the three
  // connections side by side.
  for (auto const& s : shapes) agents.push_back(start_agent(s.node, s.ues, s.bearers, s.count));
  std::vector<nlohmann::json> sent;
  for (size_t i = 0; i < agents.size(); ++i) {
    // These checks are fatal because sent[i] is indexed by shape further down; going on after a
    // failed agent would pair a summary with the wrong shape.
    ASSERT_EQ(agents[i]->wait_exit(kRunMs), 0) << agents[i]->err();
    sent.push_back(agent_summary(agents[i]->out()));
    ASSERT_TRUE(sent.back().is_object()) << agents[i]->out();
  }
  stop_ric(*ric);

  for (size_t i = 0; i < std::size(shapes); ++i) {
    auto const& a = sent[i];
    SCOPED_TRACE(gnb_text(shapes[i].node));
    EXPECT_EQ(a["indications"], shapes[i].count);
    EXPECT_EQ(a["rows"], uint64_t(shapes[i].count) * uint64_t(shapes[i].ues) * uint64_t(shapes[i].bearers));
    expect_recorded_exactly(a);
    EXPECT_EQ(a["ctrl_received"], 1) << "the control request reaches every RAN once";
    EXPECT_EQ(a["last_ctrl"]["action"], 5);
    EXPECT_EQ(a["last_ctrl"]["text"], "boost rb 1");
    // The last two expressions are comparisons, which SQLite returns as 1 when true. The expected
    // row thus reads: function 149, E2SM-PKT, not connected any more, no drops, time stamps in
    // order, address on loopback.
    auto const node = query(db_, std::string("select ran_function_id, short_name, connected, drops, "
                                             "first_seen_ms <= last_seen_ms, address like '127.0.0.1:%' "
                                             "from nodes where node_id = '") +
                                     gnb_text(shapes[i].node) + "'");
    ASSERT_EQ(node.size(), 1u);
    EXPECT_EQ(node[0], (std::vector<std::string>{"149", "E2SM-PKT", "0", "0", "1", "1"}));
  }
  EXPECT_EQ(q("select count(*) from nodes"), "3");
  std::string const out = ric->out();
  EXPECT_EQ(count_lines(out, "pkt-sm-ric: summary node="), 3u) << out;
  // The totals follow from the shapes. Indications: 40 + 30 + 25 = 95. Samples: 40 * 1 * 1 + 30 *
  // 4 * 2 + 25 * 64 * 16 = 40 + 240 + 25600 = 25880, all of them stored. A change to a shape has
  // to be carried into this line.
  EXPECT_EQ(count_lines(out, "pkt-sm-ric: summary total nodes=3 indications=95 samples=25880 stored=25880 dropped=0"),
            1u)
      << out;
}

TEST_F(RicProcess, FiftyNodesOfOneAgentProcessAreEachRecordedExactly)
{
  auto ric = start_ric({"--control", "7:node k"});
  // Each node sends 12 indications of 3 UEs with 2 bearers, that is 72 rows. Fifty nodes make 600
  // indications and 3600 rows, the numbers written out in the RIC's summary line at the end.
  constexpr int kNodes = 50, kCount = 12;
  std::vector<std::string> argv = {PKT_SM_AGENT_PATH,
                                   "--ric",
                                   "127.0.0.1:" + std::to_string(port_),
                                   "--nodes",
                                   std::to_string(kNodes),
                                   "--gnb-id",
                                   "700",
                                   "--ues",
                                   "3",
                                   "--bearers",
                                   "2",
                                   "--count",
                                   std::to_string(kCount),
                                   "--seed",
                                   "9",
                                   "--retry-max-ms",
                                   "200"};
  process agent(argv, dir_.path("fleet.out"), dir_.path("fleet.err"));
  ASSERT_EQ(agent.wait_exit(kRunMs), 0) << agent.err();
  stop_ric(*ric);

  // One summary per node, then the total (the plug-in's own lines beside).
  std::vector<nlohmann::json> lines;
  std::istringstream in(agent.out());
  // Only lines that begin like a JSON object are kept. With the last argument false the parser
  // returns a discarded value for malformed text instead of throwing, so a broken line fails in
  // the checks below and not as an exception here.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("{\"", 0) == 0) lines.push_back(nlohmann::json::parse(line, nullptr, false));
  // Fatal, since the loop below indexes the first fifty entries and the reference to the total
  // takes the last one.
  ASSERT_EQ(lines.size(), size_t{kNodes} + 1) << agent.out();
  nlohmann::json const& total = lines.back();
  uint64_t rows = 0, tx = 0;
  std::set<uint64_t> traffic;  // each node's own seed: its own bytes
  for (int k = 0; k < kNodes; ++k) {
    nlohmann::json const& a = lines[static_cast<size_t>(k)];
    // Fixes the order of the summaries too: line k belongs to gNB id 700 + k, so the ids run from
    // 700 to 749.
    ASSERT_EQ(a["node_id"], gnb_text(700 + static_cast<uint32_t>(k)));
    EXPECT_EQ(a["indications"], kCount);
    EXPECT_EQ(a["rows"], kCount * 3 * 2);
    EXPECT_EQ(a["connects"], 1);
    EXPECT_EQ(a["ctrl_received"], 1) << "each node's own RAN takes its control, once";
    EXPECT_EQ(a["last_ctrl"]["text"], "node k");
    expect_recorded_exactly(a);
    // The per-node figures are added up here and compared afterwards with the agent's own total
    // line, and the row sum with the whole samples table.
    rows += a["rows"].get<uint64_t>();
    tx += a["sums"]["txpdu_bytes"].get<uint64_t>();
    traffic.insert(a["sums"]["txpdu_bytes"].get<uint64_t>());
  }
  // Two different seeds may happen to give the same byte sum, so full distinctness is not asked
  // for. More than 25 different sums among 50 nodes is enough to rule out one seed used by all.
  EXPECT_GT(traffic.size(), size_t{kNodes} / 2) << "nodes that all sent the same traffic share a seed";
  EXPECT_EQ(total["nodes"], kNodes);
  EXPECT_EQ(total["indications"], kNodes * kCount);
  EXPECT_EQ(total["rows"], rows);
  EXPECT_EQ(total["sums"]["txpdu_bytes"], tx);
  EXPECT_EQ(total["ctrl_received"], kNodes);
  EXPECT_EQ(q("select count(*) from nodes"), std::to_string(kNodes));
  // Counting the table without a node filter also catches rows filed under an id outside the
  // fifty, which the per-node checks cannot see.
  EXPECT_EQ(q("select count(*) from samples"), std::to_string(rows));
  EXPECT_EQ(
      count_lines(ric->out(), "pkt-sm-ric: summary total nodes=50 indications=600 samples=3600 stored=3600 dropped=0"),
      1u)
      << ric->out();
}

// No RIC is started here: the agent has to refuse these options by itself, with status 2 and a
// message that names the reason, although nothing listens at the address it is given.
TEST_F(RicProcess, ManyNodeRunsRefuseWhatNamesOneNode)
{
  struct refusal {
    std::vector<std::string> args;
    char const* says;
  };
  // The id limits are reached by counting up from the first node. Starting at 4294967294, the
  // third of 3 nodes would be 4294967296, one past the largest 32-bit value. 4194303 is 2^22 - 1,
  // so with a length of 22 a second node no longer fits. The last two cases combine --nodes with
  // options that belong to a single node.
  refusal const cases[] = {
      {{"--nodes", "3", "--gnb-id", "4294967294"}, "within their length"},
      {{"--nodes", "2", "--node", "gnb-001-01-3.22", "--nodes", "5000000"}, "bad --nodes"},
      {{"--nodes", "2", "--node", "gnb-001-01-4194303.22"}, "within their length"},
      {{"--nodes", "2", "--replay", "x.db", "--replay-node", "gnb-x"}, "takes no --nodes"},
      {{"--nodes", "2", "--tls-cert", "c", "--tls-key", "k", "--tls-ca", "a"}, "TLS takes no --nodes"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> argv = {PKT_SM_AGENT_PATH, "--ric", "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    process p(argv, dir_.path("r.out"), dir_.path("r.err"));
    EXPECT_EQ(p.wait_exit(kStartMs), 2);
    EXPECT_NE(p.err().find(c.says), std::string::npos) << p.err();
  }
}

// A second agent started with a live node's id is refused with words that
// say what to look for, waits longer each time, and ends with status 3
// after five refusals in a row; the first goes on untouched.
TEST_F(RicProcess, ASecondAgentWithALiveIdIsToldWhyAndGivesUp)
{
  auto ric = start_ric();
  // A count of 100000 keeps the first agent sending for longer than the second one needs to
  // collect its five refusals; it is ended by a signal further down.
  auto first = start_agent(21, 2, 2, 100000);
  // The second agent may start only once the RIC has registered the first. Otherwise the two would
  // race for the id and the wrong one could be refused.
  ASSERT_TRUE(
      wait_for([&] { return q("select connected from nodes where node_id = 'gnb-001-01-21'") == "1"; }, kStartMs));
  // With a first wait of 50 ms that doubles, the waits are 50, 100, 200 and 400 ms, 750 ms in all.
  // The fifth refusal is followed by giving up, not by a wait, hence five refusals but four
  // "asking again" lines.
  auto second = start_agent(21, 2, 2, 10, {"--refusal-retry-ms", "50"});
  EXPECT_EQ(second->wait_exit(kRunMs), 3) << second->err();
  std::string const err = second->err();
  EXPECT_EQ(count_lines(err,
                        "refused: E2 setup refused (ricService/ric-resource-limit): another connection holds "
                        "gnb-001-01-21 at the RIC; is a second agent running with that --gnb-id"),
            5u)
      << err;
  for (char const* wait : {"asking again in 50 ms", "asking again in 100 ms", "asking again in 200 ms",
                           "asking again in 400 ms", "5 refusals in a row, giving up"})
    EXPECT_NE(err.find(wait), std::string::npos) << wait << "\n" << err;
  // A refused setup must be reported as a refusal. Reporting it as a lost connection as well would
  // send the operator looking for a network problem.
  EXPECT_EQ(err.find("connection lost"), std::string::npos) << err;
  EXPECT_EQ(count_lines(ric->err(),
                        "E2 setup as gnb-001-01-21 refused (ricService/ric-resource-limit): another "
                        "connection holds gnb-001-01-21 (from 127.0.0.1:"),
            5u)
      << ric->err();
  EXPECT_TRUE(first->running());
  // The agent is stopped before the RIC, so that everything it counted as sent can still be
  // received and flushed. Only then can the exact comparison at the end hold.
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait_exit(kRunMs), 0) << first->err();
  stop_ric(*ric);
  expect_recorded_exactly(agent_summary(first->out()));
}

TEST_F(RicProcess, AKilledAgentIsMarkedDownAndTheOthersGoOn)
{
  auto ric = start_ric();
  auto victim = start_agent(666, 4, 4, 100000);
  auto other = start_agent(7, 2, 3, 60);
  ASSERT_TRUE(wait_for(
      [&] {
        // This compares strings: any count from 1 upwards sorts after "0", while an empty result
        // sorts before it. Rows and the connected mark are both awaited, so the kill hits a node
        // that is fully set up and recording.
        return q("select count(*) from samples where node_id = 'gnb-001-01-666'") > "0" &&
               q("select connected from nodes where node_id = 'gnb-001-01-666'") == "1";
      },
      kStartMs));
  // SIGKILL gives the agent no chance to say goodbye, so the RIC has to notice from the connection
  // alone that the node is gone.
  victim->signal(SIGKILL);
  // A process ended by a signal has no exit code of its own; -1 is the value expected for it here.
  ASSERT_EQ(victim->wait_exit(kStartMs), -1);
  EXPECT_TRUE(
      wait_for([&] { return q("select connected from nodes where node_id = 'gnb-001-01-666'") == "0"; }, kStartMs))
      << "the RIC marks the node disconnected while it serves on";
  ASSERT_EQ(other->wait_exit(kRunMs), 0) << other->err();
  EXPECT_TRUE(ric->running());
  stop_ric(*ric);
  expect_recorded_exactly(agent_summary(other->out()));
  // The killed agent printed no summary to compare with, so its rows can only be checked for
  // repeats.
  expect_no_duplicates("gnb-001-01-666");
}

TEST_F(RicProcess, AgentsReconnectToARestartedRicOnTheSameDatabase)
{
  auto ric = start_ric({}, "ric1");
  auto agent = start_agent(5, 3, 2, 120);
  // One indication of this agent carries 3 * 2 = 6 rows, so this waits for about 20 of its 120
  // indications. The rest is left for the time after the restart.
  ASSERT_TRUE(wait_for([&] { return std::atoi(q("select count(*) from samples").c_str()) >= 6 * 20; }, kStartMs));
  stop_ric(*ric);
  std::string const first_run = q("select count(*) from samples");
  // The newest time stamp of the first run marks the border between the two runs: rows above it,
  // checked for at the end, were recorded by the second RIC.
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
  // The allowance is 6 * 3 = 18 rows, three whole indications. With 720 rows sent, between 702 and
  // 720 have to be in the file.
  EXPECT_GE(rows + 6 * 3, a["rows"].get<uint64_t>());
  EXPECT_GT(std::atoi(q("select count(*) from samples where tstamp > " + std::to_string(gap_from)).c_str()), 0);
  expect_no_duplicates(gnb_text(5));
  // One string holds three checks: one row in nodes, so the reconnect did not add a second; nobody
  // connected after the stop; and a last-seen time later than the first.
  EXPECT_EQ(q("select count(*) || ' ' || sum(connected) || ' ' || (first_seen_ms < last_seen_ms) from nodes"), "1 0 1");
}

TEST_F(RicProcess, SigtermFlushesEverySampleReceived)
{
  // An indication of the agent below holds 16 * 16 = 256 rows, which does not divide the batch
  // size of 500. Together with the 1 ms period this makes it likely that a partly filled batch is
  // pending when the signal comes.
  auto ric = start_ric({"--period", "1_ms", "--batch-rows", "500"});
  // At one indication per millisecond a million of them would take over a quarter of an hour, so
  // the agent is still sending when the RIC is told to stop.
  auto agent = start_agent(1616, 16, 16, 1000000);
  ASSERT_TRUE(wait_for([&] { return std::atoi(q("select count(*) from samples").c_str()) > 256 * 20; }, kStartMs));
  stop_ric(*ric);
  // The RIC's own account of what it received, per node, against the file.
  std::string const out = ric->out();
  size_t const at = out.find("summary node=gnb-001-01-1616 ");
  ASSERT_NE(at, std::string::npos) << out;
  uint64_t received = 0, stored = 0;
  // The indication count is read but not assigned (%*u), so two conversions are the full result.
  // The RIC's own figure is used because the agent may have written more than the RIC had received
  // by the time it stopped.
  ASSERT_EQ(sscanf(out.c_str() + at, "summary node=gnb-001-01-1616 indications=%*u samples=%lu stored=%lu", &received,
                   &stored),
            2);
  EXPECT_GT(received, 0u);
  EXPECT_EQ(stored, received);
  // (At 1 ms two indications may share a millisecond time stamp, so rows
  // are not unique per instant here.)
  EXPECT_EQ(q("select count(*) from samples"), std::to_string(received));
  // The agent outlives the RIC here and has no connection any more. It still has to end cleanly
  // when asked.
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(kStartMs), 0);
}

// The signal table of docs/deployment.md: each stop signal is a clean stop
// (every row received flushed, subscriptions deleted, nodes marked
// disconnected, the summary, exit 0); the ignored ones change nothing.
TEST_F(RicProcess, EveryStopSignalStopsCleanlyAndTheOthersAreIgnored)
{
  // One agent lives through all six RIC runs and reconnects to each new one. The short minimum
  // retry time keeps the gaps between the runs small.
  auto agent = start_agent(77, 4, 4, 1000000, {"--retry-min-ms", "20"});
  // The real-time signal numbers are looked up at run time by the C library, so this array can be
  // const but not constexpr.
  int const ignored[] = {SIGUSR1,   SIGUSR2, SIGALRM, SIGPIPE,      SIGXFSZ,
                         SIGVTALRM, SIGPROF, SIGIO,   SIGRTMIN + 3, SIGRTMAX};
  int deletes = 0;
  for (int stop : {SIGHUP, SIGQUIT, SIGXCPU, SIGPWR, SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(stop));
    auto ric = start_ric({}, "ric-" + std::to_string(stop));
    auto rows = [&] { return std::atol(q("select count(*) from samples").c_str()); };
    // The database is shared by all runs and keeps growing, so progress is measured from the count
    // at the start of each run. At 4 * 4 = 16 rows per indication, more than 200 new rows means at
    // least 13 indications recorded by this RIC.
    long const before = rows();
    ASSERT_TRUE(wait_for([&] { return rows() > before + 200; }, kRunMs)) << ric->err();
    // The ignored signals are tried once, on the first RIC, as SIGHUP leads the list. The row
    // count is taken again after they were sent, so the 200 rows awaited next show that recording
    // went on.
    if (stop == SIGHUP) {
      for (int s : ignored) ric->signal(s);
      long const then = rows();
      ASSERT_TRUE(wait_for([&] { return rows() > then + 200; }, kRunMs)) << "recording goes on\n" << ric->err();
      ASSERT_TRUE(ric->running());
    }
    ric->signal(stop);
    ASSERT_EQ(ric->wait_exit(kRunMs), 0) << ric->err();
    EXPECT_NE(ric->err().find("signal " + std::to_string(stop) + ": stopping"), std::string::npos) << ric->err();
    std::string const out = ric->out();
    size_t const at = out.find("summary node=gnb-001-01-77 ");
    ASSERT_NE(at, std::string::npos) << out;
    uint64_t received = 0, stored = 0;
    ASSERT_EQ(sscanf(out.c_str() + at, "summary node=gnb-001-01-77 indications=%*u samples=%lu stored=%lu", &received,
                     &stored),
              2);
    // Received and stored are compared with each other and not with the samples table, because the
    // table also holds the rows of the earlier runs.
    EXPECT_EQ(stored, received);
    EXPECT_NE(out.find("summary total nodes=1 "), std::string::npos) << out;
    EXPECT_EQ(q("select connected from nodes where node_id = 'gnb-001-01-77'"), "0");
    // The agent's log runs on across the restarts, so each stop has to raise the number of "
    // deleted" lines above the last count. It is polled because the agent may write the line after
    // the RIC has already exited.
    EXPECT_TRUE(wait_for([&] { return count_lines(agent->err(), " deleted") > size_t(deletes); }, kStartMs))
        << agent->err();
    deletes = static_cast<int>(count_lines(agent->err(), " deleted"));
  }
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(kStartMs), 0);
}

// SIGTERM while the RIC migrates a file of the earlier schema ends it at
// once, with the file as it was, where it used to wait the migration out.
TEST_F(RicProcess, AStopSignalDuringASchemaMigrationLeavesTheFileAsItWas)
{
  {
    // The old file is built by hand in its own block and closed before the RIC starts, so the test
    // holds no lock on it. The table lacks the rx_ms column, and user_version keeps SQLite's
    // initial 0; both are checked again at the end.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    std::string sql =
        "CREATE TABLE nodes(node_id TEXT PRIMARY KEY NOT NULL, ran_function_id INTEGER NOT NULL DEFAULT 0, "
        "short_name TEXT NOT NULL DEFAULT '', address TEXT NOT NULL DEFAULT '', first_seen_ms INTEGER NOT NULL, "
        "last_seen_ms INTEGER NOT NULL, connected INTEGER NOT NULL DEFAULT 0, drops INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE samples(node_id TEXT NOT NULL, tstamp INTEGER NOT NULL, rnti INTEGER NOT NULL, "
        "rbid INTEGER NOT NULL, mode INTEGER NOT NULL";
// Expands once per counter in the shared list and appends its name as a column, so the table
// follows the list in the schema header without repeating it here.
#define PKT_TEST_COL_(f) sql += ", " #f " INTEGER NOT NULL";
    PKT_SAMPLE_COUNTERS(PKT_TEST_COL_)
#undef PKT_TEST_COL_
    sql +=
        ");CREATE INDEX samples_node_bearer_time ON samples(node_id, rnti, rbid, tstamp);"
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 2000000) "
        "INSERT INTO samples SELECT 'gnb-001-01-9', 1700000000000 + i, i % 64, 1, 0";
    // One value for each counter column. The 30 has to equal the length of the counter list, or
    // SQLite rejects the INSERT because the number of values does not match the columns.
    for (int i = 0; i < 30; ++i) sql += ", i";
    sql += " FROM c;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // start_ric cannot be used here: it waits for the port to open, and this run has to end while it
  // is still migrating, before it listens.
  std::vector<std::string> argv = {PKT_SM_RIC_PATH, "--listen", "127.0.0.1:" + std::to_string(port_),
                                   "--db",          db_,        "--quiet"};
  process ric(argv, dir_.path("ric.out"), dir_.path("ric.err"));
  // The signal may be sent only after this message. Sent earlier, it could arrive before the
  // migration began, and the test would pass without trying anything. Two million rows give it
  // time to land in the middle.
  ASSERT_TRUE(wait_for([&] { return ric.err().find("migrating 2000000 rows") != std::string::npos; }, kStartMs))
      << ric.err();
  ric.signal(SIGTERM);
  EXPECT_EQ(ric.wait_exit(kRunMs), 0) << ric.err();
  EXPECT_NE(ric.err().find("stopped by a signal"), std::string::npos) << ric.err();
  EXPECT_EQ(ric.err().find("listening on"), std::string::npos) << ric.err();
  // Version and column are checked together: an interrupted migration that had kept either change
  // would leave a file that is neither the old schema nor the new one.
  EXPECT_EQ(q("pragma user_version"), "0");
  EXPECT_EQ(q("select count(*) from pragma_table_info('samples') where name = 'rx_ms'"), "0");
}

// A report stopped by a signal while it writes its CSV leaves neither the
// file nor its hidden temporary behind.
TEST_F(RicProcess, AReportStoppedWhileWritingLeavesNoTemporaryFile)
{
  // The unnamed process object lives until the end of this full expression, so stop_ric works on a
  // live object. What remains is an empty database with the current schema.
  stop_ric(*start_ric({"--quiet"}));  // the schema
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    std::string sql =
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1000000) "
        "INSERT INTO samples(node_id, tstamp, rnti, rbid, mode, rx_ms";
// Lists the counter columns by name after the six fixed ones. As in the migration test, the 30
// values added below have to match the number of counters.
#define PKT_TEST_COL_(f) sql += ", " #f;
    PKT_SAMPLE_COUNTERS(PKT_TEST_COL_)
#undef PKT_TEST_COL_
    sql += ") SELECT 'gnb-001-01-9', 1700000000000 + i, i % 64, 1, 0, 0";
    for (int i = 0; i < 30; ++i) sql += ", i";
    sql += " FROM c;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  std::string const csv = dir_.path("out.csv");
  // The temporary file is recognised by its prefix: the name of the CSV with a dot before it and a
  // further suffix after it. Seeing it is also the sign that the report has begun to write.
  auto hidden = [&] {
    for (auto const& e : std::filesystem::directory_iterator(dir_.path("")))
      if (e.path().filename().string().rfind(".out.csv.", 0) == 0) return true;
    return false;
  };
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    process report({PKT_SM_RIC_PATH, "report", "--db", db_, "--csv", csv}, dir_.path("report.out"),
                   dir_.path("report.err"));
    ASSERT_TRUE(wait_for(hidden, kStartMs)) << report.err();
    report.signal(sig);
    report.wait_exit(kStartMs);
    // Unlike the recording RIC, which exits with 0, a stopped report has to end by the signal
    // itself, so that a calling shell sees it as interrupted. The clean-up must therefore be done
    // before it dies.
    EXPECT_TRUE(report.killed_by(sig)) << report.err();
    EXPECT_FALSE(hidden());
    EXPECT_FALSE(std::filesystem::exists(csv));
  }
}

// Each case has to end by itself with a single line about the cause. Status 2 stands for options
// that are refused, status 1 for a store that cannot be opened or is of an unknown kind.
TEST_F(RicProcess, StartUpErrorsAreOneLineAndANonZeroExit)
{
  struct bad_start {
    char const* name;
    std::vector<std::string> args;
    int status;
    char const* says;
  };
  std::vector<bad_start> cases = {
      {"unknown period", {"--period", "3_ms"}, 2, "bad --period '3_ms': unknown period name"},
      {"database in a missing folder", {"--db", dir_.path("no/such/dir/x.db")}, 1, "cannot record"},
      {"listen address", {"--listen", "localhost:1"}, 2, "bad IPv4 address"},
      {"control without text", {"--control", "7"}, 2, "bad --control"},
      {"unknown store", {"--store", "pg://user:secret@h/db"}, 1, "unknown store scheme 'pg'"},
      {"HTTP beyond loopback without TLS",
       {"--http", "0.0.0.0:0"},
       2,
       "refusing to serve HTTP on 0.0.0.0:0 without TLS"},
      {"HTTP beyond loopback with a token",
       {"--http", "0.0.0.0:0", "--http-token-file", token_file(0600)},
       2,
       "the API and the control token would travel in the clear"},
      {"a token file others may read", {"--http", "0", "--http-token-file", token_file(0644)}, 2, "chmod 600"},
      {"a token file its group may read", {"--http", "0", "--http-token-file", token_file(0640)}, 2, "(mode 0640)"},
      {"HTTPS with a certificate and no key", {"--http", "0", "--http-tls-cert", dir_.path("x.crt")}, 2, "together"},
      // Opening it would wait for a reader for ever.
      {"capture into a pipe nobody reads", {"--pcap", dir_.path("noreader.fifo")}, 2, "a pipe with no reader"},
      {"a token file that is a pipe",
       {"--http", "127.0.0.1:0", "--http-token-file", dir_.path("noreader.fifo")},
       2,
       "a pipe, not a regular file"},
  };
  // The table above holds only the path; the pipe has to exist before the loop runs. No process
  // opens it for reading, which is what the capture case depends on.
  ASSERT_EQ(mkfifo(dir_.path("noreader.fifo").c_str(), 0600), 0);
  // Where the kernel refuses SCTP, asking for it is an error too.
  if (!e2io::sctp_available())
    cases.push_back({"sctp without the kernel's", {"--transport", "sctp"}, 2, "offers no SCTP"});
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {PKT_SM_RIC_PATH, "--listen", "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    process p(argv, dir_.path("bad.out"), dir_.path("bad.err"));
    EXPECT_EQ(p.wait_exit(kStartMs), c.status);
    std::string const err = p.err();
    // Each line of the RIC's own begins with its name, so one match means one message, without
    // follow-up errors from later start-up steps.
    EXPECT_EQ(count_lines(err, "pkt-sm-ric"), 1u) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(err.find("secret"), std::string::npos) << "a URL's credentials are never echoed";
  }
}

// The RIC on a pseudo-terminal of its own, as an interactive shell runs it:
// in the terminal's foreground process group, or as a job started with &
// (another group of the same session, the session leader holding the
// foreground). Everything it writes to the terminal is collected.
class on_pty {
 public:
  // Builds the terminal, starts the session and begins to collect output. An early return leaves
  // pid_ at -1, which the test checks through pid() before it relies on anything else.
  on_pty(std::vector<std::string> argv, bool foreground)
  {
    // O_NOCTTY keeps the terminal from becoming the test program's own. O_CLOEXEC closes the
    // master side in the RIC at exec, so the RIC does not hold both ends of its terminal.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    std::string const slave = ptsname(master_);
    // A new pseudo-terminal reports a size of 0 by 0. Setting 40 rows by 140 columns before the
    // RIC starts gives its table room to be laid out.
    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = 140;
    ioctl(master_, TIOCSWINSZ, &ws);
    // This pipe brings the pid of the background job back from the session leader, as the test is
    // not that job's parent and could not learn it otherwise.
    int pids[2];
    if (pipe2(pids, O_CLOEXEC) != 0) return;
    // The argument array is built before the fork because allocating memory is not allowed in the
    // child. Its pointers lead into argv, which is a parameter by value and outlives the exec.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Between fork and exec only async-signal-safe calls.
    leader_ = fork();
    if (leader_ == 0) {
      // A process can take a controlling terminal only as a session leader without one, so setsid
      // has to come before TIOCSCTTY. The exit codes 120 to 122 tell which step of the child
      // failed.
      setsid();
      int const t = open(slave.c_str(), O_RDWR);  // the session's controlling terminal
      if (t < 0 || ioctl(t, TIOCSCTTY, 0) != 0) _exit(120);
      pid_t job = 0;
      // In the foreground case job stays 0 and the leader itself becomes the RIC. In the
      // background case a second child becomes the RIC, and the leader stays behind in the part
      // played by the shell.
      if (!foreground) {
        job = fork();
        if (job < 0) _exit(121);
      }
      if (job == 0) {
        // The job moves to a process group of its own while the leader's group keeps the
        // terminal's foreground. This is what makes the RIC a background job.
        if (!foreground) setpgid(0, 0);
        dup2(t, 0), dup2(t, 1), dup2(t, 2);
        execv(args[0], args.data());
        _exit(122);
      }
      // Only the leader of a background job gets here; the other paths have gone through exec or
      // _exit.
      ssize_t const w = write(pids[1], &job, sizeof(job));
      (void)w;
      int st = 0;
      while (waitpid(job, &st, 0) < 0 && errno == EINTR) {}
      // Hands the job's result on as a shell would: its exit status, or 128 plus the signal
      // number, so a job ended by SIGKILL gives 137.
      _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    }
    // The parent gives up its write end before it reads. If the leader dies without sending a pid,
    // the read then returns end of file and does not block for ever.
    close(pids[1]);
    pid_ = leader_;
    if (!foreground) {
      pid_t job = -1;
      if (read(pids[0], &job, sizeof(job)) == static_cast<ssize_t>(sizeof(job))) pid_ = job;
    }
    close(pids[0]);
    // The terminal is drained all the time by a thread. If nobody read it, its buffer would fill
    // and the RIC would block in a write to its own screen.
    reader_ = std::thread([this] {
      char b[4096];
      for (;;) {
        ssize_t const n = read(master_, b, sizeof(b));
        if (n <= 0) {
          if (n < 0 && errno == EINTR) continue;
          return;  // EIO: every end of the terminal closed
        }
        // The text is shared with screen(), which the test calls while the thread is still
        // appending.
        std::lock_guard<std::mutex> l(m_);
        out_.append(b, static_cast<size_t>(n));
      }
    });
  }
  ~on_pty()
  {
    // After wait_exit has reaped the leader, both pids may belong to other processes, so neither
    // is signalled or waited for again. If the RIC is a background job, killing it lets the
    // leader's own wait return, and the leader can then be reaped here.
    if (pid_ > 0 && !reaped_) kill(pid_, SIGKILL);
    if (leader_ > 0 && !reaped_) {
      int st = 0;
      waitpid(leader_, &st, 0);
    }
    // The thread has to be joined before the members it uses go away; destroying a std::thread
    // that is still joinable would also terminate the program.
    if (reader_.joinable()) {
      if (master_ >= 0) shutdown(master_, SHUT_RDWR);
      reader_.join();
    }
    if (master_ >= 0) close(master_);
  }
  pid_t pid() const { return pid_; }  // the RIC's
  // Polls the leader, which is the child of this process, and not the RIC's pid, which may be a
  // grandchild. The result is -1 on a timeout and also if the leader was ended by a signal.
  int wait_exit(int timeout_ms)
  {
    int st = 0;
    bool const done = wait_for([&] { return waitpid(leader_, &st, WNOHANG) == leader_; }, timeout_ms);
    if (!done) return -1;
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // Returns a copy made under the lock, so the caller can search it while more output arrives.
  std::string screen()
  {
    std::lock_guard<std::mutex> l(m_);
    return out_;
  }

 private:
  int master_ = -1;
  // leader_ is the child this object forks and reaps, pid_ the process that runs the RIC. They are
  // equal in the foreground case and differ for a background job.
  pid_t leader_ = -1, pid_ = -1;
  bool reaped_ = false;
  std::thread reader_;
  std::mutex m_;
  std::string out_;
};

// A RIC started in the background of an interactive terminal leaves the
// screen to the shell and writes its log lines only; in the foreground it
// takes the alternate screen for its table and, when it gives it back,
// writes again what its log said under the table.
TEST_F(RicProcess, TheLiveViewIsDrawnOnlyInTheForegroundAndItsLogSurvivesIt)
{
  // Both passes use the same port, so the first RIC has to be gone before the second starts.
  // Separate databases and node ids keep the log lines and summaries of the two apart.
  for (bool foreground : {false, true}) {
    SCOPED_TRACE(foreground ? "foreground" : "background job");
    on_pty ric({PKT_SM_RIC_PATH, "--listen", "127.0.0.1:" + std::to_string(port_), "--db",
                dir_.path(foreground ? "fg.db" : "bg.db")},
               foreground);
    ASSERT_GT(ric.pid(), 0);
    ASSERT_TRUE(wait_for([&] { return port_open(port_); }, kStartMs)) << ric.screen();
    auto agent = start_agent(foreground ? 11 : 12, 2, 2, 150);
    ASSERT_EQ(agent->wait_exit(kRunMs), 0) << agent->err();
    std::string const node = gnb_text(foreground ? 11 : 12);
    // The agent's exit does not mean that the RIC has noticed yet. The log line is awaited because
    // the test later requires it to be written again after the view.
    ASSERT_TRUE(wait_for([&] { return ric.screen().find(node + " disconnected") != std::string::npos; }, kStartMs))
        << ric.screen();
    // A frame or two with the node down.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The signal goes to the RIC itself. For a background job the leader is another process, and
    // signalling that one would not stop the RIC.
    kill(ric.pid(), SIGTERM);
    ASSERT_EQ(ric.wait_exit(kRunMs), 0) << ric.screen();
    std::string const s = ric.screen();
    // These are the sequences that enter and leave the alternate screen. The first entry and the
    // last exit are taken, so all that follows the exit is what remains visible to the user.
    size_t const alt = s.find("\x1b[?1049h"), back = s.rfind("\x1b[?1049l");
    if (!foreground) {
      EXPECT_EQ(alt, std::string::npos) << "a background job draws over the shell";
      EXPECT_EQ(s.find("\x1b["), std::string::npos) << "no escape sequence at all";
      EXPECT_EQ(count_lines(s, "node " + node + " up from"), 1u) << s;
      EXPECT_NE(s.find("summary total nodes=1"), std::string::npos) << s;
      continue;
    }
    ASSERT_NE(alt, std::string::npos) << "the table is drawn in the foreground";
    ASSERT_NE(back, std::string::npos) << "the screen is given back";
    EXPECT_LT(alt, back);
    // Below the table, on the normal screen: the log lines it covered, then
    // the summary.
    std::string const after = s.substr(back);
    for (std::string const& want : {"node " + node + " up from", "node " + node + " disconnected",
                                    std::string("signal 15: stopping"), std::string("summary total nodes=1")})
      EXPECT_NE(after.find(want), std::string::npos) << want << " after the view:\n" << after;
    EXPECT_LT(after.find("signal 15: stopping"), after.find("summary total"));
    // Having given the screen back, the RIC must not take it again, or the repeated log lines
    // would be hidden once more.
    EXPECT_EQ(after.find("\x1b[?1049h"), std::string::npos);
  }
}

// --- Bad peers ---------------------------------------------------------------

// An indication as the agent face encodes one: a 4-byte header and a
// message of n bearers (12 + 128 n bytes), for the given request.
e2ap::ric_indication indication(e2ap::ric_request_id req, uint32_t bearers = 1, size_t header_len = 4)
{
  e2ap::ric_indication ind;
  ind.request = req;
  ind.ran_function = 149;
  ind.action_id = 1;
  ind.sn = 0;
  ind.header.assign(header_len, 0);
  // Three bearers make 12 + 128 * 3 = 396 bytes. The message starts with the bearer count in host
  // byte order and is zero otherwise, so each sample it yields has zero counters.
  ind.message.assign(12 + 128 * size_t{bearers}, 0);
  memcpy(ind.message.data(), &bearers, 4);
  return ind;
}

// Sets a raw connection up as node gnb_id: E2 setup, then the answer to
// the RIC's subscription. The request id of the subscription, or nullopt.
std::optional<e2ap::ric_request_id> set_up(int fd, pdu_reader& rd, uint32_t gnb_id)
{
  // The steps have to come in this order: setup request, setup response, then the RIC's
  // subscription request. Indications must carry the request id returned here; another id counts
  // as a bad peer below.
  if (!send_all(fd, framed(setup_request(gnb_id)))) return std::nullopt;
  e2ap::pdu m;
  if (!rd.next(kStartMs, &m) || !std::holds_alternative<e2ap::e2setup_response>(m)) return std::nullopt;
  if (!rd.next(kStartMs, &m)) return std::nullopt;
  // The pointer leads into m, so it is valid only as long as m is not used for another PDU.
  auto const* sub = std::get_if<e2ap::ric_subscription_request>(&m);
  if (sub == nullptr) return std::nullopt;
  e2ap::ric_subscription_response resp;
  resp.request = sub->request;
  resp.ran_function = sub->ran_function;
  resp.admitted = {1};
  if (!send_all(fd, framed(resp))) return std::nullopt;
  return sub->request;
}

// What a bad peer gets to read before its connection is closed. For none, the test checks only the
// closing.
enum class answer { none, setup_failure };

TEST_F(RicProcess, EachBadPeerIsClosedAloneAndLeavesNoSample)
{
  auto ric = start_ric();
  // The good agent runs beside all the cases. Its exact record at the end shows that no bad peer
  // disturbed another connection.
  auto good = start_agent(1, 2, 2, 150);
  ASSERT_TRUE(
      wait_for([&] { return q("select count(*) from samples where node_id = 'gnb-001-01-1'") > "0"; }, kStartMs));

  // A peer that sends half a large indication and stalls holds its own
  // buffer and nothing else: it stays connected through every case below.
  int const stalled = connect_loopback(port_);
  ASSERT_GE(stalled, 0);
  pdu_reader stalled_rd(stalled);
  auto const stalled_req = set_up(stalled, stalled_rd, 900);
  ASSERT_TRUE(stalled_req.has_value());
  // The full message is 12 + 128 * 60000 = 7680012 bytes, under the 16 MiB cap, so the RIC accepts
  // its length and waits for the rest. Only half is sent.
  bytes half = framed(indication(*stalled_req, 60000));
  half.resize(half.size() / 2);
  ASSERT_TRUE(send_all(stalled, half));

  // The prefix is a length in four bytes, highest first: 01 00 00 01 is 16777217 and 00 01 00 01
  // is 65537. No body follows, so the RIC has to refuse on the length alone.
  bytes big_prefix = {0x01, 0x00, 0x00, 0x01};      // 16 MiB + 1
  bytes over_setup_cap = {0x00, 0x01, 0x00, 0x01};  // 64 KiB + 1, before setup
  // Three bytes are cut from the end while the prefix still announces the full length, so the RIC
  // is left waiting for them when the peer hangs up.
  bytes truncated = framed(setup_request(901));
  truncated.resize(truncated.size() - 3);
  e2ap::ric_subscription_delete_request wrong_way{{1, 1}, 149};

  struct bad_peer {
    char const* name;
    uint32_t set_up_as;  // 0: no setup first
    bytes bytes_sent;
    bool client_closes;  // the peer hangs up itself after sending
    answer expect;
  };
  // Framed cases have a correct length, so what fails is the content. The garbage is not framed:
  // its first four letters, "GET ", read as the length 0x47455420, far above any cap.
  bad_peer const cases[] = {
      {"garbage",
       0,
       {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'},
       false,
       answer::none},
      {"malformed APER", 0, framed(bytes{0x00, 0x01, 0x00, 0x7f, 0xff, 0xff}), false, answer::none},
      {"a procedure only the RIC starts", 0, framed(wrong_way), false, answer::none},
      {"indication before setup", 0, framed(indication({1, 1})), false, answer::none},
      {"length above the setup cap", 0, over_setup_cap, false, answer::none},
      {"truncated PDU then close", 0, truncated, true, answer::none},
      {"setup without RAN function 149", 0, framed(setup_request(902, 148)), false, answer::setup_failure},
      {"RAN function 149 of another model", 0, framed(setup_request(903, 149, "E2SM-KPM")), false,
       answer::setup_failure},
      {"node id already connected", 0, framed(setup_request(1)), false, answer::setup_failure},
      {"length above the cap after setup", 904, big_prefix, false, answer::none},
      {"indications for another request id", 905,
       cat(cat(framed(indication({1, 999})), framed(indication({1, 999}))), framed(indication({1, 999}))), false,
       answer::none},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    int const fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    pdu_reader rd(fd);
    if (c.set_up_as != 0) {
      ASSERT_TRUE(set_up(fd, rd, c.set_up_as).has_value());
    }
    ASSERT_TRUE(send_all(fd, c.bytes_sent));
    // With its own end closed the peer has nothing left to read. The effect of this case is
    // checked through the node list and the log at the end.
    if (c.client_closes) {
      close(fd);
      continue;
    }
    // The failure message has to be read first. Going straight to the wait for the close would not
    // show whether the peer was told why.
    if (c.expect == answer::setup_failure) {
      e2ap::pdu m;
      ASSERT_TRUE(rd.next(kStartMs, &m));
      EXPECT_TRUE(std::holds_alternative<e2ap::e2setup_failure>(m));
    }
    EXPECT_TRUE(read_until_closed(fd, kStartMs)) << "the RIC closes the connection";
    close(fd);
  }
  // Indications the RIC face refuses, on a set-up connection: answered,
  // never recorded, and the third closes it.
  {
    int const fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    pdu_reader rd(fd);
    auto const req = set_up(fd, rd, 906);
    ASSERT_TRUE(req.has_value());
    // A header of 3 bytes in place of 4 makes each one refused. The request id and the message are
    // right, so the header is the sole reason.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_all(fd, framed(indication(*req, 1, 3))));
    EXPECT_TRUE(read_until_closed(fd, kStartMs)) << "the RIC closes the connection";
    close(fd);
  }
  ASSERT_EQ(good->wait_exit(kRunMs), 0) << good->err();
  EXPECT_TRUE(ric->running());
  // The stalled peer has held its half message through all the cases and is still connected, so it
  // was neither dropped nor did it block the others.
  EXPECT_EQ(q("select connected from nodes where node_id = 'gnb-001-01-900'"), "1");
  // The stalled socket is closed only after this, so the RIC also has to exit cleanly with an
  // unfinished message on an open connection.
  stop_ric(*ric);
  close(stalled);

  expect_recorded_exactly(agent_summary(good->out()));
  EXPECT_EQ(q("select group_concat(distinct node_id) from samples"), "gnb-001-01-1");
  // Only the setups that passed are nodes; none of them recorded a sample.
  EXPECT_EQ(q("select group_concat(node_id, ',') from (select node_id from nodes order by node_id)"),
            "gnb-001-01-1,gnb-001-01-900,gnb-001-01-904,gnb-001-01-905,gnb-001-01-906");
  std::string const log = ric->err();
  // A lower bound, because other connections are closed as well, such as the one with the refused
  // indications.
  EXPECT_GE(count_lines(log, "pkt-sm-ric: closing "), std::size(cases)) << log;
}

// The procedures a node may start besides setup and indications, over the
// program's own connection: each answered, the connection kept, the
// subscription recorded on, and removal answered before the close.
TEST_F(RicProcess, ANodesOwnProceduresAreAnsweredAndItsConnectionKept)
{
  auto ric = start_ric();
  int const fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  pdu_reader rd(fd);
  auto const req = set_up(fd, rd, 910);
  ASSERT_TRUE(req.has_value());
  e2ap::pdu m;
  // Sends one PDU and reads the next one from the RIC into m. Each check that follows looks at the
  // latest reply, so it has to come before the next call.
  auto answer = [&](e2ap::pdu const& sent) {
    EXPECT_TRUE(send_all(fd, framed(sent)));
    EXPECT_TRUE(rd.next(kStartMs, &m)) << e2ap::message_name(sent);
  };
  // The update names function 149 with the number 2; the acknowledgement has to return the same
  // pair.
  answer(e2ap::ric_service_update{
      3, {}, {{149, {'E', '2', 'S', 'M', '-', 'P', 'K', 'T'}, 2, "1.3.6.1.4.1.53148.1.1.2.149"}}, {}});
  ASSERT_TRUE(std::holds_alternative<e2ap::ric_service_update_acknowledge>(m));
  EXPECT_EQ(std::get<e2ap::ric_service_update_acknowledge>(m).accepted,
            (std::vector<e2ap::ran_function_id_item>{{149, 2}}));
  e2ap::component_config_addition x2;
  x2.iface = e2ap::component_interface::x2;
  x2.id = e2ap::component_id(e2ap::component_interface::x2);
  x2.id.enb = e2ap::enb_id{{{0x00, 0xf1, 0x10}}, 0x1b2c3, 20};
  answer(e2ap::e2node_configuration_update{4, {}, {x2}, {}, {}, {}});
  ASSERT_TRUE(std::holds_alternative<e2ap::e2node_configuration_update_acknowledge>(m));
  EXPECT_TRUE(std::get<e2ap::e2node_configuration_update_acknowledge>(m).additions.at(0).success);
  answer(e2ap::ric_subscription_modification_required{*req, 149, std::vector<e2ap::action_time_to_wait>{{1, 14}}, {}});
  ASSERT_TRUE(std::holds_alternative<e2ap::ric_subscription_modification_confirm>(m));
  // Three bearers in one indication give three rows. They are sent after the two updates and the
  // modification, to show that the subscription still records.
  ASSERT_TRUE(send_all(fd, framed(indication(*req, 3))));
  ASSERT_TRUE(
      wait_for([&] { return q("select count(*) from samples where node_id = 'gnb-001-01-910'") == "3"; }, kStartMs));
  e2ap::cause const om{e2ap::cause_kind::misc, e2ap::cause_misc::om_intervention};
  // The node can only ask for the deletion. The RIC answers with an ordinary delete request, which
  // the node has to answer in turn, as the line after next does.
  answer(e2ap::ric_subscription_delete_required{{{*req, 149, om}}});
  ASSERT_TRUE(std::holds_alternative<e2ap::ric_subscription_delete_request>(m));
  ASSERT_TRUE(send_all(fd, framed(e2ap::ric_subscription_delete_response{*req, 149})));
  answer(e2ap::e2_removal_request{5});
  ASSERT_TRUE(std::holds_alternative<e2ap::e2_removal_response>(m));
  // The reply repeats the transaction id 5 of the request, which ties it to this removal.
  EXPECT_EQ(std::get<e2ap::e2_removal_response>(m).transaction_id, 5);
  EXPECT_TRUE(read_until_closed(fd, kStartMs)) << "removal ends the connection";
  close(fd);
  // The log is polled, as the RIC may write a line after its answer has already reached the
  // socket.
  for (char const* line :
       {"service update of node gnb-001-01-910", "configuration update of node gnb-001-01-910",
        "modification of subscription", "requires 1 subscription(s) deleted", "removed itself (E2 removal answered)"})
    EXPECT_TRUE(wait_for([&] { return ric->err().find(line) != std::string::npos; }, kStartMs)) << line << "\n"
                                                                                                << ric->err();
  stop_ric(*ric);
}

}  // namespace
