/*
 * Pins when the actions given to defer run: at the end of the enclosing block, newest first, also
 * when a return or continue leaves it early. The actions write to variables that outlive the
 * block, so the order or the count can be read afterwards.
 */
#include "util/alg_ds/alg/defer.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace {

std::string run_three(std::string& log)
{
  defer({ log += "1"; });
  defer({ log += "2"; });
  defer({ log += "3"; });
  log += "body;";
  // The value is built before the actions run.
  return log;
}

TEST(Defer, RunsNewestFirstAfterTheReturnValueIsStored)
{
  std::string log;
  std::string const returned = run_three(log);
  EXPECT_EQ(returned, "body;");
  EXPECT_EQ(log, "body;321");
}

void leave_early(std::string& log, bool early)
{
  defer({ log += "a"; });
  if (early) return;
  defer({ log += "b"; });
}

TEST(Defer, RegistrationNotReachedRunsNothing)
{
  std::string log;
  leave_early(log, true);
  EXPECT_EQ(log, "a");
  log.clear();
  leave_early(log, false);
  EXPECT_EQ(log, "ba");
}

TEST(Defer, ActionSeesVariablesAsTheyAreAtTheEnd)
{
  int seen = -1;
  {
    int v = 1;
    // The action reads v when the block ends, not when it is registered, so it sees 42.
    defer({ seen = v; });
    v = 42;
  }
  EXPECT_EQ(seen, 42);
}

TEST(Defer, RunsOncePerBlockExecutionInsideLoops)
{
  int runs = 0;
  for (int i = 0; i < 5; ++i) {
    defer({ ++runs; });
    // Leaving the third round by continue still ends its block, so the count is five.
    if (i == 2) continue;
  }
  EXPECT_EQ(runs, 5);
}

TEST(Defer, GuardHoldsOnlyTheLambda)
{
  // No std::function, no heap: the guard is the lambda, which captures one
  // reference.
  int x = 0;
  auto f = [&]() -> void { ++x; };
  static_assert(sizeof(sm_defer::guard<decltype(f)>) == sizeof(f));
  static_assert(!std::is_copy_constructible_v<sm_defer::guard<decltype(f)>>);
  f();
  EXPECT_EQ(x, 1);
}

}  // namespace
