#ifndef PKT_SM_LOG_LIMIT_H
#define PKT_SM_LOG_LIMIT_H

// Repeated log lines, rate-limited by kind: at most `burst` lines of one kind
// per window, the rest counted and told in one line once the window has
// passed ("... 1234 more like it suppressed"). A peer that makes the RIC
// refuse it a million times a second costs a line a second, not a disk.
//
// Kinds are the program's own fixed words ("refused", "accept"), never peer
// text, and there are few: past max_kinds new ones share one bucket. No
// clock inside; the caller passes the time.

#include <cstddef>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pkt_common {

class log_limiter {
 public:
  log_limiter(size_t burst = 10, int64_t window_ms = 1000, size_t max_kinds = 32)
      : burst_(burst), window_ms_(window_ms), max_kinds_(max_kinds)
  {
  }

  // Whether a line of this kind may be written at now_ms. When it may and
  // lines of the kind were held back before, *suppressed gets their number
  // (to be said with it) and the count starts again.
  bool allow(std::string_view kind, int64_t now_ms, uint64_t* suppressed)
  {
    *suppressed = 0;
    bucket& b = find(kind);
    if (now_ms - b.window_start >= window_ms_ || now_ms < b.window_start) {
      b.window_start = now_ms;
      b.in_window = 0;
    }
    if (b.in_window < burst_) {
      ++b.in_window;
      *suppressed = b.held;
      b.held = 0;
      return true;
    }
    ++b.held;
    ++total_;
    return false;
  }

  // Kinds whose held-back lines were not yet told and whose window has
  // passed: (kind, count), the counts reset. From a timer, so that a burst
  // that stops is still accounted for.
  std::vector<std::pair<std::string, uint64_t>> due(int64_t now_ms)
  {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (bucket& b : buckets_) {
      if (b.held > 0 && now_ms - b.window_start >= window_ms_) {
        out.emplace_back(b.kind, b.held);
        b.held = 0;
      }
    }
    return out;
  }

  // Every line held back so far, told or not.
  uint64_t total_suppressed() const { return total_; }

 private:
  struct bucket {
    std::string kind;
    int64_t window_start = INT64_MIN / 2;
    size_t in_window = 0;
    uint64_t held = 0;
  };
  bucket& find(std::string_view kind)
  {
    for (bucket& b : buckets_)
      if (b.kind == kind) return b;
    if (buckets_.size() >= max_kinds_) kind = "other";
    for (bucket& b : buckets_)
      if (b.kind == kind) return b;
    buckets_.push_back(bucket{std::string(kind)});
    return buckets_.back();
  }

  size_t burst_;
  int64_t window_ms_;
  size_t max_kinds_;
  std::vector<bucket> buckets_;
  uint64_t total_ = 0;
};

}  // namespace pkt_common

#endif
