/*
 * Checks the agent side of an E2 session by feeding it messages and times by hand and examining
 * the output it fills in. A test calls make() for a fresh session, brought through setup or left
 * waiting for the answer, then passes in PDUs, raw bytes or timer calls. Time is a plain integer
 * argument, so no test sleeps and deadlines can be compared exactly. Answers, events and the close
 * flag collect in one shared output that tests clear between steps, while phase, deadline,
 * subscriptions and counters are read from the session. Most tests are tables of cases, with a new
 * session for each row.
 */
#include "e2/session/agent_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "session_test_util.h"

namespace {

using namespace session_test;
using e2sess::agent_event_kind;
using e2sess::agent_output;
using e2sess::agent_phase;
using e2sess::agent_session;

constexpr uint16_t kRf = 149;
// The request id that subscriptions use by default. The raw PDUs further down spell the same id in
// bytes (0x03e9 is 1001), so a change here has to be made there too.
constexpr e2ap::ric_request_id kReq{1001, 7};

e2ap::component_config_addition const kComponent{
    e2ap::component_interface::ng, {e2ap::component_interface::ng, "amf", 0}, {}, {}};
e2ap::component_config_ack const kComponentAck{
    e2ap::component_interface::ng, {e2ap::component_interface::ng, "amf", 0}, true, std::nullopt};

// Builds a setup response with a chosen transaction id, so a test can answer either the session's
// own setup (5 in these tests) or one it did not start (6). The component acknowledgement is the
// same in both cases.
e2ap::e2setup_response setup_response(uint8_t transaction, std::vector<e2ap::ran_function_id_item> accepted,
                                      std::vector<e2ap::ran_function_id_cause> rejected = {})
{
  return {transaction, {}, std::move(accepted), std::move(rejected), {kComponentAck}};
}

// The answer a table row expects. The control table uses ack, failure and nothing; the table of
// undecodable input uses nothing and the values from error_indication on. The last value, outcome,
// stands for the unsuccessful outcome of whatever procedure was sent, which is checked without
// naming its type.
enum answer_kind { ack, failure, nothing, error_indication, sub_failure, control_failure, delete_failure, outcome };

// Public: the case tables' lambdas drive the fixture through a reference.
class AgentSession : public faces {
 public:
  // A session past E2 setup (when `up`), its output cleared.
  agent_session& make(bool up = true, e2sess::agent_config c = {})
  {
    // A config without a model is replaced as a whole, so other fields set in it would be lost. A
    // test that wants one different setting takes agent_cfg(), changes that field and passes the
    // result.
    if (c.model == nullptr) c = agent_cfg();
    // Replacing the session drops its subscriptions, counters and phase, which lets a table call
    // make() once per row without one row affecting the next.
    s_ = std::make_unique<agent_session>(c);
    s_->start(0, out_);
    if (up) {
      // The response must echo the config's transaction id. A response with another id is treated
      // as a protocol error and the session would stay in awaiting_setup.
      feed(setup_response(c.transaction_id, {{kRf, 1}}));
      // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so do not
      // compile in a function that returns a reference.
      EXPECT_EQ(s_->phase(), agent_phase::up);
    }
    // Drops the setup request and, when up, the setup_accepted event, so tests can count messages
    // and events from zero.
    out_.clear();
    return *s_;
  }

  // Through the codec, as it comes off the wire.
  agent_output& feed(e2ap::pdu const& p, int64_t now = 0)
  {
    // The result is added to out_, which is not cleared here. Several feeds in a row therefore
    // leave their answers in order, and a test that wants the last answer alone clears out_ first.
    s_->on_decoded(wire(p), now, out_);
    return out_;
  }

  // Takes bytes as they are, without the encoder, so a test can deliver input that cannot be
  // expressed as a message struct, such as a missing mandatory IE.
  agent_output& feed_bytes(std::vector<uint8_t> const& b, int64_t now = 0)
  {
    s_->on_decoded(e2ap::decode(b), now, out_);
    return out_;
  }

  // A request the session accepts: one report action with id 1 and a period of ms milliseconds.
  // Tests of refusals start from this and spoil one part, so the expected cause can come from that
  // part alone.
  static e2ap::ric_subscription_request sub_request(uint32_t ms, e2ap::ric_request_id req = kReq)
  {
    e2ap::ric_subscription_request m;
    m.request = req;
    m.ran_function = kRf;
    m.event_trigger = trigger_of(ms);
    m.actions.push_back({1, e2ap::action_type::report, std::nullopt, std::nullopt});
    return m;
  }

  // A control request as the RIC face encodes it.
  e2ap::ric_control_request control_request(uint32_t action, std::string const& text, bool terminated = true)
  {
    // The braces zero the whole struct. The copy below does not write a terminator, so the text
    // ends at a zero left over from here, and it has to be shorter than pkt.
    pkt_ctrl_req_data_t req{};
    req.msg.action = action;
    if (terminated) {
      memcpy(req.msg.pkt, text.data(), text.size());
    } else {
      // Fills the buffer to its last byte, leaving no zero in it, to produce text that has no end.
      memset(req.msg.pkt, 'x', sizeof(req.msg.pkt));
    }
    sm_ctrl_req_data_t enc = ric_face_->proc.on_control_req(ric_face_, &req);
    e2ap::ric_control_request m;
    // Differs from kReq, so an answer that carried a subscription's id in place of the control's
    // own would fail the comparison with the request.
    m.request = {1001, 42};
    m.ran_function = kRf;
    // Header and message are copied into vectors because the encoder's buffers are released before
    // the function returns.
    m.header.assign(enc.ctrl_hdr, enc.ctrl_hdr + enc.len_hdr);
    m.message.assign(enc.ctrl_msg, enc.ctrl_msg + enc.len_msg);
    m.ack_request = e2ap::control_ack_request::ack;
    // Has to come after both copies, since it frees the memory that enc points to.
    free_sm_ctrl_req_data(&enc);
    return m;
  }

  // The kinds of all events since the last clear, in order. Comparing the whole vector also
  // catches an unexpected extra event, which a look at events[0] would miss.
  std::vector<agent_event_kind> kinds() const
  {
    std::vector<agent_event_kind> k;
    for (auto const& e : out_.events) k.push_back(e.kind);
    return k;
  }

  // Empty until make() is called. Code that runs earlier, such as the building of a case table,
  // must not touch it.
  std::unique_ptr<agent_session> s_;
  agent_output out_;
};

TEST_F(AgentSession, StartAnnouncesTheFacesRanFunctionAndOneComponent)
{
  e2sess::agent_config c = agent_cfg();
  // A local session instead of make(), because make() clears the output and with it the setup
  // request that is examined here.
  agent_session s(c);
  agent_output out;
  s.start(1000, out);
  ASSERT_EQ(out.send.size(), 1u);
  // Taken by value, so the checks below do not depend on how long the result of wire() lives.
  auto const req = std::get<e2ap::e2setup_request>(wire(out.send[0]).msg);
  EXPECT_EQ(req.transaction_id, 5);
  EXPECT_EQ(req.node, c.node);
  ASSERT_EQ(req.functions.size(), 1u);
  EXPECT_EQ(req.functions[0].id, kRf);
  EXPECT_EQ(req.functions[0].revision, 1);
  EXPECT_EQ(std::string(req.functions[0].definition.begin(), req.functions[0].definition.end()), "E2SM-PKT");
  EXPECT_EQ(req.functions[0].oid, "0.0.0.0.0.0.0.0.1.149.0");
  ASSERT_EQ(req.components.size(), 1u);
  EXPECT_EQ(req.components[0], c.component);
  EXPECT_EQ(s.phase(), agent_phase::awaiting_setup);
  // Deadlines are absolute times on the caller's clock: the timeout is added to the time given to
  // start(), here 1000, and is not a remaining duration.
  EXPECT_EQ(s.deadline(), 1000 + c.setup_timeout_ms);
  out.clear();
  s.start(2000, out);  // once only
  EXPECT_TRUE(out.send.empty());
}

// Runs each possible end of the setup phase on a session that has sent its request and had no
// answer. Every row leaves exactly one event, sends nothing back and turns the setup timer off;
// only acceptance keeps the connection open.
TEST_F(AgentSession, SetupAnswers)
{
  struct {
    char const* name;
    std::function<void(AgentSession&)> act;
    agent_phase phase;
    agent_event_kind event;
    bool close;
    // How long to wait before trying again, in milliseconds, as carried by the event. It is set
    // only when the failure names a time to wait: v5s becomes 5000.
    std::optional<int64_t> retry;
  } const cases[] = {
      {"accepted",
       [](AgentSession& t) {
         t.feed(setup_response(5, {{kRf, 1}}));
       },
       agent_phase::up, agent_event_kind::setup_accepted, false, std::nullopt},
      {"response without our RAN function",
       [](AgentSession& t) {
         // The transaction id matches and a function is accepted, but it is 150 and not the
         // announced 149. With its own function rejected the session has nothing to serve, so it
         // closes although the message is a response.
         t.feed(setup_response(5, {{150, 1}}, {{kRf, ric_request(0)}}));
       },
       agent_phase::closed, agent_event_kind::setup_refused, true, std::nullopt},
      {"failure with time to wait",
       [](AgentSession& t) {
         // The same refusal as a response without the function, except that the time to wait is
         // passed on to the caller.
         t.feed(e2ap::e2setup_failure{5, {e2ap::cause_kind::misc, 2}, e2ap::time_to_wait::v5s, std::nullopt});
       },
       agent_phase::closed, agent_event_kind::setup_refused, true, 5000},
      {"no answer in time", [](AgentSession& t) { t.s_->on_timer(t.s_->deadline(), t.out_); }, agent_phase::closed,
       agent_event_kind::setup_timed_out, true, std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    make(false);
    c.act(*this);
    EXPECT_EQ(s_->phase(), c.phase);
    // ASSERT because the next lines index events[0]; going on with an empty vector would read out
    // of bounds.
    ASSERT_EQ(out_.events.size(), 1u);
    EXPECT_EQ(out_.events[0].kind, c.event);
    EXPECT_EQ(out_.events[0].retry_after_ms, c.retry);
    EXPECT_EQ(out_.close, c.close);
    EXPECT_TRUE(out_.send.empty());
    // The setup timer has ended and nothing is subscribed yet, so the caller has nothing to wait
    // for.
    EXPECT_EQ(s_->deadline(), e2sess::no_deadline);
  }
}

// Covers admission of a subscription. The period must lie between 1 ms and one hour: 3600000 is
// accepted, while 0 and 3600001 are refused. Refusals are ordinary answers and leave no trace in
// the session.
TEST_F(AgentSession, SubscriptionAnswers)
{
  using e2ap::action_type;
  auto with_actions = [](std::vector<e2ap::ric_action> a) {
    e2ap::ric_subscription_request m = sub_request(10);
    m.actions = std::move(a);
    return m;
  };
  auto with_rf = [](uint16_t rf) {
    e2ap::ric_subscription_request m = sub_request(10);
    m.ran_function = rf;
    return m;
  };
  auto with_trigger = [](e2ap::bytes et) {
    e2ap::ric_subscription_request m = sub_request(10);
    m.event_trigger = std::move(et);
    return m;
  };
  using na = std::vector<e2ap::ric_action_not_admitted>;
  // The last row shows how actions are sorted out. Of actions 4 (insert), 1 (report) and 3
  // (report), the first report is admitted. Action 4 is turned down as unsupported and 3 as
  // excessive, since one report action is served per subscription. The refused ones are listed in
  // request order, 4 then 3, and the subscription still succeeds.
  struct {
    char const* name;
    e2ap::ric_subscription_request req;
    std::optional<e2ap::cause> failure;  // else a response
    std::vector<uint8_t> admitted;
    std::optional<na> not_admitted;
    int64_t period;
  } const cases[] = {
      {"10 ms", sub_request(10), std::nullopt, {1}, std::nullopt, 10},
      {"an hour exactly", sub_request(3600 * 1000), std::nullopt, {1}, std::nullopt, 3600 * 1000},
      {"another RAN function", with_rf(150), ric_request(e2ap::cause_ric_request::ran_function_id_invalid), {}, {}, 0},
      {"period 0", sub_request(0), ric_request(e2ap::cause_ric_request::unspecified), {}, {}, 0},
      {"over an hour", sub_request(3600 * 1000 + 1), ric_request(e2ap::cause_ric_request::unspecified), {}, {}, 0},
      {"trigger refused by the face",
       with_trigger({10, 0, 0}),
       ric_request(e2ap::cause_ric_request::unspecified),
       {},
       {},
       0},
      {"no report action",
       with_actions({{1, action_type::insert, {}, {}}}),
       ric_request(e2ap::cause_ric_request::action_not_supported),
       {},
       {},
       0},
      {"duplicate action ids",
       with_actions({{1, action_type::report, {}, {}}, {1, action_type::policy, {}, {}}}),
       ric_request(e2ap::cause_ric_request::duplicate_action),
       {},
       {},
       0},
      {"extra actions not admitted",
       with_actions({{4, action_type::insert, {}, {}},
                     {1, action_type::report, e2ap::bytes{1, 2}, {}},
                     {3, action_type::report, {}, {}}}),
       std::nullopt,
       {1},
       na{{4, ric_request(e2ap::cause_ric_request::action_not_supported)},
          {3, ric_request(e2ap::cause_ric_request::excessive_actions)}},
       10},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    // Fed at time 100 and not 0, so the deadline check can tell a period counted from the
    // subscription (100 + 10 = 110) from one counted from the start of the session.
    feed(c.req, 100);
    ASSERT_EQ(out_.send.size(), 1u);
    // Kept in a named variable because the references f and r below point into it.
    e2ap::pdu const got = wire(out_.send[0]).msg;
    ASSERT_EQ(out_.events.size(), 1u);
    if (c.failure) {
      auto const& f = std::get<e2ap::ric_subscription_failure>(got);
      EXPECT_EQ(f.request, kReq);
      EXPECT_EQ(f.cause, *c.failure);
      EXPECT_EQ(out_.events[0].kind, agent_event_kind::subscription_refused);
      EXPECT_EQ(s_->subscriptions(), 0u);
      // A refused subscription must not leave a timer running, or the session would go on to
      // report for a request it turned down.
      EXPECT_EQ(s_->deadline(), e2sess::no_deadline);
    } else {
      auto const& r = std::get<e2ap::ric_subscription_response>(got);
      EXPECT_EQ(r.request, kReq);
      EXPECT_EQ(r.ran_function, kRf);
      EXPECT_EQ(r.admitted, c.admitted);
      EXPECT_EQ(r.not_admitted, c.not_admitted);
      EXPECT_EQ(out_.events[0].kind, agent_event_kind::subscribed);
      EXPECT_EQ(out_.events[0].period_ms, c.period);
      EXPECT_EQ(s_->period_ms(), c.period);
      EXPECT_EQ(s_->deadline(), 100 + c.period);
    }
    EXPECT_FALSE(out_.close);
    // A refusal is not a protocol error. If it were counted, a RIC asking for unsupported things
    // could reach the limit that closes the session.
    EXPECT_EQ(s_->counters().protocol_errors, 0u);
  }
}

// The second request asks for 5 ms under an id already in use. It must be refused without touching
// the first, so the period has to stay at 10; changing a period is the job of the modification
// procedure.
TEST_F(AgentSession, ASecondSubscriptionWithTheSameRequestIdIsRefused)
{
  make();
  feed(sub_request(10));
  out_.clear();
  feed(sub_request(5));
  auto const& f = std::get<e2ap::ric_subscription_failure>(out_.send.at(0));
  EXPECT_EQ(f.cause, ric_request(e2ap::cause_ric_request::unspecified));
  EXPECT_EQ(s_->subscriptions(), 1u);
  EXPECT_EQ(s_->period_ms(), 10);
}

TEST_F(AgentSession, OneIndicationPerPeriodWithSequenceNumbersWrapping)
{
  make();
  feed(sub_request(10), 0);
  out_.clear();
  // Three more than the 65536 values a 16-bit sequence number can hold, so numbering runs through
  // 65535 and starts again at 0.
  uint32_t const n = 65536 + 3;
  for (uint32_t i = 0; i < n; ++i) {
    // Calls the timer at exactly the time the session asks for. The first report is due at 10, the
    // second at 20 and so on, so any drift shows up as soon as it occurs.
    int64_t const due = s_->deadline();
    ASSERT_EQ(due, int64_t{10} * (i + 1));
    s_->on_timer(due, out_);
  }
  ASSERT_EQ(out_.send.size(), n);
  EXPECT_EQ(out_.indications, n);
  for (uint32_t i = 0; i < n; i += (i < 5 || i > 65530) ? 1 : 997) {
    // Read straight from the output, without a pass through the codec. The reference stays valid
    // because nothing is added to out_.send in this loop.
    auto const& ind = std::get<e2ap::ric_indication>(out_.send[i]);
    ASSERT_EQ(ind.sn, static_cast<uint16_t>(i)) << i;
    EXPECT_EQ(ind.request, kReq);
    EXPECT_EQ(ind.action_id, 1);
    EXPECT_EQ(ind.ran_function, kRf);
    EXPECT_EQ(ind.type, e2ap::indication_type::report);
    EXPECT_EQ(ind.header.size(), 4u);
    // The size follows the stub RAN's bearer count: 12 bytes plus 128 for each, so two bearers
    // would give 12 + 256 = 268.
    EXPECT_EQ(ind.message.size(), 12u + 128u * g_ran.bearers);
  }
  // The last index is 65538, and 65538 - 65536 = 2. A wider counter cut off at the end or a
  // restart from 1 would give another number here.
  EXPECT_EQ(std::get<e2ap::ric_indication>(out_.send.back()).sn, 2);
  // Calls made on time must not be counted as missed, however many there are.
  EXPECT_EQ(s_->counters().ticks_missed, 0u);
}

// Shows what one timer call does when it comes early, late, under congestion or at the report
// limit. A late call sends a single report instead of catching up with a burst.
TEST_F(AgentSession, LateCongestedAndLimitedTimers)
{
  // In the late row the timer is called at 45 for a report due at 10. One report is sent, the
  // periods due at 20, 30 and 40 count as missed, and the next deadline is 50. It stays on the
  // original 10 ms grid and does not move to 45 + 10 = 55.
  struct {
    char const* name;
    int64_t at;  // on_timer time after a subscription at 0 with period 10
    bool congested;
    // 0 leaves reporting unlimited. With 1, the first report uses up the allowance and the
    // deadline goes away, although the session itself is not closed.
    uint64_t limit;
    uint32_t sent;
    // Missed counts periods that passed before the timer was called. Skipped counts reports held
    // back because the caller said the link was congested; the deadline still moves on from 10 to
    // 20.
    uint64_t missed, skipped;
    int64_t next;
  } const cases[] = {
      {"early", 9, false, 0, 0, 0, 0, 10},
      {"on time", 10, false, 0, 1, 0, 0, 20},
      {"35 ms late: one report, three periods missed", 45, false, 0, 1, 3, 0, 50},
      {"congested", 10, true, 0, 0, 0, 1, 20},
      {"limit reached", 10, false, 1, 1, 0, 0, e2sess::no_deadline},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    e2sess::agent_config cfg = agent_cfg();
    cfg.indication_limit = c.limit;
    make(true, cfg);
    feed(sub_request(10), 0);
    out_.clear();
    s_->on_timer(c.at, out_, c.congested);
    EXPECT_EQ(out_.indications, c.sent);
    EXPECT_EQ(s_->counters().ticks_missed, c.missed);
    EXPECT_EQ(s_->counters().ticks_skipped, c.skipped);
    EXPECT_EQ(s_->deadline(), c.next);
  }
}

// Follows a control request to the RAN and its answer back. A request is checked before the RAN
// sees it, so a refused one must have no effect there.
TEST_F(AgentSession, ControlRequests)
{
  // These lambdas run while the table is being built, before any session exists. That works
  // because control_request() needs the RIC face and not s_.
  auto no_ack = [this] {
    e2ap::ric_control_request m = control_request(3, "quiet");
    m.ack_request = e2ap::control_ack_request::no_ack;
    return m;
  };
  // Leaving the field out is not the same as noAck: the request is still acknowledged.
  auto ack_absent = [this] {
    e2ap::ric_control_request m = control_request(4, "plain");
    m.ack_request.reset();
    return m;
  };
  auto other_rf = [this] {
    e2ap::ric_control_request m = control_request(5, "x");
    m.ran_function = 2;
    return m;
  };
  // The face encoded a complete message, so removing one byte makes its length wrong while the
  // rest stays valid.
  auto short_msg = [this] {
    e2ap::ric_control_request m = control_request(6, "x");
    m.message.pop_back();
    return m;
  };
  struct {
    char const* name;
    e2ap::ric_control_request req;
    answer_kind answer;
    std::optional<e2ap::cause> cause;
    // Separate from the answer, because noAck runs the control without sending anything, while a
    // failure is sent without running it.
    bool ran_called;
  } const cases[] = {
      {"ack asked", control_request(2, "rate 10"), ack, std::nullopt, true},
      {"ack request absent", ack_absent(), ack, std::nullopt, true},
      {"noAck", no_ack(), nothing, std::nullopt, true},
      {"another RAN function", other_rf(), failure, ric_request(e2ap::cause_ric_request::ran_function_id_invalid),
       false},
      {"text without terminator", control_request(7, "", false), failure,
       ric_request(e2ap::cause_ric_request::control_message_invalid), false},
      {"message one byte short", short_msg(), failure, ric_request(e2ap::cause_ric_request::control_message_invalid),
       false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    // The stub's record is global and make() does not reset it, so calls from the row before would
    // be counted here.
    g_ran.ctrl.clear();
    feed(c.req);
    ASSERT_EQ(out_.events.size(), 1u);
    // The same event marks success and failure; its cause tells them apart and is empty on
    // success.
    EXPECT_EQ(out_.events[0].kind, agent_event_kind::control_done);
    EXPECT_EQ(out_.events[0].cause, c.cause);
    switch (c.answer) {
      case ack: {
        ASSERT_EQ(out_.send.size(), 1u);
        auto const a = std::get<e2ap::ric_control_acknowledge>(wire(out_.send[0]).msg);
        EXPECT_EQ(a.request, c.req.request);
        EXPECT_FALSE(a.outcome.has_value());  // this model's outcome is empty
        break;
      }
      case failure: {
        ASSERT_EQ(out_.send.size(), 1u);
        auto const f = std::get<e2ap::ric_control_failure>(wire(out_.send[0]).msg);
        EXPECT_EQ(f.request, c.req.request);
        EXPECT_EQ(f.cause, *c.cause);
        break;
      }
      // Reached by the noAck row. The RAN has been called and the event is there, but no message
      // may go out.
      default: EXPECT_TRUE(out_.send.empty()); break;
    }
    ASSERT_EQ(g_ran.ctrl.size(), c.ran_called ? 1u : 0u);
    if (c.ran_called) {
      // Compares the action the RAN received with the first byte of the encoded message. This
      // holds while the actions in successful rows fit in one byte, as 2, 3 and 4 do.
      EXPECT_EQ(g_ran.ctrl[0].msg.action, uint32_t{c.req.message[0]});
    }
  }
}

// Two subscriptions with different periods make it visible which timer is left: after the 10 ms
// one is deleted, the deadline must be 20.
TEST_F(AgentSession, DeleteAndResetStopTheTimers)
{
  make();
  feed(sub_request(10, {1, 1}));
  feed(sub_request(20, {1, 2}));
  ASSERT_EQ(s_->subscriptions(), 2u);
  out_.clear();

  feed(e2ap::ric_subscription_delete_request{{1, 1}, kRf});
  // The same delete again. The id is no longer known, so the answer is a failure and the other
  // subscription is not affected.
  feed(e2ap::ric_subscription_delete_request{{1, 1}, kRf});
  // The id {1, 2} exists, but the RAN function is wrong. The delete must fail and leave the
  // subscription running, as the count of 1 below confirms.
  feed(e2ap::ric_subscription_delete_request{{1, 2}, 150});
  ASSERT_EQ(out_.send.size(), 3u);
  EXPECT_EQ(std::get<e2ap::ric_subscription_delete_response>(out_.send[0]).request, (e2ap::ric_request_id{1, 1}));
  EXPECT_EQ(std::get<e2ap::ric_subscription_delete_failure>(out_.send[1]).cause,
            ric_request(e2ap::cause_ric_request::request_id_unknown));
  EXPECT_EQ(std::get<e2ap::ric_subscription_delete_failure>(out_.send[2]).cause,
            ric_request(e2ap::cause_ric_request::ran_function_id_invalid));
  EXPECT_EQ(s_->subscriptions(), 1u);
  EXPECT_EQ(s_->deadline(), 20);

  out_.clear();
  // A reset ends all subscriptions but not the session: the phase stays up, so the RIC can
  // subscribe again without a new setup.
  feed(e2ap::reset_request{9, {e2ap::cause_kind::misc, e2ap::cause_misc::om_intervention}});
  ASSERT_EQ(out_.send.size(), 1u);
  EXPECT_EQ(std::get<e2ap::reset_response>(wire(out_.send[0]).msg).transaction_id, 9);
  EXPECT_EQ(kinds(), std::vector<agent_event_kind>{agent_event_kind::reset});
  EXPECT_EQ(s_->subscriptions(), 0u);
  EXPECT_EQ(s_->deadline(), e2sess::no_deadline);
  EXPECT_EQ(s_->phase(), agent_phase::up);
  // Neither the two failed deletes nor the reset count as protocol errors.
  EXPECT_EQ(s_->counters().protocol_errors, 0u);
}

// Every message the RIC may send at the wrong time, or never: the answer.
TEST_F(AgentSession, OutOfStateMessages)
{
  // Filler for messages that need a cause. Its value has no bearing on the answer, since the
  // session rejects these messages for arriving at the wrong time.
  e2ap::cause const om{e2ap::cause_kind::misc, e2ap::cause_misc::om_intervention};
  // Rows with up false meet a session still waiting for its setup answer. The others meet one that
  // is up, and include answers to procedures it never started and messages that an E2 node sends
  // and does not receive.
  struct {
    char const* name;
    bool up;
    // Goes through the codec on its way in, so mandatory fields and lists need contents that can
    // be encoded; that is why many rows carry token values such as {1}.
    e2ap::pdu msg;
    std::optional<e2ap::cause> error_indication;  // else nothing is sent
    agent_event_kind event;
  } const cases[] = {
      {"subscription before setup", false, sub_request(10), kNotCompatible, agent_event_kind::protocol_error},
      {"control before setup", false, e2ap::ric_control_request{kReq, kRf, {}, {1, 2, 3, 4}, {1}, {}}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"delete before setup", false, e2ap::ric_subscription_delete_request{kReq, kRf}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"reset before setup", false, e2ap::reset_request{1, om}, kNotCompatible, agent_event_kind::protocol_error},
      {"setup response, wrong transaction", false, setup_response(6, {{kRf, 1}}), kNotCompatible,
       agent_event_kind::protocol_error},
      {"setup failure, wrong transaction", false, e2ap::e2setup_failure{6, om, {}, {}}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"error indication before setup", false, e2ap::error_indication{{}, {}, {}, om, {}}, std::nullopt,
       agent_event_kind::error_indication},
      {"second setup response", true, setup_response(5, {{kRf, 1}}), kNotCompatible, agent_event_kind::protocol_error},
      {"setup failure once up", true, e2ap::e2setup_failure{5, om, {}, {}}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"reset response for nothing", true, e2ap::reset_response{1, {}}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"an E2 node's setup request", true, e2ap::e2setup_request{1, {}, {{kRf, {1}, 1, "x"}}, {kComponent}},
       kNotCompatible, agent_event_kind::protocol_error},
      {"an indication", true, e2ap::ric_indication{kReq, kRf, 1, 0, {}, {1}, {2}, {}}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"a subscription response", true, e2ap::ric_subscription_response{kReq, kRf, {1}, {}}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"a subscription failure", true, e2ap::ric_subscription_failure{kReq, kRf, om, {}}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"a control acknowledge", true, e2ap::ric_control_acknowledge{kReq, kRf, {}, {}}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"a control failure", true, e2ap::ric_control_failure{kReq, kRf, {}, om, {}, {}}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"a delete response", true, e2ap::ric_subscription_delete_response{kReq, kRf}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"a delete failure", true, e2ap::ric_subscription_delete_failure{kReq, kRf, om, {}}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"error indication once up", true, e2ap::error_indication{{}, kReq, kRf, om, {}}, std::nullopt,
       agent_event_kind::error_indication},
      {"service query before setup", false, e2ap::ric_service_query{1, {}}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"connection update before setup", false, e2ap::e2connection_update{1, {}, {}, {}}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"modification before setup", false,
       e2ap::ric_subscription_modification_request{kReq, kRf, trigger_of(20), {}, {}, {}}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"query before setup", false, e2ap::ric_query_request{kReq, kRf, {1}, {2}}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"removal before setup", false, e2ap::e2_removal_request{1}, kNotCompatible, agent_event_kind::protocol_error},
      {"service update acknowledge for nothing", true, e2ap::ric_service_update_acknowledge{9, {}, {}}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"service update failure for nothing", true, e2ap::ric_service_update_failure{9, om, {}, {}}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"configuration update acknowledge for nothing", true,
       e2ap::e2node_configuration_update_acknowledge{1, {}, {}, {}}, kNotCompatible, agent_event_kind::protocol_error},
      {"configuration update failure for nothing", true, e2ap::e2node_configuration_update_failure{1, om, {}, {}},
       kNotCompatible, agent_event_kind::protocol_error},
      {"modification confirm for nothing", true,
       e2ap::ric_subscription_modification_confirm{kReq, kRf, std::vector<uint8_t>{1}, {}, {}, {}}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"modification refuse for nothing", true, e2ap::ric_subscription_modification_refuse{kReq, kRf, om, {}},
       kNotCompatible, agent_event_kind::protocol_error},
      {"removal response for nothing", true, e2ap::e2_removal_response{1, {}}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"removal failure for nothing", true, e2ap::e2_removal_failure{1, om, {}}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"an E2 node's service update", true, e2ap::ric_service_update{1, {}, {}, {}}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"an E2 node's configuration update", true, e2ap::e2node_configuration_update{1, {}, {}, {}, {}, {}},
       kNotCompatible, agent_event_kind::protocol_error},
      {"an E2 node's delete required", true, e2ap::ric_subscription_delete_required{{{kReq, kRf, om}}}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"an E2 node's modification required", true,
       e2ap::ric_subscription_modification_required{kReq, kRf, {}, std::vector<e2ap::action_cause>{{1, om}}},
       kNotCompatible, agent_event_kind::protocol_error},
      {"an E2 node's connection update acknowledge", true, e2ap::e2connection_update_acknowledge{1, {}, {}},
       kNotCompatible, agent_event_kind::protocol_error},
      {"an E2 node's connection update failure", true, e2ap::e2connection_update_failure{1, om, {}, {}}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"an E2 node's modification response", true,
       e2ap::ric_subscription_modification_response{kReq, kRf, {}, {}, {}, {}, {}, {}}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"an E2 node's modification failure", true, e2ap::ric_subscription_modification_failure{kReq, kRf, om, {}},
       kNotCompatible, agent_event_kind::protocol_error},
      {"an E2 node's query response", true, e2ap::ric_query_response{kReq, kRf, {1}}, kNotCompatible,
       agent_event_kind::protocol_error},
      {"an E2 node's query failure", true, e2ap::ric_query_failure{kReq, kRf, om, {}}, kNotCompatible,
       agent_event_kind::protocol_error},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.up);
    agent_phase const before = s_->phase();
    feed(c.msg);
    EXPECT_EQ(kinds(), std::vector<agent_event_kind>{c.event});
    // A message out of place must not move the session. In particular, a setup answer with the
    // wrong transaction id leaves it waiting for the right one.
    EXPECT_EQ(s_->phase(), before);
    EXPECT_FALSE(out_.close);
    // An error indication is recorded but not answered. Replying with another one could make two
    // peers send them to each other without end.
    if (!c.error_indication) {
      EXPECT_TRUE(out_.send.empty());
      continue;
    }
    ASSERT_EQ(out_.send.size(), 1u);
    auto const e = std::get<e2ap::error_indication>(wire(out_.send[0]).msg);
    EXPECT_EQ(e.cause, c.error_indication);
    // The error repeats the request id when the offending message has one, so the RIC can tell
    // which request it concerns. The expected value is worked out from the input and is empty for
    // messages without an id.
    EXPECT_EQ(e.request, e2sess::request_of(c.msg));
    ASSERT_TRUE(e.diagnostics && e.diagnostics->procedure_code);
    EXPECT_EQ(*e.diagnostics->procedure_code, static_cast<uint8_t>(e2ap::procedure_of(c.msg)));
    // The procedure code alone is ambiguous, as a request and its response share it; the
    // triggering kind says which of them was at fault.
    EXPECT_EQ(e.diagnostics->triggering, e2ap::kind_of(c.msg));
  }
}

// What the codec cannot hand over as a message: the answer.
TEST_F(AgentSession, UndecodableInput)
{
  // Must decode to kReq, and rf to kRf (0x95 is 149), because the subscription case compares the
  // answer's request id with kReq.
  std::vector<uint8_t> const req_id = {0x00, 0x03, 0xe9, 0x00, 0x07};
  std::vector<uint8_t> const rf = {0x00, 0x95};
  std::vector<uint8_t> const details = {0x00, 0x04, 0x0a, 0x00, 0x00, 0x00, 0x00,
                                        0x00, 0x13, 0x40, 0x03, 0x00, 0x01, 0x00};
  // The answer depends on what could still be read. A request whose procedure is known gets that
  // procedure's own failure. Bytes that are no PDU, unknown procedures and broken responses get an
  // error indication. In raw_pdu the third argument is the criticality: 0 reject, 1 ignore, 2
  // notify, so the unknown procedure 40 is reported with 2 and dropped silently with 1.
  struct {
    char const* name;
    std::vector<uint8_t> bytes;
    answer_kind answer;
    std::optional<e2ap::cause> cause;
    // False where an answer carries no diagnostics: with garbage or an unknown PDU alternative
    // there is no procedure to name.
    bool diagnostics;
  } const cases[] = {
      {"garbage", {0x1f, 0xff}, error_indication, protocol(e2ap::cause_protocol::transfer_syntax_error), false},
      {"extension alternative of the PDU",
       {0x80, 0x01, 0x00, 0x00},
       error_indication,
       protocol(e2ap::cause_protocol::abstract_syntax_error_falsely_constructed_message),
       false},
      {"unknown procedure, reject", raw_pdu(0, 17, 0, {}), error_indication,
       protocol(e2ap::cause_protocol::abstract_syntax_error_reject), true},
      {"unknown procedure, notify", raw_pdu(0, 40, 2, {}), error_indication,
       protocol(e2ap::cause_protocol::abstract_syntax_error_ignore_and_notify), true},
      {"unknown procedure, ignore", raw_pdu(0, 40, 1, {}), nothing, std::nullopt, false},
      {"subscription without its details", raw_pdu(0, 8, 0, {{29, 0, req_id}, {5, 0, rf}}), sub_failure,
       protocol(e2ap::cause_protocol::abstract_syntax_error_reject), true},
      {"subscription with an unknown reject IE",
       raw_pdu(0, 8, 0, {{29, 0, req_id}, {5, 0, rf}, {30, 0, details}, {999, 0, {1}}}), sub_failure,
       protocol(e2ap::cause_protocol::abstract_syntax_error_reject), true},
      {"control without its message", raw_pdu(0, 4, 0, {{29, 0, req_id}, {5, 0, rf}, {22, 0, {0x01, 0x01}}}),
       control_failure, protocol(e2ap::cause_protocol::abstract_syntax_error_reject), true},
      {"delete without the RAN function", raw_pdu(0, 9, 0, {{29, 0, req_id}}), delete_failure,
       protocol(e2ap::cause_protocol::abstract_syntax_error_reject), true},
      {"response without its admitted list", raw_pdu(1, 8, 0, {{29, 0, req_id}, {5, 0, rf}}), error_indication,
       protocol(e2ap::cause_protocol::abstract_syntax_error_reject), true},
      {"an error indication with a bad IE", raw_pdu(0, 2, 1, {{1, 1, {0xff, 0xff, 0xff}}}), nothing, std::nullopt,
       false},
      {"modification with a list that does not decode",
       raw_pdu(0, 14, 0, {{29, 0, req_id}, {5, 0, rf}, {65, 1, {0x88}}}), outcome,
       protocol(e2ap::cause_protocol::abstract_syntax_error_reject), true},
      {"query without its definition", raw_pdu(0, 16, 0, {{29, 0, req_id}, {5, 0, rf}, {95, 0, {0x01, 0x01}}}), outcome,
       protocol(e2ap::cause_protocol::abstract_syntax_error_reject), true},
      {"connection update with an unknown reject IE", raw_pdu(0, 11, 0, {{49, 0, {0x00, 0x06}}, {999, 0, {1}}}),
       outcome, protocol(e2ap::cause_protocol::abstract_syntax_error_reject), true},
      {"removal with an unknown reject IE", raw_pdu(0, 13, 0, {{49, 0, {0x00, 0x06}}, {999, 0, {1}}}), outcome,
       protocol(e2ap::cause_protocol::abstract_syntax_error_reject), true},
      {"service query without its TransactionID", raw_pdu(0, 6, 1, {}), error_indication,
       protocol(e2ap::cause_protocol::abstract_syntax_error_reject), true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    feed_bytes(c.bytes);
    if (c.answer == nothing) {
      EXPECT_TRUE(out_.send.empty());
      // Input that may be ignored is not counted either, so it cannot bring the session closer to
      // closing.
      EXPECT_EQ(s_->counters().protocol_errors, 0u);
      continue;
    }
    ASSERT_EQ(out_.send.size(), 1u);
    e2ap::pdu const got = wire(out_.send[0]).msg;
    // The cause sits in a different struct for each kind of answer, so the helper fetches it
    // before the switch looks at the exact type.
    EXPECT_EQ(cause_in(got), c.cause);
    std::optional<e2ap::criticality_diagnostics> d;
    switch (c.answer) {
      case error_indication: d = std::get<e2ap::error_indication>(got).diagnostics; break;
      case sub_failure: {
        auto const& f = std::get<e2ap::ric_subscription_failure>(got);
        // The request id was decoded before the fault was met, and the failure has to carry it or
        // the RIC could not match it to its request.
        EXPECT_EQ(f.request, kReq);
        d = f.diagnostics;
        break;
      }
      case control_failure: d = std::get<e2ap::ric_control_failure>(got).diagnostics; break;
      case delete_failure: d = std::get<e2ap::ric_subscription_delete_failure>(got).diagnostics; break;
      case outcome:
        // The second byte of these PDUs is the procedure code, so the answer can be checked
        // against the input without listing the expected type in the table.
        EXPECT_EQ(static_cast<uint8_t>(e2ap::procedure_of(got)), c.bytes[1]);
        EXPECT_EQ(e2ap::kind_of(got), e2ap::message_kind::unsuccessful);
        std::visit(
            [&](auto const& m) {
              // The lambda is compiled for every message type in the variant, including those
              // without diagnostics. The constexpr condition removes the assignment for them; an
              // ordinary if would not compile.
              if constexpr (requires { m.diagnostics; }) d = m.diagnostics;
            },
            got);
        break;
      default: break;
    }
    EXPECT_EQ(d.has_value(), c.diagnostics);
    if (d && d->procedure_code) {
      EXPECT_EQ(*d->procedure_code, c.bytes[1]);
    }
    // One bad message counts once and is below the limit, so the session stays up.
    EXPECT_EQ(s_->counters().protocol_errors, 1u);
    EXPECT_EQ(s_->phase(), agent_phase::up);
  }
}

// An unknown IE marked notify must be reported but must not stop the request. The same IE marked
// reject makes a message fail, as the table of undecodable input shows.
TEST_F(AgentSession, NotifyIEsAreReportedAndTheMessageServed)
{
  make();
  feed(sub_request(10));
  out_.clear();
  feed_bytes(raw_pdu(0, 9, 0, {{29, 0, {0x00, 0x03, 0xe9, 0x00, 0x07}}, {5, 0, {0x00, 0x95}}, {999, 2, {0x01}}}));
  // Two messages in a fixed order: first the report about IE 999, then the normal answer to the
  // delete.
  ASSERT_EQ(out_.send.size(), 2u);
  auto const e = std::get<e2ap::error_indication>(wire(out_.send[0]).msg);
  EXPECT_EQ(e.cause, protocol(e2ap::cause_protocol::abstract_syntax_error_ignore_and_notify));
  ASSERT_TRUE(e.diagnostics.has_value());
  EXPECT_EQ(e.diagnostics->ies,
            (std::vector<e2ap::ie_diagnostic>{{e2ap::criticality::notify, 999, e2ap::error_type::not_understood}}));
  EXPECT_EQ(std::get<e2ap::ric_subscription_delete_response>(out_.send[1]).request, kReq);
  EXPECT_EQ(s_->subscriptions(), 0u);
  EXPECT_EQ(s_->counters().protocol_errors, 0u);
}

TEST_F(AgentSession, ClosesAfterTooManyProtocolErrors)
{
  e2sess::agent_config cfg = agent_cfg();
  cfg.max_protocol_errors = 3;
  make(true, cfg);
  // Gives the session a running timer, so the deadline check after the close proves that closing
  // stops it.
  feed(sub_request(10));
  for (int i = 1; i <= 3; ++i) {
    // Clearing before each message ties the close flag to that message: it must be false after the
    // first and second error and true after the third.
    out_.clear();
    feed(e2ap::reset_response{1, {}});
    EXPECT_EQ(out_.close, i == 3) << i;
  }
  EXPECT_EQ(s_->phase(), agent_phase::closed);
  // The closing event comes last, after whatever the third error itself reported.
  EXPECT_EQ(kinds().back(), agent_event_kind::closing);
  EXPECT_EQ(s_->deadline(), e2sess::no_deadline);
  out_.clear();
  feed(sub_request(10, {1, 9}));  // closed: nothing more is answered
  // Well past the first report's due time of 10, so a subscription that survived the close would
  // send here.
  s_->on_timer(1000, out_);
  EXPECT_TRUE(out_.send.empty());
  EXPECT_TRUE(out_.events.empty());
}

// What a RIC may start beyond subscription, control, delete and reset.
TEST_F(AgentSession, ServiceQueryIsAnsweredWithAServiceUpdate)
{
  using ids = std::vector<e2ap::ran_function_id_item>;
  // The session compares the list in the query with its own single function, 149 at revision 1,
  // and sends the difference. For a RIC holding {2, 1} and {3, 4}, it deletes both and adds 149. A
  // matching id with another revision is a modification.
  struct {
    char const* name;
    ids accepted;  // what the query says the RIC holds
    size_t added, modified;
    ids deleted;
  } const cases[] = {
      {"no list: everything added", {}, 1, 0, {}},
      {"the function as announced: no lists", {{kRf, 1}}, 0, 0, {}},
      {"another revision: modified", {{kRf, 2}}, 0, 1, {}},
      {"functions the node lacks: deleted, its own added", {{2, 1}, {3, 4}}, 1, 0, {{2, 1}, {3, 4}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    feed(e2ap::ric_service_query{200, c.accepted});
    ASSERT_EQ(out_.send.size(), 1u);
    auto const u = std::get<e2ap::ric_service_update>(wire(out_.send[0]).msg);
    EXPECT_EQ(u.transaction_id, 6);  // the session's own: the setup's was 5
    EXPECT_EQ(u.added.size(), c.added);
    EXPECT_EQ(u.modified.size(), c.modified);
    // Added and modified entries have the same type and must both describe the node's one function
    // in full, so they are checked in one loop.
    for (auto const* l : {&u.added, &u.modified}) {
      for (auto const& f : *l) {
        EXPECT_EQ(f.id, kRf);
        EXPECT_EQ(f.oid, "0.0.0.0.0.0.0.0.1.149.0");
      }
    }
    EXPECT_EQ(u.deleted, c.deleted);
    EXPECT_EQ(kinds(), std::vector<agent_event_kind>{agent_event_kind::service_update});
  }
  // Its answers are reported; an answer for another transaction is out of state.
  out_.clear();
  // Continues with the session of the last table row, whose update with transaction 6 is still
  // unanswered.
  feed(e2ap::ric_service_update_acknowledge{6, {{kRf, 1}}, {}});
  EXPECT_TRUE(out_.send.empty());
  EXPECT_EQ(kinds(), std::vector<agent_event_kind>{agent_event_kind::service_update});
  EXPECT_FALSE(out_.events[0].cause.has_value());
  out_.clear();
  // The same acknowledgement again. The update is settled by now, so it counts as out of state and
  // accounts for the single protocol error expected at the end.
  feed(e2ap::ric_service_update_acknowledge{6, {{kRf, 1}}, {}});
  EXPECT_EQ(std::get<e2ap::error_indication>(out_.send.at(0)).cause, kNotCompatible);
  out_.clear();
  // Starts a second update, which takes the next transaction id, 7. The failure below has to use
  // that id and not the query's 201.
  feed(e2ap::ric_service_query{201, {}});
  e2ap::cause const limit{e2ap::cause_kind::ric_service, e2ap::cause_ric_service::ric_resource_limit};
  feed(e2ap::ric_service_update_failure{7, limit, e2ap::time_to_wait::v5s, {}});
  // A failed update is passed to the caller through the event's cause. It is a valid answer, so it
  // neither counts as a protocol error nor ends the session.
  EXPECT_EQ(out_.events.back().cause, limit);
  EXPECT_EQ(s_->counters().protocol_errors, 1u);
  EXPECT_EQ(s_->phase(), agent_phase::up);
}

TEST_F(AgentSession, ConnectionUpdateIsAcknowledgedWithTheEndpointsItCannotAdd)
{
  make();
  // One endpoint has a port and the other does not, which shows that the optional part comes back
  // unchanged in the failed list.
  e2ap::tnl_information const a{{10, 0, 2, 1}, 32, 36421}, b{{10, 0, 2, 2}, 32, {}}, gone{{10, 0, 2, 9}, 32, {}};
  feed(e2ap::e2connection_update{
      6, {{a, e2ap::tnl_usage::ric_service}, {b, e2ap::tnl_usage::both}}, {gone}, {{gone, e2ap::tnl_usage::both}}});
  ASSERT_EQ(out_.send.size(), 1u);
  auto const ack = std::get<e2ap::e2connection_update_acknowledge>(wire(out_.send[0]).msg);
  e2ap::cause const c{e2ap::cause_kind::transport, e2ap::cause_transport::transport_resource_unavailable};
  EXPECT_EQ(ack.transaction_id, 6);
  EXPECT_TRUE(ack.setup.empty());
  // Both additions are returned as failed, in order. The endpoint named for removal and
  // modification appears in neither list.
  EXPECT_EQ(ack.setup_failed, (std::vector<e2ap::connection_failed_item>{{a, c}, {b, c}}));
  out_.clear();
  // An update with nothing in it is still acknowledged, with its own transaction id and empty
  // lists.
  feed(e2ap::e2connection_update{7, {}, {}, {}});
  EXPECT_EQ(std::get<e2ap::e2connection_update_acknowledge>(wire(out_.send.at(0)).msg),
            (e2ap::e2connection_update_acknowledge{7, {}, {}}));
  EXPECT_EQ(kinds(), std::vector<agent_event_kind>{agent_event_kind::connection_update});
  EXPECT_FALSE(out_.close);
}

// A modification succeeds if at least one thing it asks for can be done, and the rest is reported
// per action. If nothing can be done, or the request contradicts itself, it fails as a whole and
// the old period of 10 stays.
TEST_F(AgentSession, ModificationChangesThePeriod)
{
  using e2ap::action_type;
  using causes = std::vector<e2ap::action_cause>;
  e2ap::cause const unsupported = ric_request(e2ap::cause_ric_request::action_not_supported);
  // Without a trigger the request leaves the period alone; with no action lists either, it asks
  // for nothing and is refused.
  auto mod = [](std::optional<e2ap::bytes> et) {
    return e2ap::ric_subscription_modification_request{kReq, kRf, std::move(et), {}, {}, {}};
  };
  auto with = [&](std::function<void(e2ap::ric_subscription_modification_request&)> f,
                  std::optional<e2ap::bytes> et = {}) {
    auto m = mod(std::move(et));
    f(m);
    return m;
  };
  struct {
    char const* name;
    e2ap::ric_subscription_modification_request req;
    std::optional<e2ap::cause> failure;
    int64_t period;  // after
    // An empty optional means that the list is absent from the response, which is different from a
    // list with no entries.
    std::optional<std::vector<uint8_t>> modified;
    std::optional<causes> failed_modify, failed_add, failed_remove;
  } const cases[] = {
      {"a new period", mod(trigger_of(20)), std::nullopt, 20, {}, {}, {}, {}},
      {"a new period, actions that cannot be",
       with(
           [](auto& m) {
             // Nothing here can be done for the actions: 9 does not exist, 1 cannot take a new
             // definition, 2 would be a second report and 3 is an insert. The new period of 30 is
             // possible, so the answer is a response listing four failures.
             m.remove = std::vector<uint8_t>{9};
             m.modify = std::vector<e2ap::action_to_modify>{{1, e2ap::bytes{1}, {}, {}}};
             m.add = std::vector<e2ap::action_to_add>{{2, action_type::report, {}, 0, {}},
                                                      {3, action_type::insert, {}, 0, {}}};
           },
           trigger_of(30)),
       std::nullopt,
       30,
       {},
       causes{{1, unsupported}},
       causes{{2, ric_request(e2ap::cause_ric_request::excessive_actions)}, {3, unsupported}},
       causes{{9, unsupported}}},
      {"the execution order only",
       with([](auto& m) {
         // Changing the order alone is accepted, so action 1 is listed as modified and the period
         // stays at 10.
         m.modify = std::vector<e2ap::action_to_modify>{{1, {}, 3, {}}};
       }),
       std::nullopt,
       10,
       std::vector<uint8_t>{1},
       {},
       {},
       {}},
      {"a subsequent action only",
       with([](auto& m) {
         // An unsupported change with no trigger beside it leaves nothing that succeeds, so the
         // whole request fails with that action's cause.
         m.modify = std::vector<e2ap::action_to_modify>{
             {1, {}, {}, e2ap::subsequent_action{e2ap::subsequent_action_type::wait, 2}}};
       }),
       unsupported,
       10,
       {},
       {},
       {},
       {}},
      {"nothing asked", mod({}), ric_request(e2ap::cause_ric_request::unspecified), 10, {}, {}, {}, {}},
      {"a trigger the face refuses",
       mod(e2ap::bytes{10, 0, 0}),
       ric_request(e2ap::cause_ric_request::event_trigger_not_supported),
       10,
       {},
       {},
       {},
       {}},
      {"a period over an hour",
       mod(trigger_of(3600 * 1000 + 1)),
       ric_request(e2ap::cause_ric_request::event_trigger_not_supported),
       10,
       {},
       {},
       {},
       {}},
      {"the only action removed",
       with([](auto& m) { m.remove = std::vector<uint8_t>{1}; }, trigger_of(20)),
       ric_request(e2ap::cause_ric_request::unspecified),
       10,
       {},
       {},
       {},
       {}},
      {"an action id in two lists",
       with(
           [](auto& m) {
             // The same id in two lists is refused outright, even though the new trigger by itself
             // would have been accepted.
             m.remove = std::vector<uint8_t>{4};
             m.add = std::vector<e2ap::action_to_add>{{4, action_type::report, {}, 0, {}}};
           },
           trigger_of(20)),
       ric_request(e2ap::cause_ric_request::duplicate_action),
       10,
       {},
       {},
       {},
       {}},
      {"another request id",
       with(
           [](auto& m) {
             m.request = {1001, 99};
           },
           trigger_of(20)),
       ric_request(e2ap::cause_ric_request::request_id_unknown),
       10,
       {},
       {},
       {},
       {}},
      {"another RAN function",
       with([](auto& m) { m.ran_function = 150; }, trigger_of(20)),
       ric_request(e2ap::cause_ric_request::ran_function_id_invalid),
       10,
       {},
       {},
       {},
       {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    feed(sub_request(10), 0);
    out_.clear();
    // Arrives at 5, halfway through the first period, so a timer restarted from the modification
    // differs from one left running.
    feed(c.req, 5);
    ASSERT_EQ(out_.send.size(), 1u);
    e2ap::pdu const got = wire(out_.send[0]).msg;
    EXPECT_EQ(e2sess::request_of(got), c.req.request);
    // The event has the same kind for a refused modification; only the cause shows the difference.
    ASSERT_EQ(kinds(), std::vector<agent_event_kind>{agent_event_kind::subscription_modified});
    EXPECT_EQ(out_.events[0].cause, c.failure);
    if (c.failure) {
      EXPECT_EQ(std::get<e2ap::ric_subscription_modification_failure>(got).cause, *c.failure);
    } else {
      auto const r = std::get<e2ap::ric_subscription_modification_response>(got);
      EXPECT_EQ(r.modified, c.modified);
      EXPECT_EQ(r.failed_to_modify, c.failed_modify);
      EXPECT_EQ(r.failed_to_add, c.failed_add);
      EXPECT_EQ(r.failed_to_remove, c.failed_remove);
      EXPECT_EQ(r.removed, std::nullopt);
      EXPECT_EQ(r.added, std::nullopt);
      EXPECT_EQ(out_.events[0].period_ms, c.period);
    }
    // The deadline check below relies on no row setting 10 as a new period. If the period is still
    // 10, the first deadline of 10 must stand. Otherwise it is counted from the modification: 5 +
    // 20 = 25 or 5 + 30 = 35.
    EXPECT_EQ(s_->period_ms(), c.period);
    // A new period starts from the modification.
    EXPECT_EQ(s_->deadline(), c.period == 10 ? 10 : 5 + c.period);
    EXPECT_EQ(s_->subscriptions(), 1u);
    EXPECT_EQ(s_->counters().protocol_errors, 0u);
  }
}

// Queries are decoded and answered, but with a failure: information unavailable for the node's own
// function, an invalid id for another. Neither counts as a protocol error.
TEST_F(AgentSession, QueriesAreAnsweredWithAStandardCause)
{
  make();
  feed(e2ap::ric_query_request{{1001, 8}, kRf, {1}, {0, 2}});
  EXPECT_EQ(std::get<e2ap::ric_query_failure>(wire(out_.send.at(0)).msg),
            (e2ap::ric_query_failure{
                {1001, 8}, kRf, ric_request(e2ap::cause_ric_request::requested_information_unavailable), {}}));
  out_.clear();
  feed(e2ap::ric_query_request{{1001, 9}, 150, {}, {}});
  EXPECT_EQ(std::get<e2ap::ric_query_failure>(wire(out_.send.at(0)).msg).cause,
            ric_request(e2ap::cause_ric_request::ran_function_id_invalid));
  EXPECT_EQ(kinds(), std::vector<agent_event_kind>{agent_event_kind::query});
  EXPECT_EQ(s_->counters().protocol_errors, 0u);
}

// The response and the close flag arrive in the same output, so the caller has to send what is in
// it before closing the connection, or the RIC would not get its answer.
TEST_F(AgentSession, RemovalIsAnsweredThenCloses)
{
  make();
  feed(sub_request(10));
  out_.clear();
  feed(e2ap::e2_removal_request{7});
  ASSERT_EQ(out_.send.size(), 1u);
  EXPECT_EQ(std::get<e2ap::e2_removal_response>(wire(out_.send[0]).msg).transaction_id, 7);
  EXPECT_TRUE(out_.close);
  EXPECT_EQ(s_->phase(), agent_phase::closed);
  EXPECT_EQ(s_->subscriptions(), 0u);
  EXPECT_EQ(s_->deadline(), e2sess::no_deadline);
  EXPECT_EQ(kinds(), std::vector<agent_event_kind>{agent_event_kind::removed});
}

}  // namespace
