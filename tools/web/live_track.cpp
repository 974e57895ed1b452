/*
 * Turns the running counters in each node's indications into byte totals, rates and gap counts,
 * and hands out copies of them. node_up has to come first, since indication drops a message whose
 * id has no entry. indication matches records to the bearers' slots, calls relist when the list of
 * keys has changed, then updates slots and node sums in one pass. Nothing here locks, so readers
 * and writers must share one thread.
 */
#include "web/live_track.h"

#include <algorithm>

namespace pkt_web {

void live_track::node_up(std::string_view id, std::string_view address)
{
  auto it = nodes_.find(id);
  if (it == nodes_.end()) {
    // The scan runs only when a new id meets a full table. Among the nodes that are down, the
    // smallest last_indication_ms goes; if none is down, the new id gets no entry and its
    // indications are dropped.
    if (nodes_.size() >= kMaxNodes) {
      auto victim = nodes_.end();
      for (auto v = nodes_.begin(); v != nodes_.end(); ++v)
        if (!v->second.sum.connected &&
            (victim == nodes_.end() || v->second.sum.last_indication_ms < victim->second.sum.last_indication_ms))
          victim = v;
      if (victim == nodes_.end()) return;  // every one connected: the RIC's own limit is below ours
      nodes_.erase(victim);
    }
    it = nodes_.emplace(std::string(id), node{}).first;
  }
  node& n = it->second;
  n.sum.id = std::string(id);
  n.sum.address = std::string(address);
  n.sum.connected = true;
  // A new connection starts new counters: no interval spans two of them.
  n.clear();
}

void live_track::node_down(std::string_view id)
{
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  it->second.sum.connected = false;
  // The node's own byte totals and gaps stay in sum and go on counting after a reconnect; only the
  // per-bearer state goes.
  it->second.clear();
  it->second.sum.bearers = 0;
  it->second.sum.txbuf_bytes = it->second.sum.rxbuf_bytes = 0;
}

// Rebuilds slots, index and order for a new list of keys, moving over each surviving bearer's
// entry so that its totals and base carry on. A bearer that was absent and returns starts from
// zero.
void live_track::node::relist(pkt_ind_msg_t const& msg)
{
  std::vector<entry> fresh_slots;
  std::unordered_map<uint64_t, uint32_t> fresh_index;
  std::vector<std::pair<uint64_t, uint32_t>> fresh_order;
  fresh_slots.reserve(msg.len);
  fresh_order.reserve(msg.len);
  for (uint32_t i = 0; i < msg.len; ++i) {
    uint64_t const key = uint64_t{msg.rb[i].rnti} << 8 | msg.rb[i].rbid;
    // A key that occurs twice keeps its first slot and both records point to it. order still gets
    // one element per record, which indication's length check needs.
    auto [at, made] = fresh_index.try_emplace(key, static_cast<uint32_t>(fresh_slots.size()));
    if (made) {
      auto const old = index.find(key);
      if (old != index.end()) {
        fresh_slots.push_back(std::move(slots[old->second]));
      } else {
        fresh_slots.emplace_back();
      }
    }
    fresh_order.emplace_back(key, at->second);
  }
  slots = std::move(fresh_slots);
  index = std::move(fresh_index);
  order = std::move(fresh_order);
}

void live_track::indication(std::string_view id, pkt_ind_msg_t const& msg, int64_t wall_ms)
{
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  node& n = it->second;
  // While the bearers and their order stay the same, order gives each slot by position and no hash
  // lookup is needed.
  bool same = n.order.size() == msg.len;
  for (uint32_t i = 0; same && i < msg.len; ++i)
    same = n.order[i].first == (uint64_t{msg.rb[i].rnti} << 8 | msg.rb[i].rbid);
  if (!same) n.relist(msg);
  n.sum.indications++;
  n.sum.samples += msg.len;
  n.sum.bearers = msg.len;
  n.sum.last_indication_ms = wall_ms;
  n.sum.last_tstamp_ms = msg.tstamp;
  n.sum.txbuf_bytes = n.sum.rxbuf_bytes = 0;
  n.latest.assign(msg.rb, msg.rb + msg.len);
  for (uint32_t i = 0; i < msg.len; ++i) {
    pkt_radio_bearer_stats_t const& rb = msg.rb[i];
    n.sum.txbuf_bytes += rb.txbuf_occ_bytes;
    n.sum.rxbuf_bytes += rb.rxbuf_occ_bytes;
    node::entry& e = n.slots[n.order[i].second];
    e.pos = i;
    bool const fresh = e.base_t == INT64_MIN;
    // With stamps 1000, 1000, 1100 and tx 5000, 6000, 9000, the second reading leaves the base
    // alone and the third is measured from 5000 over 100 ms.
    if (fresh || msg.tstamp != e.base_t) {
      if (!fresh) {
        auto const dl = pkt_rate::between(e.base_tx, e.base_t, rb.txpdu_bytes, msg.tstamp);
        auto const ul = pkt_rate::between(e.base_rx, e.base_t, rb.rxpdu_bytes, msg.tstamp);
        // One direction without a result discards both and counts one gap. The base moves on below
        // either way, so the next interval can count again.
        if (dl && ul) {
          e.dl_bytes += dl->bytes;
          e.ul_bytes += ul->bytes;
          n.sum.dl_bytes += dl->bytes;
          n.sum.ul_bytes += ul->bytes;
          e.dl_bytes_per_s = dl->per_s();
          e.ul_bytes_per_s = ul->per_s();
        } else {
          ++e.gaps;
          ++n.sum.gaps;
          e.dl_bytes_per_s = e.ul_bytes_per_s = 0;
        }
      }
      e.base_tx = rb.txpdu_bytes;
      e.base_rx = rb.rxpdu_bytes;
      e.base_t = msg.tstamp;
    }
  }
}

bearer_sample live_track::node::sample(entry const& e) const
{
  bearer_sample b;
  // pos is in range because indication sets it for each slot after refilling latest, and clear
  // empties both together.
  b.last = latest[e.pos];
  b.rnti = b.last.rnti;
  b.rbid = b.last.rbid;
  b.tstamp_ms = sum.last_tstamp_ms;
  b.dl_bytes = e.dl_bytes;
  b.ul_bytes = e.ul_bytes;
  b.gaps = e.gaps;
  b.dl_bytes_per_s = e.dl_bytes_per_s;
  b.ul_bytes_per_s = e.ul_bytes_per_s;
  return b;
}

std::vector<node_summary> live_track::nodes() const
{
  std::vector<node_summary> out;
  out.reserve(nodes_.size());
  for (auto const& [id, n] : nodes_) out.push_back(n.sum);
  std::sort(out.begin(), out.end(), [](node_summary const& a, node_summary const& b) { return a.id < b.id; });
  return out;
}

bool live_track::bearers(std::string_view id, std::vector<bearer_sample>* out) const
{
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return false;
  out->clear();
  out->reserve(it->second.slots.size());
  for (auto const& e : it->second.slots) out->push_back(it->second.sample(e));
  std::sort(out->begin(), out->end(), [](bearer_sample const& a, bearer_sample const& b) {
    return a.rnti != b.rnti ? a.rnti < b.rnti : a.rbid < b.rbid;
  });
  return true;
}

bool live_track::bearer(std::string_view id, uint32_t rnti, uint8_t rbid, bearer_sample* out) const
{
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return false;
  auto const b = it->second.index.find(uint64_t{rnti} << 8 | rbid);
  if (b == it->second.index.end()) return false;
  *out = it->second.sample(it->second.slots[b->second]);
  return true;
}

bool live_track::connected(std::string_view id) const
{
  auto it = nodes_.find(id);
  return it != nodes_.end() && it->second.sum.connected;
}

}  // namespace pkt_web
