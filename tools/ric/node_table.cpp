/*
 * Keeps each node's state in flat arrays and serves it as snapshots, summaries and bearer samples.
 * indication compares the incoming bearer keys with the previous list; while they match, a reading
 * reaches its slot by index, otherwise relist first rebuilds order_, slots_ and windows_. A slot
 * holds running totals and the base reading, the window beside it the totals at the last roll, and
 * latest_ the raw records that pos indexes; roll derives rates from the difference. indication and
 * down take the node by reference, so a reference must not be used once forget has dropped its
 * node.
 */
#include "ric/node_table.h"

#include <algorithm>
#include <cstring>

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

namespace {

// Widened before the shift, so the top byte of a 32-bit rnti is kept: 0x12345678 with rbid 9 gives
// 0x1234567809.
uint64_t key_of(pkt_radio_bearer_stats_t const& rb) { return uint64_t{rb.rnti} << 8 | rb.rbid; }

double mbps(uint64_t bytes, uint64_t ms)
{
  return ms > 0 ? static_cast<double>(bytes) * 8.0 / (static_cast<double>(ms) * 1000.0) : 0.0;
}

}  // namespace

// Empties the arrays together, because their indices refer to one another. With keys_ empty, the
// next list that has bearers fails the match in indication and goes through relist. The node's
// totals of bytes, gaps, indications and samples are left alone, so they run on across reconnects.
void node_table::node::clear_bearers()
{
  latest_.clear();
  keys_.clear();
  order_.clear();
  identity_ = true;
  slots_.clear();
  windows_.clear();
  dl_mbps_ = ul_mbps_ = inds_per_s_ = 0;
  win_inds_ = 0;
}

node_table::node& node_table::up(std::string_view id, std::string_view address, int64_t now_ms)
{
  if (window_start_ms_ < 0) window_start_ms_ = now_ms;
  auto it = nodes_.find(id);
  if (it == nodes_.end()) {
    it = nodes_.emplace(std::string(id), node{}).first;
    it->second.id_ = std::string(id);
  }
  node& n = it->second;
  n.address_ = std::string(address);
  n.status_ = node_status::up;
  // A new connection starts its counters afresh: no interval spans two.
  n.clear_bearers();
  // The node is already up here and forget drops only down nodes, so the reference returned is not
  // to an erased one.
  forget(now_ms);
  return n;
}

void node_table::down(node& n, int64_t now_ms)
{
  n.status_ = node_status::down;
  // forget measures a node's age, and picks the oldest, by this stamp.
  n.down_since_ms_ = now_ms;
  n.clear_bearers();
  n.bearers_ = 0;
  n.txbuf_ = n.rxbuf_ = 0;
}

void node_table::set_stale(node& n, bool stale)
{
  if (n.status_ == node_status::down) return;
  n.status_ = stale ? node_status::stale : node_status::up;
}

// The bearer set changed since the node's previous indication: each reading
// finds its bearer's entry again by key (a bearer absent now is dropped, one
// new starts fresh); a bearer listed twice feeds one entry.
void node_table::relist(node& n, std::span<pkt_radio_bearer_stats_t const> rb)
{
  uint32_t const len = static_cast<uint32_t>(rb.size());
  old_keys_.clear();
  // Must run before keys_ is overwritten: pos still indexes the previous list, and a slot's key is
  // found only through it.
  for (uint32_t s = 0; s < n.slots_.size(); ++s) old_keys_.emplace_back(n.keys_[n.slots_[s].pos], s);
  std::sort(old_keys_.begin(), old_keys_.end());
  new_keys_.clear();
  for (uint32_t i = 0; i < len; ++i) new_keys_.emplace_back(key_of(rb[i]), i);
  std::sort(new_keys_.begin(), new_keys_.end());
  first_.resize(len);
  // Sorting puts equal keys side by side with the earliest index first, and each repeat copies the
  // answer of the one before it. For keys A, B, A the sorted pairs are (A,0), (A,2), (B,1), so
  // first_ becomes 0, 1, 0.
  for (size_t j = 0; j < new_keys_.size(); ++j)
    first_[new_keys_[j].second] =
        j > 0 && new_keys_[j].first == new_keys_[j - 1].first ? first_[new_keys_[j - 1].second] : new_keys_[j].second;
  fresh_slots_.clear();
  fresh_windows_.clear();
  n.order_.resize(len);
  n.keys_.resize(len);
  for (uint32_t i = 0; i < len; ++i) n.keys_[i] = key_of(rb[i]);
  n.identity_ = true;
  // Walks the list in its own order, so first_[i] is never ahead of i and a repeat finds order_
  // already set. In the example A, B, A, order_ becomes 0, 1, 0 with two slots, and identity_ ends
  // false because order_[2] is not 2.
  for (uint32_t i = 0; i < len; ++i) {
    if (first_[i] != i) {
      n.order_[i] = n.order_[first_[i]];
    } else if (fresh_slots_.size() >= lim_.bearers_per_node) {
      // Slots go to the first bearers_per_node distinct bearers of the list; a repeat of an
      // untracked bearer copies this mark.
      n.order_[i] = node::kUntracked;
    } else {
      uint64_t const key = key_of(rb[i]);
      // Pairs compare by key, then by slot, so searching with slot 0 lands on the key's pair
      // whichever slot it holds.
      auto const old = std::lower_bound(old_keys_.begin(), old_keys_.end(), std::pair<uint64_t, uint32_t>{key, 0});
      if (old != old_keys_.end() && old->first == key) {
        // Entry and window move together: roll subtracts one from the other, and a window paired
        // with another bearer's entry would give a false rate. The copied pos still refers to the
        // old list until the loop in indication sets it again.
        fresh_slots_.push_back(n.slots_[old->second]);
        fresh_windows_.push_back(n.windows_[old->second]);
      } else {
        fresh_slots_.emplace_back();
        fresh_windows_.emplace_back();
      }
      n.order_[i] = static_cast<uint32_t>(fresh_slots_.size() - 1);
    }
    n.identity_ = n.identity_ && n.order_[i] == i;
  }
  // The fresh arrays become the node's; its old ones, the next relist's scratch.
  n.slots_.swap(fresh_slots_);
  n.windows_.swap(fresh_windows_);
}

void node_table::indication(node& n, e2sm::bearer_rows const& rows, int64_t now_ms, int64_t wall_ms)
{
  std::span<pkt_radio_bearer_stats_t const> const rb = rows.bearers;
  uint32_t const len = static_cast<uint32_t>(rb.size());
  // A node's entries are cold by the time its next indication comes (every
  // other node's passed through the cache meanwhile): their lines are asked
  // for at once, so that the misses overlap instead of coming one a bearer.
  // (The records' block is written, not read: its stores wait for no miss.)
  if (bearers_on_ && n.slots_.size() == len) {
    // Steps of 64 bytes cover eight keys each.
    for (size_t b = 0; b < n.keys_.size() * sizeof(uint64_t); b += 64)
      __builtin_prefetch(reinterpret_cast<char const*>(n.keys_.data()) + b);
    // The second argument asks for the line with intent to write, as the loop below stores into
    // each entry.
    for (node::entry const& e : n.slots_) __builtin_prefetch(&e, 1);
  }
  if (n.status_ == node_status::down) return;
  if (n.status_ == node_status::stale) n.status_ = node_status::up;
  ++n.indications_;
  ++n.win_inds_;
  n.samples_ += len;
  n.bearers_ = len;
  n.last_ms_ = now_ms;
  n.last_wall_ms_ = wall_ms;
  n.last_tstamp_ = rows.tstamp;
  uint64_t txbuf = 0, rxbuf = 0;
  // Without bearer tracking only the node's counts and buffer sums are kept; no per-bearer array
  // is read or changed.
  if (!bearers_on_) {
    for (uint32_t i = 0; i < len; ++i) {
      txbuf += rb[i].txbuf_occ_bytes;
      rxbuf += rb[i].rxbuf_occ_bytes;
    }
    n.txbuf_ = txbuf;
    n.rxbuf_ = rxbuf;
    return;
  }
  // Order matters as well as membership: the same bearers listed in another order also go through
  // relist, which carries their entries over with totals and base intact.
  bool same = n.keys_.size() == len;
  for (uint32_t i = 0; same && i < len; ++i) same = n.keys_[i] == key_of(rb[i]);
  if (!same) relist(n, rb);
  n.latest_.resize(len);
  // The copy lets snapshot and sample read the records after the caller's rows are gone. An empty
  // list may have null data pointers, which memcpy must not be given even for zero bytes.
  if (len > 0) memcpy(n.latest_.data(), rb.data(), len * sizeof(pkt_radio_bearer_stats_t));
  int64_t const t = rows.tstamp;
  pkt_rate::rate_limits const rates = lim_.rates;  // a local: the stores below cannot alias it
  for (uint32_t i = 0; i < len; ++i) {
    pkt_radio_bearer_stats_t const& r = rb[i];
    txbuf += r.txbuf_occ_bytes;
    rxbuf += r.rxbuf_occ_bytes;
    uint32_t const s = n.identity_ ? i : n.order_[i];
    if (s == node::kUntracked) {
      ++n.untracked_;
      continue;
    }
    node::entry& e = n.slots_[s];
    // Set before the stamp check, so pos is valid for the new list even when the reading adds no
    // interval. A bearer listed twice ends at its later position, which holds the same key.
    e.pos = i;
    // The base stays put here. With counters 1000, 1500 and 2000 at stamps 100, 100 and 110, the
    // second reading is skipped and the third books 1000 bytes over 10 ms. The second mention of a
    // bearer within one indication is skipped in the same way.
    if (e.base_t == t) continue;  // a shared stamp: folded into the next interval
    // INT64_MIN marks an entry that has no base reading yet: nothing to measure from, and not a
    // gap either.
    if (e.base_t != INT64_MIN) {
      auto const dl = pkt_rate::between(e.base_tx, e.base_t, r.txpdu_bytes, t, rates);
      auto const ul = pkt_rate::between(e.base_rx, e.base_t, r.rxpdu_bytes, t, rates);
      // Both directions or neither: they share one ms total, so booking a single direction would
      // stretch the other's time without its bytes.
      if (dl && ul) {
        e.dl_bytes += dl->bytes;
        e.ul_bytes += ul->bytes;
        e.ms += static_cast<uint64_t>(dl->dt_ms);
        n.dl_bytes_ += dl->bytes;
        n.ul_bytes_ += ul->bytes;
        e.last_dl = dl->bytes;
        e.last_ul = ul->bytes;
        e.last_dt = dl->dt_ms;
      } else {
        ++e.gaps;
        ++n.gaps_;
        e.last_dt = 0;
      }
    }
    // The base moves on after a gap too, so one refused interval does not spoil the next.
    e.base_tx = r.txpdu_bytes;
    e.base_rx = r.rxpdu_bytes;
    e.base_t = t;
  }
  n.txbuf_ = txbuf;
  n.rxbuf_ = rxbuf;
}

// The counts are totals that replace the previous ones, not increments; an unknown id is ignored.
void node_table::store_counts(std::string_view id, uint64_t stored, uint64_t dropped)
{
  node* n = find(id);
  if (n == nullptr) return;
  n->stored_ = stored;
  n->dropped_ = dropped;
}

void node_table::roll(int64_t now_ms)
{
  if (window_start_ms_ < 0) window_start_ms_ = now_ms;
  int64_t const win = std::max<int64_t>(now_ms - window_start_ms_, 1);
  for (auto& [id, n] : nodes_) {
    n.inds_per_s_ = static_cast<double>(n.win_inds_) * 1000.0 / static_cast<double>(win);
    n.win_inds_ = 0;
    n.dl_mbps_ = n.ul_mbps_ = 0;
    for (size_t s = 0; s < n.slots_.size(); ++s) {
      node::entry const& e = n.slots_[s];
      node::window& w = n.windows_[s];
      // The totals never restart at a roll; the window remembers where they stood. With dl_bytes
      // at 3,000,000, dl0 at 1,750,000 and 500 ms added since, the rate is 1,250,000 * 8 / 500,000
      // = 20 Mbit/s. A bearer that gained no interval has 0 ms and shows 0.
      w.dl_mbps = mbps(e.dl_bytes - w.dl0, e.ms - w.ms0);
      w.ul_mbps = mbps(e.ul_bytes - w.ul0, e.ms - w.ms0);
      w.dl0 = e.dl_bytes;
      w.ul0 = e.ul_bytes;
      w.ms0 = e.ms;
      n.dl_mbps_ += w.dl_mbps;
      n.ul_mbps_ += w.ul_mbps;
    }
  }
  last_roll_ms_ = now_ms;
  last_window_ms_ = win;
  window_start_ms_ = now_ms;
  forget(now_ms);
}

void node_table::forget(int64_t now_ms)
{
  // A dropped node's indications and samples move into forgotten_, so a sum over the remaining
  // nodes plus forgotten_ does not fall when one goes. The iterator returned by erase lets the
  // first loop go on.
  auto drop = [this](auto it) {
    ++forgotten_.nodes;
    forgotten_.indications += it->second.indications_;
    forgotten_.samples += it->second.samples_;
    return nodes_.erase(it);
  };
  for (auto it = nodes_.begin(); it != nodes_.end();)
    it = it->second.status_ == node_status::down && now_ms - it->second.down_since_ms_ > lim_.forget_ms ? drop(it)
                                                                                                        : std::next(it);
  // Age alone did not make enough room: the node that has been down longest goes, then the search
  // starts over.
  while (nodes_.size() > lim_.max_nodes) {
    auto oldest = nodes_.end();
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it)
      if (it->second.status_ == node_status::down &&
          (oldest == nodes_.end() || it->second.down_since_ms_ < oldest->second.down_since_ms_))
        oldest = it;
    if (oldest == nodes_.end()) break;  // every node is up: the connections bound them
    drop(oldest);
  }
}

node_table::node* node_table::find(std::string_view id)
{
  auto const it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

node_table::node const* node_table::find(std::string_view id) const
{
  auto const it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

size_t node_table::up_count() const
{
  size_t c = 0;
  for (auto const& [id, n] : nodes_) c += n.connected() ? 1u : 0u;
  return c;
}

size_t node_table::bearers_tracked() const
{
  size_t c = 0;
  for (auto const& [id, n] : nodes_) c += n.slots_.size();
  return c;
}

live_snapshot node_table::snapshot(bool with_bearers) const
{
  live_snapshot s;
  s.at_ms = last_roll_ms_;
  s.window_ms = last_window_ms_;
  s.nodes.reserve(nodes_.size());
  for (auto const& [id, n] : nodes_) {
    node_view v;
    v.node_id = n.id_;
    v.address = n.address_;
    v.status = n.status_;
    v.bearers = n.bearers_;
    v.dl_mbps = n.dl_mbps_;
    v.ul_mbps = n.ul_mbps_;
    v.inds_per_s = n.inds_per_s_;
    v.txbuf_bytes = n.txbuf_;
    v.rxbuf_bytes = n.rxbuf_;
    v.indications = n.indications_;
    v.samples = n.samples_;
    v.stored = n.stored_;
    v.dropped = n.dropped_;
    v.bearers_untracked = n.untracked_;
    v.last_indication_ms = n.last_ms_;
    if (with_bearers) {
      v.bearer_list.reserve(n.slots_.size());
      for (size_t i = 0; i < n.slots_.size(); ++i) {
        // The slot's index differs from its record's position when a bearer is repeated or
        // untracked, so the record is reached through pos and the rates through the slot's own
        // index.
        pkt_radio_bearer_stats_t const& rb = n.latest_[n.slots_[i].pos];
        bearer_view b;
        b.rnti = rb.rnti;
        b.rbid = rb.rbid;
        b.txpdu_bytes = rb.txpdu_bytes;
        b.rxpdu_bytes = rb.rxpdu_bytes;
        b.txbuf_occ_bytes = rb.txbuf_occ_bytes;
        b.rxbuf_occ_bytes = rb.rxbuf_occ_bytes;
        b.dl_mbps = n.windows_[i].dl_mbps;
        b.ul_mbps = n.windows_[i].ul_mbps;
        // relist drops a bearer absent from the list, so each slot left was read in the latest
        // indication and shares its time.
        b.last_seen_ms = n.last_ms_;
        v.bearer_list.push_back(b);
      }
      std::sort(v.bearer_list.begin(), v.bearer_list.end(), [](bearer_view const& a, bearer_view const& b) {
        return a.rnti != b.rnti ? a.rnti < b.rnti : a.rbid < b.rbid;
      });
    }
    s.nodes.push_back(std::move(v));
  }
  return s;
}

// Gives running totals where snapshot gives the window's rates, and the wall clock time of the
// last indication where snapshot gives the now_ms passed with it. The byte totals are the node's
// own and can exceed the sum over its present bearers, whose entries start again after a
// reconnect.
std::vector<pkt_web::node_summary> node_table::summaries() const
{
  std::vector<pkt_web::node_summary> out;
  out.reserve(nodes_.size());
  for (auto const& [id, n] : nodes_) {
    pkt_web::node_summary s;
    s.id = n.id_;
    s.address = n.address_;
    s.connected = n.connected();
    s.stale = n.status_ == node_status::stale;
    s.bearers = n.bearers_;
    s.txbuf_bytes = n.txbuf_;
    s.rxbuf_bytes = n.rxbuf_;
    s.indications = n.indications_;
    s.samples = n.samples_;
    s.dl_bytes = n.dl_bytes_;
    s.ul_bytes = n.ul_bytes_;
    s.gaps = n.gaps_;
    s.last_indication_ms = n.last_wall_ms_;
    s.last_tstamp_ms = n.last_tstamp_;
    out.push_back(std::move(s));
  }
  return out;
}

pkt_web::bearer_sample node_table::sample(node const& n, node::entry const& e)
{
  pkt_web::bearer_sample b;
  b.last = n.latest_[e.pos];
  b.rnti = b.last.rnti;
  b.rbid = b.last.rbid;
  b.tstamp_ms = n.last_tstamp_;
  b.dl_bytes = e.dl_bytes;
  b.ul_bytes = e.ul_bytes;
  b.gaps = e.gaps;
  // These rates cover the latest interval alone, not the window that roll closes. After a gap
  // last_dt is 0, and the byte counts beside it belong to an older interval.
  b.dl_bytes_per_s = pkt_rate::interval{e.last_dl, e.last_dt}.per_s();
  b.ul_bytes_per_s = pkt_rate::interval{e.last_ul, e.last_dt}.per_s();
  return b;
}

// False means an unknown id, and out is then left as it was; a known node without tracked bearers
// gives true and an empty list.
bool node_table::bearers(std::string_view id, std::vector<pkt_web::bearer_sample>* out) const
{
  node const* n = find(id);
  if (n == nullptr) return false;
  out->clear();
  out->reserve(n->slots_.size());
  for (auto const& e : n->slots_) out->push_back(sample(*n, e));
  std::sort(out->begin(), out->end(), [](pkt_web::bearer_sample const& a, pkt_web::bearer_sample const& b) {
    return a.rnti != b.rnti ? a.rnti < b.rnti : a.rbid < b.rbid;
  });
  return true;
}

bool node_table::bearer(std::string_view id, uint32_t rnti, uint8_t rbid, pkt_web::bearer_sample* out) const
{
  node const* n = find(id);
  if (n == nullptr) return false;
  // Slots are in list order, not sorted, so this is a linear search. A bearer beyond the per-node
  // limit has no slot and is reported as absent, like an unknown node.
  for (auto const& e : n->slots_) {
    pkt_radio_bearer_stats_t const& rb = n->latest_[e.pos];
    if (rb.rnti == rnti && rb.rbid == rbid) {
      *out = sample(*n, e);
      return true;
    }
  }
  return false;
}

// An unknown id counts as not connected.
bool node_table::connected(std::string_view id) const
{
  node const* n = find(id);
  return n != nullptr && n->connected();
}

}  // namespace ric
