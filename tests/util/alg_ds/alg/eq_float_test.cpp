/*
 * Pins the rules by which two floats count as equal: a relative one for ordinary values, an
 * absolute one near zero, both with a strict limit, and special handling of infinities. A NaN
 * argument stops the program.
 */
#include "util/alg_ds/alg/eq_float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/death.h"

namespace {

TEST(EqFloat, Table)
{
  float const inf = std::numeric_limits<float>::infinity();
  float const fmax = std::numeric_limits<float>::max();
  float const denorm_min = std::ldexp(1.0f, -149);
  // The first two rows bracket 1 / (100 + 101), about 0.004975. Near zero the limits fit eps times
  // 2^-126: the values 2^-130 and 2^-129 differ by 2^-130, which is not below 2^-4 * 2^-126 but is
  // below 2^-3 * 2^-126.
  struct {
    char const* name;
    float a, b;
    double eps;
    bool eq;
  } const cases[] = {
      {"relative, just inside", 100, 101, 0.005, true},
      {"relative, just outside", 100, 101, 0.0049, false},
      {"quotient exactly 1 is not below 1", -1, 1, 1.0, false},
      {"quotient 1 below 1.5", -1, 1, 1.5, true},
      {"signed zeros", 0.0f, -0.0f, 0.0, true},
      {"absolute rule, subnormal", 0, denorm_min, 1.0, true},
      {"absolute rule, subnormal, tight", 0, denorm_min, 1e-7, false},
      {"absolute rule is strict", std::ldexp(1.0f, -130), std::ldexp(1.0f, -129), std::ldexp(1.0, -4), false},
      {"absolute rule, looser", std::ldexp(1.0f, -130), std::ldexp(1.0f, -129), std::ldexp(1.0, -3), true},
      {"inf equals inf", inf, inf, 0.0, true},
      {"inf and -inf", inf, -inf, 1e300, false},
      {"inf and 1", inf, 1, 1e300, false},
      {"zero eps, unequal", 1.0f, std::nextafter(1.0f, 2.0f), 0.0, false},
      {"negative eps, equal", 3.0f, 3.0f, -1.0, true},
      {"negative eps, unequal", 3.0f, 3.5f, -1.0, false},
      {"difference overflows to inf", fmax, -fmax, 1e300, false},
  };
  for (auto const& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(eq_float(t.a, t.b, t.eps), t.eq);
  }
}

TEST(EqFloatDeathTest, NanArgumentsStopInOrder)
{
  float const nan = std::numeric_limits<float>::quiet_NaN();
  double const dnan = std::numeric_limits<double>::quiet_NaN();
  // The later arguments are NaN as well, so the reported condition shows which one is checked
  // first.
  EXPECT_DEATH(eq_float(nan, nan, dnan), test_support::assertion_re("isnan(a) == false"));
  EXPECT_DEATH(eq_float(1, nan, dnan), test_support::assertion_re("isnan(b) == false"));
  EXPECT_DEATH(eq_float(1, 1, dnan), test_support::assertion_re("isnan(eps) == false"));
}

}  // namespace
