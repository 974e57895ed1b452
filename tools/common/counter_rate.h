#ifndef PKT_SM_COUNTER_RATE_H
#define PKT_SM_COUNTER_RATE_H

/*
 * Rates from the RAN's cumulative 32-bit counters: the one definition the RIC's
 * live figures, its HTTP face and the report all use, so that a figure reads
 * the same wherever it is shown.
 *
 * A counter that went down wrapped at 2^32, and the difference modulo 2^32 is
 * what was sent across the wrap. A bearer that was released and set up again
 * also starts low; the two are told apart by what the difference would mean:
 * a wrapped difference that implies more than max_bytes_per_s is a reset, and
 * the interval is no sample at all (a gap, never a spike). So is an interval
 * longer than max_gap_ms (rows were dropped or the node was away) and one
 * that does not move forward in time.
 */

#include <cstdint>
#include <optional>

namespace pkt_rate {

constexpr uint32_t wrap_delta(uint32_t cur, uint32_t prev) { return cur - prev; }

struct rate_limits {
  int64_t max_gap_ms = 10000;
  // 100 Gbit/s on one bearer is beyond any cell; a wrapped difference that
  // would need more is a counter that started again.
  double max_bytes_per_s = 12.5e9;
};

struct interval {
  uint32_t bytes = 0;  // what was counted over the interval
  int64_t dt_ms = 0;   // its length, > 0
  double per_s() const { return dt_ms > 0 ? static_cast<double>(bytes) * 1000.0 / static_cast<double>(dt_ms) : 0.0; }
};

// The interval between two readings of one counter, or nullopt where the two
// readings do not make a sample (see above).
constexpr std::optional<interval> between(uint32_t prev, int64_t prev_ms, uint32_t cur, int64_t cur_ms,
                                          rate_limits const& lim = {})
{
  // The stamps are the RAN's and may be anything: the difference is taken
  // without overflow (cur_ms > prev_ms makes it fit an unsigned 64 bits).
  if (cur_ms <= prev_ms) return std::nullopt;
  uint64_t const span = static_cast<uint64_t>(cur_ms) - static_cast<uint64_t>(prev_ms);
  if (lim.max_gap_ms <= 0 || span > static_cast<uint64_t>(lim.max_gap_ms)) return std::nullopt;
  int64_t const dt = static_cast<int64_t>(span);
  uint32_t const d = wrap_delta(cur, prev);
  if (cur<prev&& static_cast<double>(d) * 1000.0> lim.max_bytes_per_s * static_cast<double>(dt)) return std::nullopt;
  return interval{d, dt};
}

}  // namespace pkt_rate

#endif
