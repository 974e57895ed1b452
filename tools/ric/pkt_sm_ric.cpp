// pkt-sm-ric: the RIC host of the deployment. It listens for agents, answers
// their E2 setup after checking the RAN function, subscribes each with the
// period asked for, decodes every indication through the RIC face and hands
// the records to a store. One thread, one epoll loop, non-blocking sockets;
// the store does its disk work on threads of its own.
//
// Everything a peer sends is hostile until checked: a frame that breaks the
// framing, a message out of order, a setup for another RAN function or an
// indication the face refuses closes that connection alone, with one log
// line, and nothing of it is recorded. Each connection holds at most one
// frame's worth of input (header + part cap) and a bounded output queue.
//
// Standard error carries the log lines, standard output the live view and,
// at exit, one summary line per node and a total.

#include <errno.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "hosts/hosts.h"
#include "net/e2_frame.h"
#include "net/transport.h"
#include "sm/agent_if/read/sm_ag_if_rd.h"
#include "store/report.h"
#include "store/sample_store.h"
#include "web/http_face.h"
#include "web/live_track.h"
#include "web/metrics_format.h"

#ifndef PKT_SM_DEFAULT_LIB
#define PKT_SM_DEFAULT_LIB "libpkt_sm.so"
#endif

namespace {

using namespace e2net;

constexpr uint16_t kRanFunctionId = 149;
constexpr char kShortName[] = "E2SM-PKT";
// What a peer may leave unread towards it before it is closed: control
// requests and subscriptions are a few KiB each.
constexpr size_t kOutCap = size_t{4} << 20;
// Bytes taken from one socket per readiness event, so that one busy agent
// cannot starve the others (the loop is level-triggered and comes back).
constexpr size_t kReadBudget = size_t{1} << 20;

// What the RIC takes from one socket when it stops: everything the kernel
// holds for a well-behaved agent, yet bounded against one that never pauses.
constexpr size_t kDrainBudget = size_t{64} << 20;

enum : uint64_t { kListenId = 0, kSignalId = 1, kViewId = 2, kWebId = 3, kFirstConnId = 16 };
// Control requests from the HTTP face waiting for their outcome, per
// connection; outcomes come back in the order the requests went out.
constexpr size_t kMaxControlsInFlight = 16;

struct options {
  std::string listen = "127.0.0.1:36421";
  std::string period = "10_ms";
  std::string lib = PKT_SM_DEFAULT_LIB;
  transport_choice tchoice = transport_choice::automatic;
  bool has_control = false;
  pkt_ctrl_req_data_t control{};
  bool quiet = false;
  size_t part_cap = kDefaultPartCap;
  size_t max_agents = 1024;
  pkt_store::store_options store;
  bool http = false;
  pkt_web::http_options web;
};

__attribute__((format(printf, 1, 2))) void log_line(char const* fmt, ...)
{
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  fprintf(stderr, "pkt-sm-ric: %s\n", line);
}

// Per bearer, what the previous indication said, and the bytes and time the
// current view window has seen.
struct bearer_track {
  uint32_t tx = 0, rx = 0;
  int64_t t = 0;
  bool seen = false;
  uint64_t win_tx = 0, win_rx = 0;
  int64_t win_ms = 0;
  double dl_mbps = 0, ul_mbps = 0;
  uint32_t txbuf = 0;
};

// What the RIC knows of a node id, kept after its connection closes for the
// exit summary. Only the per-bearer tracks go with the connection.
struct node_state {
  std::string id;
  std::string address;
  bool connected = false;
  bool control_sent = false;
  uint64_t indications = 0, samples = 0, outcomes = 0;
  uint64_t win_inds = 0;
  uint32_t bearers = 0;
  uint64_t txbuf = 0, rxbuf = 0;
  double dl_mbps = 0, ul_mbps = 0, inds_per_s = 0;
  std::unordered_map<uint64_t, bearer_track> tracks;  // key: rnti << 8 | rbid
};

enum class conn_state { fresh, up };

struct conn {
  uint64_t id = 0;
  int fd = -1;
  std::string peer;
  conn_state st = conn_state::fresh;
  std::string node;  // set once up
  std::vector<uint8_t> in;
  size_t need = 0;  // bytes the frame at the front of in needs, once known
  out_queue out;
  bool writing = false;
  uint32_t next_req = 1;
  std::deque<std::function<void(pkt_web::control_result)>> controls;  // from the HTTP face, oldest first
};

class ric final : public pkt_web::source {
 public:
  ric(options o, transport t, sockaddr_in at, ric_host_t* host, std::unique_ptr<pkt_store::sample_store> store)
      : opt_(std::move(o)), transport_(t), at_(at), host_(host), store_(std::move(store))
  {
  }
  int run();

  // What the HTTP face reads, on this loop's thread.
  pkt_web::overview now() override;
  bool bearers(std::string_view node, std::vector<pkt_web::bearer_sample>* out) override
  {
    return track_.bearers(node, out);
  }
  bool bearer(std::string_view node, uint32_t rnti, uint8_t rbid, pkt_web::bearer_sample* out) override
  {
    return track_.bearer(node, rnti, rbid, out);
  }
  pkt_web::control_submit control(std::string_view node, pkt_ctrl_msg_t const& msg,
                                  std::function<void(pkt_web::control_result)> done) override;

 private:
  bool setup_loop();
  void accept_all();
  void on_readable(conn& c, size_t budget = kReadBudget);
  bool on_frame(conn& c, e2_frame const& f);  // false: the connection was closed
  bool on_setup(conn& c, e2_frame const& f);
  bool on_indication(conn& c, e2_frame const& f);
  void send(conn& c, std::vector<uint8_t> const& frame);
  bool flush(conn& c);
  void refuse(conn& c, char const* reason, std::string const& detail);
  void close_conn(conn& c, char const* why, bool log);
  void track(node_state& n, pkt_ind_msg_t const& msg);
  void view();
  void drain_and_stop();
  void summary();

  options opt_;
  transport transport_;
  sockaddr_in at_;
  ric_host_t* host_;
  std::unique_ptr<pkt_store::sample_store> store_;

  int ep_ = -1, listen_ = -1, sig_ = -1, view_ = -1;
  uint64_t next_id_ = kFirstConnId;
  std::map<uint64_t, std::unique_ptr<conn>> conns_;
  std::map<std::string, node_state> nodes_;
  bool stop_ = false;
  bool failure_logged_ = false;
  pkt_web::live_track track_;
  std::unique_ptr<pkt_web::http_face> web_;
  int64_t start_ms_ = 0, last_view_ms_ = 0;
  uint64_t refused_ = 0;
};

int ric::run()
{
  if (!setup_loop()) return 1;
  start_ms_ = last_view_ms_ = monotonic_ms();
  log_line("listening on %s, transport %s, subscribing at %s", local_name(listen_).c_str(), transport_name(transport_),
           opt_.period.c_str());
  fflush(stderr);
  epoll_event ev[64];
  while (!stop_) {
    int const n = epoll_wait(ep_, ev, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log_line("epoll_wait: %s", strerror(errno));
      break;
    }
    for (int i = 0; i < n && !stop_; ++i) {
      uint64_t const id = ev[i].data.u64;
      if (id == kListenId) {
        accept_all();
      } else if (id == kSignalId) {
        signalfd_siginfo si;
        if (read(sig_, &si, sizeof(si)) == static_cast<ssize_t>(sizeof(si)))
          log_line("signal %u: stopping; flushing what was received", si.ssi_signo);
        stop_ = true;
      } else if (id == kWebId) {
        web_->service();
      } else if (id == kViewId) {
        uint64_t x;
        if (read(view_, &x, sizeof(x)) == static_cast<ssize_t>(sizeof(x))) view();
      } else {
        auto it = conns_.find(id);
        if (it == conns_.end()) continue;  // closed earlier in this batch
        conn& c = *it->second;
        if ((ev[i].events & EPOLLOUT) && !flush(c)) continue;
        if (ev[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) on_readable(c);
      }
    }
  }
  drain_and_stop();
  return 0;
}

bool ric::setup_loop()
{
  std::string err;
  listen_ = listen_on(at_, transport_, &err);
  if (listen_ < 0) {
    log_line("cannot listen: %s", err.c_str());
    return false;
  }
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  sig_ = stop_signal_fd();
  view_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (ep_ < 0 || sig_ < 0 || view_ < 0) {
    log_line("cannot set the event loop up: %s", strerror(errno));
    return false;
  }
  itimerspec its{};
  its.it_interval.tv_sec = 1;
  its.it_value.tv_sec = 1;
  timerfd_settime(view_, 0, &its, nullptr);
  if (opt_.http) {
    opt_.web.log = [](std::string const& l) { log_line("%s", l.c_str()); };
    web_ = pkt_web::http_face::start(opt_.web, this, &err);
    if (!web_) {
      log_line("%s", err.c_str());
      return false;
    }
    log_line("http on %s", web_->address().c_str());
  }
  std::pair<int, uint64_t> const fds[] = {
      {listen_, kListenId}, {sig_, kSignalId}, {view_, kViewId}, {web_ ? web_->fd() : -1, kWebId}};
  for (auto const& [fd, id] : fds) {
    if (fd < 0) continue;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = id;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
  }
  return true;
}

void ric::accept_all()
{
  for (;;) {
    int const fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) log_line("accept: %s", strerror(errno));
      return;
    }
    if (conns_.size() >= opt_.max_agents) {
      ++refused_;
      log_line("connection from %s refused: already %zu connections (--max-agents)", peer_name(fd).c_str(),
               conns_.size());
      close(fd);
      continue;
    }
    set_low_latency(fd, transport_);
    auto c = std::make_unique<conn>();
    c->id = next_id_++;
    c->fd = fd;
    c->peer = peer_name(fd);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = c->id;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
    conns_.emplace(c->id, std::move(c));
  }
}

void ric::on_readable(conn& c, size_t budget)
{
  size_t const cap = kFrameHeaderLen + opt_.part_cap;
  size_t taken = 0;
  uint64_t const id = c.id;
  while (taken < budget) {
    // Never more than one frame's worth: the decoder refuses any header that
    // announces more, so a full buffer always holds a complete frame. The
    // read asks for the rest of the frame in progress, at least 64 KiB (the
    // room is zero-filled first, so it is not made larger than useful).
    size_t const want = std::max(c.need > c.in.size() ? c.need - c.in.size() : 0, size_t{64} << 10);
    size_t const room = std::min(cap - c.in.size(), want);
    size_t const old = c.in.size();
    c.in.resize(old + room);
    ssize_t const n = read(c.fd, c.in.data() + old, room);
    c.in.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n == 0) {
      if (!c.in.empty())
        close_conn(c, "closed in the middle of a frame; the partial frame is discarded", true);
      else
        close_conn(c, "closed by the agent", c.st == conn_state::up);
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      close_conn(c, strerror(errno), true);
      return;
    }
    taken += static_cast<size_t>(n);
    size_t at = 0;
    for (;;) {
      e2_frame f;
      decode_result const r = decode_e2_frame(std::span<uint8_t const>(c.in).subspan(at), &f, opt_.part_cap);
      if (r.status == decode_status::need_more) {
        c.need = r.needed;
        break;
      }
      if (r.status == decode_status::bad_frame) {
        refuse(c, "bad frame", r.reason);
        return;
      }
      if (!on_frame(c, f)) return;
      at += f.size;
    }
    if (conns_.find(id) == conns_.end()) return;
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

bool ric::on_frame(conn& c, e2_frame const& f)
{
  if (c.st == conn_state::fresh) {
    if (f.type == e2_msg_type::setup_request) return on_setup(c, f);
    refuse(c, "protocol", std::string(e2_msg_type_name(f.type)) + " before E2 setup");
    return false;
  }
  switch (f.type) {
    case e2_msg_type::indication: return on_indication(c, f);
    case e2_msg_type::control_outcome: {
      if (!c.controls.empty()) {
        // The agent answers every request it handed to the RAN; the face's
        // outcome is empty today, so the answer itself is the acknowledge.
        auto done = std::move(c.controls.front());
        c.controls.pop_front();
        done({pkt_web::control_result::kind::acknowledged,
              "control outcome from the agent (" + std::to_string(f.part[0].size()) + " bytes)"});
        return true;
      }
      node_state& n = nodes_[c.node];
      if (n.outcomes++ == 0) log_line("node %s: control outcome received (%zu bytes)", c.node.c_str(), f.part[0].size());
      return true;
    }
    default:
      refuse(c, "protocol", std::string("unexpected ") + e2_msg_type_name(f.type));
      return false;
  }
}

std::vector<uint8_t> setup_failure_frame(char const* why)
{
  std::vector<uint8_t> f;
  encode_e2_frame(e2_msg_type::setup_failure, {std::span<uint8_t const>(reinterpret_cast<uint8_t const*>(why), strlen(why))}, &f);
  return f;
}

bool ric::on_setup(conn& c, e2_frame const& f)
{
  if (!valid_node_id(std::string_view(reinterpret_cast<char const*>(f.part[0].data()), f.part[0].size()))) {
    refuse(c, "E2 setup", "node id is not 1 to 64 printable characters");
    return false;
  }
  std::string const node(reinterpret_cast<char const*>(f.part[0].data()), f.part[0].size());
  uint16_t const rf_id = load_le16(f.part[1].data());
  uint16_t const rf_rev = load_le16(f.part[1].data() + 2);
  std::string_view const name(reinterpret_cast<char const*>(f.part[2].data()), f.part[2].size());
  if (rf_id != kRanFunctionId || name != kShortName) {
    // The name is peer text: only its length goes into the log.
    send(c, setup_failure_frame("RAN function not served here"));
    if (!flush(c)) return false;
    refuse(c, "E2 setup",
           "node " + node + " announces RAN function " + std::to_string(rf_id) + " with a " +
               std::to_string(name.size()) + "-byte name; expected 149 \"E2SM-PKT\"");
    return false;
  }
  node_state& n = nodes_[node];
  if (n.connected) {
    send(c, setup_failure_frame("node id already connected"));
    if (!flush(c)) return false;
    refuse(c, "E2 setup", "node " + node + " is already connected from " + n.address + "; the first stays");
    return false;
  }
  n.id = node;
  n.address = c.peer;
  n.connected = true;
  n.tracks.clear();
  c.st = conn_state::up;
  c.node = node;
  if (web_) track_.node_up(node, c.peer);

  std::vector<uint8_t> frame;
  encode_e2_frame(e2_msg_type::setup_response, {}, &frame);
  store_->node_up(pkt_store::node_info{node, rf_id, std::string(name), c.peer}, wall_ms());

  char period[32];
  snprintf(period, sizeof(period), "%s", opt_.period.c_str());
  sm_subs_data_t sub = host_->sm->proc.on_subscription(host_->sm, period);
  uint32_t const req = c.next_req++;
  uint8_t req_bytes[4];
  store_le32(req_bytes, req);
  encode_e2_frame(e2_msg_type::subscription_request,
                  {std::span<uint8_t const>(req_bytes, 4), std::span<uint8_t const>(sub.event_trigger, sub.len_et),
                   std::span<uint8_t const>(sub.action_def, sub.len_ad)},
                  &frame);
  free_sm_subs_data(&sub);
  log_line("node %s up from %s (RAN function %u rev %u); subscribed at %s", node.c_str(), c.peer.c_str(), rf_id,
           rf_rev, opt_.period.c_str());
  send(c, frame);
  return flush(c);
}

// A part as the procedure records carry it: NULL for an empty field. The
// face reads through the pointer only (the record is passed const).
uint8_t* part_ptr(std::vector<uint8_t>& in, std::span<uint8_t const> p)
{
  if (p.empty()) return nullptr;
  return in.data() + (p.data() - in.data());
}

bool ric::on_indication(conn& c, e2_frame const& f)
{
  sm_ind_data_t d{};
  d.ind_hdr = part_ptr(c.in, f.part[0]);
  d.len_hdr = f.part[0].size();
  d.ind_msg = part_ptr(c.in, f.part[1]);
  d.len_msg = f.part[1].size();
  d.call_process_id = part_ptr(c.in, f.part[2]);
  d.len_cpid = f.part[2].size();
  sm_ag_if_rd_ind_t rd = host_->sm->proc.on_indication(host_->sm, &d);
  if (rd.type != PKT_STATS_V0) {
    host_->sm->alloc.free_ind_data(&rd);
    refuse(c, "indication", "node " + c.node + ": refused by the RIC face (" + std::to_string(f.part[1].size()) +
                                "-byte message)");
    return false;
  }
  node_state& n = nodes_[c.node];
  store_->append(c.node, rd.pkt.msg, wall_ms());
  ++n.indications;
  ++n.win_inds;
  n.samples += rd.pkt.msg.len;
  track(n, rd.pkt.msg);
  if (web_) track_.indication(c.node, rd.pkt.msg, wall_ms());
  host_->sm->alloc.free_ind_data(&rd);

  if (opt_.has_control && !n.control_sent) {
    n.control_sent = true;
    pkt_ctrl_req_data_t req = opt_.control;
    sm_ctrl_req_data_t ctrl = host_->sm->proc.on_control_req(host_->sm, &req);
    std::vector<uint8_t> frame;
    encode_e2_frame(e2_msg_type::control_request,
                    {std::span<uint8_t const>(ctrl.ctrl_hdr, ctrl.len_hdr), std::span<uint8_t const>(ctrl.ctrl_msg, ctrl.len_msg)},
                    &frame);
    free_sm_ctrl_req_data(&ctrl);
    log_line("node %s: control request sent (action %u)", c.node.c_str(), opt_.control.msg.action);
    send(c, frame);
    return flush(c);
  }
  return true;
}

void ric::track(node_state& n, pkt_ind_msg_t const& msg)
{
  n.bearers = msg.len;
  n.txbuf = n.rxbuf = 0;
  for (uint32_t i = 0; i < msg.len; ++i) {
    pkt_radio_bearer_stats_t const& rb = msg.rb[i];
    n.txbuf += rb.txbuf_occ_bytes;
    n.rxbuf += rb.rxbuf_occ_bytes;
    bearer_track& b = n.tracks[uint64_t{rb.rnti} << 8 | rb.rbid];
    if (b.seen && msg.tstamp > b.t) {
      // Unsigned differences: the RAN's 32-bit counters wrap.
      b.win_tx += static_cast<uint32_t>(rb.txpdu_bytes - b.tx);
      b.win_rx += static_cast<uint32_t>(rb.rxpdu_bytes - b.rx);
      b.win_ms += msg.tstamp - b.t;
    }
    b.tx = rb.txpdu_bytes;
    b.rx = rb.rxpdu_bytes;
    b.t = msg.tstamp;
    b.seen = true;
    b.txbuf = rb.txbuf_occ_bytes;
  }
}

void ric::send(conn& c, std::vector<uint8_t> const& frame)
{
  auto& q = c.out.tail();
  q.insert(q.end(), frame.begin(), frame.end());
}

bool ric::flush(conn& c)
{
  out_queue::status const s = c.out.flush(c.fd);
  if (s == out_queue::status::failed) {
    close_conn(c, strerror(errno), true);
    return false;
  }
  if (c.out.pending() > kOutCap) {
    close_conn(c, "the agent reads nothing; output queue over its cap", true);
    return false;
  }
  bool const want = s == out_queue::status::blocked;
  if (want != c.writing) {
    c.writing = want;
    epoll_event e{};
    e.events = EPOLLIN | (want ? EPOLLOUT : 0u);
    e.data.u64 = c.id;
    epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &e);
  }
  return true;
}

void ric::refuse(conn& c, char const* reason, std::string const& detail)
{
  ++refused_;
  log_line("closing %s%s%s: %s: %s", c.peer.c_str(), c.node.empty() ? "" : " node ", c.node.c_str(), reason,
           detail.c_str());
  close_conn(c, reason, false);
}

void ric::close_conn(conn& c, char const* why, bool log)
{
  if (c.st == conn_state::up) {
    node_state& n = nodes_[c.node];
    n.connected = false;
    n.tracks.clear();
    n.dl_mbps = n.ul_mbps = n.inds_per_s = 0;
    store_->node_down(c.node, wall_ms());
    if (web_) track_.node_down(c.node);
    if (log) log_line("node %s disconnected: %s", c.node.c_str(), why);
  } else if (log) {
    log_line("connection from %s closed: %s", c.peer.c_str(), why);
  }
  epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
  close(c.fd);
  auto controls = std::move(c.controls);
  conns_.erase(c.id);  // c is gone from here on
  for (auto& done : controls) done({pkt_web::control_result::kind::gone, why});
}

pkt_web::overview ric::now()
{
  pkt_web::overview ov;
  ov.wall_ms = wall_ms();
  pkt_store::store_counters const sc = store_->counters();
  ov.nodes = track_.nodes();
  for (pkt_web::node_summary& n : ov.nodes) {
    for (auto const& nc : sc.nodes)
      if (nc.node_id == n.id) {
        n.stored = nc.samples_stored;
        n.dropped = nc.samples_dropped;
      }
  }
  pkt_web::pipeline_summary& p = ov.pipeline;
  p.listen = local_name(listen_);
  p.transport = transport_name(transport_);
  p.uptime_ms = monotonic_ms() - start_ms_;
  p.connections = conns_.size();
  p.refused_connections = refused_;
  for (auto const& [id, n] : nodes_) {
    p.indications += n.indications;
    p.samples += n.samples;
  }
  p.stored = sc.samples_stored;
  p.queued = sc.samples_queued;
  // The store counts one kind of refusal: a full queue while it records,
  // everything once recording stopped.
  p.dropped_by_cause = {{sc.failed ? "recording_stopped" : "queue_full", sc.samples_dropped}};
  p.store_errors = sc.failed ? 1 : 0;
  p.store_failed = sc.failed;
  p.store_state = sc.failed ? "stopped: " + sc.error : "recording";
  p.latency_p50_ms = sc.latency_p50_ms;
  p.latency_p99_ms = sc.latency_p99_ms;
  return ov;
}

pkt_web::control_submit ric::control(std::string_view node, pkt_ctrl_msg_t const& msg,
                                     std::function<void(pkt_web::control_result)> done)
{
  auto const n = nodes_.find(std::string(node));
  if (n == nodes_.end()) return pkt_web::control_submit::unknown_node;
  conn* c = nullptr;
  for (auto& [id, cc] : conns_)
    if (cc->st == conn_state::up && cc->node == node) c = cc.get();
  if (c == nullptr) return pkt_web::control_submit::not_connected;
  if (c->controls.size() >= kMaxControlsInFlight) return pkt_web::control_submit::busy;
  pkt_ctrl_req_data_t req{};
  req.msg = msg;
  sm_ctrl_req_data_t ctrl = host_->sm->proc.on_control_req(host_->sm, &req);
  std::vector<uint8_t> frame;
  encode_e2_frame(e2_msg_type::control_request,
                  {std::span<uint8_t const>(ctrl.ctrl_hdr, ctrl.len_hdr), std::span<uint8_t const>(ctrl.ctrl_msg, ctrl.len_msg)},
                  &frame);
  free_sm_ctrl_req_data(&ctrl);
  c->controls.push_back(std::move(done));
  send(*c, frame);
  flush(*c);  // a failure closes the connection, which answers done
  return pkt_web::control_submit::sent;
}

struct top_bearer {
  std::string const* node;
  uint32_t rnti;
  uint8_t rbid;
  double dl, ul;
  uint32_t txbuf;
};

void ric::view()
{
  int64_t const now = monotonic_ms();
  double const win_s = static_cast<double>(std::max<int64_t>(now - last_view_ms_, 1)) / 1000.0;
  last_view_ms_ = now;
  pkt_store::store_counters const sc = store_->counters();
  if (sc.failed && !failure_logged_) {
    failure_logged_ = true;
    log_line("recording stopped: %s; serving on, new samples are counted as dropped", sc.error.c_str());
  }
  std::map<std::string, pkt_store::node_counters const*> per_node;
  for (auto const& nc : sc.nodes) per_node[nc.node_id] = &nc;

  std::vector<top_bearer> top;
  for (auto& [id, n] : nodes_) {
    n.inds_per_s = static_cast<double>(n.win_inds) / win_s;
    n.win_inds = 0;
    n.dl_mbps = n.ul_mbps = 0;
    for (auto& [key, b] : n.tracks) {
      if (b.win_ms > 0) {
        b.dl_mbps = static_cast<double>(b.win_tx) * 8.0 / (static_cast<double>(b.win_ms) * 1000.0);
        b.ul_mbps = static_cast<double>(b.win_rx) * 8.0 / (static_cast<double>(b.win_ms) * 1000.0);
      }
      b.win_tx = b.win_rx = 0;
      b.win_ms = 0;
      n.dl_mbps += b.dl_mbps;
      n.ul_mbps += b.ul_mbps;
      top.push_back({&n.id, static_cast<uint32_t>(key >> 8), static_cast<uint8_t>(key & 0xff), b.dl_mbps, b.ul_mbps,
                     b.txbuf});
    }
  }
  if (opt_.quiet) return;

  double const up_s = static_cast<double>(now - start_ms_) / 1000.0;
  size_t live = 0;
  for (auto const& [id, n] : nodes_) live += n.connected ? 1 : 0;
  if (isatty(STDOUT_FILENO) == 1) {
    // Home, clear, then the whole table at once: one write per second.
    std::string s = "\x1b[H\x1b[2J";
    char line[256];
    snprintf(line, sizeof(line), "pkt-sm-ric  %s %s  up %.0f s  nodes %zu/%zu  stored %" PRIu64 "  queued %" PRIu64
             "  dropped %" PRIu64 "%s\n\n",
             local_name(listen_).c_str(), transport_name(transport_), up_s, live, nodes_.size(), sc.samples_stored,
             sc.samples_queued, sc.samples_dropped, sc.failed ? "  RECORDING STOPPED" : "");
    s += line;
    snprintf(line, sizeof(line), "%-24s %-5s %7s %10s %10s %10s %10s %7s %12s %9s\n", "node", "state", "bearers",
             "DL Mbit/s", "UL Mbit/s", "txbuf KiB", "rxbuf KiB", "ind/s", "stored", "drops");
    s += line;
    for (auto const& [id, n] : nodes_) {
      auto const it = per_node.find(id);
      uint64_t const stored = it != per_node.end() ? it->second->samples_stored : 0;
      uint64_t const drops = it != per_node.end() ? it->second->samples_dropped : 0;
      snprintf(line, sizeof(line), "%-24.24s %-5s %7u %10.2f %10.2f %10.1f %10.1f %7.0f %12" PRIu64 " %9" PRIu64 "\n",
               id.c_str(), n.connected ? "up" : "down", n.bearers, n.dl_mbps, n.ul_mbps,
               static_cast<double>(n.txbuf) / 1024.0, static_cast<double>(n.rxbuf) / 1024.0, n.inds_per_s, stored,
               drops);
      s += line;
    }
    size_t const k = std::min<size_t>(top.size(), 8);
    std::partial_sort(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(k), top.end(),
                      [](top_bearer const& a, top_bearer const& b) { return a.dl + a.ul > b.dl + b.ul; });
    if (k > 0) {
      snprintf(line, sizeof(line), "\ntop %zu of %zu bearers by throughput\n%-24s %8s %4s %10s %10s %10s\n", k,
               top.size(), "node", "rnti", "rb", "DL Mbit/s", "UL Mbit/s", "txbuf KiB");
      s += line;
      for (size_t i = 0; i < k; ++i) {
        snprintf(line, sizeof(line), "%-24.24s   0x%04" PRIX32 " %4u %10.2f %10.2f %10.1f\n", top[i].node->c_str(),
                 top[i].rnti, top[i].rbid, top[i].dl, top[i].ul, static_cast<double>(top[i].txbuf) / 1024.0);
        s += line;
      }
    }
    fwrite(s.data(), 1, s.size(), stdout);
  } else {
    printf("pkt-sm-ric: t=%.0fs nodes=%zu/%zu stored=%" PRIu64 " queued=%" PRIu64 " dropped=%" PRIu64 "%s\n", up_s,
           live, nodes_.size(), sc.samples_stored, sc.samples_queued, sc.samples_dropped,
           sc.failed ? " recording=stopped" : "");
    for (auto const& [id, n] : nodes_) {
      if (!n.connected) continue;
      auto const it = per_node.find(id);
      printf("pkt-sm-ric:   node=%s bearers=%u dl_mbps=%.2f ul_mbps=%.2f txbuf_kib=%.1f rxbuf_kib=%.1f "
             "ind_per_s=%.0f stored=%" PRIu64 " drops=%" PRIu64 "\n",
             id.c_str(), n.bearers, n.dl_mbps, n.ul_mbps, static_cast<double>(n.txbuf) / 1024.0,
             static_cast<double>(n.rxbuf) / 1024.0, n.inds_per_s, it != per_node.end() ? it->second->samples_stored : 0,
             it != per_node.end() ? it->second->samples_dropped : 0);
    }
  }
  fflush(stdout);
}

void ric::drain_and_stop()
{
  // Stop accepting first; then take what every agent has already sent and
  // the kernel holds, so that a sample received is a sample recorded.
  epoll_ctl(ep_, EPOLL_CTL_DEL, listen_, nullptr);
  close(listen_);
  listen_ = -1;
  std::vector<uint64_t> ids;
  for (auto const& [id, c] : conns_) ids.push_back(id);
  for (uint64_t id : ids) {
    auto it = conns_.find(id);
    if (it != conns_.end()) on_readable(*it->second, kDrainBudget);
  }
  while (!conns_.empty()) close_conn(*conns_.begin()->second, "the RIC stops", false);
  store_->flush();
  summary();
  store_->close();
}

void ric::summary()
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
         " transport=%s%s\n",
         nodes_.size(), inds, samples, sc.samples_stored, sc.samples_dropped, sc.batches, sc.latency_p50_ms,
         sc.latency_p99_ms, refused_, transport_name(transport_), sc.failed ? " recording=stopped" : "");
  fflush(stdout);
}

void usage(FILE* to)
{
  fprintf(to,
          "usage: pkt-sm-ric [options]\n"
          "       pkt-sm-ric report [report options]   (pkt-sm-ric report --help)\n"
          "  --listen ADDR:PORT    where agents connect (default 127.0.0.1:36421; port 0: any free port)\n"
          "  --transport T         sctp, tcp or auto (default auto: SCTP where the kernel offers it)\n"
          "  --period NAME         reporting period asked of every agent: 1_ms, 2_ms, 5_ms, 10_ms (default 10_ms)\n"
          "  --control ACTION:TEXT control request sent to each agent once, after its first indication\n"
          "  --lib PATH            the plug-in to load (default %s)\n"
          "  --db FILE             SQLite database (default pkt_stats.db)\n"
          "  --store URL           another store: clickhouse://HOST:PORT/DATABASE\n"
          "  --create-schema       create missing tables (the default)\n"
          "  --no-create-schema    require the tables to exist\n"
          "  --writers N           writer connections, where the store has several (default 1)\n"
          "  --batch-rows N        rows per committed batch (default 10000)\n"
          "  --batch-ms N          longest wait before a batch is committed (default 100)\n"
          "  --queue-rows N        rows held between the network loop and the writers (default 1048576)\n"
          "  --max-agents N        connections served at once (default 1024)\n"
          "  --max-part-bytes N    largest part of a frame, and of all its parts (default 16777216)\n"
          "  --quiet               no live view\n"
          "  --http ADDR:PORT      serve the live page, /metrics and the JSON API (PORT alone: loopback)\n"
          "  --http-token-file F   bearer token for control requests over HTTP (without it: no control)\n"
          "  --metrics-top-bearers K  per-bearer series of each node's K busiest bearers in /metrics (K <= 64)\n"
          "  --help                this text\n",
          PKT_SM_DEFAULT_LIB);
}

// The token is the file's first line, without its line end; it is kept in
// memory only and never written anywhere.
bool read_token(char const* path, std::string* out)
{
  FILE* f = fopen(path, "re");
  if (f == nullptr) return false;
  char buf[512];
  size_t const n = fread(buf, 1, sizeof(buf), f);
  fclose(f);
  std::string t(buf, n);
  t = t.substr(0, t.find_first_of("\r\n"));
  explicit_bzero(buf, sizeof(buf));
  if (t.empty() || n == sizeof(buf)) return false;
  *out = std::move(t);
  return true;
}

bool parse_control(char const* s, pkt_ctrl_req_data_t* out)
{
  char const* colon = strchr(s, ':');
  if (colon == nullptr) return false;
  std::string const action(s, static_cast<size_t>(colon - s));
  uint64_t a = 0;
  if (!parse_u64(action.c_str(), 0, UINT32_MAX, &a)) return false;
  size_t const len = strlen(colon + 1);
  if (len >= sizeof(out->msg.pkt)) return false;
  *out = pkt_ctrl_req_data_t{};
  out->msg.action = static_cast<uint32_t>(a);
  memcpy(out->msg.pkt, colon + 1, len);
  return true;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc > 1 && strcmp(argv[1], "report") == 0) {
    return pkt_store::run_report(argc - 1, argv + 1);
  }
  options opt;
  enum {
    o_listen = 256, o_transport, o_period, o_control, o_lib, o_db, o_store, o_create, o_nocreate, o_writers,
    o_brows, o_bms, o_qrows, o_maxagents, o_partcap, o_quiet, o_help, o_http, o_token, o_topb
  };
  static option const longopts[] = {
      {"listen", required_argument, nullptr, o_listen},     {"transport", required_argument, nullptr, o_transport},
      {"period", required_argument, nullptr, o_period},     {"control", required_argument, nullptr, o_control},
      {"lib", required_argument, nullptr, o_lib},           {"db", required_argument, nullptr, o_db},
      {"store", required_argument, nullptr, o_store},       {"create-schema", no_argument, nullptr, o_create},
      {"no-create-schema", no_argument, nullptr, o_nocreate}, {"writers", required_argument, nullptr, o_writers},
      {"batch-rows", required_argument, nullptr, o_brows},  {"batch-ms", required_argument, nullptr, o_bms},
      {"queue-rows", required_argument, nullptr, o_qrows},  {"max-agents", required_argument, nullptr, o_maxagents},
      {"max-part-bytes", required_argument, nullptr, o_partcap}, {"quiet", no_argument, nullptr, o_quiet},
      {"help", no_argument, nullptr, o_help},               {"http", required_argument, nullptr, o_http},
      {"http-token-file", required_argument, nullptr, o_token},
      {"metrics-top-bearers", required_argument, nullptr, o_topb}, {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  uint64_t v = 0;
  auto bad = [](char const* what, char const* value) {
    fprintf(stderr, "pkt-sm-ric: bad %s '%s' (try --help)\n", what, value);
    return 2;
  };
  while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
    switch (c) {
      case o_listen: opt.listen = optarg; break;
      case o_transport:
        if (!parse_transport_choice(optarg, &opt.tchoice)) return bad("--transport", optarg);
        break;
      case o_period: opt.period = optarg; break;
      case o_control:
        if (!parse_control(optarg, &opt.control)) return bad("--control (ACTION:TEXT, ACTION a number, TEXT < 2000 bytes)", optarg);
        opt.has_control = true;
        break;
      case o_lib: opt.lib = optarg; break;
      case o_db: opt.store.db_path = optarg; break;
      case o_store: opt.store.url = optarg; break;
      case o_create: opt.store.create_schema = true; break;
      case o_nocreate: opt.store.create_schema = false; break;
      case o_writers:
        if (!parse_u64(optarg, 1, 64, &v)) return bad("--writers", optarg);
        opt.store.writers = static_cast<unsigned>(v);
        break;
      case o_brows:
        if (!parse_u64(optarg, 1, 10000000, &v)) return bad("--batch-rows", optarg);
        opt.store.batch_rows = v;
        break;
      case o_bms:
        if (!parse_u64(optarg, 1, 60000, &v)) return bad("--batch-ms", optarg);
        opt.store.batch_ms = static_cast<int>(v);
        break;
      case o_qrows:
        if (!parse_u64(optarg, 1, uint64_t{1} << 32, &v)) return bad("--queue-rows", optarg);
        opt.store.queue_rows = v;
        break;
      case o_maxagents:
        if (!parse_u64(optarg, 1, 100000, &v)) return bad("--max-agents", optarg);
        opt.max_agents = v;
        break;
      case o_partcap:
        if (!parse_u64(optarg, 1024, uint64_t{1} << 30, &v)) return bad("--max-part-bytes", optarg);
        opt.part_cap = v;
        break;
      case o_quiet: opt.quiet = true; break;
      case o_http:
        opt.http = true;
        opt.web.listen = optarg;
        break;
      case o_token:
        if (!read_token(optarg, &opt.web.token)) return bad("--http-token-file (a readable file holding one token)", optarg);
        break;
      case o_topb:
        if (!parse_u64(optarg, 0, pkt_web::kMaxTopBearers, &v)) return bad("--metrics-top-bearers (0 to 64)", optarg);
        opt.web.metrics_top_bearers = v;
        break;
      case o_help: usage(stdout); return 0;
      default:
        fprintf(stderr, "pkt-sm-ric: unknown option or missing value '%s' (try --help)\n", argv[optind - 1]);
        return 2;
    }
  }
  if (optind < argc) return bad("argument", argv[optind]);
  if (opt.store.url.empty()) opt.web.db_path = opt.store.db_path;

  sockaddr_in at{};
  std::string err;
  if (!parse_endpoint(opt.listen, &at, true, &err)) {
    log_line("--listen: %s", err.c_str());
    return 2;
  }
  transport t{};
  if (!resolve_transport(opt.tchoice, &t, &err)) {
    log_line("%s", err.c_str());
    return 1;
  }
  block_stop_signals();
  signal(SIGPIPE, SIG_IGN);

  pkt_sm_lib_t lib;
  char lerr[512];
  if (!pkt_sm_lib_open(&lib, opt.lib.c_str(), lerr, sizeof(lerr))) {
    log_line("cannot load the plug-in: %s", lerr);
    return 1;
  }
  ric_host_t host;
  ric_host_start(&host, &lib);
  // The period is checked once here, by the face itself.
  char period[32];
  snprintf(period, sizeof(period), "%s", opt.period.c_str());
  sm_subs_data_t probe = opt.period.size() < sizeof(period) ? host.sm->proc.on_subscription(host.sm, period)
                                                            : sm_subs_data_t{};
  bool const period_ok = probe.len_et != 0;
  free_sm_subs_data(&probe);
  int rc = 0;
  if (!period_ok) {
    log_line("unknown period name '%s' (use 1_ms, 2_ms, 5_ms or 10_ms)", opt.period.c_str());
    rc = 2;
  } else {
    std::unique_ptr<pkt_store::sample_store> store = pkt_store::open_store(opt.store, &err);
    if (store == nullptr) {
      log_line("cannot record: %s", err.c_str());
      rc = 1;
    } else {
      ric r(opt, t, at, &host, std::move(store));
      rc = r.run();
    }
  }
  ric_host_stop(&host);
  pkt_sm_lib_close(&lib);
  return rc;
}
