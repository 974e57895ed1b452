#ifndef PKT_SM_RIC_NODE_TABLE_H
#define PKT_SM_RIC_NODE_TABLE_H

/*
 * The RIC's one account of its E2 nodes: who is up, stale or down, what each
 * sent (indications, samples), and per bearer of its latest indication the
 * counters and what their intervals made of them. The terminal view, the
 * HTTP face and the exit summary read it; nothing else keeps a copy.
 *
 * One rate policy for every reader (common/counter_rate.h): an interval
 * between two readings of a bearer makes a sample when both its counters do;
 * otherwise it is a gap, counted. Two indications with one RAN time stamp (a
 * timer that fired late) fold into the interval that follows. From the
 * intervals: cumulative byte totals and the latest per-second rates (the
 * face's figures), and Mbit/s over the window closed by roll (the view's).
 * A bearer absent from an indication is forgotten; a new connection of a
 * node starts its bearers afresh, so no interval spans two connections.
 *
 * Bounds: at most bearers_per_node bearers tracked a node (readings beyond
 * are counted, not tracked); a node down for forget_ms, or the longest down
 * beyond max_nodes, is forgotten, its totals kept in forgotten() so that
 * the summary still adds up. Up nodes are never forgotten: a node& handed out
 * by up() stays valid until after its down().
 *
 * Cost per indication: O(bearers) over flat arrays of the node (the latest
 * records in one block, one 64-byte entry a bearer); when the bearers come
 * in the order of the node's previous indication (the usual case), each is
 * found by position, with no lookup and no allocation.
 *
 * Times: now_ms is the caller's monotonic clock, wall_ms the wall clock of
 * receipt; the RAN's stamps in the indications give the intervals. The loop
 * thread owns the table; readers take plain values.
 */

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/counter_rate.h"
#include "model/bearer_rows.h"
#include "sm/pkt_sm/ie/pkt_data_ie.h"
#include "web/web_model.h"

namespace ric {

enum class node_status { up, stale, down };
char const* node_status_name(node_status s);

struct node_limits {
  size_t bearers_per_node = 8192;
  int64_t forget_ms = 3600 * 1000;
  size_t max_nodes = 4096;
  pkt_rate::rate_limits rates{};
};

// What the terminal view reads.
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
  int64_t at_ms = 0;             // when the last window closed
  int64_t window_ms = 0;         // its length
  std::vector<node_view> nodes;  // by node id
};

// Nodes the table no longer holds, for totals that add up.
struct forgotten_totals {
  uint64_t nodes = 0, indications = 0, samples = 0;
};

class node_table {
 public:
  class node {
   public:
    std::string const& id() const { return id_; }
    std::string const& address() const { return address_; }
    node_status status() const { return status_; }
    bool connected() const { return status_ != node_status::down; }
    uint64_t indications() const { return indications_; }
    uint64_t samples() const { return samples_; }
    // The host's own marks on the node, kept as long as the node is: the
    // table neither reads nor resets them.
    bool control_sent = false;
    uint64_t outcomes = 0;

   private:
    friend class node_table;
    // What the intervals made of one bearer, visited once per indication
    // after every other node's have passed through the cache: one line.
    struct alignas(64) entry {
      int64_t base_t = INT64_MIN;  // the reading the next interval starts from; INT64_MIN: none yet
      uint32_t base_tx = 0, base_rx = 0;
      uint64_t dl_bytes = 0, ul_bytes = 0;  // over the intervals that made a sample
      uint64_t ms = 0;                      // those intervals' length
      // The latest such interval (dt 0 after a gap): its rates are worked
      // out when read, not on every indication.
      int64_t last_dt = 0;
      uint32_t last_dl = 0, last_ul = 0;
      uint32_t gaps = 0;
      uint32_t pos = 0;  // its reading's position in latest
    };
    // What the view's window started from, and its rates: read once a roll.
    struct window {
      uint64_t dl0 = 0, ul0 = 0, ms0 = 0;
      double dl_mbps = 0, ul_mbps = 0;
    };
    static_assert(sizeof(entry) == 64);
    static constexpr uint32_t kUntracked = UINT32_MAX;
    void clear_bearers();

    node_status status_ = node_status::up;
    uint64_t indications_ = 0, samples_ = 0;
    uint32_t bearers_ = 0;
    uint64_t txbuf_ = 0, rxbuf_ = 0;
    uint64_t dl_bytes_ = 0, ul_bytes_ = 0, gaps_ = 0;
    uint64_t untracked_ = 0;
    uint64_t stored_ = 0, dropped_ = 0;
    int64_t last_ms_ = 0, last_wall_ms_ = 0, last_tstamp_ = 0;
    int64_t down_since_ms_ = 0;
    uint64_t win_inds_ = 0;
    double dl_mbps_ = 0, ul_mbps_ = 0, inds_per_s_ = 0;
    // The latest indication's records as they came (one copy of one block);
    // their keys (rnti << 8 | rbid), compared with the next indication's
    // without reading the records back; per position the entry it feeds,
    // unless each position is its own.
    std::vector<pkt_radio_bearer_stats_t> latest_;
    std::vector<uint64_t> keys_;
    std::vector<uint32_t> order_;
    bool identity_ = true;
    std::vector<entry> slots_;
    std::vector<window> windows_;  // beside slots_, one each
    std::string id_, address_;     // last: the fields above are the ones an indication reads
  };

  explicit node_table(node_limits const& lim = {}) : lim_(lim) {}

  // A node's setup accepted: known again, or new. Stays valid while it is up.
  node& up(std::string_view id, std::string_view address, int64_t now_ms);
  void down(node& n, int64_t now_ms);
  // Up but silent past the host's bound; an indication ends it.
  void set_stale(node& n, bool stale);
  // One indication's records (not kept); ignored for a node down.
  void indication(node& n, e2sm::bearer_rows const& rows, int64_t now_ms, int64_t wall_ms);
  // Off: only the node's totals are kept, no bearer (no reader wants them).
  void track_bearers(bool on) { bearers_on_ = on; }
  void store_counts(std::string_view id, uint64_t stored, uint64_t dropped);

  // Closes the view's window at now_ms, then forgets what is due.
  void roll(int64_t now_ms);

  node* find(std::string_view id);
  node const* find(std::string_view id) const;
  size_t size() const { return nodes_.size(); }
  size_t up_count() const;
  size_t bearers_tracked() const;
  forgotten_totals const& forgotten() const { return forgotten_; }
  template <typename F>
  void each(F&& f) const
  {
    for (auto const& [id, n] : nodes_) f(n);
  }

  // The terminal view's reading.
  live_snapshot snapshot(bool with_bearers) const;
  // The HTTP face's: every node by id (stored/dropped left to the caller),
  // one node's bearers by rnti and rbid, one bearer.
  std::vector<pkt_web::node_summary> summaries() const;
  bool bearers(std::string_view id, std::vector<pkt_web::bearer_sample>* out) const;
  bool bearer(std::string_view id, uint32_t rnti, uint8_t rbid, pkt_web::bearer_sample* out) const;
  bool connected(std::string_view id) const;

 private:
  void relist(node& n, std::span<pkt_radio_bearer_stats_t const> rb);
  void forget(int64_t now_ms);
  static pkt_web::bearer_sample sample(node const& n, node::entry const& e);

  node_limits lim_;
  bool bearers_on_ = true;
  std::map<std::string, node, std::less<>> nodes_;  // stable entries; the readers want them by id
  forgotten_totals forgotten_;
  int64_t window_start_ms_ = -1;
  int64_t last_roll_ms_ = 0, last_window_ms_ = 0;
  // relist's scratch, kept for its capacity
  std::vector<std::pair<uint64_t, uint32_t>> old_keys_, new_keys_;
  std::vector<uint32_t> first_;
  std::vector<node::entry> fresh_slots_;
  std::vector<node::window> fresh_windows_;
};

}  // namespace ric

#endif
