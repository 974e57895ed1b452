// The event loop: handlers removed inside a dispatch, deferred work, timers
// in due order, stop signals through the signalfd, and the manual clock
// tests run hosts' timers on.

#include "e2/loop.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using e2io::loop;

struct pipe_pair {
  int r = -1, w = -1;
  pipe_pair()
  {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~pipe_pair()
  {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  void poke() const { EXPECT_EQ(write(w, "x", 1), 1); }
};

TEST(Loop, AHandlerRemovingItselfAndAnotherStopsTheOthersEventsAndOutlivesItsOwnCall)
{
  loop l;
  std::string err;
  ASSERT_TRUE(l.open(&err)) << err;
  pipe_pair a, b;
  std::vector<std::string> ran;
  // Each handler's captured state must stay valid for the rest of its own
  // call although remove() dropped the loop's reference to it.
  auto const a_state = std::make_shared<std::string>("a");
  ASSERT_TRUE(l.add(a.r, EPOLLIN, [&, a_state](uint32_t) {
    l.remove(a.r);
    l.remove(b.r);
    l.defer([&] { ran.push_back("deferred"); });
    ran.push_back(*a_state);
  }));
  ASSERT_TRUE(l.add(b.r, EPOLLIN, [&](uint32_t) { ran.push_back("b"); }));
  a.poke();
  b.poke();
  // Both are ready in one epoll batch; whichever runs first, "a" removes
  // "b", so at most one of the two runs before "a".
  ASSERT_TRUE(l.run_once(1000));
  if (ran.size() == 3) {
    EXPECT_EQ(ran, (std::vector<std::string>{"b", "a", "deferred"}));
  } else {
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "deferred"}));
  }
  EXPECT_FALSE(l.watching(a.r));
  EXPECT_FALSE(l.watching(b.r));
  ran.clear();
  ASSERT_TRUE(l.run_once(0));
  EXPECT_TRUE(ran.empty()) << "no event of a removed descriptor is delivered";
}

TEST(Loop, TimersRunInDueOrderCancelledOnesNeverAndOneArmedFromATimerOnALaterTurn)
{
  loop l;
  std::string err;
  ASSERT_TRUE(l.open(&err)) << err;
  std::vector<int> ran;
  loop::timer_id far = l.after(3600 * 1000, [&] { ran.push_back(99); });
  loop::timer_id gone = l.after(0, [&] { ran.push_back(-1); });
  l.after(0, [&] {
    ran.push_back(1);
    l.after(0, [&] { ran.push_back(3); });
  });
  l.after(0, [&] { ran.push_back(2); });
  l.cancel(gone);
  EXPECT_EQ(gone, 0u);
  ASSERT_TRUE(l.run_once(0));
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  ASSERT_TRUE(l.run_once(0));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(l.timers(), 1u);
  l.cancel(far);
  l.cancel(far);  // twice is harmless
  EXPECT_EQ(l.timers(), 0u);
}

TEST(Loop, DeferredWorkRunsInOrderAndMayDeferMore)
{
  loop l;
  std::string err;
  ASSERT_TRUE(l.open(&err)) << err;
  std::vector<int> ran;
  l.defer([&] {
    ran.push_back(1);
    l.defer([&] { ran.push_back(3); });
  });
  l.defer([&] { ran.push_back(2); });
  ASSERT_TRUE(l.run_once(-1)) << "deferred work is ready work: the turn does not wait";
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

// advance() gives each due time its turn, as the timerfd would: a timer runs
// when the clock reads its time and not a millisecond before, sees that time
// as now, its deferred work runs before the next timer, one it arms comes
// due within the same advance, and descriptors ready meanwhile are served.
TEST(Loop, TheManualClockRunsEachTimerAtItsTimeInDueOrder)
{
  loop l(loop::manual_clock(5000));
  std::string err;
  ASSERT_TRUE(l.open(&err)) << err;
  EXPECT_EQ(l.now_ms(), 5000);
  std::vector<std::pair<char, int64_t>> ran;
  auto const mark = [&](char c) { ran.emplace_back(c, l.now_ms()); };
  l.after(10, [&] { mark('a'); });
  l.after(5, [&] {
    mark('b');
    l.defer([&] { mark('d'); });
    l.after(3, [&] { mark('c'); });
  });
  l.after(30, [&] { mark('z'); });
  ASSERT_TRUE(l.advance(4));
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(l.now_ms(), 5004);
  ASSERT_TRUE(l.advance(6));
  using marks = std::vector<std::pair<char, int64_t>>;
  EXPECT_EQ(ran, (marks{{'b', 5005}, {'d', 5005}, {'c', 5008}, {'a', 5010}}));
  ran.clear();
  pipe_pair p;
  ASSERT_TRUE(l.add(p.r, EPOLLIN, [&](uint32_t) {
    mark('p');
    l.remove(p.r);
  }));
  p.poke();
  ASSERT_TRUE(l.advance(19));
  EXPECT_EQ(ran, (marks{{'p', 5029}}));
  EXPECT_EQ(l.clock_ms(), 5029) << "the manual clock does not run on between turns";
  ASSERT_TRUE(l.advance(1));
  EXPECT_EQ(ran, (marks{{'p', 5029}, {'z', 5030}}));
  EXPECT_EQ(l.timers(), 0u);
}

TEST(LoopDeathTest, AdvancingTheMonotonicClockStopsTheProcess)
{
  loop l;
  std::string err;
  ASSERT_TRUE(l.open(&err)) << err;
  EXPECT_DEATH(l.advance(1), "monotonic clock");
}

TEST(Loop, AStopSignalReachesItsHandlerThroughTheLoop)
{
  e2io::block_stop_signals();
  loop l;
  std::string err;
  ASSERT_TRUE(l.open(&err)) << err;
  std::vector<int> got;
  ASSERT_TRUE(l.watch_stop_signals(
      [&](int signo) {
        got.push_back(signo);
        l.stop();
      },
      &err))
      << err;
  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_TRUE(l.run());
  EXPECT_EQ(got, (std::vector<int>{SIGTERM}));
  EXPECT_TRUE(l.stopped());
}

}  // namespace
