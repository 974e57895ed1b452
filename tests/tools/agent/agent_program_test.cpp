// The agent program against a RIC played by the test over E2AP: what it
// announces, the periods it refuses, how it reconnects, the simulated RAN's
// repeatable runs and the replay of a recording.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "store/sample_schema.h"
#include "tools/support/deploy_support.h"

namespace {

using namespace deploy;

// Upper limit in milliseconds for one wait on the agent: a connection, a message, a log line or an
// exit. A wait returns as soon as its event comes, so a passing test rarely spends it.
constexpr int kWaitMs = 10000;

// A RIC played by the test: one listening socket, one agent at a time.
class fake_ric {
 public:
  // Listens from construction on, so an agent may connect before accept_agent() is called. A
  // failed bind or listen is kept in ok_ because ASSERT_* cannot be used in a constructor; tests
  // check ok() before they start an agent.
  explicit fake_ric(int port)
  {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int const one = 1;
    // Tests open several RICs in a row on one port. Without SO_REUSEADDR the bind could fail while
    // connections of the previous one are still in TIME_WAIT.
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(lfd_, 4) == 0;
  }
  ~fake_ric()
  {
    drop();
    close(lfd_);
  }
  bool ok() const { return ok_; }

  // Makes the next waiting connection the current one, with a reader of its own. Call drop() first
  // when a connection is open: fd_ is overwritten here, not closed.
  bool accept_agent(int timeout_ms)
  {
    // The listening socket is blocking, so accept4 alone would wait without limit for an agent
    // that never comes; poll puts timeout_ms on it.
    pollfd p{lfd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    fd_ = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    reader_ = std::make_unique<pdu_reader>(fd_);
    return fd_ >= 0;
  }
  // Ends the current connection but keeps the listening socket, so the agent can come back to the
  // same port. Setting fd_ to -1 makes a second call harmless, which the destructor relies on
  // after a test has already dropped.
  void drop()
  {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Needs an earlier accept_agent(), which creates reader_. False means that no message came: the
  // time ran out or the agent closed its sending side. Tests use both meanings.
  bool next(int timeout_ms, e2ap::pdu* msg) { return reader_->next(timeout_ms, msg); }
  void send(e2ap::pdu const& p) { send_all(fd_, framed(p)); }

  // Asks for reports from RAN function 149 under request id {1, instance} and does not wait for
  // the answer. The caller reads the response or failure itself and can match it by instance.
  void subscribe(uint32_t period_ms, uint16_t instance)
  {
    e2ap::ric_subscription_request r;
    r.request = {1, instance};
    r.ran_function = 149;
    r.event_trigger.resize(4);
    // Copied in host byte order, so the wire order holds on a little-endian machine: 10 ms goes
    // out as the bytes 0a 00 00 00.
    memcpy(r.event_trigger.data(), &period_ms, 4);  // the period, little-endian
    r.actions.push_back(e2ap::ric_action{1, e2ap::action_type::report, std::nullopt, std::nullopt});
    send(r);
  }

 private:
  int lfd_ = -1, fd_ = -1;
  bool ok_ = false;
  // Null until the first accept_agent(), then replaced with each connection.
  std::unique_ptr<pdu_reader> reader_;
};

// Runs the real agent program as a child process against a fake_ric in the test process. gtest
// builds a new fixture for each test, so the scratch directory and the port are chosen anew, while
// all agents and RICs within one test share them.
class AgentProcess : public ::testing::Test {
 protected:
  // Two UEs with three bearers each give the six records per indication that the first test counts
  // on. The arguments in extra come after these, so a test cannot drop a default, only add to the
  // list.
  std::vector<std::string> start_args(std::vector<std::string> const& extra) const
  {
    std::vector<std::string> argv = {PKT_SM_AGENT_PATH, "--ric", "127.0.0.1:" + std::to_string(port_),
                                     "--gnb-id",        "4242",  "--plmn",
                                     "001-01",          "--ues", "2",
                                     "--bearers",       "3"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  std::unique_ptr<process> start_agent(std::vector<std::string> extra = {})
  {
    return std::make_unique<process>(start_args(extra), dir_.path("agent.out"), dir_.path("agent.err"));
  }

  // Accepts the agent and answers its E2 setup, checking what it announces.
  void accept_and_setup(fake_ric& ric)
  {
    // An ASSERT that fails in here leaves only this helper; the test that called it goes on with
    // the failure recorded.
    ASSERT_TRUE(ric.accept_agent(kWaitMs));
    e2ap::pdu m;
    ASSERT_TRUE(ric.next(kWaitMs, &m));
    auto const* req = std::get_if<e2ap::e2setup_request>(&m);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->node, gnb(4242));
    ASSERT_EQ(req->functions.size(), 1u);
    EXPECT_EQ(req->functions[0].id, 149);
    EXPECT_EQ(std::string(req->functions[0].definition.begin(), req->functions[0].definition.end()), "E2SM-PKT");
    // Accepts everything the agent offered: the transaction id is echoed, function 149 is taken at
    // the revision announced, and each component is acknowledged under its own interface and id.
    // The agent then counts as set up and can be subscribed to.
    e2ap::e2setup_response resp;
    resp.transaction_id = req->transaction_id;
    resp.ric.plmn = req->node.gnb.plmn;
    resp.accepted.push_back({149, req->functions[0].revision});
    for (auto const& c : req->components) resp.components.push_back({c.iface, c.id, true, std::nullopt});
    ric.send(resp);
  }

  scratch dir_;
  // Fixed for the whole test, because a running agent keeps dialling the address it was started
  // with and a later fake_ric must be found there.
  int port_ = free_port();
};

// All the refused subscriptions and the accepted one at the end use a single connection, so the
// test also shows that a refusal neither closes it nor spoils the next request.
TEST_F(AgentProcess, PeriodsOutsideOneMsToAnHourAreRefusedAndArmNoTimer)
{
  fake_ric ric(port_);
  ASSERT_TRUE(ric.ok());
  auto agent = start_agent();
  accept_and_setup(ric);
  // Zero, the first value above an hour (3,600,001 ms) and the largest 32-bit value.
  uint32_t const refused[] = {0, 3600 * 1000 + 1, 0xffffffffu};
  uint16_t instance = 10;
  for (uint32_t ms : refused) {
    SCOPED_TRACE(ms);
    ric.subscribe(ms, ++instance);
    e2ap::pdu m;
    ASSERT_TRUE(ric.next(kWaitMs, &m));
    auto const* f = std::get_if<e2ap::ric_subscription_failure>(&m);
    ASSERT_NE(f, nullptr) << "a refused period is a subscription failure";
    EXPECT_EQ(f->request.instance, instance);
    // Reads on after the failure: 300 ms without any message show that the refusal was the whole
    // answer, and leave nothing queued that the next pass could take for its own reply.
    EXPECT_FALSE(ric.next(300, &m)) << "and no indication follows";
  }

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
    // The 12 bytes are the 4-byte record count and the 8-byte time stamp; with six records of 128
    // bytes the message is 780 bytes.
    EXPECT_EQ(ind->message.size(), 12u + 128u * 6u) << "six bearers";
  }
  agent->signal(SIGTERM);
  // The exit is awaited before the output is read, because the agent prints its summary when it
  // ends.
  EXPECT_EQ(agent->wait_exit(kWaitMs), 0);
  EXPECT_EQ(agent_summary(agent->out())["node_id"], gnb_text(4242));
}

// What a RIC may start besides subscription and control, against the
// program: each answered on the same connection while the indications go on;
// removal answered, then a new connection and a new setup.
TEST_F(AgentProcess, ARicsOtherProceduresAreAnsweredOnTheSameConnection)
{
  fake_ric ric(port_);
  ASSERT_TRUE(ric.ok());
  auto agent = start_agent();
  accept_and_setup(ric);
  ric.subscribe(10, 1);
  // The next message that is not an indication; indications still come.
  size_t indications = 0;
  // Skips and counts the indications that arrive between a request and its answer. With a 10 ms
  // period they can come at any point, so reading just one message would often give the wrong one.
  auto next_other = [&] {
    e2ap::pdu m;
    while (ric.next(kWaitMs, &m)) {
      if (!std::holds_alternative<e2ap::ric_indication>(m)) return m;
      ++indications;
    }
    ADD_FAILURE() << "no answer";
    return m;
  };
  auto answer = [&](e2ap::pdu const& sent) {
    ric.send(sent);
    return next_other();
  };
  // The subscription's own response has to be taken first, or it would pass for the answer to the
  // service query below.
  e2ap::pdu m = next_other();
  ASSERT_TRUE(std::holds_alternative<e2ap::ric_subscription_response>(m)) << e2ap::message_name(m);
  // The query lists no functions, so the agent has to report 149 as added. The second query names
  // 149 at revision 1, the state just acknowledged, and the update that answers it must be empty.
  m = answer(e2ap::ric_service_query{1, {}});
  auto const* u = std::get_if<e2ap::ric_service_update>(&m);
  ASSERT_NE(u, nullptr) << e2ap::message_name(m);
  ASSERT_EQ(u->added.size(), 1u);
  EXPECT_EQ(u->added[0].id, 149);
  // Sent without answer(), since an acknowledge gets no reply and waiting for one would take the
  // next procedure's message.
  ric.send(e2ap::ric_service_update_acknowledge{u->transaction_id, {{149, 1}}, {}});
  m = answer(e2ap::ric_service_query{2, {{149, 1}}});
  u = std::get_if<e2ap::ric_service_update>(&m);
  ASSERT_NE(u, nullptr) << e2ap::message_name(m);
  EXPECT_TRUE(u->added.empty() && u->modified.empty() && u->deleted.empty()) << "the RIC's list matches";
  ric.send(e2ap::ric_service_update_acknowledge{u->transaction_id, {}, {}});
  // One endpoint to add. The agent acknowledges the update as a whole but must list that endpoint
  // as failed.
  m = answer(e2ap::e2connection_update{3, {{{{10, 0, 2, 1}, 32, 36421}, e2ap::tnl_usage::both}}, {}, {}});
  auto const* ack = std::get_if<e2ap::e2connection_update_acknowledge>(&m);
  ASSERT_NE(ack, nullptr) << e2ap::message_name(m);
  EXPECT_EQ(ack->transaction_id, 3);
  EXPECT_EQ(ack->setup_failed.size(), 1u);
  // Changes the subscription {1, 1} made above: the trigger bytes 50, 0, 0, 0 are a little-endian
  // period of 50 ms, which the log line checked at the end confirms.
  e2ap::ric_subscription_modification_request mod{{1, 1}, 149, e2ap::bytes{50, 0, 0, 0}, {}, {}, {}};
  m = answer(mod);
  ASSERT_TRUE(std::holds_alternative<e2ap::ric_subscription_modification_response>(m)) << e2ap::message_name(m);
  m = answer(e2ap::ric_query_request{{1, 2}, 149, {1}, {2}});
  ASSERT_TRUE(std::holds_alternative<e2ap::ric_query_failure>(m)) << e2ap::message_name(m);
  EXPECT_EQ(std::get<e2ap::ric_query_failure>(m).cause,
            (e2ap::cause{e2ap::cause_kind::ric_request, e2ap::cause_ric_request::requested_information_unavailable}));
  // Counted over all the exchanges above, so it shows that the subscription kept reporting while
  // other procedures were being answered.
  EXPECT_GT(indications, 0u);
  m = answer(e2ap::e2_removal_request{4});
  ASSERT_TRUE(std::holds_alternative<e2ap::e2_removal_response>(m)) << e2ap::message_name(m);
  // The RIC closes after the removal response; the agent must then connect anew and begin with a
  // setup, which accept_and_setup() checks in full.
  ric.drop();
  accept_and_setup(ric);  // removed, the agent starts again with a setup
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(kWaitMs), 0);
  // Read after the exit, when the log is complete.
  std::string const err = agent->err();
  for (char const* line :
       {"RIC service query answered", "E2 connection update: 1 endpoint(s) to add not set up",
        "one indication every 50 ms", "answered ricRequest/requested-information-unavailable", "removed by the RIC"})
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
}

// The signal table of docs/deployment.md on the agent: each stop signal
// ends it with its summary and exit 0, the ignored ones change nothing.
TEST_F(AgentProcess, EveryStopSignalStopsCleanlyAndTheOthersAreIgnored)
{
  // One listening socket serves six agents in turn; each is dropped at the end of its pass so that
  // the next can be accepted.
  fake_ric ric(port_);
  ASSERT_TRUE(ric.ok());
  for (int stop : {SIGHUP, SIGQUIT, SIGXCPU, SIGPWR, SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(stop));
    auto agent = start_agent();
    accept_and_setup(ric);
    e2ap::pdu m;
    ric.subscribe(10, 1);
    ASSERT_TRUE(ric.next(kWaitMs, &m));
    ASSERT_TRUE(std::holds_alternative<e2ap::ric_subscription_response>(m));
    // The ignored signals are sent in the first pass only, while the subscription is active. The
    // twenty indications read next, followed by a normal stop, show that none of them ended or
    // stalled the agent.
    if (stop == SIGHUP) {
      for (int s : {SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGRTMIN + 3, SIGRTMAX})
        agent->signal(s);
    }
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(ric.next(kWaitMs, &m)) << "indications go on\n" << agent->err();
      ASSERT_TRUE(std::holds_alternative<e2ap::ric_indication>(m));
    }
    agent->signal(stop);
    EXPECT_EQ(agent->wait_exit(kWaitMs), 0) << agent->err();
    nlohmann::json const a = agent_summary(agent->out());
    ASSERT_TRUE(a.is_object()) << agent->out();
    // A lower bound, because the agent may have sent more between the last one read here and the
    // signal.
    EXPECT_GE(a["indications"].get<uint64_t>(), 20u);
    EXPECT_NE(agent->err().find("signal " + std::to_string(stop) + ": stopping"), std::string::npos) << agent->err();
    ric.drop();
  }
}

TEST_F(AgentProcess, ReconnectsWithBoundedBackoffAndStartsAgainAtSetup)
{
  // --count covers the whole run and not one connection: the five indications are spread over the
  // two connections below.
  auto agent = start_agent({"--retry-min-ms", "50", "--retry-max-ms", "400", "--count", "5"});
  // Nothing listens on the port yet, so each attempt fails. With waits of 50, 100, 200 and then
  // 400 ms, attempts fall at about 0, 50, 150, 350, 750 and 1150 ms: some six in this time. The
  // bounds of 3 and 10 leave room for a slow machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(agent->running()) << "the RIC's absence alone never stops an agent";
  // 50, 100, 200, 400, 400... ms: a handful of attempts, not a busy loop.
  size_t const attempts = count_lines(agent->err(), "retrying in");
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

  accept_and_setup(ric);  // back, from E2 setup
  ric.subscribe(10, 2);
  int indications = 0;
  // Ends when next() fails, which happens once the agent has sent its last indication and closed
  // its sending side.
  while (ric.next(kWaitMs, &m))
    if (std::holds_alternative<e2ap::ric_indication>(m)) ++indications;
  // No exact number can be asked for: indications sent on the first connection after the one read
  // there count towards the five without being seen here.
  EXPECT_GE(indications, 1) << "the rest of --count after the reconnect";
  // The agent waits for the RIC to close after its last indication, so the drop has to come before
  // the wait for its exit.
  ric.drop();
  EXPECT_EQ(agent->wait_exit(kWaitMs), 0) << agent->err();
  auto const s = agent_summary(agent->out());
  // Connections that were made, not attempts: the failed ones before the RIC existed are not
  // counted.
  EXPECT_EQ(s["connects"], 2);
  EXPECT_EQ(s["indications"], 5);
}

// The agent's E2 setup answered with an E2setupFailure of cause c.
void refuse_setup(fake_ric& ric, e2ap::cause c, std::optional<e2ap::time_to_wait> wait = std::nullopt)
{
  // Takes a new connection, so the previous one must already be dropped. The RIC closes straight
  // after the failure message; the agent has to treat that as a refusal and not as a lost
  // connection.
  ASSERT_TRUE(ric.accept_agent(kWaitMs));
  e2ap::pdu m;
  ASSERT_TRUE(ric.next(kWaitMs, &m));
  auto const* req = std::get_if<e2ap::e2setup_request>(&m);
  ASSERT_NE(req, nullptr);
  ric.send(e2ap::e2setup_failure{req->transaction_id, c, wait, std::nullopt});
  ric.drop();
}

// Each cause the RIC sends is told in words with what to do.
TEST_F(AgentProcess, ARefusalIsToldInWordsWithWhatToDo)
{
  using namespace e2ap;
  // Each text is searched for as a substring of the agent's standard error, so an entry may be a
  // whole message or only its telling part.
  struct {
    cause c;
    char const* says;
  } const cases[] = {
      {{cause_kind::ric_service, cause_ric_service::ric_resource_limit},
       "E2 setup refused (ricService/ric-resource-limit): another connection holds gnb-001-01-4242 at the RIC; is a "
       "second agent running with that --gnb-id (or --node)?"},
      {{cause_kind::misc, cause_misc::om_intervention},
       "E2 setup refused (misc/om-intervention): the RIC's operator does not admit gnb-001-01-4242"},
      {{cause_kind::ric_service, cause_ric_service::ran_function_not_supported},
       "does not take RAN function 149 as this agent offers it"},
      {{cause_kind::protocol, cause_protocol::semantic_error}, "found the E2 setup request faulty"},
      {{cause_kind::misc, cause_misc::unspecified}, "E2 setup refused (misc/unspecified): the RIC gave no more"},
  };
  fake_ric ric(port_);
  ASSERT_TRUE(ric.ok());
  for (auto const& c : cases) {
    SCOPED_TRACE(c.says);
    auto agent = start_agent({"--count", "5"});
    refuse_setup(ric, c.c);
    // The agent keeps running after a refusal, so its log is polled. The line with the wait is
    // what the test waits for; the checks after it expect the explanation to be there by then.
    EXPECT_TRUE(wait_for([&] { return agent->err().find("asking again in") != std::string::npos; }, kWaitMs));
    EXPECT_NE(agent->err().find(c.says), std::string::npos) << agent->err();
    // Refused, not lost: the wait is the refusal's (5 s by default).
    EXPECT_NE(agent->err().find("asking again in 5000 ms (refusal 1 in a row)"), std::string::npos) << agent->err();
    EXPECT_EQ(agent->err().find("connection lost"), std::string::npos) << agent->err();
    // Sent during the five-second wait, so this also shows that the agent can be stopped while it
    // is waiting to ask again.
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(kWaitMs), 0) << agent->err();
  }
}

// Refusals wait longer than lost connections, doubling, at least the RIC's
// TimeToWait; an accepted setup ends the row; the fifth in a row ends the
// agent with status 3, unless --retry-forever.
TEST_F(AgentProcess, RefusalsBackOffLongerAndFiveInARowEndTheAgent)
{
  using namespace e2ap;
  // One cause for every refusal, so that only the row's length and the RIC's TimeToWait can change
  // the waits.
  cause const dup{cause_kind::ric_service, cause_ric_service::ric_resource_limit};
  fake_ric ric(port_);
  ASSERT_TRUE(ric.ok());
  auto agent = start_agent({"--retry-min-ms", "10", "--refusal-retry-ms", "100", "--count", "1000000"});
  std::vector<int64_t> at;
  // Notes the time just after each refusal is sent. The distance between two entries then covers
  // the agent's wait plus its new connection and setup request.
  auto refuse = [&](std::optional<time_to_wait> w = std::nullopt) {
    refuse_setup(ric, dup, w);
    at.push_back(now_ms());
  };
  // Four refusals, one short of the limit. The waits due after them are 100, 200, 400 raised to
  // 1000 by the RIC, and 800 ms.
  refuse();
  refuse();
  refuse(time_to_wait::v1s);  // the RIC asks for a second: more than the 400 ms due
  refuse();
  // Accepted, then lost: a lost connection comes back at --retry-min-ms, and
  // the row starts again.
  accept_and_setup(ric);
  int64_t const lost = now_ms();
  ric.drop();
  // The first refusal of the new row. Had the accepted setup not reset the count, this would be
  // the fifth and would end the agent.
  refuse();
  int64_t const back = at.back() - lost;
  // Drops the times so far, so at[0] becomes the second refusal of the new row. The four refusals
  // that follow bring the row to five.
  at.clear();
  for (int i = 0; i < 4; ++i) refuse();
  EXPECT_EQ(agent->wait_exit(kWaitMs), 3) << agent->err();
  EXPECT_LT(back, 1000) << "a lost connection is retried at once";
  ASSERT_EQ(at.size(), 4u);
  // 200, 400, 800 ms after the row's first two refusals: doubling from 100.
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], (int64_t{100} << i) - 20) << i;
  std::string const err = agent->err();
  EXPECT_NE(err.find("asking again in 1000 ms (refusal 3 in a row)"), std::string::npos) << err;
  EXPECT_NE(err.find("refusal 4 in a row"), std::string::npos) << err;
  EXPECT_NE(err.find("5 refusals in a row, giving up"), std::string::npos) << err;
  // Four refusals before the accepted setup and five after it; the total goes on across the reset.
  EXPECT_EQ(count_lines(err, "refused: "), 9u) << err;
  auto const sum = agent_summary(agent->out());
  EXPECT_EQ(sum["refusals"], 9);

  // The short first wait keeps seven refusals quick. Seven is past the limit of five, so an agent
  // still running shows that the option lifts it.
  auto forever = start_agent({"--refusal-retry-ms", "20", "--retry-forever", "--count", "5"});
  for (int i = 0; i < 7; ++i) refuse_setup(ric, dup);
  EXPECT_TRUE(wait_for([&] { return forever->err().find("refusal 7 in a row") != std::string::npos; }, kWaitMs))
      << forever->err();
  EXPECT_TRUE(forever->running()) << forever->err();
  forever->signal(SIGTERM);
  EXPECT_EQ(forever->wait_exit(kWaitMs), 0) << forever->err();
}

// Identities that are accepted must appear in the summary, and bad ones must end the program with
// status 2. The pair 4294967295 and 4294967296 marks the edge: the largest 32-bit gNB id and the
// first one too large.
TEST_F(AgentProcess, NodeIdentityOptions)
{
  struct identity_case {
    std::vector<std::string> args;
    int status;
    char const* says;  // in the summary's node_id (status 0) or on standard error
  };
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
    // Not built with start_args(), whose --gnb-id would clash with the --node cases.
    std::vector<std::string> argv = {PKT_SM_AGENT_PATH, "--ric", "127.0.0.1:" + std::to_string(port_), "--retry-min-ms",
                                     "50"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    process p(argv, dir_.path("id.out"), dir_.path("id.err"));
    if (c.status == 0) {
      // No RIC: it retries until stopped, then says who it was.
      ASSERT_TRUE(wait_for([&] { return count_lines(p.err(), "retrying in") > 0; }, kWaitMs)) << p.err();
      p.signal(SIGTERM);
      ASSERT_EQ(p.wait_exit(kWaitMs), 0) << p.err();
      EXPECT_EQ(agent_summary(p.out())["node_id"], c.says);
    } else {
      EXPECT_EQ(p.wait_exit(kWaitMs), c.status);
      EXPECT_NE(p.err().find(c.says), std::string::npos) << p.err();
    }
  }
}

// What a run sent: per indication, the bearer records' bytes and the stamp.
struct sent_run {
  // Kept apart from the stamps, so that two runs can be compared by their counters alone. The
  // number of bearers in an entry is its size divided by 128.
  std::vector<std::string> records;
  std::vector<int64_t> stamps;
  nlohmann::json summary;
};

// The indication message is len (4 bytes), the 128-byte records, then the
// 8-byte time stamp, little-endian.
void take_indication(e2ap::ric_indication const& ind, sent_run* run)
{
  std::string const m(ind.message.begin(), ind.message.end());
  ASSERT_GE(m.size(), 12u);
  int64_t ts = 0;
  // Read from the end, because the stamp's offset depends on the number of records: with three
  // records it begins at byte 388 of 396.
  memcpy(&ts, m.data() + m.size() - 8, 8);
  run->records.push_back(m.substr(4, m.size() - 12));
  run->stamps.push_back(ts);
}

// Adds whole runs to the process fixture: the agent is started, set up, subscribed once and read
// until it has no more to send. The tests then look at what was collected.
class AgentRan : public AgentProcess {
 protected:
  // Runs the agent with args (and --count count) against a RIC asking for
  // period_ms, until it has sent its last indication and the RIC closes.
  sent_run run_agent(std::vector<std::string> args, uint32_t period_ms)
  {
    // The arguments must make the run finite, by --count or by a recording that ends, since the
    // loop below reads until the agent stops sending. The RIC lives only for this call, so runs
    // can follow each other on the same port.
    sent_run run;
    fake_ric ric(port_);
    // EXPECT and not ASSERT, because ASSERT_* returns without a value and this function returns
    // one.
    EXPECT_TRUE(ric.ok());
    auto agent = start_agent(args);
    accept_and_setup(ric);
    ric.subscribe(period_ms, 1);
    e2ap::pdu m;
    // The agent half-closes after its last indication: next() then fails.
    while (ric.next(kWaitMs, &m))
      if (auto const* ind = std::get_if<e2ap::ric_indication>(&m)) take_indication(*ind, &run);
    ric.drop();
    EXPECT_EQ(agent->wait_exit(kWaitMs), 0) << agent->err();
    run.summary = agent_summary(agent->out());
    return run;
  }

  std::string write_file(std::string const& name, std::string const& text)
  {
    std::string const p = dir_.path(name);
    // The temporary stream is closed at the end of the statement, so the text is written out
    // before an agent is started on the file.
    std::ofstream(p) << text;
    return p;
  }
};

TEST_F(AgentRan, TheSameScenarioSeedAndCountSendTheSameCounters)
{
  // UEs that come and go, a congestion and a failing radio within the run.
  std::string const scenario = write_file("s.json", R"({"population": 6, "mean_stay_s": 0.5,
      "events": [{"type": "congestion", "at_s": 0.05, "duration_s": 0.05},
                 {"type": "radio_failure", "at_s": 0.1, "ues": 2}]})");
  // 200 indications at 1 ms cover 0.2 s of the scenario, enough to take in the congestion from
  // 0.05 to 0.1 s and the radio failure at 0.1 s.
  auto const args = [&](char const* seed) {
    return std::vector<std::string>{"--scenario", scenario, "--seed", seed, "--count", "200"};
  };
  sent_run const a = run_agent(args("5"), 1);
  sent_run const b = run_agent(args("5"), 1);
  sent_run const other = run_agent(args("6"), 1);
  ASSERT_EQ(a.records.size(), 200u);
  ASSERT_EQ(b.records.size(), 200u);
  EXPECT_EQ(a.records, b.records) << "every counter of every indication";
  EXPECT_NE(a.records, other.records) << "another seed, other traffic";
  for (size_t i = 1; i < a.stamps.size(); ++i)
    ASSERT_EQ(a.stamps[i] - a.stamps[i - 1], 1) << "stamps one period apart, whatever the wall clock did";
  EXPECT_EQ(a.summary["indications"], 200);
  // The summary's bearers must match the last indication, since UEs come and go during the run.
  EXPECT_EQ(a.summary["bearers"], a.records.back().size() / 128);
}

TEST_F(AgentRan, ReplaysARecordedNodeAtItsPace)
{
  // A recording of node "gnb-x": 40 indications 10 ms apart of three
  // bearers, one leaving half-way; another node between its rows.
  std::string const db = dir_.path("rec.db");
  std::string sql = "CREATE TABLE samples(node_id TEXT, tstamp INTEGER, rnti INTEGER, rbid INTEGER, mode INTEGER";
// The counter columns come from the schema's own list, so the table follows it when counters
// change. The default of 0 lets the inserts name just the two counters checked below.
#define COLUMN_(f) sql += ", " #f " INTEGER DEFAULT 0";
  PKT_SAMPLE_COUNTERS(COLUMN_)
#undef COLUMN_
  sql += ");BEGIN;";
  size_t rows = 0;
  for (int i = 0; i < 40; ++i)
    for (int b = 1; b <= 3; ++b) {
      // The third bearer leaves after indication 19, which makes 20 * 3 + 20 * 2 = 100 rows for
      // the replayed node.
      if (b == 3 && i >= 20) continue;
      // The second node has the same stamps and bearers, so a replay that did not filter by node
      // would send too many records per indication.
      for (char const* node : {"gnb-x", "gnb-y"}) {
        sql += "INSERT INTO samples(node_id, tstamp, rnti, rbid, mode, txpdu_bytes, rxsdu_dd_bytes) VALUES ('" +
               std::string(node) + "', " + std::to_string(1000 + 10 * i) + ", 17921, " + std::to_string(b) + ", 2, " +
               std::to_string(100 * i + b) + ", " + std::to_string(4294967295u - static_cast<unsigned>(i)) + ");";
      }
      // Counted once per bearer and not per insert, so rows holds gnb-x's share only.
      ++rows;
    }
  sql += "COMMIT;";
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
  sqlite3_close(h);

  // At x5 the recorded 10 ms are 2 ms; the RIC's 1 ms period lets them out.
  sent_run const r = run_agent({"--replay", db, "--replay-node", "gnb-x", "--speed", "5"}, 1);
  ASSERT_EQ(r.records.size(), 40u);
  size_t got_rows = 0;
  for (size_t i = 0; i < r.records.size(); ++i) {
    SCOPED_TRACE(i);
    size_t const n = r.records[i].size() / 128;
    ASSERT_EQ(n, i < 20 ? 3u : 2u);
    got_rows += n;
    for (size_t b = 0; b < n; ++b) {
      uint32_t tx = 0, dd = 0, rnti = 0;
      // Offsets within a 128-byte record: txpdu_bytes at 4, rxsdu_dd_bytes at 116 and rnti at 120.
      memcpy(&tx, r.records[i].data() + 128 * b + 4, 4);
      memcpy(&dd, r.records[i].data() + 128 * b + 116, 4);
      memcpy(&rnti, r.records[i].data() + 128 * b + 120, 4);
      // b counts from 0 here but from 1 in the recording, hence the + 1: the second record of
      // indication 3 holds 302.
      EXPECT_EQ(tx, 100 * i + b + 1);
      // These values lie just below the top of the 32-bit range, so a counter passed through a
      // signed 32-bit integer on the way would show.
      EXPECT_EQ(dd, 4294967295u - i);
      EXPECT_EQ(rnti, 17921u);
    }
    if (i > 0) {
      EXPECT_EQ(r.stamps[i] - r.stamps[i - 1], 10) << "the recorded distances";
    }
  }
  EXPECT_EQ(got_rows, rows);
  EXPECT_EQ(r.summary["indications"], 40);
  EXPECT_EQ(r.summary["replay"]["left"], false);
  EXPECT_GT(r.summary["replay"]["waits"].get<uint64_t>(), 0u) << "held back until due, not sent at every tick";
}

// No RIC listens in this test: each case has to be refused from its arguments and files alone,
// with an exit status and a single line that names the trouble.
TEST_F(AgentRan, UnusableScenariosAndRecordingsAreOneLineAndAnExitStatus)
{
  struct start_case {
    char const* name;
    std::vector<std::string> args;
    int status;
    char const* says;
  };
  std::string const bad_json = write_file("bad.json", "{\"population\": ");
  std::string const bad_class = write_file("class.json", R"({"mix": {"gaming": 1}})");
  std::string const not_db = write_file("not.db", "plain text, not a database");
  // Both stays are positive but below the 0.01 s minimum; the second is so small that a rate
  // computed from it would be enormous.
  std::string const tiny = write_file("tiny.json", R"({"population": 8, "mean_stay_s": 1e-6})");
  std::string const tinier = write_file("tinier.json", R"({"population": 8, "mean_stay_s": 1e-300})");
  std::string const escape = write_file("escape.json", "{\"\\u001b[2J\\u001b[31mred\": 1}");
  std::string const fifo = dir_.path("pipe");
  // Opening a pipe for reading normally blocks until a writer comes, and none does here. The agent
  // has to recognise the file type first or the wait for its exit runs out.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A recording whose samples never ends.
  std::string const endless = dir_.path("endless.db");
  {
    // The recursive query has no end condition, so reading the view through would never finish. It
    // offers the counter columns like a real recording, which leaves its being a view as the thing
    // to refuse.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(endless.c_str(), &h), SQLITE_OK);
    std::string sql =
        "CREATE VIEW samples AS WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) "
        "SELECT 'gnb-x' AS node_id, i AS tstamp, i AS rnti, 1 AS rbid, 0 AS mode, 0 AS rx_ms";
#define PKT_TEST_COL_(f) sql += ", 0 AS " #f;
    PKT_SAMPLE_COUNTERS(PKT_TEST_COL_)
#undef PKT_TEST_COL_
    sql += " FROM c;";
    ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
  }
  start_case const cases[] = {
      {"a mean stay of a microsecond", {"--scenario", tiny}, 2, "mean_stay_s: must be 0 (UEs stay) or at least 0.01 s"},
      {"a mean stay of 1e-300 s", {"--scenario", tinier}, 2, "mean_stay_s: must be 0 (UEs stay) or at least 0.01 s"},
      {"an escape sequence in a key", {"--scenario", escape}, 2, "\\x1b[2J\\x1b[31mred: unknown key"},
      {"a scenario that is a pipe", {"--scenario", fifo}, 2, "a pipe, not a regular file"},
      {"a recording that is a pipe", {"--replay", fifo, "--replay-node", "gnb-x"}, 2, "a pipe, not a regular file"},
      {"a recording whose samples is an endless view",
       {"--replay", endless, "--replay-node", "gnb-x"},
       2,
       "its samples is not a table"},
      {"malformed scenario", {"--scenario", bad_json}, 2, "scenario "},
      {"unknown class", {"--scenario", bad_class}, 2, "mix.gaming: unknown traffic class"},
      {"missing scenario", {"--scenario", dir_.path("none.json")}, 2, "No such file"},
      {"replay without a node", {"--replay", not_db}, 2, "--replay and --replay-node go together"},
      {"replay and scenario", {"--replay", not_db, "--replay-node", "x", "--scenario", bad_json}, 2, "no --scenario"},
      {"speed zero", {"--replay", not_db, "--replay-node", "x", "--speed", "0"}, 2, "bad --speed"},
      {"not a database", {"--replay", not_db, "--replay-node", "x"}, 2, "replay "},
      {"missing database", {"--replay", dir_.path("none.db"), "--replay-node", "x"}, 2, "No such file"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    process p(start_args(c.args), dir_.path("e.out"), dir_.path("e.err"));
    EXPECT_EQ(p.wait_exit(kWaitMs), c.status);
    EXPECT_NE(p.err().find(c.says), std::string::npos) << p.err();
    // The empty text matches each line, so this counts all of standard error.
    EXPECT_EQ(count_lines(p.err(), ""), 1u) << "one line: " << p.err();
    EXPECT_EQ(p.err().find('\x1b'), std::string::npos) << "file text is printed escaped";
  }
}

}  // namespace
