// The RIC's HTTP face as a client meets it: the input is the bytes of one
// connection (request lines, query strings, headers, bodies, pipelined
// requests, whatever the fuzzer makes of them), written to a face on
// loopback over a made-up RAN, the face serviced on this thread as the RIC's
// loop would until it closes the connection, falls quiet for 8 ms, or
// 200 ms have passed.
//
// Oracles: nothing a client sends ends the process (an exception past a
// handler aborts it, a sanitizer report stops the run); no answer is the
// face's own 500, which it gives only when a handler threw, a fault the edge
// caught; a control request reaches the RAN only from an input
// that holds the token, and only with a text that fits and has no NUL.

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/fuzz_support.h"
#include "common/clock.h"
#include "web/http_face.h"
#include "ric/node_table.h"

namespace {

constexpr char kToken[] = "fuzz-token";

// Two nodes, one connected with four bearers; controls are acknowledged at
// the next turn, except action 57005, which the agent never answers: it
// times out a few turns later, as the RIC's session would.
class ran final : public pkt_web::source {
 public:
  ran()
  {
    track_.up("gnb-a", "127.0.0.1:1", 0);
    track_.down(track_.up("gnb-b", "127.0.0.1:2", 0), 0);
    rb_.resize(4);
    for (uint32_t i = 0; i < 4; ++i) {
      rb_[i].rnti = 7 + i;
      rb_[i].rbid = 1;
    }
    step();
    step();
  }
  void step()
  {
    for (auto& b : rb_) b.txpdu_bytes += 1000;
    pkt_ind_msg_t msg{};
    msg.rb = rb_.data();
    msg.len = static_cast<uint32_t>(rb_.size());
    msg.tstamp = t_ += 10;
    track_.indication(*track_.find("gnb-a"), e2sm::rows_of(msg), t_, t_);
    ++turn_;
    while (!pending_.empty()) {
      pkt_web::control_key const k = pending_.front();
      pending_.pop_front();
      face->control_outcome(k, {pkt_web::control_result::kind::acknowledged, "ok"});
    }
    while (!unanswered_.empty() && unanswered_.front().second <= turn_) {
      pkt_web::control_key const k = unanswered_.front().first;
      unanswered_.pop_front();
      face->control_outcome(k, {pkt_web::control_result::kind::timed_out, "no answer in time"});
    }
  }
  pkt_web::overview now() override
  {
    pkt_web::overview ov;
    ov.wall_ms = t_;
    ov.nodes = track_.summaries();
    ov.pipeline.store_state = "recording";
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
    FUZZ_REQUIRE(input_has_token);
    FUZZ_REQUIRE(memchr(msg.pkt, '\0', sizeof(msg.pkt)) != nullptr);
    if (node != "gnb-a" && node != "gnb-b") return {pkt_web::control_submit::unknown_node, {}, std::nullopt};
    if (!track_.connected(node)) return {pkt_web::control_submit::not_connected, {}, std::nullopt};
    if (pending_.size() >= pkt_web::kMaxControlsWaiting) return {pkt_web::control_submit::busy, {}, std::nullopt};
    pkt_web::control_key const k{1, ++ticket_};
    if (msg.action != 57005)
      pending_.push_back(k);
    else
      unanswered_.emplace_back(k, turn_ + 5);
    return {pkt_web::control_submit::sent, k, std::nullopt};
  }

  bool input_has_token = false;
  pkt_web::http_face* face = nullptr;

 private:
  ric::node_table track_;
  std::vector<pkt_radio_bearer_stats_t> rb_;
  std::deque<pkt_web::control_key> pending_;
  std::deque<std::pair<pkt_web::control_key, uint64_t>> unanswered_;  // the key, the turn it times out
  uint64_t turn_ = 0, ticket_ = 0;
  int64_t t_ = 1700000000000;
};

ran* g_ran = nullptr;
pkt_web::http_face* g_face = nullptr;  // lives until the process ends
uint16_t g_port = 0;

void service_once(int wait_ms)
{
  pollfd p{g_face->fd(), POLLIN, 0};
  poll(&p, 1, wait_ms);
  g_face->service();
  g_ran->step();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  fuzz::quiet_library_stdio();
  g_ran = new ran();
  pkt_web::http_options opt;
  opt.listen = "127.0.0.1:0";
  opt.token = kToken;
  opt.connection_timeout_s = 2;
  // Connections of earlier inputs may still be closing (a suspended stream
  // notices at its next tick): the limits are not what is fuzzed here.
  opt.max_connections = 1000;
  opt.max_connections_per_ip = 1000;
  opt.max_streams = 1000;
  std::string err;
  g_face = pkt_web::http_face::start(opt, g_ran, &err).release();
  FUZZ_REQUIRE(g_face != nullptr);
  g_ran->face = g_face;
  std::string const a = g_face->address();
  g_port = static_cast<uint16_t>(atoi(a.c_str() + a.rfind(':') + 1));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  g_ran->input_has_token =
      std::string_view(reinterpret_cast<char const*>(data), size).find(kToken) != std::string_view::npos;
  int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  FUZZ_REQUIRE(fd >= 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(g_port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int const rc = connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at));
  FUZZ_REQUIRE(rc == 0 || errno == EINPROGRESS);

  std::string got;
  size_t sent = 0;
  bool half_closed = false;
  int64_t last_progress = pkt_common::monotonic_ms();
  for (int64_t const end = pkt_common::monotonic_ms() + 200; pkt_common::monotonic_ms() < end;) {
    // A kept-alive connection or a stream stays open: once all was sent and
    // nothing more came for a while (a control's wait included), it is over.
    if (half_closed && pkt_common::monotonic_ms() - last_progress > 8) break;
    if (sent < size) {
      ssize_t const n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        last_progress = pkt_common::monotonic_ms();
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)
        sent = size;
    } else if (!half_closed) {
      shutdown(fd, SHUT_WR);
      half_closed = true;
    }
    service_once(1);
    char buf[65536];
    ssize_t const n = recv(fd, buf, sizeof(buf), 0);
    if (n == 0) break;
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      last_progress = pkt_common::monotonic_ms();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)
      break;
    // A stream never ends by itself: once it has begun, its first events are
    // enough.
    if (got.size() > (64u << 10)) break;
  }
  close(fd);
  // Let the face notice the close, so that connections do not pile up.
  for (int i = 0; i < 3; ++i) service_once(0);

  // The face's own 500 (the daemon's would read otherwise): a handler threw.
  FUZZ_REQUIRE(got.find("{\"error\":\"internal error\"}") == std::string::npos);
  return 0;
}
