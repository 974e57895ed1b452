// Live statistics: rates over a window from wrapping counters, resets as
// gaps, and the bounds on what is tracked.

#include "ric/live_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ric;

// Drives live_stats with hand-picked times, so no test waits on a real clock. feed() packs
// readings into one indication, roll() closes a window at a given time, and only_node() reads the
// result back through a snapshot. Two clocks run side by side: the RAN time stamp inside the
// message sets the interval a rate is divided by, while the arrival time governs windows and
// forgetting. Rates are therefore read after a roll, whereas totals, status and buffer figures can
// be read at once.
struct reading {
  uint32_t rnti;
  uint8_t rbid;
  uint32_t tx, rx;
};

// Feeds one indication of the given bearers at RAN time t (ms).
void feed(live_stats& s, std::string const& node, int64_t t, std::vector<reading> const& rs, int64_t now)
{
  std::vector<pkt_radio_bearer_stats_t> rb(rs.size());
  for (size_t i = 0; i < rs.size(); ++i) {
    rb[i] = pkt_radio_bearer_stats_t{};
    rb[i].rnti = rs[i].rnti;
    rb[i].rbid = rs[i].rbid;
    rb[i].txpdu_bytes = rs[i].tx;
    rb[i].rxpdu_bytes = rs[i].rx;
    rb[i].txbuf_occ_bytes = 1000;
  }
  // The message only points into rb, so rb has to outlive the indication() call.
  pkt_ind_msg_t msg{rb.data(), static_cast<uint32_t>(rb.size()), t};
  s.indication(node, msg, now);
}

node_view only_node(live_stats const& s)
{
  // Passing true asks for the per-bearer lists as well; with false they come back empty.
  live_snapshot const snap = s.snapshot(true);
  EXPECT_EQ(snap.nodes.size(), 1u);
  // A failed EXPECT does not end the test, so an empty snapshot yields a default view instead of
  // an out-of-range read.
  return snap.nodes.empty() ? node_view{} : snap.nodes[0];
}

TEST(LiveStats, RatesOverAWindowFromWrappingCountersAndResetsAsGaps)
{
  struct rate_case {
    char const* name;
    uint32_t tx0, tx1;
    int64_t dt_ms;
    double dl_mbps;
  };
  // Steady: 125000 bytes * 8 over 1000 ms is 1 Mbit/s. Wrap: 0x100 - 0xffffff00 modulo 2^32 is 512
  // bytes in 1 ms, or 4.096 Mbit/s, although the window is 1000 ms long. The reset would read as
  // 294967306 bytes in 1 ms if it were taken for a wrap.
  rate_case const cases[] = {
      {"steady", 1000, 1000 + 125000, 1000, 1.0},
      {"across the wrap", 0xffffff00u, 0x100, 1, 512 * 8.0 / 1000.0},
      {"a reset is no sample", 4000000000u, 10, 1, 0.0},
      {"time that does not move", 0, 5000, 0, 0.0},
      {"a gap longer than the limit", 0, 5000, 60000, 0.0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    live_stats s;
    s.node_up("gnb-001-01-1", "127.0.0.1:5", 0);
    feed(s, "gnb-001-01-1", 100, {{0x4601, 1, c.tx0, 0}}, 10);
    feed(s, "gnb-001-01-1", 100 + c.dt_ms, {{0x4601, 1, c.tx1, 0}}, 20);
    s.roll(1000);
    node_view const n = only_node(s);
    EXPECT_DOUBLE_EQ(n.dl_mbps, c.dl_mbps);
    ASSERT_EQ(n.bearer_list.size(), 1u);
    EXPECT_DOUBLE_EQ(n.bearer_list[0].dl_mbps, c.dl_mbps);
    EXPECT_EQ(n.bearer_list[0].txpdu_bytes, c.tx1);
    EXPECT_EQ(n.indications, 2u);
    // Counts bearer records received, so it is 2 even in the cases where no rate could be formed.
    EXPECT_EQ(n.samples, 2u);
    EXPECT_DOUBLE_EQ(n.inds_per_s, 2.0);
    EXPECT_EQ(n.txbuf_bytes, 1000u);
  }
}

TEST(LiveStats, AWindowThatSawNothingShowsNothingAndTheNextStartsAfresh)
{
  live_stats s;
  s.node_up("n", "a", 0);
  // Eleven readings make ten intervals: 125000 bytes down and 25000 up over 1000 ms, hence 1.0 and
  // 0.2 Mbit/s.
  for (int i = 0; i <= 10; ++i) feed(s, "n", i * 100, {{1, 1, uint32_t(i) * 12500, uint32_t(i) * 2500}}, i * 100);
  s.roll(1000);
  EXPECT_DOUBLE_EQ(only_node(s).dl_mbps, 1.0);
  EXPECT_DOUBLE_EQ(only_node(s).ul_mbps, 0.2);
  s.roll(2000);
  node_view const quiet = only_node(s);
  EXPECT_DOUBLE_EQ(quiet.dl_mbps, 0.0);
  EXPECT_DOUBLE_EQ(quiet.inds_per_s, 0.0);
  EXPECT_EQ(quiet.indications, 11u) << "totals stay";
  // The length of the last closed window, 2000 - 1000, not the time since the start.
  EXPECT_EQ(s.snapshot(false).window_ms, 1000);
  EXPECT_TRUE(s.snapshot(false).nodes[0].bearer_list.empty());
}

TEST(LiveStats, WhatIsTrackedIsBounded)
{
  live_limits lim;
  lim.bearers_per_node = 2;
  lim.bearer_forget_ms = 5000;
  lim.node_forget_ms = 60000;
  lim.max_nodes = 3;
  live_stats s(lim);
  s.node_up("n", "a", 0);
  feed(s, "n", 0, {{1, 1, 0, 0}, {1, 2, 0, 0}, {2, 1, 0, 0}}, 0);
  EXPECT_EQ(s.bearers_tracked(), 2u);
  EXPECT_EQ(only_node(s).bearers_untracked, 1u);
  EXPECT_EQ(only_node(s).bearers, 3u) << "the node's own figures count every bearer";
  // Only one bearer goes on reporting; the others are forgotten.
  for (int64_t t = 1000; t <= 7000; t += 1000) feed(s, "n", t, {{1, 1, 0, 0}}, t);
  // Bearer (1, 2) was last seen at 0, 7000 ms ago and past the 5000 ms limit.
  s.roll(7000);
  EXPECT_EQ(s.bearers_tracked(), 1u);

  s.node_down("n", 8000);
  EXPECT_EQ(only_node(s).status, node_status::down);
  // Nothing of the last connection reads as the present.
  EXPECT_EQ(only_node(s).bearers, 0u);
  EXPECT_EQ(only_node(s).txbuf_bytes + only_node(s).rxbuf_bytes, 0u);
  EXPECT_EQ(s.bearers_tracked(), 0u);
  // One millisecond past node_forget_ms, counted from the disconnect at 8000.
  s.roll(8000 + 60001);
  EXPECT_EQ(s.nodes(), 0u) << "a node long gone is forgotten";

  // Beyond max_nodes the oldest down nodes go first; up nodes stay.
  for (int i = 0; i < 3; ++i) {
    std::string id = "d";
    id += std::to_string(i);  // appended: GCC 12 at -O3 misreads a chained concatenation
    s.node_up(id, "a", 100000 + i);
    s.node_down(id, 100000 + i);
  }
  // The three down nodes already fill max_nodes, so this one pushes out d0, whose disconnect at
  // 100000 is the earliest.
  s.node_up("u", "a", 100010);
  live_snapshot const snap = s.snapshot(false);
  std::vector<std::string> ids;
  for (auto const& n : snap.nodes) ids.push_back(n.node_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"d1", "d2", "u"}));
}

TEST(LiveStats, AReconnectedNodeStartsItsRatesAfreshAndStaleIsUpButQuiet)
{
  live_stats s;
  s.node_up("n", "a", 0);
  feed(s, "n", 0, {{1, 1, 0, 0}}, 0);
  s.node_down("n", 10);
  s.node_up("n", "b", 20);
  // Counters restarted on the RAN: far below the last reading, no interval
  // spans the two connections.
  feed(s, "n", 5, {{1, 1, 100, 0}}, 30);
  // 125100 - 100 bytes over 1000 ms gives exactly 1.0; an interval reaching back to the first
  // connection would give about 0.996.
  feed(s, "n", 1005, {{1, 1, 125100, 0}}, 40);
  s.roll(1000);
  EXPECT_DOUBLE_EQ(only_node(s).dl_mbps, 1.0);
  EXPECT_EQ(only_node(s).address, "b");
  s.node_stale("n", true);
  EXPECT_EQ(only_node(s).status, node_status::stale);
  feed(s, "n", 2005, {{1, 1, 125100, 0}}, 2000);
  EXPECT_EQ(only_node(s).status, node_status::up) << "an indication ends staleness";
  s.store_counts("n", 7, 1);
  EXPECT_EQ(only_node(s).stored, 7u);
  EXPECT_EQ(only_node(s).dropped, 1u);
}

}  // namespace
