// The node table: one account of each node that the terminal view (rates
// over a window), the HTTP face (totals and gaps, the latest records) and
// the summary read; rates from wrapping counters, resets as gaps, and the
// bounds on what is kept.

#include "ric/node_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ric;

struct reading {
  uint32_t rnti;
  uint8_t rbid;
  uint32_t tx, rx;
};

// The bearer records of the given readings, every other field zero.
std::vector<pkt_radio_bearer_stats_t> records(std::vector<reading> const& rs)
{
  std::vector<pkt_radio_bearer_stats_t> rb(rs.size());
  for (size_t i = 0; i < rs.size(); ++i) {
    rb[i].rnti = rs[i].rnti;
    rb[i].rbid = rs[i].rbid;
    rb[i].txpdu_bytes = rs[i].tx;
    rb[i].rxpdu_bytes = rs[i].rx;
  }
  return rb;
}

// Feeds one indication of the given bearers at RAN time t (ms).
void feed(node_table& s, std::string const& node, int64_t t, std::vector<reading> const& rs, int64_t now)
{
  std::vector<pkt_radio_bearer_stats_t> rb = records(rs);
  for (auto& r : rb) r.txbuf_occ_bytes = 1000;
  pkt_ind_msg_t msg{rb.data(), static_cast<uint32_t>(rb.size()), t};
  node_table::node* n = s.find(node);
  ASSERT_NE(n, nullptr);
  s.indication(*n, e2sm::rows_of(msg), now, now);
}

node_view only_node(node_table const& s)
{
  live_snapshot const snap = s.snapshot(true);
  EXPECT_EQ(snap.nodes.size(), 1u);
  return snap.nodes.empty() ? node_view{} : snap.nodes[0];
}

TEST(NodeTable, RatesOverAWindowFromWrappingCountersAndResetsAsGaps)
{
  struct rate_case {
    char const* name;
    uint32_t tx0, tx1;
    int64_t dt_ms;
    double dl_mbps;
  };
  rate_case const cases[] = {
      {"steady", 1000, 1000 + 125000, 1000, 1.0},
      {"across the wrap", 0xffffff00u, 0x100, 1, 512 * 8.0 / 1000.0},
      {"a reset is no sample", 4000000000u, 10, 1, 0.0},
      {"time that does not move", 0, 5000, 0, 0.0},
      {"a gap longer than the limit", 0, 5000, 60000, 0.0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    node_table s;
    s.up("gnb-001-01-1", "127.0.0.1:5", 0);
    feed(s, "gnb-001-01-1", 100, {{0x4601, 1, c.tx0, 0}}, 10);
    feed(s, "gnb-001-01-1", 100 + c.dt_ms, {{0x4601, 1, c.tx1, 0}}, 20);
    s.roll(1000);
    node_view const n = only_node(s);
    EXPECT_DOUBLE_EQ(n.dl_mbps, c.dl_mbps);
    ASSERT_EQ(n.bearer_list.size(), 1u);
    EXPECT_DOUBLE_EQ(n.bearer_list[0].dl_mbps, c.dl_mbps);
    EXPECT_EQ(n.bearer_list[0].txpdu_bytes, c.tx1);
    EXPECT_EQ(n.indications, 2u);
    EXPECT_EQ(n.samples, 2u);
    EXPECT_DOUBLE_EQ(n.inds_per_s, 2.0);
    EXPECT_EQ(n.txbuf_bytes, 1000u);
  }
}

TEST(NodeTable, AWindowThatSawNothingShowsNothingAndTheNextStartsAfresh)
{
  node_table s;
  s.up("n", "a", 0);
  for (int i = 0; i <= 10; ++i) feed(s, "n", i * 100, {{1, 1, uint32_t(i) * 12500, uint32_t(i) * 2500}}, i * 100);
  s.roll(1000);
  EXPECT_DOUBLE_EQ(only_node(s).dl_mbps, 1.0);
  EXPECT_DOUBLE_EQ(only_node(s).ul_mbps, 0.2);
  s.roll(2000);
  node_view const quiet = only_node(s);
  EXPECT_DOUBLE_EQ(quiet.dl_mbps, 0.0);
  EXPECT_DOUBLE_EQ(quiet.inds_per_s, 0.0);
  EXPECT_EQ(quiet.indications, 11u) << "totals stay";
  EXPECT_EQ(s.snapshot(false).window_ms, 1000);
  EXPECT_TRUE(s.snapshot(false).nodes[0].bearer_list.empty());
}

TEST(NodeTable, WhatIsTrackedIsBounded)
{
  node_limits lim;
  lim.bearers_per_node = 2;
  lim.forget_ms = 60000;
  lim.max_nodes = 3;
  node_table s(lim);
  s.up("n", "a", 0);
  feed(s, "n", 0, {{1, 1, 0, 0}, {1, 2, 0, 0}, {2, 1, 0, 0}}, 0);
  EXPECT_EQ(s.bearers_tracked(), 2u);
  EXPECT_EQ(only_node(s).bearers_untracked, 1u);
  EXPECT_EQ(only_node(s).bearers, 3u) << "the node's own figures count every bearer";
  // Only one bearer goes on reporting; the others are forgotten.
  for (int64_t t = 1000; t <= 7000; t += 1000) feed(s, "n", t, {{1, 1, 0, 0}}, t);
  s.roll(7000);
  EXPECT_EQ(s.bearers_tracked(), 1u);

  s.down(*s.find("n"), 8000);
  EXPECT_EQ(only_node(s).status, node_status::down);
  // Nothing of the last connection reads as the present.
  EXPECT_EQ(only_node(s).bearers, 0u);
  EXPECT_EQ(only_node(s).txbuf_bytes + only_node(s).rxbuf_bytes, 0u);
  EXPECT_EQ(s.bearers_tracked(), 0u);
  s.roll(8000 + 60001);
  EXPECT_EQ(s.size(), 0u) << "a node long gone is forgotten";
  EXPECT_EQ(s.forgotten().nodes, 1u);
  EXPECT_EQ(s.forgotten().indications, 8u) << "its totals stay in the account";
  EXPECT_EQ(s.forgotten().samples, 10u);

  // Beyond max_nodes the oldest down nodes go first; up nodes stay.
  for (int i = 0; i < 3; ++i) {
    std::string id = "d";
    id += std::to_string(i);  // appended: GCC 12 at -O3 misreads a chained concatenation
    s.down(s.up(id, "a", 100000 + i), 100000 + i);
  }
  s.up("u", "a", 100010);
  live_snapshot const snap = s.snapshot(false);
  std::vector<std::string> ids;
  for (auto const& n : snap.nodes) ids.push_back(n.node_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"d1", "d2", "u"}));
  EXPECT_EQ(s.up_count(), 1u);
}

TEST(NodeTable, AReconnectedNodeStartsItsRatesAfreshAndStaleIsUpButQuiet)
{
  node_table s;
  s.up("n", "a", 0);
  feed(s, "n", 0, {{1, 1, 0, 0}}, 0);
  s.down(*s.find("n"), 10);
  s.up("n", "b", 20);
  // Counters restarted on the RAN: far below the last reading, no interval
  // spans the two connections.
  feed(s, "n", 5, {{1, 1, 100, 0}}, 30);
  feed(s, "n", 1005, {{1, 1, 125100, 0}}, 40);
  s.roll(1000);
  EXPECT_DOUBLE_EQ(only_node(s).dl_mbps, 1.0);
  EXPECT_EQ(only_node(s).address, "b");
  s.set_stale(*s.find("n"), true);
  EXPECT_EQ(only_node(s).status, node_status::stale);
  EXPECT_TRUE(s.summaries()[0].stale);
  feed(s, "n", 2005, {{1, 1, 125100, 0}}, 2000);
  EXPECT_EQ(only_node(s).status, node_status::up) << "an indication ends staleness";
  EXPECT_FALSE(s.summaries()[0].stale);
  s.store_counts("n", 7, 1);
  EXPECT_EQ(only_node(s).stored, 7u);
  EXPECT_EQ(only_node(s).dropped, 1u);
}

// One bearer's readings (counter, RAN time) through the table; the totals
// and gaps it keeps are what every rate of the face is taken from.
struct stamped {
  uint32_t tx;
  int64_t t;
};

TEST(NodeTable, FaceTotalsCountOnlyIntervalsThatMakeASample)
{
  struct {
    char const* name;
    std::vector<stamped> in;
    uint64_t dl_bytes;
    uint64_t gaps;
  } const cases[] = {
      {"steady", {{100, 1000}, {300, 1010}, {600, 1020}}, 500, 0},
      {"wrap at 2^32 is traffic", {{0xffffff00u, 1000}, {0x100u, 1010}}, 0x200, 0},
      {"reset is a gap, and the next interval counts again", {{5000000, 1000}, {10, 1010}, {110, 1020}}, 100, 1},
      {"a pause longer than the gap limit", {{100, 1000}, {200, 100000}, {300, 100010}}, 100, 1},
      {"time going back is a gap", {{100, 1000}, {200, 990}, {300, 1000}}, 100, 1},
      // A late timer: two indications in one millisecond fold into the next
      // interval instead of making a gap.
      {"shared time stamp", {{100, 1000}, {150, 1010}, {160, 1010}, {400, 1020}}, 300, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    node_table lt;
    node_table::node& n = lt.up("gnb-1", "127.0.0.1:1", 0);
    for (stamped const& r : c.in) {
      pkt_radio_bearer_stats_t rb{};
      rb.rnti = 7;
      rb.rbid = 1;
      rb.txpdu_bytes = r.tx;
      rb.rxpdu_bytes = r.tx;
      pkt_ind_msg_t msg{};
      msg.rb = &rb;
      msg.len = 1;
      msg.tstamp = r.t;
      lt.indication(n, e2sm::rows_of(msg), r.t, r.t);
    }
    pkt_web::bearer_sample b;
    ASSERT_TRUE(lt.bearer("gnb-1", 7, 1, &b));
    EXPECT_EQ(b.dl_bytes, c.dl_bytes);
    EXPECT_EQ(b.gaps, c.gaps);
    auto const nodes = lt.summaries();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].dl_bytes, c.dl_bytes);
    EXPECT_EQ(nodes[0].gaps, c.gaps);
    EXPECT_EQ(nodes[0].indications, c.in.size());
  }
}

TEST(NodeTable, KeepsTheLatestIndicationsBearersAndForgetsOnDisconnect)
{
  node_table lt;
  node_table::node& node = lt.up("gnb-1", "127.0.0.1:1", 0);
  std::vector<pkt_radio_bearer_stats_t> rb(3);
  for (uint32_t i = 0; i < 3; ++i) {
    rb[i].rnti = 100 + i;
    rb[i].rbid = 1;
    rb[i].txbuf_occ_bytes = 10 * (i + 1);
  }
  pkt_ind_msg_t msg{};
  msg.rb = rb.data();
  msg.len = 3;
  msg.tstamp = 1000;
  lt.indication(node, e2sm::rows_of(msg), 1000, 1000);
  msg.len = 2;  // the third bearer was released
  msg.tstamp = 1010;
  lt.indication(node, e2sm::rows_of(msg), 1010, 1010);
  std::vector<pkt_web::bearer_sample> v;
  ASSERT_TRUE(lt.bearers("gnb-1", &v));
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].rnti, 100u);
  EXPECT_EQ(v[1].rnti, 101u);
  auto nodes = lt.summaries();
  EXPECT_EQ(nodes[0].bearers, 2u);
  EXPECT_EQ(nodes[0].txbuf_bytes, 30u);
  EXPECT_EQ(nodes[0].samples, 5u);

  lt.down(node, 1020);
  EXPECT_FALSE(lt.connected("gnb-1"));
  ASSERT_TRUE(lt.bearers("gnb-1", &v));
  EXPECT_TRUE(v.empty());
  EXPECT_FALSE(lt.bearers("gnb-2", &v));
  // A node never announced has no entry an indication could reach.
  EXPECT_EQ(lt.find("gnb-2"), nullptr);
  EXPECT_EQ(lt.summaries().size(), 1u);
}

// The bearer set changing under a node: each bearer keeps its own history
// whatever its position, a bearer listed twice feeds one entry, and the
// latest records read back exactly as sent.
TEST(NodeTable, BearersKeepTheirHistoryAcrossReorderingAndNewcomers)
{
  node_table lt;
  node_table::node& node = lt.up("gnb-1", "127.0.0.1:1", 0);
  auto send = [&](std::vector<reading> const& rs, int64_t t) {
    std::vector<pkt_radio_bearer_stats_t> rb = records(rs);
    for (size_t i = 0; i < rs.size(); ++i) rb[i].txsdu_bytes = rs[i].tx + 1;
    pkt_ind_msg_t msg{rb.data(), static_cast<uint32_t>(rb.size()), t};
    lt.indication(node, e2sm::rows_of(msg), t, t);
  };
  send({{1, 1, 0, 0}, {2, 1, 0, 0}}, 1000);
  send({{1, 1, 100, 10}, {2, 1, 200, 20}}, 1010);
  // Reordered, one newcomer in between, and bearer 1 listed twice.
  send({{2, 1, 500, 50}, {3, 4, 7, 7}, {1, 1, 300, 30}, {1, 1, 300, 30}}, 1020);
  send({{2, 1, 600, 60}, {3, 4, 17, 8}, {1, 1, 400, 40}, {1, 1, 400, 40}}, 1030);
  std::vector<pkt_web::bearer_sample> v;
  ASSERT_TRUE(lt.bearers("gnb-1", &v));
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].rnti, 1u);
  EXPECT_EQ(v[0].dl_bytes, 400u);
  EXPECT_EQ(v[0].ul_bytes, 40u);
  EXPECT_EQ(v[0].gaps, 0u);
  EXPECT_EQ(v[0].last.txsdu_bytes, 401u);
  EXPECT_EQ(v[1].rnti, 2u);
  EXPECT_EQ(v[1].dl_bytes, 600u);
  EXPECT_DOUBLE_EQ(v[1].dl_bytes_per_s, 10000.0);
  EXPECT_EQ(v[2].rnti, 3u);
  EXPECT_EQ(v[2].rbid, 4u);
  EXPECT_EQ(v[2].dl_bytes, 10u) << "a newcomer's first reading starts it";
  EXPECT_EQ(lt.summaries()[0].dl_bytes, 1010u);
  pkt_web::bearer_sample b;
  ASSERT_TRUE(lt.bearer("gnb-1", 3, 4, &b));
  EXPECT_EQ(b.last.rxpdu_bytes, 8u);
  EXPECT_FALSE(lt.bearer("gnb-1", 3, 1, &b));
}

}  // namespace
