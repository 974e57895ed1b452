#include "web/live_track.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace pkt_web;

// One bearer's readings (counter, RAN time) through the tracker; the totals
// and gaps it keeps are what every rate of the face is taken from.
struct reading {
  uint32_t tx;
  int64_t t;
};

TEST(LiveTrack, TotalsCountOnlyIntervalsThatMakeASample)
{
  struct {
    char const* name;
    std::vector<reading> in;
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
    live_track lt;
    lt.node_up("gnb-1", "127.0.0.1:1");
    for (reading const& r : c.in) {
      pkt_radio_bearer_stats_t rb{};
      rb.rnti = 7;
      rb.rbid = 1;
      rb.txpdu_bytes = r.tx;
      rb.rxpdu_bytes = r.tx;
      pkt_ind_msg_t msg{};
      msg.rb = &rb;
      msg.len = 1;
      msg.tstamp = r.t;
      lt.indication("gnb-1", msg, r.t);
    }
    bearer_sample b;
    ASSERT_TRUE(lt.bearer("gnb-1", 7, 1, &b));
    EXPECT_EQ(b.dl_bytes, c.dl_bytes);
    EXPECT_EQ(b.gaps, c.gaps);
    auto const nodes = lt.nodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].dl_bytes, c.dl_bytes);
    EXPECT_EQ(nodes[0].gaps, c.gaps);
    EXPECT_EQ(nodes[0].indications, c.in.size());
  }
}

TEST(LiveTrack, KeepsTheLatestIndicationsBearersAndForgetsOnDisconnect)
{
  live_track lt;
  lt.node_up("gnb-1", "127.0.0.1:1");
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
  lt.indication("gnb-1", msg, 1000);
  msg.len = 2;  // the third bearer was released
  msg.tstamp = 1010;
  lt.indication("gnb-1", msg, 1010);
  std::vector<bearer_sample> v;
  ASSERT_TRUE(lt.bearers("gnb-1", &v));
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].rnti, 100u);
  EXPECT_EQ(v[1].rnti, 101u);
  auto nodes = lt.nodes();
  EXPECT_EQ(nodes[0].bearers, 2u);
  EXPECT_EQ(nodes[0].txbuf_bytes, 30u);
  EXPECT_EQ(nodes[0].samples, 5u);

  lt.node_down("gnb-1");
  EXPECT_FALSE(lt.connected("gnb-1"));
  ASSERT_TRUE(lt.bearers("gnb-1", &v));
  EXPECT_TRUE(v.empty());
  EXPECT_FALSE(lt.bearers("gnb-2", &v));
  // An indication for a node never announced is not taken.
  lt.indication("gnb-2", msg, 1020);
  EXPECT_EQ(lt.nodes().size(), 1u);
}

}  // namespace
