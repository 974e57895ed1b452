/*
 * Runs an http_face on a loop thread against a fake RIC and talks to it over real loopback sockets
 * from the test thread. A 10 ms timer steps the fake source, which feeds indications and settles
 * controls, while readiness of the face's descriptor calls its service(). A control travels from
 * the HTTP request through the face to the source, which returns a key; a later step passes the
 * outcome back under that key, and the waiting request is answered. The two threads share the
 * recorded controls and outcomes under the source's mutex, and the log under another. The face has
 * to be started and handed to the source before the loop thread begins.
 */
#include "web/http_face.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "tools/web/http_test_client.h"
#include "ric/node_table.h"

namespace {

using namespace pkt_web;
using namespace http_test;

// Two nodes, one of them disconnected, fed with indications from the loop.
// Control requests are recorded and acknowledged on the next loop turn,
// except action 0xdead, which the agent never answers: it times out after
// 30 turns (300 ms), as the RIC's session would after its answer timeout.
class fake_source final : public source {
 public:
  fake_source()
  {
    track_.up("gnb-a", "127.0.0.1:1", 0);
    // gnb-b is brought up first and then down, so it stays in the table as a known node. That is
    // what separates the 409 for it from the 404 for a name never seen.
    track_.down(track_.up("gnb-b", "127.0.0.1:2", 0), 0);
    rb_.resize(4);
    // The bearers get rnti 7 to 10, all with rbid 1. The tests name them as 7/1 and 8/1.
    for (uint32_t i = 0; i < 4; ++i) {
      rb_[i].rnti = 7 + i;
      rb_[i].rbid = 1;
    }
  }
  void step(int64_t t)
  {
    for (size_t i = 0; i < rb_.size(); ++i) {
      // Each bearer grows at its own rate, so a mix-up between them shows in the numbers: rnti 8
      // has i = 1 and gains 2000 bytes a step.
      rb_[i].txpdu_bytes += static_cast<uint32_t>(1000 * (i + 1));
      rb_[i].rxpdu_bytes += 100;
    }
    pkt_ind_msg_t msg{};
    msg.rb = rb_.data();
    msg.len = static_cast<uint32_t>(rb_.size());
    msg.tstamp = t;
    track_.indication(*track_.find("gnb-a"), e2sm::rows_of(msg), t, t);
    ++turn_;
    // Entries are queued with turn_ + 1 and turn_ never falls, so the front is the earliest due
    // and the loop can stop at the first one that is not.
    while (!pending_.empty() && pending_.front().second <= turn_) {
      // The key is copied out because pop_front destroys the entry it lives in.
      control_key const k = pending_.front().first;
      pending_.pop_front();
      face->control_outcome(k, {control_result::kind::acknowledged, "ok"});
    }
    // The unanswered controls need a queue of their own. In a shared one, an entry due in 30 turns
    // would sit in front of one due in the next turn and hold it back.
    while (!unanswered_.empty() && unanswered_.front().second <= turn_) {
      control_key const k = unanswered_.front().first;
      unanswered_.pop_front();
      face->control_outcome(k, {control_result::kind::timed_out, "no answer within 300 ms"});
    }
    if (release) {
      // mu stays locked during the calls to the face, and control() locks it too, so
      // control_outcome must not lead back into control() from here.
      std::lock_guard<std::mutex> l(mu);
      for (control_key const& k : held_) {
        taken.push_back(face->control_outcome(k, {control_result::kind::acknowledged, "late"}));
        taken.push_back(face->control_outcome(k, {control_result::kind::acknowledged, "twice"}));
      }
      // release stays true, so the list is emptied to keep the next step from answering the same
      // keys again.
      held_.clear();
    }
  }
  overview now() override
  {
    overview ov;
    ov.wall_ms = steady_ms();
    ov.nodes = track_.summaries();
    ov.pipeline.listen = "127.0.0.1:36421";
    ov.pipeline.transport = "tcp";
    ov.pipeline.store_state = "recording";
    return ov;
  }
  bool bearers(std::string_view node, std::vector<bearer_sample>* out) override { return track_.bearers(node, out); }
  bool bearer(std::string_view node, uint32_t rnti, uint8_t rbid, bearer_sample* out) override
  {
    return track_.bearer(node, rnti, rbid, out);
  }
  control_sent control(std::string_view node, pkt_ctrl_msg_t const& msg) override
  {
    // Both refusals return before anything is recorded and before a ticket is used, so received
    // lists just the controls that a connected node would have got.
    if (node != "gnb-a" && node != "gnb-b") return {control_submit::unknown_node, {}, std::nullopt};
    if (!track_.connected(node)) return {control_submit::not_connected, {}, std::nullopt};
    {
      std::lock_guard<std::mutex> l(mu);
      received.emplace_back(msg.action, std::string(msg.pkt));
    }
    control_key const k{1, ++ticket_};
    // The outcome goes back with the submission itself. The key enters no queue, so no later step
    // reports on it.
    if (msg.action == 0xbad) return {control_submit::sent, k, control_result{control_result::kind::failed, "refused"}};
    if (msg.action == 0xbeef) {
      std::lock_guard<std::mutex> l(mu);
      held_.push_back(k);
    } else if (msg.action != 0xdead) {
      // The face learns the key from this call's return value, so the outcome has to wait for a
      // later step. Reported from in here, it would name a key the face does not know yet.
      pending_.emplace_back(k, turn_ + 1);
    } else {
      unanswered_.emplace_back(k, turn_ + 30);
    }
    return {control_submit::sent, k, std::nullopt};
  }

  // step() uses this without a check, so face_on_loop sets it before the loop thread starts.
  http_face* face = nullptr;
  // Guards received, taken and held_: the loop thread fills them, and the tests read the first two
  // from their own thread.
  std::mutex mu;
  std::vector<std::pair<uint32_t, std::string>> received;
  // Action 0xbeef is held until release, then answered twice: what
  // control_outcome said each time.
  std::atomic<bool> release{false};
  std::vector<bool> taken;

 private:
  ric::node_table track_;
  std::vector<pkt_radio_bearer_stats_t> rb_;
  std::deque<std::pair<control_key, uint64_t>> pending_, unanswered_;  // the key, the turn of its outcome
  uint64_t turn_ = 0, ticket_ = 0;
  std::vector<control_key> held_;
};

// The face on a loop thread of its own, as the RIC runs it.
class face_on_loop {
 public:
  explicit face_on_loop(http_options opt)
  {
    // Port 0 lets the kernel pick a free port, so tests running side by side do not collide. The
    // port chosen is read back from address().
    opt.listen = "127.0.0.1:0";
    opt.log = [this](std::string const& l) {
      std::lock_guard<std::mutex> g(log_mu_);
      log_ += l + "\n";
    };
    std::string err;
    face_ = http_face::start(opt, &src_, &err);
    EXPECT_TRUE(face_) << err;
    // No thread is started when the face could not be. port_ then stays 0, which the tests check
    // before they go on.
    if (!face_) return;
    src_.face = face_.get();
    port_ = static_cast<uint16_t>(std::stoi(face_->address().substr(face_->address().rfind(':') + 1)));
    stop_ = eventfd(0, EFD_CLOEXEC);
    // The thread comes last because run() uses the face, the stop descriptor and the source's
    // pointer to the face, none of which are locked.
    loop_ = std::thread([this] { run(); });
  }
  ~face_on_loop()
  {
    // The thread must be joined before the face goes, since it may be inside service(). An eventfd
    // takes writes of 8 bytes, and this one wakes the epoll_wait that has no timeout.
    if (loop_.joinable()) {
      uint64_t const one = 1;
      EXPECT_EQ(write(stop_, &one, sizeof(one)), 8);
      loop_.join();
    }
    // Members are destroyed in reverse order of declaration, so the log and its mutex would go
    // before the face. Resetting it here means that a line logged while it shuts down still finds
    // them.
    face_.reset();
    if (stop_ >= 0) close(stop_);
  }
  uint16_t port() const { return port_; }
  fake_source& src() { return src_; }
  std::string log()
  {
    std::lock_guard<std::mutex> g(log_mu_);
    return log_;
  }

 private:
  void run()
  {
    int const ep = epoll_create1(EPOLL_CLOEXEC);
    int const tick = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    itimerspec its{};
    // 10000000 ns is 10 ms. The first expiry has to be set as well, because a zero it_value leaves
    // the timer disarmed.
    its.it_interval.tv_nsec = its.it_value.tv_nsec = 10000000;
    timerfd_settime(tick, 0, &its, nullptr);
    for (int fd : {face_->fd(), tick, stop_}) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.fd = fd;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    }
    // The indications carry a made-up millisecond clock that starts here and moves with the steps,
    // not with real time.
    int64_t t = 1700000000000;
    for (bool stop = false; !stop;) {
      epoll_event ev[4];
      int const n = epoll_wait(ep, ev, 4, -1);
      for (int i = 0; i < n; ++i) {
        if (ev[i].data.fd == stop_) {
          // The loop does not break here, so the other events of the same batch are still handled
          // before it ends.
          stop = true;
        } else if (ev[i].data.fd == tick) {
          uint64_t x;
          // The read clears the timer's readiness, without which epoll would report it again at
          // once. Several missed expiries come back as one count in x and still make one step of
          // 10 ms, so bytes per unit of t stay the same on a slow machine.
          if (read(tick, &x, sizeof(x)) == 8) src_.step(t += 10);
        } else {
          face_->service();
        }
      }
    }
    close(tick);
    close(ep);
  }

  fake_source src_;
  std::unique_ptr<http_face> face_;
  uint16_t port_ = 0;
  int stop_ = -1;
  std::thread loop_;
  std::mutex log_mu_;
  std::string log_;
};

// Until the fake RAN has sent a few indications, at most 5 s.
void wait_for_indications(uint16_t port)
{
  int64_t const end = steady_ms() + 5000;
  while (steady_ms() < end) {
    // With exceptions turned off, a body that is not JSON gives a discarded value. It is not an
    // object, so the loop simply tries again.
    nlohmann::json const j =
        nlohmann::json::parse(http_exchange(port, request("GET", "/api/nodes")).body, nullptr, false);
    // gnb-b never receives an indication, so the count is that of gnb-a, which has to come first
    // in the list.
    if (j.is_object() && j["nodes"].size() == 2 && j["nodes"][0]["indications"].get<int>() > 3) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "no indications";
}

constexpr char kToken[] = "t0ken-for-the-test";

TEST(HttpFace, AnswersEveryRequestAsDocumentedAndNothingElseHappens)
{
  http_options opt;
  opt.token = kToken;
  face_on_loop f(opt);
  ASSERT_NE(f.port(), 0);
  wait_for_indications(f.port());
  std::string const auth = std::string("Authorization: Bearer ") + kToken + "\r\n";
  std::string const json_type = "Content-Type: application/json\r\n";
  // Some rows sit right on an edge. The first wrong token has the right length and differs in the
  // case of its last letter. 4294967296 is 2^32, one more than a 32-bit action can hold. A text of
  // 2000 characters is refused, so 1999 is the longest that passes. 57005 is 0xdead, which the
  // source leaves to time out after 30 turns. In UTF-8, %c0%af is an overlong slash and %ed%a0%80
  // a surrogate.
  struct {
    char const* name;
    std::string req;
    int status;
    char const* body_has;
  } const cases[] = {
      {"the page", request("GET", "/"), 200, "uPlot.iife.min.js"},
      {"the chart library", request("GET", "/uPlot.iife.min.js"), 200, "uPlot"},
      {"no such page", request("GET", "/nope"), 404, "no such page"},
      {"nodes", request("GET", "/api/nodes"), 200, "\"gnb-a\""},
      {"bearers", request("GET", "/api/nodes/gnb-a/bearers"), 200, "\"txpdu_bytes\""},
      {"bearers of an unknown node", request("GET", "/api/nodes/gnb-x/bearers"), 404, "unknown node"},
      {"metrics", request("GET", "/metrics"), 200, "pkt_ric_node_dl_bytes_total{node=\"gnb-a\"}"},
      {"series without a database", request("GET", "/api/nodes/gnb-a/bearers/7/1/series"), 501, "no SQLite"},
      {"a method not served", request("DELETE", "/api/nodes"), 405, "only GET"},
      {"control by GET", request("GET", "/api/nodes/gnb-a/control"), 405, "POST"},
      {"control without token", request("POST", "/api/nodes/gnb-a/control", json_type, R"({"action":1,"text":"x"})"),
       401, "token"},
      {"control with a wrong token",
       request("POST", "/api/nodes/gnb-a/control", "Authorization: Bearer t0ken-for-the-tesT\r\n",
               R"({"action":1,"text":"x"})"),
       403, "wrong token"},
      {"control with a shorter token",
       request("POST", "/api/nodes/gnb-a/control", "Authorization: Bearer t0ken\r\n", R"({"action":1,"text":"x"})"),
       403, "wrong token"},
      {"bad JSON", request("POST", "/api/nodes/gnb-a/control", auth, R"({"action":1,"text":)"), 400, "JSON object"},
      {"not an object", request("POST", "/api/nodes/gnb-a/control", auth, "[1,2]"), 400, "JSON object"},
      {"negative action", request("POST", "/api/nodes/gnb-a/control", auth, R"({"action":-1,"text":"x"})"), 400,
       "action"},
      {"action too large", request("POST", "/api/nodes/gnb-a/control", auth, R"({"action":4294967296,"text":"x"})"),
       400, "action"},
      {"text not a string", request("POST", "/api/nodes/gnb-a/control", auth, R"({"action":1,"text":5})"), 400, "text"},
      {"text too long",
       request("POST", "/api/nodes/gnb-a/control", auth, "{\"action\":1,\"text\":\"" + std::string(2000, 'x') + "\"}"),
       400, "under 2000"},
      {"text with NUL", request("POST", "/api/nodes/gnb-a/control", auth, R"({"action":1,"text":"a\u0000b"})"), 400,
       "NUL"},
      {"oversize body", request("POST", "/api/nodes/gnb-a/control", auth, std::string(5000, ' ')), 413, "body over"},
      {"unknown node", request("POST", "/api/nodes/gnb-x/control", auth, R"({"action":1,"text":"x"})"), 404,
       "unknown node"},
      {"node not connected", request("POST", "/api/nodes/gnb-b/control", auth, R"({"action":1,"text":"x"})"), 409,
       "not connected"},
      {"control acknowledged", request("POST", "/api/nodes/gnb-a/control", auth, R"({"action":7,"text":"go"})"), 200,
       "acknowledged"},
      {"control never answered", request("POST", "/api/nodes/gnb-a/control", auth, R"({"action":57005,"text":"x"})"),
       504, "no answer in time"},
      // Bytes that are not text, wherever they would reach an answer.
      {"a stream of a node id that is not UTF-8", request("GET", "/events?node=%ff"), 400, "UTF-8"},
      {"a stream searching for what is not UTF-8", request("GET", "/events?node=gnb-a&q=%ff"), 400, "UTF-8"},
      {"a series of a node id that is not UTF-8", request("GET", "/api/nodes/%ff/bearers/7/1/series"), 400, "UTF-8"},
      {"bearers of an overlong slash", request("GET", "/api/nodes/gnb%c0%af/bearers"), 400, "UTF-8"},
      {"a query key that is not UTF-8", request("GET", "/api/nodes?%ed%a0%80=1"), 400, "UTF-8"},
      {"control to a node id that is not UTF-8",
       request("POST", "/api/nodes/%fe/control", auth, R"({"action":1,"text":"x"})"), 400, "UTF-8"},
      {"a text that is not UTF-8",
       request("POST", "/api/nodes/gnb-a/control", auth, "{\"action\":1,\"text\":\"\xff\"}"), 400, "JSON object"},
      {"a key given twice", request("POST", "/api/nodes/gnb-a/control", auth, R"({"action":1,"text":"x","action":2})"),
       400, "twice"},
      {"a key given twice, deeper",
       request("POST", "/api/nodes/gnb-a/control", auth, R"({"action":1,"text":"x","more":{"a":1,"a":2}})"), 400,
       "twice"},
      {"the same key in two objects",
       request("POST", "/api/nodes/gnb-a/control", auth, R"({"action":3,"text":"y","p":{"k":1},"q":{"k":1}})"), 200,
       "acknowledged"},
      // A node id that would end the log line and forge the next one.
      {"control to a node id with a line end",
       request("POST", "/api/nodes/gnb%0aforged/control", auth, R"({"action":1,"text":"x"})"), 404, "unknown node"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The requests go one after another, each answered before the next is sent, so the source
    // records its controls in the order of the table.
    response const r = http_exchange(f.port(), c.req);
    EXPECT_EQ(r.status, c.status) << r.head << "\n" << r.body;
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << r.body;
  }
  {
    std::lock_guard<std::mutex> l(f.src().mu);
    // The exact list proves the negative as well: of all the control rows, just these three got as
    // far as being recorded, and each of them once.
    std::vector<std::pair<uint32_t, std::string>> const expect = {{7, "go"}, {0xdead, "x"}, {3, "y"}};
    EXPECT_EQ(f.src().received, expect);
  }
  std::string const log = f.log();
  // The token must not show up in the log, neither from the accepted requests nor from the refused
  // ones.
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  EXPECT_NE(log.find("refused: wrong token"), std::string::npos) << log;
  EXPECT_NE(log.find("to node gnb-a (action 7, 2-byte text): acknowledged"), std::string::npos) << log;
  // The %0a in the node id would show as a real line break if it were logged raw. The next check
  // looks for the escaped form, a backslash followed by xff.
  EXPECT_EQ(log.find("\nforged"), std::string::npos) << log;
  EXPECT_NE(log.find("not UTF-8: /api/nodes/\\xff/bearers"), std::string::npos) << log;
}

// A client that makes the face refuse it thousands of times costs a few log
// lines a second and one line that counts the rest.
TEST(HttpFace, RefusalsAreLoggedAtABoundedRate)
{
  http_options opt;
  opt.token = kToken;
  face_on_loop f(opt);
  ASSERT_NE(f.port(), 0);
  // The node id as the log shows it: escaped, on the line it belongs to.
  EXPECT_EQ(http_exchange(f.port(), request("POST", "/api/nodes/gnb%0aforged%1b[2J/control",
                                            std::string("Authorization: Bearer ") + kToken + "\r\n",
                                            R"({"action":1,"text":"x"})"))
                .status,
            404);
  // The two control bytes come out as \x0a and \x1b, while the printable "[2J" stays as it is. The
  // closing \n in the expected text shows that the line runs on to its own end.
  EXPECT_NE(f.log().find("to node gnb\\x0aforged\\x1b[2J refused: unknown node\n"), std::string::npos) << f.log();
  int const kRefused = 300;
  for (int i = 0; i < kRefused; ++i) {
    response const r = http_exchange(f.port(), request("POST", "/api/nodes/gnb-a/control",
                                                       "Authorization: Bearer no\r\n", R"({"action":1,"text":"x"})"));
    // The limit concerns the log alone: each of the 300 requests still gets its 403.
    ASSERT_EQ(r.status, 403);
  }
  // The count of the rest comes once the limiter's window has passed.
  int64_t const end = steady_ms() + 5000;
  // The log is polled because the summary line comes with time and not as part of an answer.
  while (f.log().find("more control refused lines suppressed") == std::string::npos && steady_ms() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string const log = f.log();
  size_t lines = 0;
  for (size_t at = log.find("refused: wrong token"); at != std::string::npos;
       at = log.find("refused: wrong token", at + 1))
    ++lines;
  EXPECT_GE(lines, 1u);
  // The bound is loose, since a slower machine spreads the 300 requests over more of the limiter's
  // windows and each window may log a few lines. Without a limiter there would be 300.
  EXPECT_LE(lines, 40u) << log;
  EXPECT_NE(log.find("more control refused lines suppressed"), std::string::npos) << log;
}

TEST(HttpFace, WithoutATokenThereIsNoControl)
{
  face_on_loop f(http_options{});
  ASSERT_NE(f.port(), 0);
  response const r = http_exchange(
      f.port(),
      request("POST", "/api/nodes/gnb-a/control", "Authorization: Bearer anything\r\n", R"({"action":1,"text":"x"})"));
  // Without a configured token the answer is 404, as for a path that does not exist, and not the
  // 401 or 403 that a face with a token gives.
  EXPECT_EQ(r.status, 404);
  std::lock_guard<std::mutex> l(f.src().mu);
  EXPECT_TRUE(f.src().received.empty());
}

TEST(HttpFace, SlowAndGreedyClientsAreBoundedAndOthersServed)
{
  http_options opt;
  opt.connection_timeout_s = 1;
  opt.max_connections_per_ip = 4;
  face_on_loop f(opt);
  ASSERT_NE(f.port(), 0);
  // Half a request, then silence.
  int const slow = connect_to(f.port());
  ASSERT_GE(slow, 0);
  // The blank line that would end the header is left out, so the face has to keep waiting for the
  // rest.
  std::string const half = "GET /api/nodes HTTP/1.1\r\nHost: t\r\n";
  ASSERT_EQ(write(slow, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  EXPECT_EQ(http_exchange(f.port(), request("GET", "/api/nodes")).status, 200);
  // Up to the per-address limit open; one more is turned away.
  std::vector<int> idle;
  // The slow connection already counts, so three more make the four allowed per address and the
  // next request is the fifth.
  for (int i = 0; i < 3; ++i) idle.push_back(connect_to(f.port()));
  response const over = http_exchange(f.port(), request("GET", "/api/nodes"));
  // Only the absence of a 200 is checked; how the connection is turned away is left open.
  EXPECT_NE(over.status, 200);
  for (int fd : idle) close(fd);
  // The slow one is closed when its time is up, without an answer to use.
  bool closed = false;
  std::string const got = read_all(slow, 5000, SIZE_MAX, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got.find("200 OK"), std::string::npos) << got;
  close(slow);
  // With the idle connections and the slow one gone, the address has room again.
  EXPECT_EQ(http_exchange(f.port(), request("GET", "/api/nodes")).status, 200);
}

// A connection from 127.0.0.src to the face.
int connect_from(int src, uint16_t port)
{
  int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(src - 1));
  // sin_port is still 0 here, so the kernel picks the source port. The same structure is then
  // refilled with the face's address for the connect.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Slowloris: connections from several addresses, each trickling a header
// byte more often than the idle timeout, filling the face. A newcomer still
// gets its answer, and every trickler is closed once its request is late,
// however recently its last byte came.
TEST(HttpFace, TricklingClientsFillNothingAndEndAtTheirDeadline)
{
  http_options opt;
  opt.connection_timeout_s = 1;
  opt.max_connections = 8;
  opt.max_connections_per_ip = 4;
  face_on_loop f(opt);
  ASSERT_NE(f.port(), 0);
  std::vector<int> slow;
  for (int i = 0; i < 8; ++i) {
    int const fd = connect_from(2 + i % 2, f.port());
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  std::atomic<bool> stop{false};
  // 0 stands for still open. The vector gets its full size at once because atomics cannot be
  // moved, so it could not grow later.
  std::vector<std::atomic<int64_t>> closed_at(slow.size());  // written by the trickler, read here
  int64_t const t0 = steady_ms();
  std::thread trickle([&] {
    std::string const head = "GET /api/nodes HTTP/1.1\r\nHost: t\r\nX-Slow: ";
    for (size_t k = 0; !stop; ++k) {
      for (size_t i = 0; i < slow.size(); ++i) {
        if (closed_at[i] != 0) continue;
        // Once the prepared header is used up, the value of X-Slow is stretched with 'a' for good,
        // so the request never becomes complete.
        char const b = k < head.size() ? head[k] : 'a';
        pollfd p{slow[i], POLLIN, 0};
        // MSG_NOSIGNAL makes a send on a closed connection return an error instead of raising
        // SIGPIPE, which would end the whole test program.
        if (send(slow[i], &b, 1, MSG_NOSIGNAL) != 1 || (poll(&p, 1, 0) == 1 && recv(slow[i], nullptr, 0, 0) == 0) ||
            (p.revents & (POLLHUP | POLLERR)) != 0)
          closed_at[i] = steady_ms();
      }
      // 200 ms is well inside the 1 s timeout, so a timeout counted from the last byte would never
      // close these connections.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The face is full of tricklers; a whole request is answered regardless.
  EXPECT_EQ(http_exchange(f.port(), request("GET", "/api/nodes")).status, 200);
  // 1 s to send a request, checked at each 100 ms tick: every trickler is
  // gone well before 3 s, though none was silent for more than 200 ms.
  auto all_closed = [&] {
    for (auto const& c : closed_at)
      if (c == 0) return false;
    return true;
  };
  while (steady_ms() - t0 < 3000 && !all_closed()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The thread is joined before the descriptors are closed. Otherwise it could send to a number
  // that has already been given to another connection.
  stop = true;
  trickle.join();
  for (size_t i = 0; i < slow.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(closed_at[i].load(), 0) << "still open after 3 s";
    close(slow[i]);
  }
  EXPECT_EQ(http_exchange(f.port(), request("GET", "/api/nodes")).status, 200);
  EXPECT_NE(f.log().find("no whole request within 1 s"), std::string::npos) << f.log();
  std::string const m = http_exchange(f.port(), request("GET", "/metrics")).body;
  // The leading line break finds the sample itself and not a comment line of the metrics format,
  // where the name follows other words.
  size_t const at = m.find("\npkt_ric_http_connections_cut_total ");
  ASSERT_NE(at, std::string::npos);
  // 36 is the length of the searched text: 34 for the name, one for the line break and one for the
  // space. The number starts right after it.
  EXPECT_GE(std::stoi(m.substr(at + 36)), 8) << m.substr(at, 60);
}

TEST(HttpFace, TheStreamCarriesTheTableTheChartsAndTheWatchedBearer)
{
  face_on_loop f(http_options{});
  ASSERT_NE(f.port(), 0);
  int const fd = connect_to(f.port());
  ASSERT_GE(fd, 0);
  // 8/1 is rnti 8 and rbid 1, the second of the source's bearers.
  std::string const req = request("GET", "/events?node=gnb-a&bearer=8/1");
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  int64_t const end = steady_ms() + 5000;
  auto has_all = [&] {
    // The line break after "event: bearer" matters, because "event: bearers" would match without
    // it.
    for (char const* e : {"event: overview", "event: history", "event: bearers", "event: points", "event: bearer\n"})
      if (got.find(e) == std::string::npos) return false;
    return true;
  };
  while (!has_all() && steady_ms() < end) got += read_all(fd, 200);
  close(fd);
  EXPECT_TRUE(has_all()) << got.substr(0, 2000);
  EXPECT_NE(got.find("text/event-stream"), std::string::npos);
  // The watched bearer's points are bit/s of its counter's own increments:
  // 2000 bytes per 10 ms.
  size_t const at = got.rfind("event: bearer\ndata: ");
  ASSERT_NE(at, std::string::npos);
  size_t const data = at + strlen("event: bearer\ndata: ");
  // An event's data runs to the end of its line, so the text between the prefix and the next line
  // break is one JSON document. A failed parse gives a value that is not an object, which the next
  // check catches.
  nlohmann::json const j = nlohmann::json::parse(got.substr(data, got.find('\n', data) - data), nullptr, false);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["rnti"], 8);
  // The rate may be null, and then there is no number to compare.
  if (!j["dl"].is_null()) {
    // 2000 bytes are 16000 bits, and 100 steps of 10 ms make a second: 1600000 bit/s. An exact
    // match is possible because the indications' own clock moves 10 ms a step however late the
    // timer fires.
    EXPECT_DOUBLE_EQ(j["dl"].get<double>(), 2000 * 8 * 100.0);
  }
}

// A control's outcome finds its request by the key it was sent under, once.
// A client that goes away frees nothing: its request holds the node's share
// until its outcome comes, and that outcome is still known as the face's.
// An outcome the source settles as it submits is the answer at once.
TEST(HttpFace, ControlsAreKeptByTheirKeyUntilTheirOutcome)
{
  http_options opt;
  opt.token = kToken;
  face_on_loop f(opt);
  ASSERT_NE(f.port(), 0);
  wait_for_indications(f.port());
  std::string const auth = std::string("Authorization: Bearer ") + kToken + "\r\n";
  auto control = [&](int action) {
    return request("POST", "/api/nodes/gnb-a/control", auth,
                   "{\"action\":" + std::to_string(action) + ",\"text\":\"x\"}");
  };
  response const at_once = http_exchange(f.port(), control(0xbad));
  EXPECT_EQ(at_once.status, 502);
  EXPECT_NE(at_once.body.find("\"result\":\"failed\""), std::string::npos) << at_once.body;

  std::vector<int> gone;
  for (size_t i = 0; i < kMaxControlsWaiting; ++i) {
    // The request is written and no answer is read, since an action of 0xbeef gets none until
    // release is set.
    int const fd = connect_from(2, f.port());  // the held ones take another address's connections
    ASSERT_GE(fd, 0);
    std::string const req = control(0xbeef);
    ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    gone.push_back(fd);
  }
  auto sent = [&] {
    std::string const log = f.log();
    size_t n = 0;
    // 48879 is 0xbeef in decimal. The log is the one place to see that a control was submitted
    // while its answer is still outstanding.
    for (size_t at = log.find("(action 48879, 1-byte text): sent"); at != std::string::npos;
         at = log.find("(action 48879, 1-byte text): sent", at + 1))
      ++n;
    return n;
  };
  for (int64_t const end = steady_ms() + 5000; sent() < kMaxControlsWaiting && steady_ms() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The node's share has to be full before the clients leave; otherwise the 503 below would prove
  // nothing.
  ASSERT_EQ(sent(), kMaxControlsWaiting) << f.log();
  for (int fd : gone) close(fd);
  // Gives the loop time to notice the closed connections, so the next request meets the state
  // after they have gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  response const full = http_exchange(f.port(), control(7));
  // Action 7 would normally be acknowledged on the next turn, so a 503 means that the abandoned
  // controls still hold their places.
  EXPECT_EQ(full.status, 503) << full.body;

  f.src().release = true;
  for (int64_t const end = steady_ms() + 5000; steady_ms() < end;) {
    {
      std::lock_guard<std::mutex> l(f.src().mu);
      // The source reports twice for each held key, hence two entries per control.
      if (f.src().taken.size() == 2 * kMaxControlsWaiting) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard<std::mutex> l(f.src().mu);
    std::vector<bool> expect;
    // The first outcome for a key is taken although its client has left, and the second finds
    // nothing waiting. Two held controls would give true, false, true, false.
    for (size_t i = 0; i < kMaxControlsWaiting; ++i) expect.insert(expect.end(), {true, false});
    EXPECT_EQ(f.src().taken, expect);
  }
  // The same request that got 503 now passes, which shows that the outcomes gave the places back.
  EXPECT_EQ(http_exchange(f.port(), control(7)).status, 200);
}

}  // namespace
