// The pace of a node's indications against its subscribed period: bursts
// after a stall pass, a flood far above the period is cut to the tolerance.

#include "guard/pace.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using pkt_guard::pace;

TEST(Pace, WhatPassesOfEachShapeOfTraffic)
{
  struct row {
    char const* name;
    int64_t period_ms;
    int64_t gap_us;     // between indications
    int64_t length_ms;  // of the run
    double lo, hi;      // passed, as a share of what the tolerance allows over the run plus the burst
  };
  // At 2x tolerance over length L and period P at most 2L/P + burst pass.
  row const rows[] = {
      {"on time at 10 ms", 10, 10000, 10000, 0, 1},
      {"on time at 1 ms", 1, 1000, 10000, 0, 1},
      {"100x too fast at 10 ms", 10, 100, 10000, 0.95, 1.0},
      {"100x too fast at 1 ms", 1, 10, 5000, 0.95, 1.0},
      {"3x too fast at 10 ms", 10, 3333, 20000, 0.95, 1.0},
  };
  for (row const& r : rows) {
    SCOPED_TRACE(r.name);
    pace p(r.period_ms);
    uint64_t offered = 0, passed = 0;
    for (int64_t t_us = 0; t_us < r.length_ms * 1000; t_us += r.gap_us) {
      ++offered;
      passed += p.allow(t_us / 1000) ? 1 : 0;
    }
    double const allowed = 2.0 * static_cast<double>(r.length_ms) / static_cast<double>(r.period_ms) + p.burst();
    if (static_cast<double>(offered) <= allowed) {
      EXPECT_EQ(passed, offered);  // within the pace nothing is lost
      EXPECT_EQ(p.excess(), 0u);
    } else {
      double const share = static_cast<double>(passed) / allowed;
      EXPECT_GE(share, r.lo);
      EXPECT_LE(share, r.hi + 1e-9);
      EXPECT_EQ(p.excess(), offered - passed);
    }
  }
}

TEST(Pace, ACatchUpAfterAStallOfASecondLosesNothing)
{
  for (int64_t period : {1, 2, 5, 10}) {
    SCOPED_TRACE(period);
    pace p(period);
    int64_t t = 0;
    for (int i = 0; i < 1000; ++i, t += period) ASSERT_TRUE(p.allow(t));
    // One second of indications held up by the network, then all at once.
    t += 1000;
    for (int64_t i = 0; i < 1000 / period; ++i) EXPECT_TRUE(p.allow(t));
    EXPECT_EQ(p.excess(), 0u);
  }
}

TEST(Pace, TimeGoingBackIsNotCredit)
{
  pace p(10, 2.0, 4.0);
  for (int i = 0; i < 200; ++i) p.allow(100000);
  uint64_t const before = p.excess();
  for (int i = 0; i < 100; ++i) p.allow(50000);  // an earlier time: no refill
  EXPECT_EQ(p.excess(), before + 100);
}

}  // namespace
