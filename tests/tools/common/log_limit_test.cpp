// Rate-limited log lines: a burst per kind and window, the rest counted and
// told with the next line of the kind or when the window has passed.

#include "common/log_limit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using pkt_common::log_limiter;

TEST(LogLimiter, BurstThenCountThenTell)
{
  struct step {
    char const* kind;
    int64_t t;
    bool allowed;
    uint64_t told;  // the count that goes with an allowed line
  };
  // Burst 2 per 1000 ms.
  step const steps[] = {
      {"refused", 0, true, 0},    {"refused", 1, true, 0},     {"refused", 2, false, 0},
      {"refused", 999, false, 0}, {"accept", 999, true, 0},  // another kind has its own burst
      {"refused", 1000, true, 2},                            // a new window: the two held back go with this line
      {"refused", 1001, true, 0}, {"refused", 1002, false, 0}, {"refused", 5000, true, 1},
      {"refused", 4000, true, 0},  // the clock went back: a new window, nothing lost
  };
  log_limiter lim(2, 1000);
  uint64_t held = 0;
  for (step const& s : steps) {
    SCOPED_TRACE(std::string(s.kind) + " at " + std::to_string(s.t));
    uint64_t told = 99;
    bool const ok = lim.allow(s.kind, s.t, &told);
    EXPECT_EQ(ok, s.allowed);
    if (ok) {
      EXPECT_EQ(told, s.told);
    }
    held += ok ? 0 : 1;
  }
  EXPECT_EQ(lim.total_suppressed(), held);
}

TEST(LogLimiter, HeldLinesAreToldWhenTheBurstStops)
{
  log_limiter lim(1, 100);
  uint64_t told = 0;
  EXPECT_TRUE(lim.allow("accept", 0, &told));
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(lim.allow("accept", 50, &told));
  EXPECT_TRUE(lim.due(99).empty());  // the window has not passed
  auto const d = lim.due(100);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].first, "accept");
  EXPECT_EQ(d[0].second, 1000u);
  EXPECT_TRUE(lim.due(1000).empty());  // told once
  EXPECT_TRUE(lim.allow("accept", 1000, &told));
  EXPECT_EQ(told, 0u);
}

TEST(LogLimiter, KindsAreBounded)
{
  log_limiter lim(1, 1000, 4);
  uint64_t told = 0;
  int allowed = 0;
  for (int i = 0; i < 100; ++i) allowed += lim.allow("kind" + std::to_string(i), 0, &told) ? 1 : 0;
  // Four kinds of their own, then one shared bucket for all others.
  EXPECT_EQ(allowed, 5);
  EXPECT_EQ(lim.total_suppressed(), 95u);
}

}  // namespace
