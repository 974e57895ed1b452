#ifndef EQ_FLOAT_H
#define EQ_FLOAT_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* True when a and b are equal within eps: exactly equal first; then absolute
 * (|a - b| < eps * 2^-126) when either is zero or they are closer than the
 * smallest normal float; otherwise relative to the sum of their magnitudes
 * (|a - b| / (|a| + |b|) < eps). None of the three may be NaN. */
bool eq_float(float a, float b, double eps);

#ifdef __cplusplus
}
#endif

#endif
