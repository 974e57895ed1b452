// The agent program against a RIC played by the test over E2AP: what it
// announces, the periods it refuses, and how it reconnects.

#include <gtest/gtest.h>

#include <cstring>

#include "tools/support/deploy_support.h"

namespace {

using namespace deploy;

// Upper limit for a single wait; the waits return as soon as the event arrives.
constexpr int kWaitMs = 10000;

// A RIC played by the test: one listening socket, one agent at a time.
class fake_ric {
 public:
  explicit fake_ric(int port)
  {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int const one = 1;
    // Lets the port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor cannot return a status, so tests check ok() before they rely on the listener.
    ok_ = bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(lfd_, 4) == 0;
  }
  ~fake_ric()
  {
    drop();
    close(lfd_);
  }
  bool ok() const { return ok_; }

  bool accept_agent(int timeout_ms)
  {
    // Polling first turns an agent that never connects into a false result instead of a blocked
    // test.
    pollfd p{lfd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    fd_ = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A new reader for each connection keeps leftovers of the previous stream out of this one.
    // Until the first accept there is no reader, so next must not be called before then.
    reader_ = std::make_unique<pdu_reader>(fd_);
    return fd_ >= 0;
  }
  void drop()
  {
    if (fd_ >= 0) close(fd_);
    // Marks the connection as closed, so that the destructor's own drop after an explicit one does
    // not close the descriptor twice.
    fd_ = -1;
  }
  bool next(int timeout_ms, e2ap::pdu* msg) { return reader_->next(timeout_ms, msg); }
  void send(e2ap::pdu const& p) { send_all(fd_, framed(p)); }

  void subscribe(uint32_t period_ms, uint16_t instance)
  {
    e2ap::ric_subscription_request r;
    // The agent repeats this pair in its answers, which lets a test match them to the
    // subscription.
    r.request = {1, instance};
    r.ran_function = 149;
    r.event_trigger.resize(4);
    memcpy(r.event_trigger.data(), &period_ms, 4);  // the period, little-endian
    r.actions.push_back(e2ap::ric_action{1, e2ap::action_type::report, std::nullopt, std::nullopt});
    send(r);
  }

 private:
  int lfd_ = -1, fd_ = -1;
  bool ok_ = false;
  std::unique_ptr<pdu_reader> reader_;
};

class AgentProcess : public ::testing::Test {
 protected:
  std::unique_ptr<process> start_agent(std::vector<std::string> extra = {})
  {
    // Two UEs with three bearers each give the six records that the message size check counts on.
    // A test's extra options go after these.
    std::vector<std::string> argv = {PKT_SM_AGENT_PATH, "--ric", "127.0.0.1:" + std::to_string(port_), "--gnb-id",
                                     "4242", "--plmn", "001-01", "--ues", "2", "--bearers", "3"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<process>(argv, dir_.path("agent.out"), dir_.path("agent.err"));
  }

  // Accepts the agent and answers its E2 setup, checking what it announces.
  void accept_and_setup(fake_ric& ric)
  {
    // A failed ASSERT leaves just this helper, not the calling test, which carries on to its next
    // statement.
    ASSERT_TRUE(ric.accept_agent(kWaitMs));
    e2ap::pdu m;
    ASSERT_TRUE(ric.next(kWaitMs, &m));
    auto const* req = std::get_if<e2ap::e2setup_request>(&m);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->node, gnb(4242));
    ASSERT_EQ(req->functions.size(), 1u);
    EXPECT_EQ(req->functions[0].id, 149);
    EXPECT_EQ(std::string(req->functions[0].definition.begin(), req->functions[0].definition.end()), "E2SM-PKT");
    e2ap::e2setup_response resp;
    // The answer must carry the request's transaction id, and it lists the same components that
    // the agent announced.
    resp.transaction_id = req->transaction_id;
    resp.ric.plmn = req->node.gnb.plmn;
    resp.accepted.push_back({149, req->functions[0].revision});
    for (auto const& c : req->components) resp.components.push_back({c.iface, c.id, true, std::nullopt});
    ric.send(resp);
  }

  scratch dir_;
  // Chosen afresh for each test. Nothing listens here until the test creates a fake_ric, so an
  // agent can be started with no RIC to reach.
  int port_ = free_port();
};

TEST_F(AgentProcess, PeriodsOutsideOneMsToAnHourAreRefusedAndArmNoTimer)
{
  fake_ric ric(port_);
  ASSERT_TRUE(ric.ok());
  auto agent = start_agent();
  accept_and_setup(ric);
  // Zero, the first value above an hour (3600001 ms) and the largest 32-bit value.
  uint32_t const refused[] = {0, 3600 * 1000 + 1, 0xffffffffu};
  uint16_t instance = 10;
  for (uint32_t ms : refused) {
    SCOPED_TRACE(ms);
    // Instances run 11, 12, 13, so a late answer to an earlier request cannot pass for this one.
    ric.subscribe(ms, ++instance);
    e2ap::pdu m;
    ASSERT_TRUE(ric.next(kWaitMs, &m));
    auto const* f = std::get_if<e2ap::ric_subscription_failure>(&m);
    ASSERT_NE(f, nullptr) << "a refused period is a subscription failure";
    EXPECT_EQ(f->request.instance, instance);
    // A timer armed in spite of the refusal would show up as an indication; the wait is kept short
    // because it runs to its end when all is well.
    EXPECT_FALSE(ric.next(300, &m)) << "and no indication follows";
  }

  // A valid period on the same connection shows that the refusals did not break the session.
  ric.subscribe(10, 1);
  e2ap::pdu m;
  ASSERT_TRUE(ric.next(kWaitMs, &m));
  ASSERT_TRUE(std::holds_alternative<e2ap::ric_subscription_response>(m));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ric.next(kWaitMs, &m));
    auto const* ind = std::get_if<e2ap::ric_indication>(&m);
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->request, (e2ap::ric_request_id{1, 1}));
    EXPECT_EQ(ind->ran_function, 149);
    EXPECT_EQ(ind->sn, uint16_t(i)) << "sequence numbers count from 0";
    // A fixed part of 12 bytes plus 128 for each record: 12 + 768 = 780.
    EXPECT_EQ(ind->message.size(), 12u + 128u * 6u) << "six bearers";
  }
  // SIGTERM asks for an orderly stop, which must end with status 0; the summary is read after the
  // exit, when the output is complete.
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(kWaitMs), 0);
  EXPECT_EQ(agent_summary(agent->out())["node_id"], gnb_text(4242));
}

TEST_F(AgentProcess, ReconnectsWithBoundedBackoffAndStartsAgainAtSetup)
{
  auto agent = start_agent({"--retry-min-ms", "50", "--retry-max-ms", "400", "--count", "5"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(agent->running()) << "the RIC's absence alone never stops an agent";
  // 50, 100, 200, 400, 400... ms: a handful of attempts, not a busy loop.
  size_t const attempts = count_lines(agent->err(), "retrying in");
  // With those waits, retries fall at about 50, 150, 350, 750 and 1150 ms, so some six waits are
  // announced within the 1500 ms. The bounds leave room for a slow start.
  EXPECT_GE(attempts, 3u) << agent->err();
  EXPECT_LE(attempts, 10u) << agent->err();

  fake_ric ric(port_);
  ASSERT_TRUE(ric.ok());
  accept_and_setup(ric);
  ric.subscribe(10, 1);
  e2ap::pdu m;
  ASSERT_TRUE(ric.next(kWaitMs, &m));
  EXPECT_TRUE(std::holds_alternative<e2ap::ric_subscription_response>(m));
  ASSERT_TRUE(ric.next(kWaitMs, &m));
  EXPECT_TRUE(std::holds_alternative<e2ap::ric_indication>(m));
  ric.drop();  // the RIC goes away mid-run

  // Dropping closed the connection but not the listening socket, so the agent can reach the same
  // fake again.
  accept_and_setup(ric);  // back, from E2 setup
  // The earlier subscription went with its connection, so the test subscribes again under a new
  // instance.
  ric.subscribe(10, 2);
  int indications = 0;
  // Reads until the agent closes the connection or a wait runs out. The subscription response
  // passes through here too and is not counted.
  while (ric.next(kWaitMs, &m))
    if (std::holds_alternative<e2ap::ric_indication>(m)) ++indications;
  // No exact number is possible: the agent may have sent more before the drop than the single
  // indication read there.
  EXPECT_GE(indications, 1) << "the rest of --count after the reconnect";
  ric.drop();
  EXPECT_EQ(agent->wait_exit(kWaitMs), 0) << agent->err();
  auto const s = agent_summary(agent->out());
  EXPECT_EQ(s["connects"], 2);
  // The limit of five spans both connections and is not restarted by the reconnect.
  EXPECT_EQ(s["indications"], 5);
}

TEST_F(AgentProcess, NodeIdentityOptions)
{
  struct identity_case {
    std::vector<std::string> args;
    int status;
    char const* says;  // in the summary's node_id (status 0) or on standard error
  };
  // The pair 4294967295 and 4294967296 marks the upper edge of the gNB id: the largest 32-bit
  // value is accepted and the next is refused.
  identity_case const cases[] = {
      {{"--node", "gnb-208-93-1.22"}, 0, "gnb-208-93-1.22"},
      {{"--plmn", "310-410", "--gnb-id", "4294967295"}, 0, "gnb-310-410-4294967295"},
      {{"--node", "gnb-north"}, 2, "bad --node 'gnb-north'"},
      {{"--plmn", "1-1"}, 2, "bad --plmn"},
      {{"--gnb-id", "4294967296"}, 2, "bad --gnb-id"},
      {{"--node", "gnb-001-01-1", "--gnb-id", "2"}, 2, "not both"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> argv = {PKT_SM_AGENT_PATH, "--ric", "127.0.0.1:" + std::to_string(port_),
                                     "--retry-min-ms", "50"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    process p(argv, dir_.path("id.out"), dir_.path("id.err"));
    if (c.status == 0) {
      // No RIC: it retries until stopped, then says who it was.
      ASSERT_TRUE(wait_for([&] { return count_lines(p.err(), "retrying in") > 0; }, kWaitMs)) << p.err();
      // Stopping it after its first retry message proves that the options were accepted and that
      // it had begun to connect.
      p.signal(SIGTERM);
      ASSERT_EQ(p.wait_exit(kWaitMs), 0) << p.err();
      EXPECT_EQ(agent_summary(p.out())["node_id"], c.says);
    } else {
      // Bad options end the process by themselves, without a signal.
      EXPECT_EQ(p.wait_exit(kWaitMs), c.status);
      EXPECT_NE(p.err().find(c.says), std::string::npos) << p.err();
    }
  }
}

}  // namespace
