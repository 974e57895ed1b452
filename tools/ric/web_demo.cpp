// pkt-ric-web-demo: the operations face over a made-up RAN, without a RIC.
// Three nodes whose bearers carry slowly changing traffic, one of which
// restarts a bearer's counters now and then and one of which goes away for a
// few seconds each minute, so that the page's gaps can be seen. Control
// requests are acknowledged after a short delay and printed on standard
// output. For working on the page and for the face's own tests.

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/options.h"
#include "e2/transport.h"
#include "web/http_face.h"
#include "ric/node_table.h"

namespace {

// One made-up node: rb holds ues * bearers_per_ue rows whose counters grow from step to step,
// scale multiplies the traffic of all its bearers, and up is the state step() last gave the node
// table.
struct fake_node {
  std::string id;
  uint32_t ues;
  uint32_t bearers_per_ue;
  double scale;
  std::vector<pkt_radio_bearer_stats_t> rb;
  bool up = false;
};

// Plays both the RAN and the server behind the face: step() feeds a node table, the queries read
// it back, and control() queues answers that answer_due() gives out later. Nothing here is locked,
// so main() runs step(), answer_due() and the face's service() from one loop.
class demo_source final : public pkt_web::source {
 public:
  demo_source()
  {
    nodes_ = {{"gnb-001-01-3584", 4, 2, 1.0, {}, false},
              {"gnb-001-01-3585", 16, 4, 0.4, {}, false},
              {"gnb-001-02-0007", 2, 1, 2.5, {}, false}};
    for (fake_node& n : nodes_) {
      n.rb.resize(n.ues * n.bearers_per_ue);
      for (uint32_t u = 0; u < n.ues; ++u)
        for (uint32_t b = 0; b < n.bearers_per_ue; ++b) {
          // Rows lie UE by UE: with 4 bearers per UE, u = 3 and b = 2 is row 3 * 4 + 2 = 14, which
          // gets rnti 0x4604 and rbid 3.
          pkt_radio_bearer_stats_t& r = n.rb[u * n.bearers_per_ue + b];
          r.rnti = 0x4601 + u;
          r.rbid = static_cast<uint8_t>(b + 1);
        }
    }
    start_ = pkt_common::monotonic_ms();
  }

  // One indication from every node that is up, at the RAN's time t.
  void step(int64_t wall)
  {
    ++steps_;
    double const s = static_cast<double>(wall - start_) / 1000.0;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      fake_node& n = nodes_[i];
      // The third node is away for 5 s of every 40.
      bool const should_be_up = !(i == 2 && std::fmod(s, 40.0) > 35.0);
      // The table is told of changes alone. Nodes start with up false, so the first step that
      // wants a node up registers it, and the find() calls here and below are reached only after
      // that.
      if (should_be_up != n.up) {
        n.up = should_be_up;
        if (n.up)
          track_.up(n.id, "127.0.0.1:4100" + std::to_string(i), wall);
        else
          track_.down(*track_.find(n.id), wall);
      }
      if (!n.up) continue;
      for (size_t k = 0; k < n.rb.size(); ++k) {
        pkt_radio_bearer_stats_t& r = n.rb[k];
        // wave swings between 0.4 and 1.6, so dl stays positive for the casts below. The divisor
        // gives periods of about 44 to 69 s, and adding k shifts the phase so that the bearers do
        // not rise and fall together.
        double const wave = 1.0 + 0.6 * std::sin(s / (7.0 + static_cast<double>(k % 5)) + static_cast<double>(k));
        // With scale 1, wave 1 and k 0 this is 40000 bytes a step, or 32 Mbit/s; k 6 gets a
        // seventh of that.
        double const dl = n.scale * wave * 40000.0 / static_cast<double>(1 + k % 7);  // bytes per 10 ms
        r.txpdu_bytes += static_cast<uint32_t>(dl);
        r.txpdu_pkts += static_cast<uint32_t>(dl / 1400.0) + 1;
        r.rxpdu_bytes += static_cast<uint32_t>(dl / 5.0);
        r.rxpdu_pkts += static_cast<uint32_t>(dl / 7000.0) + 1;
        r.txbuf_occ_bytes = static_cast<uint32_t>(dl * 3.0 * wave);
        r.rxbuf_occ_bytes = static_cast<uint32_t>(dl * 0.4);
        r.txsdu_bytes = r.txpdu_bytes;
        r.rxsdu_bytes = r.rxpdu_bytes;
      }
      // The second node's first bearer restarts its counters every 20 s.
      if (i == 1 && steps_ % 2000 == 0) n.rb[0].txpdu_bytes = n.rb[0].rxpdu_bytes = 0;
      pkt_ind_msg_t msg{};
      msg.rb = n.rb.data();
      msg.len = static_cast<uint32_t>(n.rb.size());
      msg.tstamp = wall;
      track_.indication(*track_.find(n.id), e2sm::rows_of(msg), wall, wall);
      samples_ += msg.len;
      ++inds_;
    }
  }

  pkt_web::overview now() override
  {
    pkt_web::overview ov;
    ov.wall_ms = pkt_common::wall_ms();
    ov.nodes = track_.summaries();
    // A node's newest 300 samples count as not stored yet. The test keeps the unsigned subtraction
    // from wrapping: 250 samples give 0, 1000 give 700.
    for (auto& n : ov.nodes) n.stored = n.samples > 300 ? n.samples - 300 : 0;
    pkt_web::pipeline_summary& p = ov.pipeline;
    p.listen = "127.0.0.1:36421";
    p.transport = "tcp";
    p.uptime_ms = pkt_common::monotonic_ms() - start_;
    for (auto const& n : ov.nodes) p.connections += n.connected ? 1 : 0;
    p.indications = inds_;
    p.samples = samples_;
    // Queued and stored add up to the samples: 120 samples are 120 queued and 0 stored, 1000 are
    // 300 and 700.
    p.queued = samples_ > 300 ? 300 : samples_;
    p.stored = samples_ - p.queued;
    p.dropped_by_cause = {{"queue_full", 0}, {"recording_stopped", 0}};
    p.store_state = "recording";
    p.latency_p50_ms = 42;
    p.latency_p99_ms = 97;
    return ov;
  }
  bool bearers(std::string_view node, std::vector<pkt_web::bearer_sample>* out) override
  {
    return track_.bearers(node, out);
  }
  bool bearer(std::string_view node, uint32_t rnti, uint8_t rbid, pkt_web::bearer_sample* out) override
  {
    return track_.bearer(node, rnti, rbid, out);
  }
  pkt_web::control_sent control(std::string_view node, pkt_ctrl_msg_t const& msg) override
  {
    // A name the table does not list and a node that is listed but down get different answers, so
    // the list is searched before the connection is asked about.
    std::vector<pkt_web::node_summary> const ns = track_.summaries();
    bool known = false;
    for (auto const& n : ns) known = known || n.id == node;
    if (!known) return {pkt_web::control_submit::unknown_node, {}, std::nullopt};
    if (!track_.connected(node)) return {pkt_web::control_submit::not_connected, {}, std::nullopt};
    printf("control to %.*s: action %u text \"%s\"\n", static_cast<int>(node.size()), node.data(), msg.action, msg.pkt);
    fflush(stdout);
    // An action of 0xdead is one the made-up RAN never answers: it times
    // out after 5 s, as the RIC's session would.
    pkt_web::control_key const k{1, ++ticket_};
    bool const never = msg.action == 0xdead;
    pending_.push_back({pkt_common::monotonic_ms() + (never ? 5000 : 50), k, never});
    return {pkt_web::control_submit::sent, k, std::nullopt};
  }
  void answer_due(pkt_web::http_face& face)
  {
    int64_t const now = pkt_common::monotonic_ms();
    // Due times are not in order: a request that is never answered, due after 5000 ms, can stand
    // before one due after 50, so the scan goes on past entries that are not due yet.
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->at > now) {
        ++it;
        continue;
      }
      face.control_outcome(
          it->key, it->never
                       ? pkt_web::control_result{pkt_web::control_result::kind::timed_out, "no answer within 5000 ms"}
                       : pkt_web::control_result{pkt_web::control_result::kind::acknowledged, "outcome 0 (ok)"});
      it = pending_.erase(it);
    }
  }

 private:
  struct pending {
    int64_t at;
    pkt_web::control_key key;
    bool never;
  };
  std::vector<fake_node> nodes_;
  ric::node_table track_;
  std::deque<pending> pending_;
  int64_t start_ = 0;
  uint64_t steps_ = 0, inds_ = 0, samples_ = 0, ticket_ = 0;
};

}  // namespace

int main(int argc, char** argv)
{
  pkt_web::http_options opt;
  opt.listen = "127.0.0.1:8080";
  opt.log = [](std::string const& l) { fprintf(stderr, "pkt-ric-web-demo: %s\n", l.c_str()); };
  // Each row's function stores its value in opt and returns false to refuse it: the address is
  // stored only once it parses, and an empty token is refused.
  std::vector<pkt_common::option_row> const rows = {
      {"http", "ADDR:PORT", "127.0.0.1:8080", "where the face listens (PORT alone: loopback)",
       [&](char const* x, std::string* why) {
         sockaddr_in at{};
         return e2io::parse_endpoint(x, &at, true, why) && (opt.listen = x, true);
       }},
      {"token", "TOKEN", nullptr, "bearer token of control requests (without it: no control)",
       [&](char const* x, std::string*) { return opt.token = x, !opt.token.empty(); }},
  };
  std::string perr;
  switch (pkt_common::parse_options(rows, argc, argv, &perr)) {
    case pkt_common::parse_outcome::help:
      pkt_common::print_help(stdout, "usage: pkt-ric-web-demo [options]\n", rows);
      return 0;
    case pkt_common::parse_outcome::bad: fprintf(stderr, "pkt-ric-web-demo: %s\n", perr.c_str()); return 2;
    case pkt_common::parse_outcome::run: break;
  }
  sigset_t ss;
  sigemptyset(&ss);
  sigaddset(&ss, SIGINT);
  sigaddset(&ss, SIGTERM);
  // Blocked so that the signals wait to be read through signalfd; otherwise their default action
  // would end the process before the loop could close down in order.
  sigprocmask(SIG_BLOCK, &ss, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int const sig = signalfd(-1, &ss, SFD_CLOEXEC);

  // Declared before the face, which is given a pointer to it, so that on every return the face is
  // destroyed first.
  demo_source src;
  std::string err;
  std::unique_ptr<pkt_web::http_face> face = pkt_web::http_face::start(opt, &src, &err);
  if (!face) {
    fprintf(stderr, "pkt-ric-web-demo: %s\n", err.c_str());
    return 1;
  }
  fprintf(stderr, "pkt-ric-web-demo: http on %s\n", face->address().c_str());
  int const ran = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  itimerspec its{};
  // 10,000,000 ns is 10 ms, the step length that the byte figures and the 2000-step restart in
  // step() count on. it_value must not be zero, which would leave the timer disarmed.
  its.it_interval.tv_nsec = 10000000;
  its.it_value.tv_nsec = 10000000;
  timerfd_settime(ran, 0, &its, nullptr);
  int const ep = epoll_create1(EPOLL_CLOEXEC);
  for (int fd : {face->fd(), ran, sig}) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
  }
  for (bool stop = false; !stop;) {
    epoll_event ev[8];
    int const n = epoll_wait(ep, ev, 8, -1);
    for (int i = 0; i < n; ++i) {
      if (ev[i].data.fd == sig) {
        stop = true;
      } else if (ev[i].data.fd == ran) {
        uint64_t x;
        // One step runs however many expiries x reports, so ticks missed in a stall are not made
        // up. The read also clears the timer's readiness; without it epoll_wait would return at
        // once each time.
        if (read(ran, &x, sizeof(x)) == static_cast<ssize_t>(sizeof(x))) src.step(pkt_common::wall_ms());
        src.answer_due(*face);
      } else {
        face->service();
      }
    }
  }
  face.reset();
  close(ep);
  close(ran);
  close(sig);
  return 0;
}
