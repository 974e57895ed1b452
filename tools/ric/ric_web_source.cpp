/*
 * Answers the HTTP face out of the running server's own state. Each overview is put together
 * afresh from the node table, the store's counters, the peers and the loop's lag counts, while
 * bearer queries go straight to the node table. A control request is matched to a peer, encoded
 * and submitted to its session, and what the session puts out is handed to the server's apply().
 * The object borrows the server through srv, so the server must outlive it.
 */
#include "ric/server_peer.h"

#include <map>
#include <string_view>

#include "common/clock.h"

namespace ric {

// What the HTTP face reads and asks of the server, on the loop's thread.
struct server::web_source final : pkt_web::source {
  explicit web_source(server* s) : srv(s) {}
  server* srv;

  pkt_web::overview now() override
  {
    pkt_web::overview ov;
    ov.wall_ms = pkt_common::wall_ms();
    pkt_store::store_counters const sc = srv->store_->counters();
    ov.nodes = srv->nodes_.summaries();
    // Keys and pointers refer into sc.nodes, so sc must stay as it is while the map is in use. A
    // node without counters in the store keeps the figures summaries() gave it.
    std::map<std::string_view, pkt_store::node_counters const*> per_node;
    for (auto const& nc : sc.nodes) per_node[nc.node_id] = &nc;
    for (pkt_web::node_summary& n : ov.nodes) {
      auto const it = per_node.find(n.id);
      if (it == per_node.end()) continue;
      n.stored = it->second->samples_stored;
      n.dropped = it->second->samples_dropped;
    }
    pkt_web::pipeline_summary& p = ov.pipeline;
    p.listen = srv->listen_name_;
    p.transport = e2io::transport_name(srv->transport_);
    p.uptime_ms = srv->loop_.now_ms() - srv->start_ms_;
    p.connections = srv->peers_.size();
    p.refused_connections = srv->refused_ + srv->turned_away_;
    srv->nodes_.each([&](node_table::node const& n) {
      p.indications += n.indications();
      p.samples += n.samples();
    });
    p.stored = sc.samples_stored;
    p.queued = sc.samples_queued;
    p.dropped_by_cause = {{"queue_full", sc.dropped_queue_full},
                          {"over_share", sc.dropped_over_share},
                          {"store_failed", sc.dropped_store_failed},
                          {"stop_deadline", sc.dropped_stop_deadline}};
    p.store_errors = sc.failed ? 1 : 0;
    p.store_failed = sc.failed;
    p.store_state = sc.failed ? "stopped: " + sc.error : sc.retrying ? "retrying" : "recording";
    p.store_retrying = sc.retrying;
    pkt_web::latency_histogram lag;
    // The server counts lag per bucket and the face gets running totals: counts of 5, 3, 0 and 2
    // go out as 5, 8, 8 and 10.
    uint64_t below = 0;
    for (size_t i = 0; i < kLagBoundsS.size(); ++i) {
      below += srv->lag_counts_[i];
      lag.buckets.emplace_back(kLagBoundsS[i], below);
    }
    lag.count = srv->lag_n_;
    lag.sum_s = srv->lag_sum_s_;
    p.loop_lag = std::move(lag);
    p.loop_lag_max_s = srv->lag_max_s_;
    p.latency_p50_ms = sc.latency_p50_ms;
    p.latency_p99_ms = sc.latency_p99_ms;
    // Counts and bounds are paired by index, so a list of any other length is left out and
    // p.latency is not set.
    if (sc.latency_le.size() == std::size(pkt_store::k_latency_bounds_s)) {
      pkt_web::latency_histogram h;
      for (size_t i = 0; i < sc.latency_le.size(); ++i)
        h.buckets.emplace_back(pkt_store::k_latency_bounds_s[i], sc.latency_le[i]);
      h.sum_s = sc.latency_sum_s;
      h.count = sc.latency_count;
      p.latency = std::move(h);
    }
    return ov;
  }
  bool bearers(std::string_view node, std::vector<pkt_web::bearer_sample>* out) override
  {
    return srv->nodes_.bearers(node, out);
  }
  bool bearer(std::string_view node, uint32_t rnti, uint8_t rbid, pkt_web::bearer_sample* out) override
  {
    return srv->nodes_.bearer(node, rnti, rbid, out);
  }
  // Called from the face's service(), outside the daemon's callbacks; the
  // outcome goes back through web_->control_outcome under {peer id, ticket}.
  pkt_web::control_sent control(std::string_view node, pkt_ctrl_msg_t const& msg) override
  {
    if (srv->nodes_.find(node) == nullptr) return {pkt_web::control_submit::unknown_node, {}, std::nullopt};
    peer* p = nullptr;
    // peers_ can hold closed or closing connections and peers whose setup is not accepted yet;
    // these tests pass over them.
    for (auto const& [id, pp] : srv->peers_)
      if (!pp->gone && !pp->link->closing() && pp->node == node && pp->sess->is_up()) p = pp.get();
    if (p == nullptr) return {pkt_web::control_submit::not_connected, {}, std::nullopt};
    pkt_ctrl_req_data_t req{};
    req.msg = msg;
    std::optional<e2sm::control_bytes> const enc = srv->model_.control(req);
    // A request that cannot be encoded never reaches the session: it is answered here with a
    // failed result and an empty key.
    if (!enc)
      return {pkt_web::control_submit::sent,
              {},
              pkt_web::control_result{pkt_web::control_result::kind::failed, "the text has no terminator"}};
    e2sess::ric_output out;
    uint64_t const ticket = p->sess->submit_control(*enc, srv->loop_.now_ms(), out);
    pkt_web::control_sent sent{pkt_web::control_submit::sent, {p->id, ticket}, std::nullopt};
    // An outcome the submit settled itself (nothing sent) is the answer now.
    for (auto ev = out.events.begin(); ev != out.events.end(); ++ev)
      if (ev->kind == e2sess::ric_event_kind::control_outcome && ev->ticket == sent.key.ticket) {
        sent.at_once = web_result(*ev);
        // Taken out before apply() runs, so that the outcome is not reported a second time under
        // its ticket. The erase invalidates ev, hence the break.
        out.events.erase(ev);
        break;
      }
    srv->apply(*p, out);
    return sent;
  }
};

std::unique_ptr<pkt_web::source> server::make_web_source() { return std::make_unique<web_source>(this); }

}  // namespace ric
