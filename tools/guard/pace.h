#ifndef PKT_GUARD_PACE_H
#define PKT_GUARD_PACE_H

// Indications far faster than the subscribed period: a token bucket per
// node. It fills at `tolerance` indications per period and holds one
// second's worth at that rate (at least `min_burst`), so an agent that
// catches up after a stall of up to a second loses nothing, while a peer
// sending at 100x its period has everything above `tolerance`x dropped and
// counted. No clock inside: the caller passes the time.

#include <algorithm>
#include <cstdint>

namespace pkt_guard {

class pace {
 public:
  pace(int64_t period_ms, double tolerance = 2.0, double min_burst = 16.0)
  {
    double const p = static_cast<double>(std::max<int64_t>(period_ms, 1));
    per_ms_ = tolerance / p;
    burst_ = std::max(min_burst, per_ms_ * 1000.0);
    tokens_ = burst_;
  }

  // Whether an indication arriving at now_ms is within the pace; false ones
  // are counted.
  bool allow(int64_t now_ms)
  {
    if (started_) {
      int64_t const dt = now_ms > last_ms_ ? now_ms - last_ms_ : 0;
      tokens_ = std::min(burst_, tokens_ + static_cast<double>(dt) * per_ms_);
    }
    started_ = true;
    last_ms_ = std::max(last_ms_, now_ms);
    if (tokens_ >= 1.0) {
      tokens_ -= 1.0;
      return true;
    }
    ++excess_;
    return false;
  }
  uint64_t excess() const { return excess_; }
  double burst() const { return burst_; }

 private:
  double per_ms_ = 0, burst_ = 0, tokens_ = 0;
  int64_t last_ms_ = 0;
  bool started_ = false;
  uint64_t excess_ = 0;
};

}  // namespace pkt_guard

#endif
