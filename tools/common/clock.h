#ifndef PKT_SM_COMMON_CLOCK_H
#define PKT_SM_COMMON_CLOCK_H

// The clocks of the tools, in one place. Monotonic time measures durations
// and drives timers: it never jumps. Wall time stamps what leaves the
// process (stored rows, indications, the page's "t") and may step under
// NTP, so no duration is taken from it. Header-only: the hosts library,
// the E2 layer and the stores read it without linking one another.

#include <time.h>

#include <cstdint>

namespace pkt_common {

inline int64_t monotonic_ms()
{
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds since the epoch.
inline int64_t wall_ms()
{
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Microseconds since the epoch.
inline int64_t wall_us()
{
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace pkt_common

#endif
