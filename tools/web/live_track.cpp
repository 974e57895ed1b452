#include "web/live_track.h"

#include <algorithm>

namespace pkt_web {

void live_track::node_up(std::string_view id, std::string_view address)
{
  auto it = nodes_.find(id);
  if (it == nodes_.end()) {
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
  n.bearers.clear();
  n.order.clear();
}

void live_track::node_down(std::string_view id)
{
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  it->second.sum.connected = false;
  it->second.bearers.clear();
  it->second.order.clear();
  it->second.sum.bearers = 0;
  it->second.sum.txbuf_bytes = it->second.sum.rxbuf_bytes = 0;
}

void live_track::indication(std::string_view id, pkt_ind_msg_t const& msg, int64_t wall_ms)
{
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  node& n = it->second;
  uint64_t const gen = ++n.gen;
  if (n.order.size() > msg.len) n.order.resize(msg.len);
  n.sum.indications++;
  n.sum.samples += msg.len;
  n.sum.bearers = msg.len;
  n.sum.last_indication_ms = wall_ms;
  n.sum.last_tstamp_ms = msg.tstamp;
  n.sum.txbuf_bytes = n.sum.rxbuf_bytes = 0;
  for (uint32_t i = 0; i < msg.len; ++i) {
    pkt_radio_bearer_stats_t const& rb = msg.rb[i];
    n.sum.txbuf_bytes += rb.txbuf_occ_bytes;
    n.sum.rxbuf_bytes += rb.rxbuf_occ_bytes;
    uint64_t const key = uint64_t{rb.rnti} << 8 | rb.rbid;
    node::entry* ep = i < n.order.size() && n.order[i].first == key ? n.order[i].second : nullptr;
    bool fresh = false;
    if (ep == nullptr) {
      auto [bit, made] = n.bearers.try_emplace(key);
      ep = &bit->second;
      fresh = made;
      if (i < n.order.size()) n.order[i] = {key, ep};
      else if (i == n.order.size()) n.order.emplace_back(key, ep);
    }
    auto& e = *ep;
    bearer_sample& b = e.s;
    e.gen = gen;
    if (fresh || msg.tstamp != e.base_t) {
      if (!fresh) {
        auto const dl = pkt_rate::between(e.base_tx, e.base_t, rb.txpdu_bytes, msg.tstamp);
        auto const ul = pkt_rate::between(e.base_rx, e.base_t, rb.rxpdu_bytes, msg.tstamp);
        if (dl && ul) {
          b.dl_bytes += dl->bytes;
          b.ul_bytes += ul->bytes;
          n.sum.dl_bytes += dl->bytes;
          n.sum.ul_bytes += ul->bytes;
          b.dl_bytes_per_s = dl->per_s();
          b.ul_bytes_per_s = ul->per_s();
        } else {
          ++b.gaps;
          ++n.sum.gaps;
          b.dl_bytes_per_s = b.ul_bytes_per_s = 0;
        }
      }
      e.base_tx = rb.txpdu_bytes;
      e.base_rx = rb.rxpdu_bytes;
      e.base_t = msg.tstamp;
    }
    b.rnti = rb.rnti;
    b.rbid = rb.rbid;
    b.tstamp_ms = msg.tstamp;
    b.last = rb;
  }
  // Bearers released since the previous indication leave the map, so that it
  // never holds more than one indication's worth.
  if (n.bearers.size() > msg.len) {
    n.order.clear();
    for (auto bi = n.bearers.begin(); bi != n.bearers.end();) {
      if (bi->second.gen != gen) {
        bi = n.bearers.erase(bi);
      } else {
        ++bi;
      }
    }
  }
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
  out->reserve(it->second.bearers.size());
  for (auto const& [key, e] : it->second.bearers) out->push_back(e.s);
  std::sort(out->begin(), out->end(), [](bearer_sample const& a, bearer_sample const& b) {
    return a.rnti != b.rnti ? a.rnti < b.rnti : a.rbid < b.rbid;
  });
  return true;
}

bool live_track::bearer(std::string_view id, uint32_t rnti, uint8_t rbid, bearer_sample* out) const
{
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return false;
  auto const b = it->second.bearers.find(uint64_t{rnti} << 8 | rbid);
  if (b == it->second.bearers.end()) return false;
  *out = b->second.s;
  return true;
}

bool live_track::connected(std::string_view id) const
{
  auto it = nodes_.find(id);
  return it != nodes_.end() && it->second.sum.connected;
}

}  // namespace pkt_web
