#include "util/alg_ds/alg/eq_float.h"

#include <math.h>

#include "util/sm_check.h"

extern "C" bool eq_float(float a, float b, double eps)
{
  SM_CHECK(isnan(a) == false);
  SM_CHECK(isnan(b) == false);
  SM_CHECK(isnan(eps) == false);

  // Exact first: +0 equals -0 and an infinity equals itself.
  if (a == b) return true;

  // Single precision on purpose: an overflow to +inf is part of the rule.
  double const diff = static_cast<double>(fabsf(a - b));
  double const min_normal = 1.1754943508222875e-38;  // 2^-126
  if (a == 0.0f || b == 0.0f || diff < min_normal) return diff < eps * min_normal;

  double const sum = static_cast<double>(fabsf(a) + fabsf(b));
  // inf / inf is NaN, and NaN < eps is false, as it should be.
  return diff / sum < eps;
}
