#include "ric/ric_server.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "e2ap/e2ap_codec.h"
#include "e2ap/e2ap_node_id.h"

namespace ric {
namespace {

__attribute__((format(printf, 1, 2))) void log_line(char const* fmt, ...)
{
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  fprintf(stderr, "pkt-sm-ric: %s\n", line);
}

constexpr uint16_t kRanFunctionId = 149;
constexpr char kShortName[] = "E2SM-PKT";
// Bytes taken from one socket per readiness event, so that one busy agent
// cannot starve the others (the loop is level-triggered and comes back).
constexpr size_t kReadBudget = size_t{1} << 20;
// How long a connection the session closes may take to get its last answer
// out before it is closed regardless.
constexpr int64_t kLingerMs = 1000;
// EMFILE/ENFILE at accept: the listener rests this long instead of spinning.
constexpr int64_t kAcceptPauseMs = 100;
constexpr int64_t kViewMs = 1000;

}  // namespace

// One accepted connection: its bytes, its session, and the host face the
// session calls back through.
struct server::peer final : e2sess::ric_host {
  server* srv = nullptr;
  uint64_t id = 0;
  std::unique_ptr<e2io::connection> conn;
  std::unique_ptr<e2sess::ric_session> sess;
  sockaddr_in local{}, remote{};
  std::string address;
  std::string node;  // once admitted
  std::string closing_why;  // the session's reason, when it asked to close
  bool closing = false;     // the session asked to close; waiting for the output to go
  bool gone = false;        // closed; freed after the handler returns
  bool watching_out = false;
  bool want_control = false;
  e2io::loop::timer_id deadline = 0, linger = 0;

  e2sess::setup_answer admit(e2ap::e2setup_request const& req, std::string const& node_text) override
  {
    return srv->admit(*this, req, node_text);
  }
  void on_indication(e2sess::decoded_indication&& ind) override { srv->indication(*this, std::move(ind)); }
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

server::server(settings s, e2io::transport t, sockaddr_in at, sm_ric_t const* face,
               std::unique_ptr<pkt_store::sample_store> store, e2io::capture* cap)
    : s_(std::move(s)), transport_(t), at_(at), face_(face), store_(std::move(store)), cap_(cap),
      budget_(s_.input_budget)
{
}

server::~server()
{
  peers_.clear();
  if (listen_ >= 0) close(listen_);
}

bool server::run()
{
  std::string err;
  if (!loop_.open(&err) || !loop_.watch_stop_signals(
                               [this](int signo) {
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
  listen_name_ = e2io::endpoint_name(e2io::local_address(listen_));
  loop_.add(listen_, EPOLLIN, [this](uint32_t) { accept_all(); });
  if (!s_.quiet) view_ = std::make_unique<view_writer>(STDOUT_FILENO);
  start_ms_ = loop_.now_ms();
  loop_.after(kViewMs, [this] { tick(); });
  log_line("listening on %s, transport %s, subscribing at %s", listen_name_.c_str(), e2io::transport_name(transport_),
           s_.period.c_str());
  fflush(stderr);
  bool const ok = loop_.run();
  view_.reset();  // its last frame out before the summary
  store_->flush();
  summary();
  store_->close();
  return ok;
}

void server::accept_all()
{
  for (;;) {
    int const fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        log_line("accept: %s; not accepting for %" PRId64 " ms", strerror(errno), kAcceptPauseMs);
        pause_accepting();
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        log_line("accept: %s", strerror(errno));
      }
      return;
    }
    if (peers_.size() >= s_.max_agents) {
      ++turned_away_;
      log_line("connection from %s refused: already %zu connections (--max-agents)",
               e2io::endpoint_name(e2io::peer_address(fd)).c_str(), peers_.size());
      close(fd);
      continue;
    }
    e2io::set_low_latency(fd, transport_);
    auto p = std::make_unique<peer>();
    p->srv = this;
    p->id = next_id_++;
    p->local = e2io::local_address(fd);
    p->remote = e2io::peer_address(fd);
    p->address = e2io::endpoint_name(p->remote);
    e2io::connection_limits lim;
    lim.setup_pdu_cap = s_.setup_pdu_cap;
    lim.pdu_cap = s_.pdu_cap;
    lim.out_cap = s_.out_cap;
    p->conn = std::make_unique<e2io::connection>(e2io::make_channel(fd, transport_), lim, &budget_);
    e2sess::ric_config cfg;
    cfg.ric.plmn = *e2ap::parse_plmn("001-01");
    cfg.ric.ric_id = 1;
    cfg.face = face_;
    cfg.period = s_.period;
    cfg.setup_timeout_ms = s_.setup_timeout_ms;
    cfg.stop_timeout_ms = s_.stop_timeout_ms;
    p->sess = std::make_unique<e2sess::ric_session>(cfg, *p, loop_.now_ms());
    peer* raw = p.get();
    loop_.add(fd, EPOLLIN, [this, raw](uint32_t ev) { on_event(*raw, ev); });
    peers_.emplace(p->id, std::move(p));
    arm_deadline(*raw);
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

void server::on_event(peer& p, uint32_t events)
{
  if ((events & EPOLLOUT) != 0) flush(p);
  if (!p.gone && !p.closing && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) on_readable(p);
}

void server::on_readable(peer& p)
{
  e2io::read_outcome const r = p.conn->read(kReadBudget, [&](std::span<uint8_t const> pdu) {
    if (cap_ != nullptr) cap_->record(p.remote, p.local, pdu);
    e2ap::decode_result d = e2ap::decode(pdu);
    // The length prefix (or the SCTP message) framed exactly one PDU.
    if (d.status == e2ap::decode_status::ok && d.consumed != pdu.size()) d.status = e2ap::decode_status::undecodable;
    out_.clear();
    p.sess->on_decoded(d, loop_.now_ms(), out_);
    apply(p, out_);
    return !p.gone && !p.closing;
  });
  if (p.gone || p.closing || r.fault == e2io::input_fault::none) return;
  switch (r.fault) {
    case e2io::input_fault::peer_closed: close_peer(p, "closed by the agent", false); return;
    case e2io::input_fault::io_error: close_peer(p, strerror(r.err), false); return;
    case e2io::input_fault::too_big:
      close_peer(p,
                 "PDU of " + (r.announced != 0 ? std::to_string(r.announced) + " bytes" : std::string("unknown size")) +
                     " above the " + std::to_string(p.conn->cap()) + "-byte cap" +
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
        p.conn->raise_cap();
        log_line("node %s up from %s; subscribing at %s", p.node.c_str(), p.address.c_str(), s_.period.c_str());
        break;
      case e2sess::ric_event_kind::control_outcome: {
        node_totals& n = nodes_[p.node];
        if (n.outcomes++ == 0) log_line("node %s: %s", p.node.c_str(), ev.text.c_str());
        break;
      }
      case e2sess::ric_event_kind::node_down:
      case e2sess::ric_event_kind::subscribed:
      case e2sess::ric_event_kind::unsubscribed:
      case e2sess::ric_event_kind::stopped: break;
      default:
        p.closing_why = ev.text;
        log_line("%s%s%s: %s", p.address.c_str(), p.node.empty() ? "" : " node ", p.node.c_str(), ev.text.c_str());
        break;
    }
  }
  if (!p.gone) {
    for (auto const& m : out.send) {
      std::vector<uint8_t> b;
      if (!e2ap::encode(m, b)) {
        log_line("%s: a message of the session could not be encoded; not sent", p.address.c_str());
        continue;
      }
      if (cap_ != nullptr) cap_->record(p.local, p.remote, b);
      if (!p.conn->send(std::move(b))) {
        out.clear();
        close_peer(p, "the agent reads nothing; output queue over its cap", true);
        return;
      }
    }
  }
  bool const close_after = out.close;
  out.clear();
  if (p.gone) return;
  if (p.want_control) {
    p.want_control = false;
    e2sess::ric_output more;
    p.sess->submit_control(*s_.control, loop_.now_ms(), more);
    log_line("node %s: control request sent (action %u)", p.node.c_str(), s_.control->msg.action);
    apply(p, more);
    if (p.gone) return;
  }
  if (close_after && !p.closing) {
    p.closing = true;
    loop_.modify(p.conn->fd(), EPOLLOUT);
    p.watching_out = true;
    p.linger = loop_.after(kLingerMs, [this, &p] {
      p.linger = 0;
      close_peer(p, p.closing_why.empty() ? "closed by the session" : p.closing_why, !stopping_);
    });
  }
  flush(p);
  if (!p.gone) arm_deadline(p);
}

void server::flush(peer& p)
{
  if (p.gone) return;
  int err = 0;
  e2io::connection::write_status const st = p.conn->flush(&err);
  if (st == e2io::connection::write_status::failed) {
    close_peer(p, strerror(err), false);
    return;
  }
  if (p.closing) {
    if (st == e2io::connection::write_status::done)
      close_peer(p, p.closing_why.empty() ? "closed by the session" : p.closing_why, !stopping_ && !p.closing_why.empty());
    return;
  }
  bool const want = st == e2io::connection::write_status::blocked;
  if (want != p.watching_out) {
    p.watching_out = want;
    loop_.modify(p.conn->fd(), EPOLLIN | (want ? EPOLLOUT : 0u));
  }
}

void server::arm_deadline(peer& p)
{
  loop_.cancel(p.deadline);
  int64_t const d = p.sess->deadline();
  if (d == e2sess::no_deadline) return;
  p.deadline = loop_.after(d - loop_.now_ms(), [this, &p] {
    p.deadline = 0;
    if (p.gone) return;
    out_.clear();
    p.sess->on_timer(loop_.now_ms(), out_);
    apply(p, out_);
  });
}

void server::close_peer(peer& p, std::string const& why, bool refused)
{
  if (p.gone) return;
  p.gone = true;
  ++closed_;
  if (refused) {
    ++refused_;
    log_line("closing %s%s%s: %s", p.address.c_str(), p.node.empty() ? "" : " node ", p.node.c_str(), why.c_str());
  }
  e2sess::ric_output lost;
  p.sess->on_connection_lost(loop_.now_ms(), lost);
  if (!p.node.empty()) {
    node_totals& n = nodes_[p.node];
    n.connected = false;
    store_->node_down(p.node, e2io::wall_ms());
    live_.node_down(p.node, loop_.now_ms());
    if (!refused) log_line("node %s disconnected: %s", p.node.c_str(), why.c_str());
  }
  loop_.cancel(p.deadline);
  loop_.cancel(p.linger);
  loop_.remove(p.conn->fd());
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
    if (f.id != kRanFunctionId) continue;
    std::string_view const name(reinterpret_cast<char const*>(f.definition.data()), f.definition.size());
    if (name != kShortName) {
      // The name is peer bytes: only its length goes into the log.
      log_line("%s: node %s announces RAN function 149 with a %zu-byte name; expected \"E2SM-PKT\"",
               p.address.c_str(), node.c_str(), name.size());
      p.closing_why = "RAN function 149 is not E2SM-PKT";
      return {false, cause{cause_kind::ric_service, cause_ric_service::ran_function_not_supported}};
    }
  }
  node_totals& n = nodes_[node];
  if (n.connected) {
    log_line("%s: node %s is already connected from %s; the first stays", p.address.c_str(), node.c_str(),
             n.address.c_str());
    p.closing_why = "node " + node + " already connected";
    return {false, cause{cause_kind::ric_service, cause_ric_service::ric_resource_limit}};
  }
  n.connected = true;
  n.address = p.address;
  p.node = node;
  store_->node_up(pkt_store::node_info{node, kRanFunctionId, kShortName, p.address}, e2io::wall_ms());
  live_.node_up(node, p.address, loop_.now_ms());
  return {true, {}};
}

void server::indication(peer& p, e2sess::decoded_indication&& ind)
{
  node_totals& n = nodes_[p.node];
  pkt_ind_msg_t const& msg = ind.msg();
  store_->append(p.node, msg, e2io::wall_ms());
  ++n.indications;
  n.samples += msg.len;
  live_.indication(p.node, msg, loop_.now_ms());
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
  for (auto const& [id, p] : peers_) {
    if (p->gone || p->node.empty() || p->sess->phase() != e2sess::ric_phase::subscribed) continue;
    int64_t const bound = std::max<int64_t>(10 * p->sess->period_ms(), 1000);
    auto const last = p->sess->last_indication_ms();
    live_.node_stale(p->node, last.has_value() && now - *last > bound);
  }
  live_.roll(now);
  if (view_ == nullptr) return;
  view_header h;
  h.listen = listen_name_;
  h.transport = e2io::transport_name(transport_);
  h.up_s = static_cast<double>(now - start_ms_) / 1000.0;
  for (auto const& [id, n] : nodes_) h.nodes_up += n.connected ? 1 : 0;
  h.nodes_known = nodes_.size();
  bool const terminal = isatty(STDOUT_FILENO) == 1;
  view_->post(render_view(h, live_.snapshot(terminal), sc, terminal));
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

void server::summary()
{
  pkt_store::store_counters const sc = store_->counters();
  std::map<std::string, pkt_store::node_counters const*> per_node;
  for (auto const& nc : sc.nodes) per_node[nc.node_id] = &nc;
  uint64_t inds = 0, samples = 0;
  for (auto const& [id, n] : nodes_) {
    auto const it = per_node.find(id);
    printf("pkt-sm-ric: summary node=%s indications=%" PRIu64 " samples=%" PRIu64 " stored=%" PRIu64
           " dropped=%" PRIu64 "\n",
           id.c_str(), n.indications, n.samples, it != per_node.end() ? it->second->samples_stored : 0,
           it != per_node.end() ? it->second->samples_dropped : 0);
    inds += n.indications;
    samples += n.samples;
  }
  printf("pkt-sm-ric: summary total nodes=%zu indications=%" PRIu64 " samples=%" PRIu64 " stored=%" PRIu64
         " dropped=%" PRIu64 " batches=%" PRIu64 " latency_p50_ms=%.2f latency_p99_ms=%.2f refused=%" PRIu64
         " closed=%" PRIu64 " turned_away=%" PRIu64 " transport=%s%s\n",
         nodes_.size(), inds, samples, sc.samples_stored, sc.samples_dropped, sc.batches, sc.latency_p50_ms,
         sc.latency_p99_ms, refused_, closed_, turned_away_, e2io::transport_name(transport_),
         sc.failed ? " recording=stopped" : "");
  fflush(stdout);
}

}  // namespace ric
