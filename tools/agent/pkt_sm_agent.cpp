// pkt-sm-agent: an agent host beside a (simulated) RAN node. It loads the
// plug-in by path, connects to a RIC, announces the RAN function at E2 setup,
// waits for a subscription, and then sends one indication per tick of a
// timer at the period the subscription's event trigger gives. Control
// requests go to the RAN. When the RIC goes away it reconnects with bounded
// exponential backoff and starts again at E2 setup.
//
// One thread, one epoll loop over the socket, the reporting timer, the
// reconnect timer and the signals. At exit it prints one JSON line on
// standard output with what reached the socket; log lines go to standard
// error.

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

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hosts/hosts.h"
#include "hosts/sim_ran.h"
#include "net/e2_frame.h"
#include "net/transport.h"

#ifndef PKT_SM_DEFAULT_LIB
#define PKT_SM_DEFAULT_LIB "libpkt_sm.so"
#endif

namespace {

using namespace e2net;

// A timer period longer than this is refused: no RAN statistic is worth an
// hour's wait, and a peer's 32-bit period could otherwise ask for 49 days.
constexpr int64_t kMaxPeriodMs = 3600 * 1000;
// The queue of unsent bytes towards the RIC; a tick that finds it this full
// sends nothing (and is counted), so a stalled RIC costs bounded memory.
constexpr size_t kOutCap = size_t{64} << 20;
constexpr size_t kInCap = kFrameHeaderLen + (size_t{1} << 20);  // the RIC sends small frames only
constexpr int kConnectTimeoutMs = 2000;
constexpr int kDrainTimeoutMs = 3000;

struct options {
  std::string ric = "127.0.0.1:36421";
  std::string node;
  uint32_t ues = 4;
  uint32_t bearers = 2;
  uint64_t seed = 1;
  uint64_t count = 0;  // 0: until a signal
  std::string lib = PKT_SM_DEFAULT_LIB;
  transport_choice tchoice = transport_choice::automatic;
  int64_t retry_min_ms = 100;
  int64_t retry_max_ms = 5000;
};

std::string g_node = "?";

__attribute__((format(printf, 1, 2))) void log_line(char const* fmt, ...)
{
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  fprintf(stderr, "pkt-sm-agent[%s]: %s\n", g_node.c_str(), line);
}

// What one indication carried, for the exit summary.
struct sums {
  uint64_t rows = 0;
  uint64_t txpdu_bytes = 0, rxpdu_bytes = 0, txpdu_pkts = 0, rxpdu_pkts = 0;
  void add(sums const& o)
  {
    rows += o.rows;
    txpdu_bytes += o.txpdu_bytes;
    rxpdu_bytes += o.rxpdu_bytes;
    txpdu_pkts += o.txpdu_pkts;
    rxpdu_pkts += o.rxpdu_pkts;
  }
};

// The agent face calls read_ind from on_indication on this thread; the
// wrapper keeps the sums of what the RAN handed over for the frame about to
// be queued.
sums g_last_read;

void read_ind_counting(void* data)
{
  sim_ran_read_ind(data);
  auto const* ind = static_cast<pkt_ind_data_t const*>(data);
  sums s;
  s.rows = ind->msg.len;
  for (uint32_t i = 0; i < ind->msg.len; ++i) {
    s.txpdu_bytes += ind->msg.rb[i].txpdu_bytes;
    s.rxpdu_bytes += ind->msg.rb[i].rxpdu_bytes;
    s.txpdu_pkts += ind->msg.rb[i].txpdu_pkts;
    s.rxpdu_pkts += ind->msg.rb[i].rxpdu_pkts;
  }
  g_last_read = s;
}

enum class state { disconnected, awaiting_setup, awaiting_subscription, reporting, draining };

struct in_flight {
  uint64_t end;  // the queue position after the frame's last byte
  sums what;
};

class agent {
 public:
  agent(options o, transport t, sockaddr_in ric, agent_host_t* host)
      : opt_(std::move(o)), transport_(t), ric_(ric), host_(host), retry_ms_(opt_.retry_min_ms)
  {
  }

  int run();

 private:
  bool setup_loop();
  void try_connect();
  void lose_connection(char const* why);
  void schedule_retry();
  void on_readable();
  void on_frame(e2_frame const& f);
  void on_subscription(e2_frame const& f);
  void on_control(e2_frame const& f);
  void on_tick();
  void send_setup();
  void flush_out();
  void commit_written();
  void arm_report(int64_t ms);
  void want_write(bool on);
  void start_draining();
  void print_summary() const;

  options opt_;
  transport transport_;
  sockaddr_in ric_;
  agent_host_t* host_;

  int ep_ = -1, sig_ = -1, report_ = -1, retry_ = -1, sock_ = -1;
  state st_ = state::disconnected;
  std::vector<uint8_t> in_;
  out_queue out_;
  std::deque<in_flight> flight_;
  bool writing_ = false;
  bool stop_ = false;
  int64_t retry_ms_;
  int64_t drain_deadline_ = 0;

  uint64_t sent_ = 0;  // indications whose last byte reached the socket
  sums sent_sums_;
  uint64_t skipped_ = 0, missed_ = 0, connects_ = 0, ctrl_ = 0;
  int64_t period_ms_ = 0;
};

int agent::run()
{
  if (!setup_loop()) return 1;
  log_line("transport %s, RIC %s, %u UEs x %u bearers", transport_name(transport_), endpoint_name(ric_).c_str(),
           opt_.ues, opt_.bearers);
  try_connect();

  epoll_event ev[8];
  while (!stop_) {
    int timeout = -1;
    if (st_ == state::draining) {
      int64_t const left = drain_deadline_ - monotonic_ms();
      if (left <= 0) {
        log_line("the RIC did not close within %d ms; closing", kDrainTimeoutMs);
        break;
      }
      timeout = static_cast<int>(left);
    }
    int const n = epoll_wait(ep_, ev, 8, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      log_line("epoll_wait: %s", strerror(errno));
      return 1;
    }
    for (int i = 0; i < n && !stop_; ++i) {
      int const fd = ev[i].data.fd;
      if (fd == sig_) {
        signalfd_siginfo si;
        if (read(sig_, &si, sizeof(si)) == static_cast<ssize_t>(sizeof(si)))
          log_line("signal %u: stopping", si.ssi_signo);
        stop_ = true;
      } else if (fd == retry_) {
        uint64_t x;
        if (read(retry_, &x, sizeof(x)) == static_cast<ssize_t>(sizeof(x))) try_connect();
      } else if (fd == report_) {
        uint64_t x;
        if (read(report_, &x, sizeof(x)) == static_cast<ssize_t>(sizeof(x))) {
          missed_ += x - 1;
          on_tick();
        }
      } else if (fd == sock_ && sock_ >= 0) {
        if (ev[i].events & EPOLLOUT) flush_out();
        if (sock_ >= 0 && (ev[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) on_readable();
      }
    }
  }
  if (sock_ >= 0) close(sock_);
  print_summary();
  return 0;
}

bool agent::setup_loop()
{
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  sig_ = stop_signal_fd();
  report_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  retry_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (ep_ < 0 || sig_ < 0 || report_ < 0 || retry_ < 0) {
    log_line("cannot set the event loop up: %s", strerror(errno));
    return false;
  }
  for (int fd : {sig_, report_, retry_}) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
  }
  return true;
}

void agent::try_connect()
{
  std::string err;
  int const fd = connect_to(ric_, transport_, kConnectTimeoutMs, &err);
  if (fd < 0) {
    log_line("%s; retrying in %" PRId64 " ms", err.c_str(), retry_ms_);
    schedule_retry();
    return;
  }
  set_low_latency(fd, transport_);
  sock_ = fd;
  ++connects_;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = sock_;
  epoll_ctl(ep_, EPOLL_CTL_ADD, sock_, &e);
  writing_ = false;
  log_line("connected to %s from %s", peer_name(sock_).c_str(), local_name(sock_).c_str());
  send_setup();
}

void agent::schedule_retry()
{
  itimerspec its{};
  its.it_value.tv_sec = retry_ms_ / 1000;
  its.it_value.tv_nsec = (retry_ms_ % 1000) * 1000000;
  timerfd_settime(retry_, 0, &its, nullptr);
  retry_ms_ = std::min(retry_ms_ * 2, opt_.retry_max_ms);
}

void agent::lose_connection(char const* why)
{
  if (st_ == state::draining) {
    // The RIC closed after our last indication: the run is complete.
    stop_ = true;
    return;
  }
  log_line("connection lost (%s); %zu indication(s) not sent; reconnecting in %" PRId64 " ms", why,
           flight_.size(), retry_ms_);
  epoll_ctl(ep_, EPOLL_CTL_DEL, sock_, nullptr);
  close(sock_);
  sock_ = -1;
  in_.clear();
  out_.clear();
  flight_.clear();
  arm_report(0);
  st_ = state::disconnected;
  schedule_retry();
}

void agent::want_write(bool on)
{
  if (on == writing_ || sock_ < 0) return;
  writing_ = on;
  epoll_event e{};
  e.events = EPOLLIN | (on ? EPOLLOUT : 0u);
  e.data.fd = sock_;
  epoll_ctl(ep_, EPOLL_CTL_MOD, sock_, &e);
}

void agent::flush_out()
{
  out_queue::status const s = out_.flush(sock_);
  commit_written();
  if (s == out_queue::status::failed) {
    lose_connection(strerror(errno));
    return;
  }
  want_write(s == out_queue::status::blocked);
  if (st_ == state::reporting && opt_.count != 0 && sent_ >= opt_.count && flight_.empty()) start_draining();
}

void agent::commit_written()
{
  while (!flight_.empty() && flight_.front().end <= out_.written()) {
    ++sent_;
    sent_sums_.add(flight_.front().what);
    flight_.pop_front();
  }
}

void agent::start_draining()
{
  // Everything is on its way: half-close and wait for the RIC to read it
  // all and close, so that nothing we count as sent is cut off by a reset.
  arm_report(0);
  shutdown(sock_, SHUT_WR);
  st_ = state::draining;
  drain_deadline_ = monotonic_ms() + kDrainTimeoutMs;
}

void agent::send_setup()
{
  sm_e2_setup_data_t setup = host_->sm->proc.on_e2_setup(host_->sm);
  uint8_t idrev[4];
  store_le16(idrev, setup.rf.id);
  store_le16(idrev + 2, setup.rf.rev);
  std::span<uint8_t const> const oid =
      setup.rf.oid != nullptr ? std::span<uint8_t const>(setup.rf.oid->buf, setup.rf.oid->len) : std::span<uint8_t const>();
  encode_e2_frame(e2_msg_type::setup_request,
                  {std::span<uint8_t const>(reinterpret_cast<uint8_t const*>(opt_.node.data()), opt_.node.size()),
                   std::span<uint8_t const>(idrev, 4), std::span<uint8_t const>(setup.rf.def.buf, setup.rf.def.len),
                   oid, std::span<uint8_t const>(setup.ran_fun_def, setup.len_rfd)},
                  &out_.tail());
  free_sm_e2_setup(&setup);
  st_ = state::awaiting_setup;
  flush_out();
}

void agent::on_readable()
{
  uint8_t chunk[65536];
  for (;;) {
    ssize_t const n = read(sock_, chunk, sizeof(chunk));
    if (n == 0) {
      lose_connection("closed by the RIC");
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      lose_connection(strerror(errno));
      return;
    }
    in_.insert(in_.end(), chunk, chunk + n);
    size_t at = 0;
    for (;;) {
      e2_frame f;
      decode_result const r = decode_e2_frame(std::span<uint8_t const>(in_).subspan(at), &f, kInCap - kFrameHeaderLen);
      if (r.status == decode_status::bad_frame) {
        log_line("bad frame from the RIC: %s", r.reason);
        lose_connection("bad frame");
        return;
      }
      if (r.status == decode_status::need_more) break;
      on_frame(f);
      if (sock_ < 0 || stop_) return;
      at += f.size;
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

void agent::on_frame(e2_frame const& f)
{
  switch (f.type) {
    case e2_msg_type::setup_response:
      if (st_ != state::awaiting_setup) break;
      log_line("E2 setup accepted");
      retry_ms_ = opt_.retry_min_ms;
      st_ = state::awaiting_subscription;
      return;
    case e2_msg_type::setup_failure: {
      // The reason is the RIC's text: bounded and made printable for the log.
      std::string why(f.part[0].begin(), f.part[0].begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(f.part[0].size(), 200)));
      for (char& ch : why)
        if (ch < 0x20 || ch > 0x7e) ch = '?';
      log_line("E2 setup refused: %s", why.c_str());
      lose_connection("setup refused");
      return;
    }
    case e2_msg_type::subscription_request:
      if (st_ != state::awaiting_subscription && st_ != state::reporting) break;
      on_subscription(f);
      return;
    case e2_msg_type::control_request:
      if (st_ == state::disconnected || st_ == state::awaiting_setup) break;
      on_control(f);
      return;
    default: break;
  }
  log_line("unexpected %s from the RIC; ignored", e2_msg_type_name(f.type));
}

// Parts are copied into blocks of their own: the face's records own their
// buffers and the release functions free them.
uint8_t* fresh(std::span<uint8_t const> p)
{
  if (p.empty()) return nullptr;
  auto* b = static_cast<uint8_t*>(malloc(p.size()));
  if (b == nullptr) abort();
  memcpy(b, p.data(), p.size());
  return b;
}

void agent::on_subscription(e2_frame const& f)
{
  sm_subs_data_t sub{};
  sub.ric_req_id = load_le32(f.part[0].data());
  sub.event_trigger = fresh(f.part[1]);
  sub.len_et = f.part[1].size();
  sub.action_def = fresh(f.part[2]);
  sub.len_ad = f.part[2].size();
  subscribe_timer_t const t = host_->sm->proc.on_subscription(host_->sm, &sub);
  free_sm_subs_data(&sub);
  if (t.type == END_SUB_DATA_ENUM) {
    log_line("subscription %u refused by the agent face; no timer", sub.ric_req_id);
    return;
  }
  if (t.ms <= 0 || t.ms > kMaxPeriodMs) {
    log_line("subscription %u asks for a period of %" PRId64 " ms (allowed 1..%" PRId64 "); no timer",
             sub.ric_req_id, t.ms, kMaxPeriodMs);
    return;
  }
  log_line("subscription %u: one indication every %" PRId64 " ms", sub.ric_req_id, t.ms);
  period_ms_ = t.ms;
  st_ = state::reporting;
  arm_report(t.ms);
}

void agent::arm_report(int64_t ms)
{
  itimerspec its{};
  its.it_interval.tv_sec = ms / 1000;
  its.it_interval.tv_nsec = (ms % 1000) * 1000000;
  its.it_value = its.it_interval;
  timerfd_settime(report_, 0, &its, nullptr);
}

void agent::on_control(e2_frame const& f)
{
  sm_ctrl_req_data_t req{};
  req.ctrl_hdr = fresh(f.part[0]);
  req.len_hdr = f.part[0].size();
  req.ctrl_msg = fresh(f.part[1]);
  req.len_msg = f.part[1].size();
  fflush(stdout);
  sm_ctrl_out_data_t out = host_->sm->proc.on_control(host_->sm, &req);
  fflush(stdout);
  free_sm_ctrl_req_data(&req);
  ++ctrl_;
  log_line("control request handed to the RAN");
  if (st_ != state::draining) {
    encode_e2_frame(e2_msg_type::control_outcome, {std::span<uint8_t const>(out.ctrl_out, out.len_out)}, &out_.tail());
    flush_out();
  }
  free_sm_ctrl_out_data(&out);
}

void agent::on_tick()
{
  if (st_ != state::reporting || sock_ < 0) return;
  if (opt_.count != 0 && sent_ + flight_.size() >= opt_.count) return;
  if (out_.pending() > kOutCap) {
    ++skipped_;
    return;
  }
  sm_ind_data_t ind = host_->sm->proc.on_indication(host_->sm, nullptr);
  encode_e2_frame(e2_msg_type::indication,
                  {std::span<uint8_t const>(ind.ind_hdr, ind.len_hdr), std::span<uint8_t const>(ind.ind_msg, ind.len_msg),
                   std::span<uint8_t const>(ind.call_process_id, ind.len_cpid)},
                  &out_.tail());
  free_sm_ind_data(&ind);
  flight_.push_back({out_.written() + out_.pending(), g_last_read});
  if (opt_.count != 0 && sent_ + flight_.size() >= opt_.count) arm_report(0);
  flush_out();
}

void agent::print_summary() const
{
  pkt_ctrl_req_data_t last{};
  uint32_t n_ctrl = 0;
  sim_ran_last_ctrl(&last, &n_ctrl);
  last.msg.pkt[sizeof(last.msg.pkt) - 1] = '\0';
  nlohmann::json j = {
      {"node_id", opt_.node},
      {"transport", transport_name(transport_)},
      {"bearers", uint64_t{opt_.ues} * opt_.bearers},
      {"period_ms", period_ms_},
      {"indications", sent_},
      {"rows", sent_sums_.rows},
      {"sums",
       {{"txpdu_bytes", sent_sums_.txpdu_bytes},
        {"rxpdu_bytes", sent_sums_.rxpdu_bytes},
        {"txpdu_pkts", sent_sums_.txpdu_pkts},
        {"rxpdu_pkts", sent_sums_.rxpdu_pkts}}},
      {"ctrl_received", n_ctrl},
      {"last_ctrl", {{"action", last.msg.action}, {"text", std::string(last.msg.pkt)}}},
      {"connects", connects_},
      {"ticks_skipped", skipped_},
      {"ticks_missed", missed_},
  };
  fflush(stdout);
  printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  fflush(stdout);
}

void usage(FILE* to)
{
  fprintf(to,
          "usage: pkt-sm-agent [options]\n"
          "  --ric ADDR:PORT       the RIC to connect to (default 127.0.0.1:36421)\n"
          "  --node ID             node id announced at E2 setup (default HOSTNAME-PID)\n"
          "  --ues N               UEs of the simulated RAN, 1..%d (default 4)\n"
          "  --bearers N           radio bearers per UE, 1..%d (default 2)\n"
          "  --seed N              traffic seed of the simulated RAN (default 1)\n"
          "  --count K             stop after K indications have been sent (default: run until a signal)\n"
          "  --lib PATH            the plug-in to load (default %s)\n"
          "  --transport T         sctp, tcp or auto (default auto: SCTP where the kernel offers it)\n"
          "  --retry-min-ms N      first reconnect delay (default 100)\n"
          "  --retry-max-ms N      longest reconnect delay (default 5000)\n"
          "  --help                this text\n",
          SIM_RAN_MAX_UES, SIM_RAN_MAX_BEARERS, PKT_SM_DEFAULT_LIB);
}

}  // namespace

int main(int argc, char** argv)
{
  options opt;
  enum { o_ric = 256, o_node, o_ues, o_bearers, o_seed, o_count, o_lib, o_transport, o_rmin, o_rmax, o_help };
  static option const longopts[] = {
      {"ric", required_argument, nullptr, o_ric},         {"node", required_argument, nullptr, o_node},
      {"ues", required_argument, nullptr, o_ues},         {"bearers", required_argument, nullptr, o_bearers},
      {"seed", required_argument, nullptr, o_seed},       {"count", required_argument, nullptr, o_count},
      {"lib", required_argument, nullptr, o_lib},         {"transport", required_argument, nullptr, o_transport},
      {"retry-min-ms", required_argument, nullptr, o_rmin}, {"retry-max-ms", required_argument, nullptr, o_rmax},
      {"help", no_argument, nullptr, o_help},             {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  uint64_t v = 0;
  auto bad = [](char const* what, char const* value) {
    fprintf(stderr, "pkt-sm-agent: bad %s '%s' (try --help)\n", what, value);
    return 2;
  };
  while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
    switch (c) {
      case o_ric: opt.ric = optarg; break;
      case o_node: opt.node = optarg; break;
      case o_ues:
        if (!parse_u64(optarg, 1, SIM_RAN_MAX_UES, &v)) return bad("--ues", optarg);
        opt.ues = static_cast<uint32_t>(v);
        break;
      case o_bearers:
        if (!parse_u64(optarg, 1, SIM_RAN_MAX_BEARERS, &v)) return bad("--bearers", optarg);
        opt.bearers = static_cast<uint32_t>(v);
        break;
      case o_seed:
        if (!parse_u64(optarg, 0, UINT64_MAX, &opt.seed)) return bad("--seed", optarg);
        break;
      case o_count:
        if (!parse_u64(optarg, 1, UINT64_MAX, &opt.count)) return bad("--count", optarg);
        break;
      case o_lib: opt.lib = optarg; break;
      case o_transport:
        if (!parse_transport_choice(optarg, &opt.tchoice)) return bad("--transport", optarg);
        break;
      case o_rmin:
        if (!parse_u64(optarg, 1, 600000, &v)) return bad("--retry-min-ms", optarg);
        opt.retry_min_ms = static_cast<int64_t>(v);
        break;
      case o_rmax:
        if (!parse_u64(optarg, 1, 600000, &v)) return bad("--retry-max-ms", optarg);
        opt.retry_max_ms = static_cast<int64_t>(v);
        break;
      case o_help: usage(stdout); return 0;
      default:
        fprintf(stderr, "pkt-sm-agent: unknown option or missing value '%s' (try --help)\n", argv[optind - 1]);
        return 2;
    }
  }
  if (optind < argc) return bad("argument", argv[optind]);
  if (opt.retry_max_ms < opt.retry_min_ms) opt.retry_max_ms = opt.retry_min_ms;
  if (opt.node.empty()) {
    char host[256] = "host";
    gethostname(host, sizeof(host) - 1);
    host[sizeof(host) - 1] = '\0';
    opt.node = std::string(host).substr(0, 40) + "-" + std::to_string(getpid());
  }
  if (!valid_node_id(opt.node)) return bad("--node (1 to 64 printable characters, no spaces)", opt.node.c_str());
  g_node = opt.node;

  sockaddr_in ric{};
  std::string err;
  if (!parse_endpoint(opt.ric, &ric, false, &err)) return bad("--ric", opt.ric.c_str());
  transport t{};
  if (!resolve_transport(opt.tchoice, &t, &err)) {
    log_line("%s", err.c_str());
    return 1;
  }

  block_stop_signals();
  pkt_sm_lib_t lib;
  char lerr[512];
  if (!pkt_sm_lib_open(&lib, opt.lib.c_str(), lerr, sizeof(lerr))) {
    log_line("cannot load the plug-in: %s", lerr);
    return 1;
  }
  sim_ran_start(opt.ues, opt.bearers, opt.seed);
  agent_host_t host;
  agent_host_start(&host, &lib, read_ind_counting, sim_ran_write_ctrl);
  int rc = 0;
  {
    agent a(opt, t, ric, &host);
    rc = a.run();
  }
  agent_host_stop(&host);
  sim_ran_stop();
  pkt_sm_lib_close(&lib);
  return rc;
}
