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
    // What the counters' intervals have made of one bearer. Small, so that
    // a node's entries take a few cache lines: each is visited once per
    // indication, after every other node's have passed through the cache.
    struct entry {
      uint64_t dl_bytes = 0, ul_bytes = 0, gaps = 0;
      double dl_bytes_per_s = 0, ul_bytes_per_s = 0;
      // The reading the next interval starts from. Two indications may share
      // a time stamp (a timer that fired late); the second is folded into
      // the interval that follows instead of counting as a gap.
      uint32_t base_tx = 0, base_rx = 0;
      int64_t base_t = INT64_MIN;  // INT64_MIN: no reading yet
      uint32_t pos = 0;            // its reading's position in latest
    };
    // The latest indication's records as they came: one copy of one block.
    std::vector<pkt_radio_bearer_stats_t> latest;
    bearer_sample sample(entry const& e) const;
    std::vector<entry> slots;
    std::vector<std::pair<uint64_t, uint32_t>> order;
    std::unordered_map<uint64_t, uint32_t> index;  // key (rnti << 8 | rbid) -> slot
    void clear()
    {
      latest.clear();
      slots.clear();
      order.clear();
      index.clear();
    }
    void relist(pkt_ind_msg_t const& msg);
  };
  struct id_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, node, id_hash, std::equal_to<>> nodes_;  // nodes() sorts them
};

}  // namespace pkt_web

#endif
