// The RIC server in-process: its real loop, each agent one end of a
// socketpair the test speaks E2AP on, and a store that records what it is
// handed. What the spawned-program tests see from outside (the summary, the
// page) comes from here: setup, subscription, indications into the node
// table and the store sink from the one place, node down; --control once per
// node; a node id already live stays with its first connection.
//
// Time is the server loop's manual clock: turning the loop serves the
// sockets and never moves it (the test turns it until what it waits for has
// happened, within a bound of the machine's clock), so a timer of the server
// runs only where a case moves the clock (ric::server::advance), at the
// millisecond the case names: the setup timeout, the stop's bound, a silent
// node shown stale and then closed.

#include "ric/ric_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../e2/session/session_test_util.h"
#include "common/clock.h"
#include "e2/transport.h"

namespace {

using namespace session_test;

constexpr uint16_t kRf = 149;

// The RAN behind the test's agent face: every read is one step further,
// each bearer's counters by its own increments, stamped on the wall clock
// (so that the RIC takes the stamps as they are).
struct stepping_ran {
  uint32_t bearers = 4;
  uint32_t step = 0;
  int64_t base_ms = 0;
};
stepping_ran g_step;

void read_stepping(void* data)
{
  auto* ind = static_cast<pkt_ind_data_t*>(data);
  ++g_step.step;
  ind->msg = test_support::make_msg(g_step.bearers, g_step.base_ms + 10 * g_step.step, [](uint32_t i) {
    pkt_radio_bearer_stats_t rb{};
    rb.rnti = 100 + i;
    rb.rbid = 1;
    rb.txpdu_bytes = g_step.step * 1000 * (i + 1);
    rb.rxpdu_bytes = g_step.step * 100;
    rb.txbuf_occ_bytes = 7;
    return rb;
  });
}

// What the server handed its store, kept where the test still reads it after
// the server (which owns the store) is gone.
struct store_log {
  std::vector<pkt_store::node_info> up;
  std::vector<std::string> down;
  std::vector<std::pair<std::string, std::vector<pkt_radio_bearer_stats_t>>> rows;
  bool closed = false;
};

class sink_store final : public pkt_store::sample_store {
 public:
  explicit sink_store(store_log* log) : log_(log) {}
  void node_up(pkt_store::node_info const& node, int64_t) override { log_->up.push_back(node); }
  void node_down(std::string_view node_id, int64_t) override { log_->down.emplace_back(node_id); }
  size_t append(std::string_view node_id, e2sm::bearer_rows const& rows, int64_t) override
  {
    log_->rows.emplace_back(std::string(node_id),
                            std::vector<pkt_radio_bearer_stats_t>(rows.bearers.begin(), rows.bearers.end()));
    return rows.bearers.size();
  }
  void flush() override {}
  pkt_store::store_counters counters() const override { return {}; }
  void close() override { log_->closed = true; }

 private:
  store_log* log_;
};

// The agent's end of one socketpair: whole PDUs out with their length
// prefix, whole PDUs in, decoded.
class agent_end {
 public:
  explicit agent_end(int fd) : fd_(fd) {}
  ~agent_end() { hang_up(); }
  agent_end(agent_end const&) = delete;
  agent_end& operator=(agent_end const&) = delete;

  void send(e2ap::pdu const& p)
  {
    std::vector<uint8_t> b(e2io::kLengthPrefixLen);
    ASSERT_TRUE(e2ap::encode(p, b));
    e2io::put_length_prefix(b.data(), static_cast<uint32_t>(b.size() - e2io::kLengthPrefixLen));
    ASSERT_EQ(write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  // What has arrived, in order.
  std::vector<e2ap::pdu> take()
  {
    uint8_t buf[65536];
    for (;;) {
      ssize_t const n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) break;
      in_.insert(in_.end(), buf, buf + n);
    }
    std::vector<e2ap::pdu> out;
    while (in_.size() >= e2io::kLengthPrefixLen) {
      size_t const len = size_t{in_[0]} << 24 | size_t{in_[1]} << 16 | size_t{in_[2]} << 8 | in_[3];
      if (in_.size() < e2io::kLengthPrefixLen + len) break;
      e2ap::decode_result r = e2ap::decode(std::span<uint8_t const>(in_.data() + e2io::kLengthPrefixLen, len));
      EXPECT_EQ(r.status, e2ap::decode_status::ok);
      out.push_back(std::move(r.msg));
      in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(e2io::kLengthPrefixLen + len));
    }
    return out;
  }
  // Whether the server has closed its end; what came before it waits in
  // inbox.
  bool closed_by_server()
  {
    for (e2ap::pdu& p : take()) inbox.push_back(std::move(p));
    uint8_t b;
    ssize_t const n = recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  void send_bytes(std::vector<uint8_t> const& b)
  {
    ASSERT_EQ(write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  void hang_up()
  {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  std::vector<e2ap::pdu> inbox;  // taken, not yet expected

 private:
  int fd_;
  std::vector<uint8_t> in_;
};

// Where the server's manual clock starts: a machine up for a while.
constexpr int64_t kStartMs = 86'400'000;

class RicServer : public faces {
 public:
  void SetUp() override
  {
    faces::SetUp();
    g_step = stepping_ran{};
    g_step.base_ms = pkt_common::wall_ms();
    sm_io_ag_ran_t io = {};
    io.read_ind_tbl[PKT_STATS_V0] = read_stepping;
    io.write_ctrl_tbl[PKT_CTRL_REQ_V0] = write_ctrl;
    ran_face_ = make_pkt_sm_agent(io);
  }
  void TearDown() override
  {
    agents_.clear();
    srv_.reset();
    ran_face_->free_sm(ran_face_);
    faces::TearDown();
  }

  void start(ric::settings s = {})
  {
    s.quiet = true;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    srv_ = std::make_unique<ric::server>(s, e2io::transport::tcp, std::vector<sockaddr_in>{at}, *ric_model_,
                                         std::make_unique<sink_store>(&store_), nullptr,
                                         e2io::loop::manual_clock(kStartMs));
    ASSERT_TRUE(srv_->start());
  }
  agent_end& connect()
  {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    srv_->adopt(sv[0]);
    agents_.push_back(std::make_unique<agent_end>(sv[1]));
    return *agents_.back();
  }
  // Turns the server's loop until done() holds (at most two seconds).
  bool turn_until(std::function<bool()> const& done)
  {
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      srv_->turn(5);
    }
    return true;
  }
  // Reads from a until a PDU of type T came; it and what came before it
  // are taken, what came after waits for the next call.
  template <class T>
  std::optional<T> expect(agent_end& a)
  {
    std::optional<T> got;
    turn_until([&] {
      for (e2ap::pdu& p : a.take()) a.inbox.push_back(std::move(p));
      for (size_t i = 0; i < a.inbox.size(); ++i)
        if (std::holds_alternative<T>(a.inbox[i])) {
          got = std::get<T>(a.inbox[i]);
          a.inbox.erase(a.inbox.begin(), a.inbox.begin() + static_cast<ptrdiff_t>(i + 1));
          return true;
        }
      return false;
    });
    return got;
  }
  // Setup as gnb `id` of PLMN 001-01, the subscription answered.
  e2ap::ric_subscription_request set_up(agent_end& a, uint32_t id = 3584)
  {
    e2ap::e2setup_request m;
    m.transaction_id = 7;
    m.node.gnb.plmn.octets = {0x00, 0xf1, 0x10};
    m.node.gnb.value = id;
    std::string const name = ric_model_->short_name();
    m.functions.push_back({kRf, e2ap::bytes(name.begin(), name.end()), 1, "1.3.6.1.4.1.53148.1.2.2.149"});
    m.components.push_back(component());
    a.send(m);
    EXPECT_TRUE(expect<e2ap::e2setup_response>(a).has_value());
    std::optional<e2ap::ric_subscription_request> sub = expect<e2ap::ric_subscription_request>(a);
    EXPECT_TRUE(sub.has_value());
    if (!sub) return {};
    a.send(e2ap::ric_subscription_response{sub->request, kRf, {1}, std::nullopt});
    return *sub;
  }
  void indicate(agent_end& a, e2ap::ric_request_id req)
  {
    sm_ind_data_t d = ran_face_->proc.on_indication(ran_face_, nullptr);
    e2ap::ric_indication m;
    m.request = req;
    m.ran_function = kRf;
    m.action_id = 1;
    m.sn = static_cast<uint16_t>(g_step.step);
    m.header.assign(d.ind_hdr, d.ind_hdr + d.len_hdr);
    m.message.assign(d.ind_msg, d.ind_msg + d.len_msg);
    free_sm_ind_data(&d);
    a.send(m);
  }
  ric::node_table::node const* node(std::string_view id) const { return srv_->nodes().find(id); }
  // A few turns of the loop, the clock standing: what they do not bring
  // about, no later turn brings about without time.
  void settle()
  {
    for (int i = 0; i < 20; ++i) srv_->turn(1);
  }
  // Stops the server as a stop signal would, and closes it down.
  void stop()
  {
    srv_->stop();
    EXPECT_TRUE(turn_until([&] {
      for (auto& a : agents_) {
        // An agent that answers its subscription's delete ends its part
        // of the stop.
        for (e2ap::pdu& p : a->take())
          if (auto const* d = std::get_if<e2ap::ric_subscription_delete_request>(&p))
            a->send(e2ap::ric_subscription_delete_response{d->request, kRf});
      }
      return srv_->done();
    }));
    srv_->finish();
  }

  static e2ap::component_config_addition component()
  {
    e2ap::component_config_addition c;
    c.id.name = "amf";
    c.request_part.push_back(1);
    c.response_part.push_back(3);
    return c;
  }

  sm_agent_t* ran_face_ = nullptr;
  store_log store_;
  std::unique_ptr<ric::server> srv_;
  std::vector<std::unique_ptr<agent_end>> agents_;
};

constexpr char kNode[] = "gnb-001-01-3584";

TEST_F(RicServer, IndicationsReachTheNodeTableAndTheStoreFromOnePlaceUntilTheNodeGoesDown)
{
  // With a reader of the bearers (the HTTP face), so that the table keeps them.
  ric::settings s;
  s.http = true;
  s.web.listen = "127.0.0.1:0";
  start(s);
  agent_end& a = connect();
  e2ap::ric_subscription_request const sub = set_up(a);
  EXPECT_EQ(sub.ran_function, kRf);
  ASSERT_TRUE(turn_until([&] { return node(kNode) != nullptr; }));
  ASSERT_EQ(store_.up.size(), 1u);
  EXPECT_EQ(store_.up[0].node_id, kNode);
  EXPECT_EQ(store_.up[0].ran_function_id, kRf);
  EXPECT_EQ(store_.up[0].short_name, ric_model_->short_name());
  EXPECT_EQ(node(kNode)->status(), ric::node_status::up);

  for (int i = 0; i < 3; ++i) indicate(a, sub.request);
  ASSERT_TRUE(turn_until([&] { return node(kNode)->indications() == 3; }));
  EXPECT_EQ(node(kNode)->samples(), 12u);
  // The store had each indication's rows as the RAN sent them.
  ASSERT_EQ(store_.rows.size(), 3u);
  EXPECT_EQ(store_.rows[2].first, kNode);
  ASSERT_EQ(store_.rows[2].second.size(), 4u);
  EXPECT_EQ(store_.rows[2].second[3].txpdu_bytes, 3u * 1000 * 4);
  EXPECT_EQ(store_.rows[2].second[3].rnti, 103u);
  // The table made intervals of them: two, every bearer's bytes counted.
  std::vector<pkt_web::node_summary> const ns = srv_->nodes().summaries();
  ASSERT_EQ(ns.size(), 1u);
  EXPECT_TRUE(ns[0].connected);
  EXPECT_EQ(ns[0].bearers, 4u);
  EXPECT_EQ(ns[0].txbuf_bytes, 28u);
  EXPECT_EQ(ns[0].dl_bytes, 2u * 1000 * (1 + 2 + 3 + 4));
  EXPECT_EQ(ns[0].ul_bytes, 2u * 100 * 4);
  EXPECT_EQ(ns[0].gaps, 0u);
  pkt_web::bearer_sample b;
  ASSERT_TRUE(srv_->nodes().bearer(kNode, 101, 1, &b));
  EXPECT_EQ(b.dl_bytes, 2u * 2000);
  EXPECT_DOUBLE_EQ(b.dl_bytes_per_s, 2000 * 100.0);

  a.hang_up();
  ASSERT_TRUE(turn_until([&] { return !node(kNode)->connected(); }));
  EXPECT_EQ(store_.down, std::vector<std::string>{kNode});
  EXPECT_EQ(srv_->nodes().summaries()[0].bearers, 0u);
  EXPECT_EQ(node(kNode)->indications(), 3u) << "the totals stay for the summary";
  stop();
  EXPECT_TRUE(store_.closed);
}

// --control goes to each node once, after its first indication: not with
// the second, and not again when the node comes back on a new connection.
TEST_F(RicServer, TheConfiguredControlGoesToEachNodeOnceAfterItsFirstIndication)
{
  ric::settings s;
  pkt_ctrl_req_data_t req{};
  ASSERT_TRUE(ric::parse_control("5:boost rb 1", &req));
  s.control = req;
  start(s);
  agent_end& a = connect();
  e2ap::ric_subscription_request const sub = set_up(a);
  ASSERT_TRUE(turn_until([&] { return node(kNode) != nullptr; }));
  for (int i = 0; i < 20; ++i) srv_->turn(1);
  EXPECT_TRUE(a.take().empty() && a.inbox.empty()) << "nothing before the first indication";
  indicate(a, sub.request);
  std::optional<e2ap::ric_control_request> const c = expect<e2ap::ric_control_request>(a);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->ran_function, kRf);
  a.send(e2ap::ric_control_acknowledge{c->request, kRf, {}, {}});
  indicate(a, sub.request);
  ASSERT_TRUE(turn_until([&] { return node(kNode)->indications() == 2; }));
  EXPECT_EQ(node(kNode)->outcomes, 1u);
  a.hang_up();
  ASSERT_TRUE(turn_until([&] { return !node(kNode)->connected(); }));

  agent_end& again = connect();
  e2ap::ric_subscription_request const sub2 = set_up(again);
  indicate(again, sub2.request);
  indicate(again, sub2.request);
  ASSERT_TRUE(turn_until([&] { return node(kNode)->indications() == 4; }));
  for (int i = 0; i < 20; ++i) srv_->turn(1);
  for (e2ap::pdu const& p : again.take())
    EXPECT_FALSE(std::holds_alternative<e2ap::ric_control_request>(p)) << "sent once per node";

  // Another node gets its own.
  agent_end& other = connect();
  e2ap::ric_subscription_request const sub3 = set_up(other, 3585);
  indicate(other, sub3.request);
  EXPECT_TRUE(expect<e2ap::ric_control_request>(other).has_value());
  stop();
}

TEST_F(RicServer, ANodeIdAlreadyLiveStaysWithItsFirstConnection)
{
  start();
  agent_end& first = connect();
  e2ap::ric_subscription_request const sub = set_up(first);
  ASSERT_TRUE(turn_until([&] { return node(kNode) != nullptr; }));

  agent_end& impostor = connect();
  e2ap::e2setup_request m;
  m.transaction_id = 1;
  m.node.gnb.plmn.octets = {0x00, 0xf1, 0x10};
  m.node.gnb.value = 3584;
  std::string const name = ric_model_->short_name();
  m.functions.push_back({kRf, e2ap::bytes(name.begin(), name.end()), 1, "1.3.6.1.4.1.53148.1.2.2.149"});
  m.components.push_back(component());
  impostor.send(m);
  std::optional<e2ap::e2setup_failure> const f = expect<e2ap::e2setup_failure>(impostor);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->cause.kind, e2ap::cause_kind::ric_service);
  EXPECT_EQ(store_.up.size(), 1u) << "the refused setup reaches neither the store";
  EXPECT_EQ(srv_->nodes().size(), 1u) << "nor the table";

  // The first goes on being recorded, and its node goes down with it only.
  indicate(first, sub.request);
  ASSERT_TRUE(turn_until([&] { return node(kNode)->indications() == 1; }));
  EXPECT_TRUE(node(kNode)->connected());
  EXPECT_TRUE(store_.down.empty());
  EXPECT_EQ(store_.rows.size(), 1u);
  stop();
}

// The setup timeout counts from the connection: one silent and one stuck
// inside its first PDU are closed at it, not a millisecond before, and a node
// that completed its setup in time stays.
TEST_F(RicServer, AConnectionThatNeverCompletesSetupIsClosedAtTheSetupTimeout)
{
  ric::settings s;
  s.setup_timeout_ms = 3000;
  start(s);
  agent_end& silent = connect();
  agent_end& stuck = connect();
  stuck.send_bytes({0, 0, 0, 50, 0x00, 0x01, 0x00});  // 50 bytes announced, 3 sent
  agent_end& good = connect();
  set_up(good);
  ASSERT_TRUE(turn_until([&] { return node(kNode) != nullptr; }));
  ASSERT_TRUE(srv_->advance(2999));
  settle();
  EXPECT_FALSE(silent.closed_by_server());
  EXPECT_FALSE(stuck.closed_by_server());
  ASSERT_TRUE(srv_->advance(1));
  EXPECT_TRUE(turn_until([&] { return silent.closed_by_server() && stuck.closed_by_server(); }));
  settle();
  EXPECT_FALSE(good.closed_by_server());
  EXPECT_TRUE(node(kNode)->connected());
  EXPECT_EQ(srv_->nodes().size(), 1u) << "the two never reached the table";
  EXPECT_EQ(store_.up.size(), 1u);
  stop();
}

// Subscribed at 10 ms with the default ten periods: a node is stale at the
// first view tick that finds it silent for more than a second (the bound's
// floor), not at the tick that finds it silent for exactly that; an
// indication ends it; silent past --silent-close-ms it is closed.
TEST_F(RicServer, ASilentNodeIsShownStaleAfterItsPeriodsAndClosedAfterTheSilentBound)
{
  ric::settings s;
  s.silent_close_ms = 5000;
  start(s);
  agent_end& a = connect();
  e2ap::ric_subscription_request const sub = set_up(a);
  indicate(a, sub.request);
  ASSERT_TRUE(turn_until([&] { return node(kNode) != nullptr && node(kNode)->indications() == 1; }));
  // The view ticks each second from the start; the indication came at it.
  ASSERT_EQ(srv_->now_ms(), kStartMs);
  ASSERT_TRUE(srv_->advance(1000));
  EXPECT_EQ(node(kNode)->status(), ric::node_status::up) << "silent for the bound exactly";
  ASSERT_TRUE(srv_->advance(1000));
  EXPECT_EQ(node(kNode)->status(), ric::node_status::stale);
  indicate(a, sub.request);
  ASSERT_TRUE(turn_until([&] { return node(kNode)->indications() == 2; }));
  EXPECT_EQ(node(kNode)->status(), ric::node_status::up) << "an indication ends it";

  // Silent from kStartMs + 2000: 5000 ms at the tick of + 7000, more at + 8000.
  ASSERT_TRUE(srv_->advance(5000));
  settle();
  EXPECT_TRUE(node(kNode)->connected());
  EXPECT_EQ(node(kNode)->status(), ric::node_status::stale);
  EXPECT_FALSE(a.closed_by_server());
  ASSERT_TRUE(srv_->advance(1000));
  EXPECT_TRUE(turn_until([&] { return a.closed_by_server(); }));
  EXPECT_FALSE(node(kNode)->connected());
  EXPECT_EQ(store_.down, std::vector<std::string>{kNode});
  stop();
}

// A stop whose delete the agent never answers: the session's share of the
// stop bound (half of --stop-timeout-ms, at most two seconds) ends it, not a
// millisecond sooner, and the store is closed after it.
TEST_F(RicServer, AStopTheAgentDoesNotAnswerEndsAtItsBound)
{
  ric::settings s;
  s.stop_timeout_ms = 3000;
  start(s);
  agent_end& a = connect();
  set_up(a);
  ASSERT_TRUE(turn_until([&] { return node(kNode) != nullptr; }));
  srv_->stop();
  EXPECT_TRUE(expect<e2ap::ric_subscription_delete_request>(a).has_value());
  ASSERT_TRUE(srv_->advance(1499));
  settle();
  EXPECT_FALSE(srv_->done());
  EXPECT_TRUE(node(kNode)->connected());
  ASSERT_TRUE(srv_->advance(1));
  EXPECT_TRUE(turn_until([&] { return srv_->done(); }));
  EXPECT_FALSE(node(kNode)->connected());
  EXPECT_TRUE(a.closed_by_server());
  srv_->finish();
  EXPECT_TRUE(store_.closed);
}

}  // namespace
