#include "ric/ric_server.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <array>
#include <cstring>
#include <functional>
#include <thread>

#include "e2/session/session_common.h"
#include "e2ap/e2ap_codec.h"
#include "e2ap/e2ap_node_id.h"
#include "store/pipeline.h"
#include "tls/tls_channel.h"
#include "common/clock.h"
#include "common/log_line.h"

namespace ric {
namespace {

using pkt_common::log_line;

// Bytes taken from one socket per readiness event, so that one busy agent
// cannot starve the others (the loop is level-triggered and comes back).
constexpr size_t kReadBudget = size_t{1} << 20;
// How long a connection the session closes may take to get its last answer
// out before it is closed regardless.
constexpr int64_t kLingerMs = 1000;
// EMFILE/ENFILE at accept: the listener rests this long instead of spinning.
constexpr int64_t kAcceptPauseMs = 100;
constexpr int64_t kViewMs = 1000;
// The loop's own lag: a timer due at this rate, and the histogram's bounds.
constexpr int64_t kLagProbeMs = 100;
constexpr std::array<double, 11> kLagBoundsS = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5};
// A RAN time stamp further than this from the RIC's clock is no time at all:
// the store's latency rule.
constexpr int64_t kPlausibleMs = pkt_store::k_plausible_clock_ms;

}  // namespace

// One accepted connection: its link, its session, and the host faces the
// session and the link call back through.
struct server::peer final : e2sess::ric_host {
  server* srv = nullptr;
  uint64_t id = 0;
  std::unique_ptr<e2io::link> link;
  std::unique_ptr<e2sess::ric_session> sess;
  std::string address;
  std::string node;  // once admitted
  // The node's entry in nodes_, once admitted: entries of connected nodes
  // are never forgotten, so it outlives the connection's use of it.
  node_totals* totals = nullptr;
  std::string closing_why;  // the session's reason, when it asked to close
  std::string refused_why;  // the host's reason for refusing the setup
  bool gone = false;        // closed; freed after the handler returns
  bool want_control = false;
  int64_t up_ms = 0;  // when the node's setup was accepted
  // Control requests of the HTTP face waiting for their outcome, by ticket.
  std::map<uint64_t, std::function<void(pkt_web::control_result)>> controls;

  e2sess::setup_answer admit(e2ap::e2setup_request const& req, std::string const& node_text) override
  {
    return srv->admit(*this, req, node_text);
  }
  void on_indication(e2sess::decoded_indication&& ind) override { srv->indication(*this, std::move(ind)); }

  // The link's calls (e2/link.h).
  void link_decoded(e2ap::decode_result const& d)
  {
    srv->out_.clear();
    sess->on_decoded(d, srv->loop_.now_ms(), srv->out_);
    srv->apply(*this, srv->out_);
  }
  void link_timer()
  {
    if (gone) return;
    srv->out_.clear();
    sess->on_timer(srv->loop_.now_ms(), srv->out_);
    srv->apply(*this, srv->out_);
  }
  int64_t link_deadline() const { return sess->deadline(); }
  void link_not_encoded() { log_line("%s: a message of the session could not be encoded; not sent", address.c_str()); }
  // The --control request goes after what the session queued with the
  // indication that asked for it.
  void link_sent()
  {
    if (!want_control) return;
    want_control = false;
    e2sess::ric_output more;
    if (std::optional<e2sm::control_bytes> const enc = srv->model_.control(*srv->s_.control))
      sess->submit_control(*enc, srv->loop_.now_ms(), more);
    log_line("node %s: control request sent (action %u)", node.c_str(), srv->s_.control->msg.action);
    srv->apply(*this, more);
  }
  void link_down(e2io::link_end const& e) { srv->link_down(*this, e); }
};

// What the HTTP face reads and asks of the server, on the loop's thread.
struct server::web_source final : pkt_web::source {
  server* srv = nullptr;

  pkt_web::overview now() override
  {
    pkt_web::overview ov;
    ov.wall_ms = pkt_common::wall_ms();
    pkt_store::store_counters const sc = srv->store_->counters();
    ov.nodes = srv->track_.nodes();
    std::map<std::string_view, pkt_store::node_counters const*> per_node;
    for (auto const& nc : sc.nodes) per_node[nc.node_id] = &nc;
    for (pkt_web::node_summary& n : ov.nodes) {
      auto const it = per_node.find(n.id);
      if (it == per_node.end()) continue;
      n.stored = it->second->samples_stored;
      n.dropped = it->second->samples_dropped;
    }
    for (pkt_web::node_summary& n : ov.nodes) {
      auto const t = srv->nodes_.find(n.id);
      n.stale = n.connected && t != srv->nodes_.end() && t->second.stale;
    }
    pkt_web::pipeline_summary& p = ov.pipeline;
    p.listen = srv->listen_name_;
    p.transport = e2io::transport_name(srv->transport_);
    p.uptime_ms = srv->loop_.now_ms() - srv->start_ms_;
    p.connections = srv->peers_.size();
    p.refused_connections = srv->refused_ + srv->turned_away_;
    for (auto const& [id, n] : srv->nodes_) {
      p.indications += n.indications;
      p.samples += n.samples;
    }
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
    return srv->track_.bearers(node, out);
  }
  bool bearer(std::string_view node, uint32_t rnti, uint8_t rbid, pkt_web::bearer_sample* out) override
  {
    return srv->track_.bearer(node, rnti, rbid, out);
  }
  pkt_web::control_submit control(std::string_view node, pkt_ctrl_msg_t const& msg,
                                  std::function<void(pkt_web::control_result)> done) override
  {
    if (srv->nodes_.find(std::string(node)) == srv->nodes_.end()) return pkt_web::control_submit::unknown_node;
    peer* p = nullptr;
    for (auto const& [id, pp] : srv->peers_)
      if (!pp->gone && !pp->link->closing() && pp->node == node && pp->sess->is_up()) p = pp.get();
    if (p == nullptr) return pkt_web::control_submit::not_connected;
    if (p->controls.size() >= pkt_web::kMaxControlsWaiting) return pkt_web::control_submit::busy;
    pkt_ctrl_req_data_t req{};
    req.msg = msg;
    std::optional<e2sm::control_bytes> const enc = srv->model_.control(req);
    if (!enc) {
      done({pkt_web::control_result::kind::failed, "the text has no terminator"});
      return pkt_web::control_submit::sent;
    }
    e2sess::ric_output out;
    uint64_t const ticket = p->sess->submit_control(*enc, srv->loop_.now_ms(), out);
    p->controls.emplace(ticket, std::move(done));
    srv->apply(*p, out);  // an outcome already in out (not sent) answers at once
    return pkt_web::control_submit::sent;
  }
};

bool parse_control(char const* s, pkt_ctrl_req_data_t* out)
{
  char const* colon = strchr(s, ':');
  if (colon == nullptr) return false;
  std::string const action(s, static_cast<size_t>(colon - s));
  uint64_t a = 0;
  char* end = nullptr;
  errno = 0;
  a = strtoull(action.c_str(), &end, 10);
  if (action.empty() || action[0] < '0' || action[0] > '9' || errno != 0 || *end != '\0' || a > UINT32_MAX)
    return false;
  size_t const len = strlen(colon + 1);
  if (len >= sizeof(out->msg.pkt)) return false;
  *out = pkt_ctrl_req_data_t{};
  out->msg.action = static_cast<uint32_t>(a);
  memcpy(out->msg.pkt, colon + 1, len);
  return true;
}

server::server(settings s, e2io::transport t, std::vector<sockaddr_in> at, e2sm::pkt_ric_model const& model,
               std::unique_ptr<pkt_store::sample_store> store, e2io::capture* cap)
    : s_(std::move(s)), transport_(t), at_(std::move(at)), model_(model), store_(std::move(store)), cap_(cap),
      budget_(s_.input_budget), live_([this] {
        live_limits l;
        l.bearers_per_node = s_.max_bearers;
        return l;
      }())
{
}

bool is_loopback(sockaddr_in const& a) { return (ntohl(a.sin_addr.s_addr) >> 24) == 127; }

bool server::load_credentials(std::string* err)
{
  if (!s_.tls_cert.empty()) {
    tls_ = pkt_tls::tls_context::make(
        pkt_tls::tls_settings{pkt_tls::role::server, s_.tls_cert, s_.tls_key, s_.tls_ca, ""}, err);
    if (tls_ == nullptr) return false;
  }
  if (!s_.tls_allow.empty()) {
    if (!allow_.load(s_.tls_allow, err)) return false;
    has_allow_ = true;
  }
  return true;
}

void server::log_limited(char const* kind, char const* fmt, ...)
{
  uint64_t held = 0;
  if (!limiter_.allow(kind, loop_.now_ms(), &held)) return;
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  if (held > 0) {
    size_t const n = strlen(line);
    snprintf(line + n, sizeof(line) - n, " (and %" PRIu64 " more like it suppressed)", held);
  }
  pkt_common::log_text(line);
}

server::~server()
{
  peers_.clear();
  if (listen_ >= 0) close(listen_);
}

bool server::run()
{
  // Whatever way run() returns, what the log holds gets a second to go out.
  pkt_common::log_session const log(size_t{1} << 20, 1000);
  std::string err;
  if (!loop_.open(&err) || !loop_.watch_stop_signals(
                               [this](int signo) {
                                 if (stopping_) {
                                   // A second signal: no more waiting for
                                   // answers, nor for the store, which
                                   // still closes cleanly.
                                   log_line("signal %d again: stopping now; the store is closed without waiting",
                                            signo);
                                   abandon_store_ = true;
                                   for (auto const& [id, p] : peers_) close_peer(*p, "the RIC stops", false);
                                   loop_.stop();
                                   return;
                                 }
                                 log_line("signal %d: stopping; deleting subscriptions, recording what arrives", signo);
                                 begin_stop();
                               },
                               &err)) {
    log_line("cannot set the event loop up: %s", err.c_str());
    return false;
  }
  listen_ = e2io::listen_on(at_, transport_, &err);
  if (listen_ < 0) {
    log_line("cannot listen: %s", err.c_str());
    return false;
  }
  std::vector<sockaddr_in> bound = at_;
  for (sockaddr_in& a : bound) a.sin_port = e2io::local_address(listen_).sin_port;
  listen_name_ = e2io::endpoints_name(bound);
  if (s_.http) {
    s_.web.log = [](std::string const& l) { log_line("%s", l.c_str()); };
    if (s_.web.db_path.empty() && s_.store.url.empty()) s_.web.db_path = s_.store.db_path;
    web_src_ = std::make_unique<web_source>();
    web_src_->srv = this;
    web_ = pkt_web::http_face::start(s_.web, web_src_.get(), &err);
    if (web_ == nullptr) {
      log_line("%s", err.c_str());
      return false;
    }
    loop_.add(web_->fd(), EPOLLIN, [this](uint32_t) { web_->service(); });
    log_line("%s on %s", s_.web.tls_cert_file.empty() ? "http" : "https", web_->address().c_str());
  }
  loop_.add(listen_, EPOLLIN, [this](uint32_t) { accept_all(); });
  probe_lag(loop_.now_ms() + kLagProbeMs);
  if (!s_.quiet) {
    view_ = std::make_unique<view_writer>(STDOUT_FILENO);
    terminal_ = isatty(STDOUT_FILENO) == 1;
    if (terminal_) {
      // Log lines on the same terminal get rows of their own below the
      // table, where no redraw overwrites them.
      struct stat o{}, e{};
      log_region_ = isatty(STDERR_FILENO) == 1 && fstat(STDOUT_FILENO, &o) == 0 && fstat(STDERR_FILENO, &e) == 0 &&
                    o.st_rdev == e.st_rdev;
      follow_foreground();
      sigset_t winch;
      sigemptyset(&winch);
      sigaddset(&winch, SIGWINCH);
      winch_ = signalfd(-1, &winch, SFD_NONBLOCK | SFD_CLOEXEC);
      if (winch_ >= 0)
        loop_.add(winch_, EPOLLIN, [this](uint32_t) {
          signalfd_siginfo si;
          while (read(winch_, &si, sizeof(si)) == static_cast<ssize_t>(sizeof(si))) {
          }
          if (view_shown_) follow_terminal_size();
          draw(store_->counters());
        });
    }
  }
  serving_ = true;
  start_ms_ = loop_.now_ms();
  loop_.after(kViewMs, [this] { tick(); });
  log_line("listening on %s, transport %s%s, subscribing at %s", listen_name_.c_str(),
           e2io::transport_name(transport_), tls_ != nullptr ? " with TLS" : "", s_.period.c_str());
  bool const ok = loop_.run();
  if (web_ != nullptr) {
    loop_.remove(web_->fd());
    web_.reset();
  }
  if (winch_ >= 0) {
    loop_.remove(winch_);
    close(winch_);
    winch_ = -1;
  }
  hide_view();
  view_.reset();  // the normal screen back and the log lines under it again, before the summary
  // close() writes what it holds within the store's stop deadline (the rest
  // of --stop-timeout-ms) and counts what it could not; the summary after it
  // has the final account.
  close_store();
  summary();
  return ok;
}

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

void server::link_down(peer& p, e2io::link_end const& e)
{
  using k = e2io::link_end::kind;
  switch (e.k) {
    case k::input: break;
    case k::write_failed: close_peer(p, strerror(e.err), false); return;
    case k::output_full: close_peer(p, "the agent reads nothing; output queue over its cap", true); return;
    case k::session_closed:
      close_peer(p, p.closing_why.empty() ? "closed by the session" : p.closing_why,
                 !stopping_ && (!e.written || !p.closing_why.empty()));
      return;
  }
  e2io::read_outcome const& r = e.fault;
  switch (r.fault) {
    case e2io::input_fault::peer_closed: close_peer(p, "closed by the agent", false); return;
    case e2io::input_fault::io_error: {
      std::string const failure = p.link->chan().failure();
      if (!failure.empty()) {
        close_peer(p,
                   "TLS: " + failure +
                       (p.link->chan().security().peer_plaintext ? "; an agent without --tls-cert/--tls-key/--tls-ca?"
                                                                 : ""),
                   true);
        return;
      }
      close_peer(p, strerror(r.err), false);
      return;
    }
    case e2io::input_fault::too_big:
      // A TLS record read as a length prefix: 22 (handshake), then 3 (the
      // record's major version).
      if (p.node.empty() && tls_ == nullptr && (r.announced >> 24) == 22 && ((r.announced >> 16) & 0xff) == 3) {
        close_peer(p,
                   "it opens a TLS handshake and this RIC runs without TLS: give the RIC --tls-cert/--tls-key/--tls-ca, "
                   "or the agent none",
                   true);
        return;
      }
      close_peer(p,
                 "PDU of " + (r.announced != 0 ? std::to_string(r.announced) + " bytes" : std::string("unknown size")) +
                     " above the " + std::to_string(p.link->conn().cap()) + "-byte cap" +
                     (p.node.empty() ? " before E2 setup" : ""),
                 true);
      return;
    default: close_peer(p, e2io::input_fault_text(r.fault), true); return;
  }
}

void server::apply(peer& p, e2sess::ric_output& out)
{
  for (auto& ev : out.events) {
    switch (ev.kind) {
      case e2sess::ric_event_kind::node_up:
        p.link->conn().raise_cap();
        p.up_ms = loop_.now_ms();
        log_line("node %s up from %s; subscribing at %s", p.node.c_str(), p.address.c_str(), s_.period.c_str());
        break;
      case e2sess::ric_event_kind::control_outcome: {
        auto const c = p.controls.find(ev.ticket);
        if (c != p.controls.end()) {
          auto done = std::move(c->second);
          p.controls.erase(c);
          using k = pkt_web::control_result::kind;
          done({ev.status == e2sess::control_status::acknowledged ? k::acknowledged
                : ev.status == e2sess::control_status::not_sent    ? k::gone
                : ev.status == e2sess::control_status::timed_out   ? k::timed_out
                                                                    : k::failed,
                ev.text});
          break;
        }
        node_totals& n = nodes_[p.node];
        if (n.outcomes++ == 0) log_line("node %s: %s", p.node.c_str(), ev.text.c_str());
        break;
      }
      case e2sess::ric_event_kind::node_down:
      case e2sess::ric_event_kind::subscribed:
      case e2sess::ric_event_kind::unsubscribed: break;
      // How each node's stop ended: every delete answered, or how many were
      // not (an operator's one sign that the last indications may be lost).
      case e2sess::ric_event_kind::stopped: log_line("%s", ev.text.c_str()); break;
      case e2sess::ric_event_kind::indications_dropped:
        log_limited("too-fast", "%s node %s: %s", p.address.c_str(), p.node.c_str(), ev.text.c_str());
        break;
      case e2sess::ric_event_kind::service_update:
      case e2sess::ric_event_kind::configuration_update:
      case e2sess::ric_event_kind::delete_required:
      case e2sess::ric_event_kind::modification_required:
        // Procedures the node started, answered: worth a line, not a reason to close.
        log_limited(e2sess::ric_event_kind_name(ev.kind), "%s: %s", p.address.c_str(), ev.text.c_str());
        break;
      case e2sess::ric_event_kind::setup_refused:
      case e2sess::ric_event_kind::setup_timed_out:
      case e2sess::ric_event_kind::removed:
        // These close the connection: its closing line says why, once.
        p.closing_why = p.refused_why.empty() ? ev.text : p.refused_why;
        break;
      default:
        p.closing_why = ev.text;
        log_limited(e2sess::ric_event_kind_name(ev.kind), "%s%s%s: %s", p.address.c_str(),
                    p.node.empty() ? "" : " node ", p.node.c_str(), ev.text.c_str());
        break;
    }
  }
  p.link->apply(p, out);
}

void server::close_peer(peer& p, std::string const& why, bool refused)
{
  if (p.gone) return;
  p.gone = true;
  ++closed_;
  too_fast_ += p.sess->counters().indications_dropped;
  if (refused) {
    ++refused_;
    log_limited("refused", "closing %s%s%s: %s", p.address.c_str(), p.node.empty() ? "" : " node ", p.node.c_str(),
                why.c_str());
  }
  e2sess::ric_output lost;
  p.sess->on_connection_lost(loop_.now_ms(), lost);
  // Control requests of the HTTP face still waiting end with the connection.
  auto controls = std::move(p.controls);
  p.controls.clear();
  for (auto& [ticket, done] : controls) done({pkt_web::control_result::kind::gone, why});
  if (!p.node.empty()) {
    node_totals& n = nodes_[p.node];
    n.connected = false;
    n.stale = false;
    n.last_seen_ms = loop_.now_ms();
    store_->node_down(p.node, pkt_common::wall_ms());
    live_.node_down(p.node, loop_.now_ms());
    if (web_ != nullptr) track_.node_down(p.node);
    if (!refused) log_limited("node-down", "node %s disconnected: %s", p.node.c_str(), why.c_str());
  }
  p.link->close();
  uint64_t const id = p.id;
  // The peer may be the one whose handler runs now: freed after it returns.
  loop_.defer([this, id] {
    peers_.erase(id);
    finish_if_stopped();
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
      p.refused_why = "E2 setup as " + node + " refused (" + e2sess::cause_text(c) +
                      "): it announces RAN function " + std::to_string(model_.ran_function_id()) + " with a " +
                      std::to_string(name.size()) + "-byte name; expected \"" + model_.short_name() + "\"";
      return {false, c};
    }
  }
  auto const known = nodes_.find(node);
  bool const live = known != nodes_.end() && known->second.connected;
  std::string const cn = tls_ != nullptr ? p.link->chan().security().peer_name : std::string();
  pkt_guard::verdict const v =
      pkt_guard::admit({node, tls_ != nullptr, cn}, live, has_allow_ ? &allow_ : nullptr);
  if (v != pkt_guard::verdict::admitted) {
    // The most specific cause E2AP has for each, and the log line says the
    // same (the agent maps the cause back to words and what to do). E2AP
    // names no cause for an identity the certificate does not prove.
    cause const c = v == pkt_guard::verdict::already_live ? cause{cause_kind::ric_service, cause_ric_service::ric_resource_limit}
                    : v == pkt_guard::verdict::not_allowed ? cause{cause_kind::misc, cause_misc::om_intervention}
                                                           : cause{cause_kind::misc, cause_misc::unspecified};
    // The claimed id is the codec's canonical text and the CN was checked
    // printable by the TLS unit: both are safe to log (in the closing line).
    std::string const head = "E2 setup as " + node + " refused (" + e2sess::cause_text(c) + "): ";
    if (v == pkt_guard::verdict::already_live)
      p.refused_why = head + "another connection holds " + node + " (from " + known->second.address +
                      "); the first stays";
    else if (v == pkt_guard::verdict::certificate_mismatch)
      p.refused_why = head + "the certificate proves " + cn + ", not " + node;
    else
      p.refused_why = head + "not on the allow-list (--tls-allow)";
    return {false, c};
  }
  node_totals& n = nodes_[node];
  n.connected = true;
  n.address = p.address;
  p.node = node;
  p.totals = &n;
  store_->node_up(pkt_store::node_info{node, model_.ran_function_id(), model_.short_name(), p.address},
                  pkt_common::wall_ms());
  live_.node_up(node, p.address, loop_.now_ms());
  if (web_ != nullptr) track_.node_up(node, p.address);
  return {true, {}};
}

void server::indication(peer& p, e2sess::decoded_indication&& ind)
{
  node_totals& n = *p.totals;
  e2sm::bearer_rows rows = ind.data->rows();
  size_t const count = rows.bearers.size();
  if (count > s_.max_bearers) {
    ++too_many_bearers_;
    log_limited("too-many-bearers", "node %s: indication of %zu bearers refused (--max-bearers %zu)", p.node.c_str(),
                count, s_.max_bearers);
    return;
  }
  // The RIC's receive time, read once for the store and the live figures.
  int64_t const rx = pkt_common::wall_ms();
  store_->append(p.node, rows, rx);
  n.stale = false;
  ++n.indications;
  n.samples += count;
  // The live figures' rates run on the RAN's stamps; one that no clock could
  // mean (the store's rule: over an hour off the RIC's) gives way to the
  // RIC's own receive time, so a node cannot make up its throughput.
  bool const plausible = rows.tstamp > rx - kPlausibleMs && rows.tstamp < rx + kPlausibleMs;
  if (!plausible) rows.tstamp = rx;
  // The live figures still take the model's record: a view of the same rows.
  pkt_ind_msg_t const shown{const_cast<pkt_radio_bearer_stats_t*>(rows.bearers.data()), static_cast<uint32_t>(count),
                            rows.tstamp};
  // The terminal view's figures: a per-bearer pass that only a view reads.
  if (view_ != nullptr) live_.indication(p.node, shown, loop_.now_ms());
  if (web_ != nullptr) track_.indication(p.node, shown, rx);
  if (s_.control && !n.control_sent) {
    n.control_sent = true;
    p.want_control = true;  // sent once the session call that delivered this returns
  }
}

void server::tick()
{
  int64_t const now = loop_.now_ms();
  loop_.after(kViewMs, [this] { tick(); });
  pkt_store::store_counters const sc = store_->counters();
  if (sc.failed && !failure_logged_) {
    failure_logged_ = true;
    log_line("recording stopped: %s; serving on, new samples are counted as dropped", sc.error.c_str());
  }
  for (auto const& nc : sc.nodes) live_.store_counts(nc.node_id, nc.samples_stored, nc.samples_dropped);
  // A subscribed node silent for ten periods (and at least a second) is
  // shown stale; an indication ends it.
  std::vector<peer*> silent;
  for (auto const& [id, p] : peers_) {
    if (p->gone || p->node.empty() || p->sess->phase() != e2sess::ric_phase::subscribed) continue;
    int64_t const bound = std::max<int64_t>(s_.stale_periods * p->sess->period_ms(), 1000);
    int64_t const quiet_since = p->sess->last_indication_ms().value_or(p->up_ms);
    bool const stale = now - quiet_since > bound;
    live_.node_stale(p->node, stale);
    nodes_[p->node].stale = stale;
    if (now - quiet_since > s_.silent_close_ms) silent.push_back(p.get());
  }
  for (peer* p : silent) {
    ++silent_closed_;
    int64_t const quiet = now - p->sess->last_indication_ms().value_or(p->up_ms);
    close_peer(*p, "silent for " + std::to_string(quiet) + " ms (--silent-close-ms)", true);
  }
  forget_nodes(now);
  for (auto const& [kind, count] : limiter_.due(now))
    log_line("%" PRIu64 " more %s lines suppressed", count, kind.c_str());
  pkt_common::log_flush();
  if (cap_ != nullptr) cap_->flush();
  live_.roll(now);
  draw(sc);
}

void server::follow_foreground()
{
  if (!terminal_ || view_ == nullptr) return;
  pid_t const fg = tcgetpgrp(STDOUT_FILENO);
  bool const foreground = fg >= 0 && fg == getpgrp();
  if (foreground == view_shown_) return;
  if (!foreground) {
    hide_view();
    return;
  }
  view_shown_ = true;
  // The lines that scroll in the table's log region vanish with its screen:
  // kept, to be written again below it.
  if (log_region_) pkt_common::log_keep_start(500);
  follow_terminal_size();
}

void server::hide_view()
{
  if (!view_shown_) return;
  view_shown_ = false;
  view_->leave(pkt_common::log_keep_take());
}

void server::follow_terminal_size()
{
  geometry_ = terminal_geometry(STDOUT_FILENO, log_region_);
  view_->set_geometry(geometry_);
}

void server::draw(pkt_store::store_counters const& sc)
{
  if (view_ == nullptr) return;
  // A terminal the RIC does not hold gets its log lines and nothing else.
  follow_foreground();
  if (terminal_ && !view_shown_) return;
  int64_t const now = loop_.now_ms();
  view_header h;
  h.listen = listen_name_;
  h.transport = e2io::transport_name(transport_);
  h.up_s = static_cast<double>(now - start_ms_) / 1000.0;
  for (auto const& [id, n] : nodes_) h.nodes_up += n.connected ? 1 : 0;
  h.nodes_known = nodes_.size();
  h.refused = refused_;
  h.turned_away = turned_away_;
  view_->post(render_view(h, live_.snapshot(terminal_), sc, terminal_, geometry_));
}

void server::forget_nodes(int64_t now)
{
  // Nodes gone for an hour are forgotten here (the database keeps them), and
  // at most kMaxRemembered are remembered at all, the longest gone first:
  // a peer making up ids cannot grow this map for ever.
  constexpr int64_t kForgetMs = 3600 * 1000;
  constexpr size_t kMaxRemembered = 4096;
  auto drop = [this](std::map<std::string, node_totals>::iterator it) {
    ++forgotten_.nodes;
    forgotten_.indications += it->second.indications;
    forgotten_.samples += it->second.samples;
    return nodes_.erase(it);
  };
  for (auto it = nodes_.begin(); it != nodes_.end();)
    it = !it->second.connected && now - it->second.last_seen_ms > kForgetMs ? drop(it) : std::next(it);
  while (nodes_.size() > kMaxRemembered) {
    auto oldest = nodes_.end();
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it)
      if (!it->second.connected && (oldest == nodes_.end() || it->second.last_seen_ms < oldest->second.last_seen_ms))
        oldest = it;
    if (oldest == nodes_.end()) break;
    drop(oldest);
  }
}

void server::close_store()
{
  // The loop has ended and reads no signal: this wait watches for the
  // operator's second one itself (the stop signals stay blocked, so a
  // signalfd of its own receives them).
  sigset_t const set = e2io::stop_signal_set();
  int const sig = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  int const done = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (sig < 0 || done < 0) {
    if (sig >= 0) close(sig);
    if (done >= 0) close(done);
    if (abandon_store_) store_->abandon();
    store_->close();
    return;
  }
  std::thread closer([this, done] {
    store_->close();
    uint64_t const one = 1;
    ssize_t const w = write(done, &one, sizeof(one));
    (void)w;
  });
  if (abandon_store_) store_->abandon();
  for (;;) {
    pollfd p[2] = {{done, POLLIN, 0}, {sig, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((p[0].revents & POLLIN) != 0) break;
    signalfd_siginfo si;
    if ((p[1].revents & POLLIN) != 0 && read(sig, &si, sizeof(si)) == static_cast<ssize_t>(sizeof(si)) &&
        !abandon_store_) {
      abandon_store_ = true;
      log_line("signal %u again: no more waiting for the store", si.ssi_signo);
      pkt_common::log_flush();
      store_->abandon();
    }
  }
  closer.join();
  close(sig);
  close(done);
}

void server::begin_stop()
{
  if (stopping_) return;
  stopping_ = true;
  if (listen_ >= 0) {
    if (!accepting_paused_) loop_.remove(listen_);
    close(listen_);
    listen_ = -1;
  }
  for (auto const& [id, p] : peers_) {
    if (p->gone) continue;
    out_.clear();
    p->sess->stop(loop_.now_ms(), out_);
    apply(*p, out_);
  }
  // Whatever a session does, the stop ends within its bound and a second.
  stop_bound_ = loop_.after(s_.stop_timeout_ms + 1000, [this] {
    stop_bound_ = 0;
    for (auto const& [id, p] : peers_) close_peer(*p, "the RIC stops", false);
  });
  loop_.defer([this] { finish_if_stopped(); });
}

void server::finish_if_stopped()
{
  if (!stopping_ || !peers_.empty()) return;
  loop_.cancel(stop_bound_);
  loop_.stop();
}

void server::probe_lag(int64_t due_ms)
{
  loop_.after(due_ms - loop_.now_ms(), [this, due_ms] {
    // The clock now, not the turn's: work earlier in this turn counts.
    int64_t const now = pkt_common::monotonic_ms();
    double const late_s = static_cast<double>(std::max<int64_t>(now - due_ms, 0)) / 1000.0;
    size_t i = 0;
    while (i < kLagBoundsS.size() && late_s > kLagBoundsS[i]) ++i;
    if (i < kLagBoundsS.size()) ++lag_counts_[i];
    ++lag_n_;
    lag_sum_s_ += late_s;
    lag_max_s_ = std::max(lag_max_s_, late_s);
    // The next one from now: a stall is measured once, not once per probe
    // it swallowed.
    if (!stopping_) probe_lag(now + kLagProbeMs);
  });
}

void server::summary()
{
  pkt_store::store_counters const sc = store_->counters();
  std::map<std::string, pkt_store::node_counters const*> per_node;
  for (auto const& nc : sc.nodes) per_node[nc.node_id] = &nc;
  for (auto const& [id, p] : peers_)
    if (!p->gone) too_fast_ += p->sess->counters().indications_dropped;
  // Standard output may be a pipe nobody reads: the summary goes through a
  // bounded buffer and is given a second at most.
  pkt_common::out_sink out(STDOUT_FILENO, size_t{4} << 20, "pkt-sm-ric: ");
  char line[1024];
  uint64_t inds = forgotten_.indications, samples = forgotten_.samples;
  for (auto const& [id, n] : nodes_) {
    auto const it = per_node.find(id);
    snprintf(line, sizeof(line),
             "pkt-sm-ric: summary node=%s indications=%" PRIu64 " samples=%" PRIu64 " stored=%" PRIu64
             " dropped=%" PRIu64 "\n",
             id.c_str(), n.indications, n.samples, it != per_node.end() ? it->second->samples_stored : 0,
             it != per_node.end() ? it->second->samples_dropped : 0);
    out.put(line);
    inds += n.indications;
    samples += n.samples;
  }
  snprintf(line, sizeof(line),
           "pkt-sm-ric: summary total nodes=%zu indications=%" PRIu64 " samples=%" PRIu64 " stored=%" PRIu64
           " dropped=%" PRIu64 " batches=%" PRIu64 " latency_p50_ms=%.2f latency_p99_ms=%.2f refused=%" PRIu64
           " closed=%" PRIu64 " turned_away=%" PRIu64 " too_fast=%" PRIu64 " too_many_bearers=%" PRIu64
           " silent_closed=%" PRIu64 " accept_pauses=%" PRIu64 " log_suppressed=%" PRIu64 " transport=%s%s%s\n",
           nodes_.size() + forgotten_.nodes, inds, samples, sc.samples_stored, sc.samples_dropped, sc.batches,
           sc.latency_p50_ms, sc.latency_p99_ms, refused_, closed_, turned_away_, too_fast_, too_many_bearers_,
           silent_closed_, accept_pauses_, limiter_.total_suppressed(), e2io::transport_name(transport_),
           tls_ != nullptr ? " tls=on" : "", sc.failed ? " recording=stopped" : "");
  out.put(line);
  out.drain(1000);
}

}  // namespace ric
