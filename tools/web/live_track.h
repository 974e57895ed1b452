#ifndef PKT_SM_WEB_LIVE_TRACK_H
#define PKT_SM_WEB_LIVE_TRACK_H

/*
 * Per node and per bearer, what the operations face shows: the latest
 * counters, the byte totals of the intervals that made a sample, the gaps.
 * Fed by the RIC on its loop thread with every indication it accepted; holds
 * one entry per bearer of each node's latest indication (a bearer absent from
 * an indication is forgotten), so its size follows the RAN, bounded by what a
 * node may report; and at most kMaxNodes nodes, the longest silent of those
 * down forgotten first.
 */

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/counter_rate.h"
#include "web/web_model.h"

namespace pkt_web {

class live_track {
 public:
  static constexpr size_t kMaxNodes = 16384;

  void node_up(std::string_view id, std::string_view address);
  void node_down(std::string_view id);
  // Copies what it needs from msg; msg stays the caller's.
  void indication(std::string_view id, pkt_ind_msg_t const& msg, int64_t wall_ms);

  // The nodes ever seen, by id; stored/dropped are left for the caller to
  // fill from the store.
  std::vector<node_summary> nodes() const;
  bool bearers(std::string_view id, std::vector<bearer_sample>* out) const;
  bool bearer(std::string_view id, uint32_t rnti, uint8_t rbid, bearer_sample* out) const;
  bool connected(std::string_view id) const;

 private:
  struct node {
    node_summary sum;
    uint64_t gen = 0;  // indications seen; a bearer not in the latest is dropped
    struct entry {
      bearer_sample s;
      uint64_t gen = 0;  // the indication that last carried this bearer
      // The reading the next interval starts from. Two indications may share
      // a time stamp (a timer that fired late); the second is folded into
      // the interval that follows instead of counting as a gap.
      uint32_t base_tx = 0, base_rx = 0;
      int64_t base_t = 0;
    };
    std::unordered_map<uint64_t, entry> bearers;  // key: rnti << 8 | rbid
    // The latest indication's bearers in its order, with their entries:
    // found by position while a node keeps its order (entries never move;
    // cleared whenever one leaves bearers).
    std::vector<std::pair<uint64_t, entry*>> order;
  };
  struct id_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, node, id_hash, std::equal_to<>> nodes_;  // nodes() sorts them
};

}  // namespace pkt_web

#endif
