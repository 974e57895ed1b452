/*
 * Feeds pairs of 32-bit counter readings with their millisecond stamps to between() and checks
 * whether an interval comes back, and with which byte count and duration. Rows that expect no
 * sample make the same call, so refusals are tested beside the arithmetic. The last check takes
 * the rate of a hand-made interval, apart from the table.
 */
#include "common/counter_rate.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using pkt_rate::between;

TEST(CounterRate, WrapsResetsAndGaps)
{
  struct row {
    char const* name;
    uint32_t prev;
    int64_t prev_ms;
    uint32_t cur;
    int64_t cur_ms;
    bool sample;
    uint32_t bytes;
  };
  const row rows[] = {
      {"forward", 1000, 0, 6000, 10, true, 5000},
      {"wraps at 2^32", 0xFFFFFF00u, 0, 0x100, 10, true, 0x200},
      {"unchanged", 7, 0, 7, 10, true, 0},
      {"reset: a wrap would need 400 GB/s", 4000000000u, 0, 10, 10, false, 0},
      {"gap longer than the limit", 0, 0, 10, 10001, false, 0},
      {"same time", 0, 5, 10, 5, false, 0},
      {"time went back", 0, 5, 10, 4, false, 0},
      // A node's stamps are whatever it sends: no difference may overflow.
      {"from the lowest stamp to the highest", 0, INT64_MIN, 10, INT64_MAX, false, 0},
      {"from -1 to the highest", 0, -1, 10, INT64_MAX, false, 0},
      {"from the highest to the lowest", 0, INT64_MAX, 10, INT64_MIN, false, 0},
      {"across zero, within the gap", 1000, -5, 2000, 5, true, 1000},
  };
  for (row const& r : rows) {
    SCOPED_TRACE(r.name);
    auto const i = between(r.prev, r.prev_ms, r.cur, r.cur_ms);
    ASSERT_EQ(i.has_value(), r.sample);
    if (i) {
      EXPECT_EQ(i->bytes, r.bytes);
      // Reached only when a sample came back: on the rows with INT64_MIN or INT64_MAX this
      // subtraction would itself overflow.
      EXPECT_EQ(i->dt_ms, r.cur_ms - r.prev_ms);
    }
  }
  EXPECT_DOUBLE_EQ((pkt_rate::interval{5000, 10}.per_s()), 500000.0);
}

}  // namespace
