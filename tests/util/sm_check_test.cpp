#include "util/sm_check.h"

#include <gtest/gtest.h>

#include "support/death.h"
#include "util/byte_array.h"

namespace {

int checked_twice(int x)
{
  // Bare if/else around the macro: it must stay one expression.
  if (x > 0)
    SM_CHECK(x < 100);
  else
    SM_CHECK_MSG(x > -100, "too small");
  return x * 2;
}

TEST(SmCheck, PassingChecksHaveNoEffect)
{
  EXPECT_EQ(checked_twice(5), 10);
  EXPECT_EQ(checked_twice(-5), -10);
}

TEST(SmCheckDeathTest, FailureNamesConditionFileLineFunctionAndMessage)
{
  EXPECT_DEATH(checked_twice(500),
               "sm_check_test\\.cpp:[0-9]+: checked_twice: " + test_support::assertion_re("x < 100") + "\n");
  EXPECT_DEATH(checked_twice(-500), test_support::assertion_re("x > -100") + " too small");
}

// The file is named by its path in the source tree, whatever directory the
// tree was built in.
TEST(SmCheckDeathTest, FileIsNamedRelativeToTheSourceTree)
{
  EXPECT_DEATH(checked_twice(500), "^tests/util/sm_check_test\\.cpp:[0-9]+: checked_twice: ");
  EXPECT_DEATH(cp_str_to_ba(nullptr), "^src/util/byte_array\\.cpp:[0-9]+: cp_str_to_ba: ");
}

}  // namespace
