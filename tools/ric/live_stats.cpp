/*
 * Turns indications from connected nodes into live figures per node and per bearer. A node enters
 * the map through node_up; indication then stores its latest counters and adds each accepted
 * interval's bytes and milliseconds to the bearer's window sums. roll turns those sums into rates,
 * zeroes them and forgets what is old, so the rates a snapshot shows move at a roll and not at an
 * indication. Nothing here takes a lock: calls on one object must not overlap.
 */
#include "ric/live_stats.h"

#include <algorithm>

namespace ric {

char const* node_status_name(node_status s)
{
  switch (s) {
    case node_status::up: return "up";
    case node_status::stale: return "stale";
    case node_status::down: return "down";
  }
  return "?";
}

// The lookup works on the string_view itself (id_hash is transparent); a string is built only for
// an id not yet in the map.
live_stats::node& live_stats::find_or_make(std::string_view id, int64_t now_ms)
{
  auto it = nodes_.find(id);
  if (it == nodes_.end()) {
    it = nodes_.emplace(std::string(id), node{}).first;
    it->second.v.node_id = std::string(id);
    it->second.down_since_ms = now_ms;
  }
  return it->second;
}

void live_stats::node_up(std::string_view id, std::string_view address, int64_t now_ms)
{
  if (window_start_ms_ < 0) window_start_ms_ = now_ms;
  node& n = find_or_make(id, now_ms);
  n.v.address = std::string(address);
  n.v.status = node_status::up;
  // A new connection starts its counters afresh: no interval spans two.
  n.bearers.clear();
  // order points into bearers, so the two are emptied together.
  n.order.clear();
  n.v.dl_mbps = n.v.ul_mbps = n.v.inds_per_s = 0;
  n.win_inds = 0;
  // Comes after the status is set: only down nodes are erased, so the node coming up cannot fall
  // to the limit it may just have exceeded.
  forget_nodes(now_ms);
}

void live_stats::node_down(std::string_view id, int64_t now_ms)
{
  auto const it = nodes_.find(id);
  if (it == nodes_.end()) return;
  node& n = it->second;
  n.v.status = node_status::down;
  n.down_since_ms = now_ms;
  // Current figures and the open window go; the totals since the node was first seen (indications,
  // samples, stored, dropped) stay.
  n.bearers.clear();
  n.order.clear();
  n.v.dl_mbps = n.v.ul_mbps = n.v.inds_per_s = 0;
  n.v.bearers = 0;
  n.v.txbuf_bytes = n.v.rxbuf_bytes = 0;
  n.win_inds = 0;
}

void live_stats::node_stale(std::string_view id, bool stale)
{
  auto const it = nodes_.find(id);
  // A down node stays down whatever the silence watcher reports; only node_up brings it back.
  if (it == nodes_.end() || it->second.v.status == node_status::down) return;
  it->second.v.status = stale ? node_status::stale : node_status::up;
}

void live_stats::indication(std::string_view id, pkt_ind_msg_t const& msg, int64_t now_ms)
{
  auto const it = nodes_.find(id);
  if (it == nodes_.end() || it->second.v.status == node_status::down) return;
  node& n = it->second;
  if (n.v.status == node_status::stale) n.v.status = node_status::up;
  ++n.v.indications;
  ++n.win_inds;
  n.v.samples += msg.len;
  n.v.bearers = msg.len;
  n.v.last_indication_ms = now_ms;
  n.v.txbuf_bytes = n.v.rxbuf_bytes = 0;
  if (n.order.size() > msg.len) n.order.resize(msg.len);
  for (uint32_t i = 0; i < msg.len; ++i) {
    pkt_radio_bearer_stats_t const& rb = msg.rb[i];
    n.v.txbuf_bytes += rb.txbuf_occ_bytes;
    n.v.rxbuf_bytes += rb.rxbuf_occ_bytes;
    // For example, rnti 0x1234 with rbid 5 gives 0x123405.
    uint32_t const key = rb.rnti << 8 | rb.rbid;
    // The key kept at this position is compared before its pointer is used, so a reordered list
    // costs a hash lookup and never books a reading on another bearer.
    bearer* tp = i < n.order.size() && n.order[i].first == key ? n.order[i].second : nullptr;
    if (tp == nullptr) {
      auto b = n.bearers.find(key);
      if (b == n.bearers.end()) {
        // At the limit, known bearers go on being updated; a new one is counted at each reading,
        // and its buffers are already in the node's sums.
        if (n.bearers.size() >= lim_.bearers_per_node) {
          ++n.v.bearers_untracked;
          continue;
        }
        b = n.bearers.emplace(key, bearer{}).first;
        b->second.v.rnti = rb.rnti;
        b->second.v.rbid = rb.rbid;
        b->second.fresh = true;
      }
      tp = &b->second;
      // order grows without holes: once a bearer was skipped at its end, i lies beyond it and the
      // bearers that follow are found by hash.
      if (i < n.order.size()) n.order[i] = {key, tp};
      else if (i == n.order.size()) n.order.emplace_back(key, tp);
    }
    bearer& t = *tp;
    // A first reading only sets the base; measured from zero, the counter's whole past would count
    // as one interval's traffic.
    if (!t.fresh) {
      if (auto const d = pkt_rate::between(t.v.txpdu_bytes, t.ran_t, rb.txpdu_bytes, msg.tstamp, lim_.rates)) {
        t.win_tx += d->bytes;
        t.win_tx_ms += d->dt_ms;
      }
      if (auto const d = pkt_rate::between(t.v.rxpdu_bytes, t.ran_t, rb.rxpdu_bytes, msg.tstamp, lim_.rates)) {
        t.win_rx += d->bytes;
        t.win_rx_ms += d->dt_ms;
      }
    }
    // The base moves on even when between gave no interval, so the next interval starts at this
    // reading.
    t.fresh = false;
    t.v.txpdu_bytes = rb.txpdu_bytes;
    t.v.rxpdu_bytes = rb.rxpdu_bytes;
    t.v.txbuf_occ_bytes = rb.txbuf_occ_bytes;
    t.v.rxbuf_occ_bytes = rb.rxbuf_occ_bytes;
    t.v.last_seen_ms = now_ms;
    t.ran_t = msg.tstamp;
  }
}

void live_stats::store_counts(std::string_view id, uint64_t stored, uint64_t dropped)
{
  auto const it = nodes_.find(id);
  if (it == nodes_.end()) return;
  it->second.v.stored = stored;
  it->second.v.dropped = dropped;
}

namespace {

// For example, 1,250,000 bytes in 1000 ms are 10 Mbit/s.
double mbps(uint64_t bytes, int64_t ms)
{
  return ms > 0 ? static_cast<double>(bytes) * 8.0 / (static_cast<double>(ms) * 1000.0) : 0.0;
}

}  // namespace

void live_stats::roll(int64_t now_ms)
{
  if (window_start_ms_ < 0) window_start_ms_ = now_ms;
  // At least 1 ms, so that two rolls at the same time do not divide by zero. 50 indications in a
  // 500 ms window give 100 per second.
  int64_t const win = std::max<int64_t>(now_ms - window_start_ms_, 1);
  for (auto& [id, n] : nodes_) {
    n.v.inds_per_s = static_cast<double>(n.win_inds) * 1000.0 / static_cast<double>(win);
    n.win_inds = 0;
    n.v.dl_mbps = n.v.ul_mbps = 0;
    for (auto& [key, b] : n.bearers) {
      b.v.dl_mbps = mbps(b.win_tx, b.win_tx_ms);
      b.v.ul_mbps = mbps(b.win_rx, b.win_rx_ms);
      b.win_tx = b.win_rx = 0;
      b.win_tx_ms = b.win_rx_ms = 0;
      n.v.dl_mbps += b.v.dl_mbps;
      n.v.ul_mbps += b.v.ul_mbps;
    }
  }
  last_roll_ms_ = now_ms;
  last_window_ms_ = win;
  window_start_ms_ = now_ms;
  // One erased bearer is enough to drop the whole order, since a pointer in it may now dangle. The
  // comparison is strict: at 10000 ms, a bearer last seen at 5000 survives a roll at 15000 and
  // goes at 15001.
  for (auto& [id, n] : nodes_)
    if (std::erase_if(n.bearers, [&](auto const& kv) { return now_ms - kv.second.v.last_seen_ms > lim_.bearer_forget_ms; }) >
        0)
      n.order.clear();
  forget_nodes(now_ms);
}

// Each node's bearers are forgotten at the window's roll; a connection
// coming up pays only for the nodes, not for every bearer of every node.
void live_stats::forget_nodes(int64_t now_ms)
{
  std::erase_if(nodes_, [&](auto const& kv) {
    return kv.second.v.status == node_status::down && now_ms - kv.second.down_since_ms > lim_.node_forget_ms;
  });
  // Still too many: the node that has been down longest goes first, one for each pass over the
  // map.
  while (nodes_.size() > lim_.max_nodes) {
    auto oldest = nodes_.end();
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it)
      if (it->second.v.status == node_status::down &&
          (oldest == nodes_.end() || it->second.down_since_ms < oldest->second.down_since_ms))
        oldest = it;
    if (oldest == nodes_.end()) break;  // every node is up: connections bound them
    nodes_.erase(oldest);
  }
}

live_snapshot live_stats::snapshot(bool with_bearers) const
{
  live_snapshot s;
  s.at_ms = last_roll_ms_;
  s.window_ms = last_window_ms_;
  s.nodes.reserve(nodes_.size());
  for (auto const& [id, n] : nodes_) {
    s.nodes.push_back(n.v);
    if (!with_bearers) continue;
    auto& list = s.nodes.back().bearer_list;
    list.reserve(n.bearers.size());
    for (auto const& [key, b] : n.bearers) list.push_back(b.v);
    std::sort(list.begin(), list.end(),
              [](bearer_view const& a, bearer_view const& b) { return a.rnti != b.rnti ? a.rnti < b.rnti : a.rbid < b.rbid; });
  }
  std::sort(s.nodes.begin(), s.nodes.end(), [](node_view const& a, node_view const& b) { return a.node_id < b.node_id; });
  return s;
}

size_t live_stats::bearers_tracked() const
{
  size_t n = 0;
  for (auto const& kv : nodes_) n += kv.second.bearers.size();
  return n;
}

}  // namespace ric
