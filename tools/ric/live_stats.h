#ifndef PKT_SM_RIC_LIVE_STATS_H
#define PKT_SM_RIC_LIVE_STATS_H

/*
 * What the RIC shows while it runs: per node and per bearer, the latest
 * counters and the rates over the last window, from successive indications.
 * Rates follow the shared definition of a wrapping counter's interval
 * (common/counter_rate.h), so a figure here reads as in the report.
 *
 * The loop owns the live_stats and feeds it; readers (the terminal view, an
 * HTTP face) take a snapshot, a plain value they may copy to another thread.
 * What it tracks is bounded: at most bearers_per_node bearers a node (more
 * are counted, not tracked), bearers not seen for bearer_forget_ms are
 * forgotten, and nodes down for node_forget_ms (the database keeps them), or
 * the oldest down nodes beyond max_nodes, are forgotten too.
 *
 * Times are the caller's monotonic milliseconds, except the RAN's own time
 * stamps inside indications, which give the rates their intervals.
 */

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/counter_rate.h"
#include "sm/pkt_sm/ie/pkt_data_ie.h"

namespace ric {

enum class node_status { up, stale, down };
char const* node_status_name(node_status s);

struct live_limits {
  size_t bearers_per_node = 8192;
  int64_t bearer_forget_ms = 10000;
  int64_t node_forget_ms = 600000;
  size_t max_nodes = 4096;
  pkt_rate::rate_limits rates{};
};

struct bearer_view {
  uint32_t rnti = 0;
  uint8_t rbid = 0;
  uint32_t txpdu_bytes = 0, rxpdu_bytes = 0;  // latest counters
  uint32_t txbuf_occ_bytes = 0, rxbuf_occ_bytes = 0;
  double dl_mbps = 0, ul_mbps = 0;  // over the last closed window
  int64_t last_seen_ms = 0;
};

struct node_view {
  std::string node_id;
  std::string address;
  node_status status = node_status::up;
  uint32_t bearers = 0;  // in the latest indication
  double dl_mbps = 0, ul_mbps = 0, inds_per_s = 0;
  uint64_t txbuf_bytes = 0, rxbuf_bytes = 0;  // summed over the latest indication
  uint64_t indications = 0, samples = 0;      // received, since the node was first seen
  uint64_t stored = 0, dropped = 0;           // the store's account
  uint64_t bearers_untracked = 0;             // bearer readings beyond the per-node limit
  int64_t last_indication_ms = 0;             // 0: none yet
  std::vector<bearer_view> bearer_list;       // filled when asked for
};

struct live_snapshot {
  int64_t at_ms = 0;      // when the last window closed
  int64_t window_ms = 0;  // its length
  std::vector<node_view> nodes;  // by node id
};

class live_stats {
 public:
  explicit live_stats(live_limits const& lim = {}) : lim_(lim) {}

  void node_up(std::string_view id, std::string_view address, int64_t now_ms);
  void node_down(std::string_view id, int64_t now_ms);
  // For a host that watches silence: a stale node is up but quiet.
  void node_stale(std::string_view id, bool stale);
  // One indication's records (not kept).
  void indication(std::string_view id, pkt_ind_msg_t const& msg, int64_t now_ms);
  void store_counts(std::string_view id, uint64_t stored, uint64_t dropped);

  // Closes the window at now_ms: rates from what it saw, then forgetting.
  void roll(int64_t now_ms);
  live_snapshot snapshot(bool with_bearers) const;

  size_t nodes() const { return nodes_.size(); }
  size_t bearers_tracked() const;

 private:
  struct bearer {
    bearer_view v;
    int64_t ran_t = 0;  // the RAN's time stamp of the latest reading
    uint64_t win_tx = 0, win_rx = 0;
    int64_t win_tx_ms = 0, win_rx_ms = 0;
    bool fresh = false;  // made by this indication: no interval yet
  };
  struct node {
    node_view v;  // bearer_list stays empty here
    int64_t down_since_ms = 0;
    uint64_t win_inds = 0;
    std::unordered_map<uint32_t, bearer> bearers;  // key: rnti << 8 | rbid
    // The latest indication's bearers in its order, with their entries: a
    // node lists its bearers in the same order from one indication to the
    // next, so each is found by position instead of by hash. Cleared
    // whenever an entry leaves bearers (entries themselves never move).
    std::vector<std::pair<uint32_t, bearer*>> order;
  };
  struct id_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  node& find_or_make(std::string_view id, int64_t now_ms);
  void forget_nodes(int64_t now_ms);

  live_limits lim_;
  std::unordered_map<std::string, node, id_hash, std::equal_to<>> nodes_;  // the snapshot sorts them
  int64_t window_start_ms_ = -1;
  int64_t last_roll_ms_ = 0, last_window_ms_ = 0;
};

}  // namespace ric

#endif
