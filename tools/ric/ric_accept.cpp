#include "ric/server_peer.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <string>

#include "common/clock.h"
#include "e2/session/session_common.h"
#include "e2ap/e2ap_node_id.h"
#include "tls/tls_channel.h"

namespace ric {

void server::accept_all()
{
  for (;;) {
    int const fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ++accept_pauses_;
        log_limited("accept", "accept: %s; not accepting for %" PRId64 " ms", strerror(errno), kAcceptPauseMs);
        pause_accepting();
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        log_limited("accept", "accept: %s", strerror(errno));
      }
      return;
    }
    if (peers_.size() >= s_.max_agents) {
      ++turned_away_;
      log_limited("turned-away", "connection from %s refused: already %zu connections (--max-agents)",
                  e2io::endpoint_name(e2io::peer_address(fd)).c_str(), peers_.size());
      close(fd);
      continue;
    }
    adopt(fd);
  }
}

void server::adopt(int fd)
{
  e2io::set_low_latency(fd, transport_);
  auto p = std::make_unique<peer>();
  p->srv = this;
  p->id = next_id_++;
  e2io::link_options o;
  o.limits.setup_pdu_cap = s_.setup_pdu_cap;
  o.limits.pdu_cap = s_.pdu_cap;
  o.limits.out_cap = s_.out_cap;
  o.read_budget = kReadBudget;
  o.linger_ms = kLingerMs;
  o.delay_acks = true;
  o.t = transport_;
  std::unique_ptr<e2io::channel> ch = e2io::make_channel(fd, transport_);
  if (tls_ != nullptr) ch = std::make_unique<pkt_tls::tls_channel>(std::move(ch), tls_);
  // One result for every PDU of every peer: its buffers are reused.
  p->link = std::make_unique<e2io::link>(loop_, std::move(ch), o, &budget_, cap_, &decoded_);
  p->address = e2io::endpoint_name(p->link->remote());
  e2sess::ric_config cfg;
  cfg.ric.plmn = *e2ap::parse_plmn("001-01");
  cfg.ric.ric_id = 1;
  cfg.model = &model_;
  cfg.period = s_.period;
  cfg.setup_timeout_ms = s_.setup_timeout_ms;
  // Delete answers are waited for a part of the stop bound; the store's
  // flush has the rest.
  cfg.stop_timeout_ms = std::min<int64_t>(2000, s_.stop_timeout_ms / 2);
  p->sess = std::make_unique<e2sess::ric_session>(cfg, *p, loop_.now_ms());
  peer* raw = p.get();
  raw->link->start(*raw);
  peers_.emplace(p->id, std::move(p));
  raw->link->arm(*raw);
  if (stopping_) {
    out_.clear();
    raw->sess->stop(loop_.now_ms(), out_);
    apply(*raw, out_);
  }
}

void server::pause_accepting()
{
  if (accepting_paused_) return;
  accepting_paused_ = true;
  loop_.remove(listen_);
  loop_.after(kAcceptPauseMs, [this] {
    accepting_paused_ = false;
    if (listen_ >= 0 && !stopping_) loop_.add(listen_, EPOLLIN, [this](uint32_t) { accept_all(); });
  });
}

e2sess::setup_answer server::admit(peer& p, e2ap::e2setup_request const& req, std::string const& node)
{
  using namespace e2ap;
  for (auto const& f : req.functions) {
    if (f.id != model_.ran_function_id()) continue;
    std::string_view const name(reinterpret_cast<char const*>(f.definition.data()), f.definition.size());
    if (name != model_.short_name()) {
      // The name is peer bytes: only its length goes into the log.
      cause const c{cause_kind::ric_service, cause_ric_service::ran_function_not_supported};
      p.refused_why = "E2 setup as " + node + " refused (" + e2sess::cause_text(c) + "): it announces RAN function " +
                      std::to_string(model_.ran_function_id()) + " with a " + std::to_string(name.size()) +
                      "-byte name; expected \"" + model_.short_name() + "\"";
      return {false, c};
    }
  }
  node_table::node const* known = nodes_.find(node);
  bool const live = known != nullptr && known->connected();
  std::string const cn = tls_ != nullptr ? p.link->chan().security().peer_name : std::string();
  pkt_guard::verdict const v = pkt_guard::admit({node, tls_ != nullptr, cn}, live, has_allow_ ? &allow_ : nullptr);
  if (v != pkt_guard::verdict::admitted) {
    // The most specific cause E2AP has for each, and the log line says the
    // same (the agent maps the cause back to words and what to do). E2AP
    // names no cause for an identity the certificate does not prove.
    cause const c = v == pkt_guard::verdict::already_live
                        ? cause{cause_kind::ric_service, cause_ric_service::ric_resource_limit}
                    : v == pkt_guard::verdict::not_allowed ? cause{cause_kind::misc, cause_misc::om_intervention}
                                                           : cause{cause_kind::misc, cause_misc::unspecified};
    // The claimed id is the codec's canonical text and the CN was checked
    // printable by the TLS unit: both are safe to log (in the closing line).
    std::string const head = "E2 setup as " + node + " refused (" + e2sess::cause_text(c) + "): ";
    if (v == pkt_guard::verdict::already_live)
      p.refused_why = head + "another connection holds " + node + " (from " + known->address() + "); the first stays";
    else if (v == pkt_guard::verdict::certificate_mismatch)
      p.refused_why = head + "the certificate proves " + cn + ", not " + node;
    else
      p.refused_why = head + "not on the allow-list (--tls-allow)";
    return {false, c};
  }
  p.node = node;
  p.entry = &nodes_.up(node, p.address, loop_.now_ms());
  p.stored = store_->node_up_handle(
      pkt_store::node_info{node, model_.ran_function_id(), model_.short_name(), p.address}, pkt_common::wall_ms());
  return {true, {}};
}

}  // namespace ric
