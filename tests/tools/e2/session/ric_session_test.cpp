/*
 * Drives e2sess::ric_session without sockets, threads or a clock: the tests feed it decoded PDUs
 * and a time in milliseconds, then inspect what it wants sent, which events it raised and whether
 * it wants to close. RicSession plays the node by hand, one message at a time, while Linked joins
 * the session to a real agent session and passes messages between them until both are quiet.
 * Output piles up in out_ across calls until a test clears it, so positions such as send[1] or
 * events[0] count from the last clear. Indications go to recording_host instead, and make() gives
 * each scenario a fresh host and session.
 */
#include "e2/session/ric_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "session_test_util.h"
#include "tools/e2ap/e2ap_interop_util.h"

namespace {

using namespace session_test;
using e2sess::control_status;
using e2sess::ric_event_kind;
using e2sess::ric_output;
using e2sess::ric_phase;
using e2sess::ric_session;

// The RAN function id that the session looks for: a setup request listing other functions alone is
// refused with ran_function_id_invalid. The hand-written bytes {0x00, 0x95} further down are this
// same number.
constexpr uint16_t kRf = 149;

// Built field by field: GCC 12 at -O3 warns falsely on the nested aggregate.
e2ap::component_config_addition component()
{
  // The interface kind keeps its default. ConfigurationUpdatesAcknowledgeEveryComponent later
  // addresses this component as {ng, "amf"} and expects the session to know it, so the default and
  // the name both matter there.
  e2ap::component_config_addition c;
  c.id.name = "amf";
  c.request_part.push_back(1);
  c.response_part.push_back(3);
  return c;
}

// What the host saw. Indications are kept as what a store would record.
struct seen_indication {
  e2ap::ric_request_id request;
  std::optional<uint16_t> sn;
  uint32_t bearers;
  int64_t tstamp;
  // 0 when the indication carried no bearers, so 0 alone does not prove that a first bearer was
  // present.
  uint32_t first_txpdu_pkts;
};

// Stands in for the application behind the session. It copies plain values out of each indication
// and takes ownership of the first three objects only; the later ones stay with the caller, which
// lets a test see whether the session reuses its object.
struct recording_host : e2sess::ric_host {
  // Value-initialised, this admits the node: the tests that leave it alone get through setup. A
  // test that wants a refusal has to set it after make(), which replaces the whole host.
  e2sess::setup_answer answer{};
  std::vector<std::string> asked;
  std::vector<seen_indication> inds;
  std::vector<e2sess::decoded_indication> kept;  // the first few, owned past the call
  // Compared by address and not dereferenced. The count is meaningful because the kept objects
  // stay alive, so their addresses cannot be handed out again to a later indication.
  std::set<e2sm::indication const*> objects;     // every object an indication came in
  e2sess::setup_answer admit(e2ap::e2setup_request const&, std::string const& node_text) override
  {
    asked.push_back(node_text);
    return answer;
  }
  void on_indication(e2sess::decoded_indication&& ind) override
  {
    // Everything read through ind.data has to come before the move at the end, which may leave ind
    // without its record.
    e2sm::bearer_rows const r = ind.data->rows();
    objects.insert(ind.data.get());
    inds.push_back({ind.request, ind.sn, static_cast<uint32_t>(r.bearers.size()), r.tstamp,
                    r.bearers.empty() ? 0 : r.bearers[0].txpdu_pkts});
    // The parameter is an rvalue reference, so nothing is moved unless this line does it. From the
    // fourth indication on, the object is left with the session.
    if (kept.size() < 3) kept.push_back(std::move(ind));
  }
};

// Makes a node's setup request with values the tests compare literally: transaction id 7 is echoed
// in the answer, the PLMN and 3584 come back as the text "gnb-001-01-3584", and each function has
// revision 3, hence the accepted item {149, 3}.
e2ap::e2setup_request setup_request(std::vector<uint16_t> functions, size_t components = 1)
{
  e2ap::e2setup_request m;
  m.transaction_id = 7;
  m.node.gnb.plmn.octets = {0x00, 0xf1, 0x10};
  m.node.gnb.value = 3584;
  for (uint16_t f : functions) m.functions.push_back({f, {'E', '2'}, 3, "1.2.3"});
  // The components are identical copies. With components = 3 the setup response is still expected
  // to hold three acknowledgements, one per listed entry.
  for (size_t i = 0; i < components; ++i) m.components.push_back(component());
  return m;
}

// Public: the case tables' lambdas drive the fixture through a reference.
class RicSession : public faces {
 public:
  // What the faces made goes before the faces do.
  void TearDown() override
  {
    // The session was built with a reference to host_, so it goes first. The host follows because
    // its kept indications hold records that the model made, and the model belongs to the faces.
    s_.reset();
    host_ = recording_host{};
    faces::TearDown();
  }

  // Starts a scenario from nothing at time 0. The host is replaced too, so its recorded calls and
  // any answer set earlier are lost.
  ric_session& make(e2sess::ric_config c = {})
  {
    // A null model means that no configuration was passed. A test that changes one setting
    // therefore starts from ric_cfg(), since a config without a model would be replaced as a whole
    // and the change lost.
    if (c.model == nullptr) c = ric_cfg();
    host_ = recording_host{};
    s_ = std::make_unique<ric_session>(c, host_, 0);
    out_.clear();
    return *s_;
  }

  // Passes the message through wire() and hands the result to the session as received at `now`.
  // Output is appended to what out_ already holds: a test that calls reset() and then feeds the
  // reset response finds the request at send[0] and the new subscription at send[1].
  ric_output& feed(e2ap::pdu const& p, int64_t now = 0)
  {
    s_->on_decoded(wire(p), now, out_);
    return out_;
  }

  // Set up; when `subscribed`, the subscription answered too. Output cleared.
  e2ap::ric_subscription_request up(bool subscribed = true, e2sess::ric_config c = {})
  {
    // Because of make(), calling up() again inside a loop gives each case a new session, whose
    // first subscription has the id {1001, 1}.
    make(c);
    feed(setup_request({kRf}));
    // send[0] is the setup response and send[1] the subscription request. It is copied out because
    // out_ is cleared below, and at() throws if the setup was refused and only one message is
    // there.
    e2ap::ric_subscription_request sub = std::get<e2ap::ric_subscription_request>(out_.send.at(1));
    // Admits action 1, the one action the session asks for. Without this answer the session stays
    // in the subscribing phase with its response timer running.
    if (subscribed) feed(e2ap::ric_subscription_response{sub.request, kRf, {1}, std::nullopt});
    out_.clear();
    return sub;
  }

  // A well-formed indication of `req` as the agent face would make it.
  e2ap::ric_indication indication(e2ap::ric_request_id req, uint16_t sn = 0)
  {
    // The agent face builds the bytes from the state of g_ran at this moment, so a test that wants
    // another number of bearers sets g_ran.bearers before the call.
    sm_ind_data_t d = agent_face_->proc.on_indication(agent_face_, nullptr);
    e2ap::ric_indication m;
    m.request = req;
    // Function, action and the caller's request id together are what a subscribed session accepts.
    // Tests of refusals change one of them and leave the others right, so that the expected cause
    // can come from one place.
    m.ran_function = kRf;
    m.action_id = 1;
    m.sn = sn;
    m.header.assign(d.ind_hdr, d.ind_hdr + d.len_hdr);
    m.message.assign(d.ind_msg, d.ind_msg + d.len_msg);
    // Frees the buffers behind d; the two assign() calls above have already copied the header and
    // message into m.
    free_sm_ind_data(&d);
    return m;
  }

  // Reduces the events to their kinds, in the order raised, so a test can compare the whole
  // sequence and notice an extra event as well as a missing one.
  std::vector<ric_event_kind> kinds() const
  {
    std::vector<ric_event_kind> k;
    for (auto const& e : out_.events) k.push_back(e.kind);
    return k;
  }

  // Returns the first event of this kind since out_ was last cleared, or nullptr. The pointer goes
  // into out_.events, so another feed or a clear may invalidate it.
  e2sess::ric_event const* find_event(ric_event_kind k) const
  {
    for (auto const& e : out_.events)
      if (e.kind == k) return &e;
    return nullptr;
  }

  // Declared before s_, so that even without TearDown() the session would be destroyed before the
  // host it refers to.
  recording_host host_;
  std::unique_ptr<ric_session> s_;
  ric_output out_;
};

// An agent session and a RIC session joined through the codec in memory.
class Linked : public RicSession {
 public:
  void SetUp() override
  {
    // The agent is built but not started. A test can still change host_.answer before the first
    // message flows.
    RicSession::SetUp();
    make();
    agent_ = std::make_unique<e2sess::agent_session>(agent_cfg());
  }

  // Delivers what either side sends until both are quiet.
  void pump()
  {
    // One round carries the agent's messages to the RIC and then the RIC's replies back, and
    // rounds repeat while either queue has something. Events are left alone and accumulate. Time
    // stands still: the whole exchange happens at now_.
    while (!ao_.send.empty() || !out_.send.empty()) {
      std::vector<e2ap::pdu> to_ric = std::move(ao_.send);
      // A moved-from vector is valid but its contents are unspecified, so it is cleared
      // explicitly. The batch is moved out first because delivering it makes the sessions append
      // to their output queues.
      ao_.send.clear();
      for (auto const& p : to_ric) s_->on_decoded(wire(p), now_, out_);
      std::vector<e2ap::pdu> to_agent = std::move(out_.send);
      out_.send.clear();
      for (auto const& p : to_agent) agent_->on_decoded(wire(p), now_, ao_);
    }
  }

  // The agent's timer fires when it asks; what it sends is delivered.
  void tick()
  {
    // Jumps straight to the agent's next deadline instead of waiting. This needs a running
    // subscription: without one the deadline is no_deadline, which is no usable time.
    now_ = agent_->deadline();
    agent_->on_timer(now_, ao_);
    pump();
  }

  std::unique_ptr<e2sess::agent_session> agent_;
  e2sess::agent_output ao_;
  // The one clock that both sessions see; tick() is what advances it.
  int64_t now_ = 0;
};

// One long life of a connection, each stage starting from the state the previous one left: setup
// and subscription, enough reports to wrap the sequence number, controls, a reset and an orderly
// stop. The stages cannot be reordered freely, since the reset stage compares with the request id
// seen in the first reports.
TEST_F(Linked, SetupSubscribeReportControlResetAndStop)
{
  agent_->start(now_, ao_);
  pump();
  EXPECT_EQ(host_.asked, std::vector<std::string>{"gnb-001-01-3584"});
  EXPECT_EQ(s_->node_text(), "gnb-001-01-3584");
  EXPECT_EQ(s_->phase(), ric_phase::subscribed);
  EXPECT_EQ(agent_->phase(), e2sess::agent_phase::up);
  // The agent learns this period from the event trigger in the RIC's subscription request, so
  // agreement here shows that the trigger survived the codec.
  EXPECT_EQ(agent_->period_ms(), 10);
  EXPECT_EQ(s_->period_ms(), 10);
  EXPECT_EQ(find_event(ric_event_kind::subscribed)->request.requestor, 1001);
  // Still 0 because pump() does not advance time; subscribed_ms() is the moment of the answer, not
  // a duration.
  EXPECT_EQ(s_->subscribed_ms(), 0);
  EXPECT_EQ(s_->last_indication_ms(), std::nullopt);

  // Indications: sequence numbers wrap at 65536, every one reaches the host
  // decoded, none is dropped.
  size_t const n = 65536 + 2;
  // Each tick yields one indication, 65538 in all. The last three carry the sequence numbers
  // 65535, 0 and 1.
  for (size_t i = 0; i < n; ++i) tick();
  ASSERT_EQ(host_.inds.size(), n);
  e2ap::ric_request_id const first = host_.inds[0].request;
  // ASSERT rather than EXPECT stops at the first mismatch, which the index printed by the sequence
  // number check locates. With EXPECT one early slip could print tens of thousands of failures.
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(host_.inds[i].sn, static_cast<uint16_t>(i)) << i;
    ASSERT_EQ(host_.inds[i].request, first);
    ASSERT_EQ(host_.inds[i].bearers, 2u);
    // The timestamp starts at 1 and does not wrap, so it would expose a lost or repeated
    // indication even where the 16-bit sequence number looks right again.
    ASSERT_EQ(host_.inds[i].tstamp, static_cast<int64_t>(i + 1));
  }
  EXPECT_EQ(host_.inds[0].first_txpdu_pkts, test_support::distinct_rb(0).txpdu_pkts);
  // Read after 65535 further indications have been decoded: an object the host has taken must not
  // be overwritten by the session's later decoding.
  EXPECT_EQ(host_.kept[2].data->rows().bearers[1].rbid, test_support::distinct_rb(1).rbid);
  // The three kept, then one the session decodes every later indication into.
  EXPECT_EQ(host_.objects.size(), 4u);
  EXPECT_EQ(s_->last_indication_ms(), now_);
  EXPECT_EQ(s_->counters().indications_dropped, 0u);
  EXPECT_EQ(s_->counters().protocol_errors, 0u);
  EXPECT_EQ(agent_->counters().protocol_errors, 0u);

  // Control: acknowledged when the RAN takes it, failed when the agent
  // refuses it; each outcome carries the ticket submit_control returned.
  out_.events.clear();
  // Zeroed first, so the bytes of pkt after the text are defined when the whole structure is
  // encoded.
  pkt_ctrl_req_data_t ok{};
  ok.msg.action = 7;
  strcpy(ok.msg.pkt, "hello");
  uint64_t const t1 = s_->submit_control(encoded(ok), now_, out_);
  pkt_ctrl_req_data_t bad{};
  // Fills the whole buffer and so leaves no terminating zero. The agent answers this with
  // control_message_invalid, and the request does not reach the RAN.
  memset(bad.msg.pkt, 'x', sizeof(bad.msg.pkt));
  // Submitted before anything is pumped, so both requests are outstanding at once and the tickets
  // are what tells their outcomes apart.
  uint64_t const t2 = s_->submit_control(encoded(bad), now_, out_);
  pump();
  ASSERT_EQ(kinds(), (std::vector<ric_event_kind>{ric_event_kind::control_outcome, ric_event_kind::control_outcome}));
  EXPECT_EQ(out_.events[0].ticket, t1);
  EXPECT_EQ(out_.events[0].status, control_status::acknowledged);
  EXPECT_EQ(out_.events[1].ticket, t2);
  EXPECT_EQ(out_.events[1].status, control_status::failed);
  EXPECT_EQ(out_.events[1].cause, ric_request(e2ap::cause_ric_request::control_message_invalid));
  // Only the first request got as far as the RAN; the refused one left no trace there.
  ASSERT_EQ(g_ran.ctrl.size(), 1u);
  EXPECT_EQ(g_ran.ctrl[0].msg.action, 7u);
  EXPECT_STREQ(g_ran.ctrl[0].msg.pkt, "hello");

  // Reset by the RIC: the agent stops, answers, is subscribed again under a
  // new request id, and counts from 0 again.
  out_.events.clear();
  s_->reset(now_, out_);
  // The old subscription counts as gone from the moment of the reset, before the agent has
  // answered. Once the exchange is pumped, the time is set again to the unchanged now_.
  EXPECT_EQ(s_->subscribed_ms(), std::nullopt);
  pump();
  EXPECT_EQ(s_->subscribed_ms(), now_);
  EXPECT_EQ(s_->phase(), ric_phase::subscribed);
  // One and not two: the agent dropped the old subscription on reset before taking the new one.
  EXPECT_EQ(agent_->subscriptions(), 1u);
  // Clears the indications alone, so that index 0 below is the first one under the new
  // subscription.
  host_.inds.clear();
  tick();
  ASSERT_EQ(host_.inds.size(), 1u);
  // A new id is what lets the session tell late indications of the old subscription from those of
  // the new one.
  EXPECT_NE(host_.inds[0].request, first);
  EXPECT_EQ(host_.inds[0].sn, 0);

  // Stop: the subscription is deleted on both sides, then the RIC closes.
  out_.events.clear();
  s_->stop(now_, out_);
  // The connection must stay open until the delete has been answered, otherwise the agent could
  // not send its answer.
  EXPECT_FALSE(out_.close);
  pump();
  EXPECT_EQ(agent_->subscriptions(), 0u);
  EXPECT_EQ(agent_->deadline(), e2sess::no_deadline);
  // The order is part of the contract: first the subscription ends, then the stop is complete, and
  // node_down comes last.
  EXPECT_EQ(kinds(), (std::vector<ric_event_kind>{ric_event_kind::unsubscribed, ric_event_kind::stopped,
                                                  ric_event_kind::node_down}));
  EXPECT_TRUE(out_.close);
  EXPECT_EQ(s_->phase(), ric_phase::closed);
  EXPECT_EQ(s_->counters().protocol_errors, 0u);
  EXPECT_EQ(agent_->counters().protocol_errors, 0u);
}

// A RIC's service query reaches the agent (as any RIC would send it): the
// agent's update goes to this RIC session, whose acknowledgement goes back;
// neither side counts a fault and the subscription runs on.
TEST_F(Linked, AServiceQueryRoundTripsThroughBothSessions)
{
  agent_->start(now_, ao_);
  pump();
  ASSERT_EQ(s_->phase(), ric_phase::subscribed);
  // Handed to the agent directly instead of through the RIC session. The agent's update waits in
  // ao_.send for the pump further down.
  agent_->on_decoded(wire(e2ap::ric_service_query{1, {}}), now_, ao_);
  ASSERT_EQ(ao_.send.size(), 1u);
  EXPECT_EQ(std::get<e2ap::ric_service_update>(ao_.send[0]).added.size(), 1u);
  out_.clear();
  // Drops the events of the setup but not ao_.send, which holds the update still to be delivered.
  // After this, the one agent event expected is the answer to that update.
  ao_.events.clear();
  pump();
  ASSERT_NE(find_event(ric_event_kind::service_update), nullptr);
  ASSERT_EQ(ao_.events.size(), 1u);
  EXPECT_EQ(ao_.events[0].kind, e2sess::agent_event_kind::service_update);
  EXPECT_FALSE(ao_.events[0].cause.has_value()) << ao_.events[0].text;
  // The update lists a function the RIC already holds. It is taken over in place, so the count
  // stays at 1.
  EXPECT_EQ(s_->functions().size(), 1u);
  EXPECT_EQ(s_->phase(), ric_phase::subscribed);
  EXPECT_EQ(s_->counters().protocol_errors, 0u);
  EXPECT_EQ(agent_->counters().protocol_errors, 0u);
  tick();
  EXPECT_EQ(host_.inds.size(), 1u);
}

TEST_F(Linked, ANodeTheHostRefusesIsToldWhyAndBothSidesClose)
{
  // Set after SetUp(), whose make() would have replaced it, and before the agent starts, because
  // the host is asked as soon as the setup request arrives.
  host_.answer = {false, {e2ap::cause_kind::ric_service, e2ap::cause_ric_service::ric_resource_limit}};
  agent_ = std::make_unique<e2sess::agent_session>(agent_cfg());
  agent_->start(0, ao_);
  pump();
  EXPECT_EQ(agent_->phase(), e2sess::agent_phase::closed);
  EXPECT_TRUE(ao_.close);
  ASSERT_EQ(ao_.events.size(), 1u);
  EXPECT_EQ(ao_.events[0].kind, e2sess::agent_event_kind::setup_refused);
  // The host's own cause travels through the setup failure to the agent unchanged.
  EXPECT_EQ(ao_.events[0].cause, host_.answer.cause);
  EXPECT_TRUE(out_.close);
  EXPECT_EQ(s_->phase(), ric_phase::closed);
}

// Feeds one setup request per case to a fresh session. A refusal is one failure message and a
// close; an acceptance is a response followed at once by the subscription request.
TEST_F(RicSession, SetupRequests)
{
  struct {
    char const* name;
    e2ap::e2setup_request req;
    bool admit;
    // The cause expected in the setup failure; empty means that the setup is accepted.
    std::optional<e2ap::cause> failure;
    // The session checks for RAN function 149 before it asks the host, so for the request listing
    // just 150 the host is not consulted.
    bool host_asked;
    // In the order of the request: from {150, 149, 2} function 149 is accepted, which leaves {150,
    // 2}.
    std::vector<uint16_t> rejected;
    size_t acks;
  } const cases[] = {
      {"RAN function 149", setup_request({kRf}), true, std::nullopt, true, {}, 1},
      {"149 among others", setup_request({150, kRf, 2}, 3), true, std::nullopt, true, {150, 2}, 3},
      {"no RAN function 149",
       setup_request({150}),
       true,
       ric_request(e2ap::cause_ric_request::ran_function_id_invalid),
       false,
       {},
       0},
      {"not admitted by the host",
       setup_request({kRf}),
       false,
       e2ap::cause{e2ap::cause_kind::ric_service, e2ap::cause_ric_service::ric_resource_limit},
       true,
       {},
       0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    // Has to follow make(), which resets the host. The cause is filled in for admitted cases as
    // well, but it shows up in the answer only when admit is false.
    host_.answer = {c.admit, {e2ap::cause_kind::ric_service, e2ap::cause_ric_service::ric_resource_limit}};
    feed(c.req);
    EXPECT_EQ(host_.asked.size(), c.host_asked ? 1u : 0u);
    if (c.failure) {
      ASSERT_EQ(out_.send.size(), 1u);
      auto const f = std::get<e2ap::e2setup_failure>(wire(out_.send[0]).msg);
      EXPECT_EQ(f.transaction_id, 7);
      EXPECT_EQ(f.cause, *c.failure);
      EXPECT_TRUE(out_.close);
      EXPECT_EQ(s_->phase(), ric_phase::closed);
      // No node_down here: the node was not announced with node_up, so there is nothing to take
      // back.
      EXPECT_EQ(kinds(), std::vector<ric_event_kind>{ric_event_kind::setup_refused});
      continue;
    }
    ASSERT_EQ(out_.send.size(), 2u);
    auto const r = std::get<e2ap::e2setup_response>(wire(out_.send[0]).msg);
    EXPECT_EQ(r.transaction_id, 7);
    EXPECT_EQ(r.ric, ric_cfg().ric);
    // The revision, 3, is the one that setup_request() gives to each function.
    EXPECT_EQ(r.accepted, (std::vector<e2ap::ran_function_id_item>{{kRf, 3}}));
    std::vector<uint16_t> rejected;
    for (auto const& x : r.rejected) {
      rejected.push_back(x.id);
      EXPECT_EQ(x.cause,
                (e2ap::cause{e2ap::cause_kind::ric_service, e2ap::cause_ric_service::ran_function_not_supported}));
    }
    EXPECT_EQ(rejected, c.rejected);
    EXPECT_EQ(r.components.size(), c.acks);
    auto const sub = std::get<e2ap::ric_subscription_request>(wire(out_.send[1]).msg);
    EXPECT_EQ(sub.request.requestor, 1001);
    EXPECT_EQ(sub.ran_function, kRf);
    // The trigger for a 10 ms report period, the value that the Linked test sees both sides settle
    // on.
    EXPECT_EQ(sub.event_trigger, trigger_of(10));
    ASSERT_EQ(sub.actions.size(), 1u);
    EXPECT_EQ(sub.actions[0].id, 1);
    EXPECT_EQ(sub.actions[0].type, e2ap::action_type::report);
    EXPECT_FALSE(out_.close);
    // The node counts as up, but the subscription is still open until its answer arrives.
    EXPECT_EQ(s_->phase(), ric_phase::subscribing);
    EXPECT_EQ(kinds(), std::vector<ric_event_kind>{ric_event_kind::node_up});
  }
}

// Every message a node may send at the wrong time, or never: the answer.
TEST_F(RicSession, OutOfStateMessages)
{
  e2ap::cause const om{e2ap::cause_kind::misc, e2ap::cause_misc::om_intervention};
  // How far the session is taken before the message arrives: just made, subscription asked for but
  // unanswered, or subscription answered.
  enum stage { fresh, subscribing, subscribed };
  // Built from the subscription the session asked for ({1001, 1}).
  e2ap::ric_request_id const sub{1001, 1};
  // Same requestor as the real subscription but another instance, so a session that matched on the
  // requestor alone would fail these cases.
  e2ap::ric_request_id const other{1001, 99};
  // Starts from a valid indication and lets f spoil a single field. The check on f is needed
  // because calling an empty std::function throws.
  auto ind = [this](e2ap::ric_request_id r, std::function<void(e2ap::ric_indication&)> f = {}) {
    e2ap::ric_indication m = indication(r);
    if (f) f(m);
    return e2ap::pdu(m);
  };
  struct {
    char const* name;
    stage at;
    e2ap::pdu msg;
    // Empty for the error indications as well, because answering one with another could go back
    // and forth without end. It is also empty for the second setup request, which gets a setup
    // failure and is checked separately below.
    std::optional<e2ap::cause> error_indication;  // else nothing is sent
    bool close;
    // The kind of the first event. Others may follow it, such as subscription_failed after an
    // error indication that names the pending subscription.
    ric_event_kind event;
  } const cases[] = {
      {"indication before setup", fresh, ind(sub), kNotCompatible, true, ric_event_kind::protocol_error},
      {"subscription response before setup", fresh, e2ap::ric_subscription_response{sub, kRf, {1}, {}}, kNotCompatible,
       true, ric_event_kind::protocol_error},
      {"reset before setup", fresh, e2ap::reset_request{1, om}, kNotCompatible, true, ric_event_kind::protocol_error},
      {"error indication before setup", fresh, e2ap::error_indication{{}, {}, {}, om, {}}, std::nullopt, true,
       ric_event_kind::error_indication},
      {"indication before the subscription is answered", subscribing, ind(sub),
       ric_request(e2ap::cause_ric_request::request_id_unknown), false, ric_event_kind::protocol_error},
      {"subscription failure", subscribing, e2ap::ric_subscription_failure{sub, kRf, om, {}}, std::nullopt, false,
       ric_event_kind::subscription_failed},
      {"error indication naming the subscription", subscribing, e2ap::error_indication{{}, sub, kRf, om, {}},
       std::nullopt, false, ric_event_kind::error_indication},
      {"indication for another request id", subscribed, ind(other),
       ric_request(e2ap::cause_ric_request::request_id_unknown), false, ric_event_kind::protocol_error},
      {"indication for another RAN function", subscribed,
       ind(sub, [](e2ap::ric_indication& m) { m.ran_function = 150; }),
       ric_request(e2ap::cause_ric_request::ran_function_id_invalid), false, ric_event_kind::protocol_error},
      {"indication for another action", subscribed, ind(sub, [](e2ap::ric_indication& m) { m.action_id = 2; }),
       ric_request(e2ap::cause_ric_request::action_not_supported), false, ric_event_kind::protocol_error},
      {"indication of type insert", subscribed,
       ind(sub, [](e2ap::ric_indication& m) { m.type = e2ap::indication_type::insert; }),
       ric_request(e2ap::cause_ric_request::action_not_supported), false, ric_event_kind::protocol_error},
      {"indication the face refuses", subscribed, ind(sub, [](e2ap::ric_indication& m) { m.message.pop_back(); }),
       ric_request(e2ap::cause_ric_request::unspecified), false, ric_event_kind::protocol_error},
      {"second setup request", subscribed, setup_request({kRf}), std::nullopt, false, ric_event_kind::protocol_error},
      {"subscription response for nothing", subscribed, e2ap::ric_subscription_response{other, kRf, {1}, {}},
       ric_request(e2ap::cause_ric_request::request_id_unknown), false, ric_event_kind::protocol_error},
      {"second subscription response", subscribed, e2ap::ric_subscription_response{sub, kRf, {1}, {}},
       ric_request(e2ap::cause_ric_request::request_id_unknown), false, ric_event_kind::protocol_error},
      {"subscription failure for nothing", subscribed, e2ap::ric_subscription_failure{other, kRf, om, {}},
       ric_request(e2ap::cause_ric_request::request_id_unknown), false, ric_event_kind::protocol_error},
      {"control acknowledge for nothing", subscribed, e2ap::ric_control_acknowledge{other, kRf, {}, {}},
       ric_request(e2ap::cause_ric_request::request_id_unknown), false, ric_event_kind::protocol_error},
      {"control failure for nothing", subscribed, e2ap::ric_control_failure{other, kRf, {}, om, {}, {}},
       ric_request(e2ap::cause_ric_request::request_id_unknown), false, ric_event_kind::protocol_error},
      {"delete response for nothing", subscribed, e2ap::ric_subscription_delete_response{sub, kRf},
       ric_request(e2ap::cause_ric_request::request_id_unknown), false, ric_event_kind::protocol_error},
      {"delete failure for nothing", subscribed, e2ap::ric_subscription_delete_failure{sub, kRf, om, {}},
       ric_request(e2ap::cause_ric_request::request_id_unknown), false, ric_event_kind::protocol_error},
      {"reset response for nothing", subscribed, e2ap::reset_response{1, {}}, kNotCompatible, false,
       ric_event_kind::protocol_error},
      {"a RIC's subscription request", subscribed, e2ap::ric_subscription_request{other, kRf, {1}, {{1, {}, {}, {}}}},
       kNotCompatible, false, ric_event_kind::protocol_error},
      {"a RIC's control request", subscribed, e2ap::ric_control_request{other, kRf, {}, {1}, {2}, {}}, kNotCompatible,
       false, ric_event_kind::protocol_error},
      {"a RIC's delete request", subscribed, e2ap::ric_subscription_delete_request{sub, kRf}, kNotCompatible, false,
       ric_event_kind::protocol_error},
      {"a RIC's setup failure", subscribed, e2ap::e2setup_failure{7, om, {}, {}}, kNotCompatible, false,
       ric_event_kind::protocol_error},
      {"error indication", subscribed, e2ap::error_indication{{}, other, kRf, om, {}}, std::nullopt, false,
       ric_event_kind::error_indication},
      {"service update before setup", fresh, e2ap::ric_service_update{1, {}, {}, {}}, kNotCompatible, true,
       ric_event_kind::protocol_error},
      {"delete required before setup", fresh, e2ap::ric_subscription_delete_required{{{sub, kRf, om}}}, kNotCompatible,
       true, ric_event_kind::protocol_error},
      {"modification required before setup", fresh,
       e2ap::ric_subscription_modification_required{sub, kRf, std::vector<e2ap::action_time_to_wait>{{1, 3}}, {}},
       kNotCompatible, true, ric_event_kind::protocol_error},
      {"removal before setup", fresh, e2ap::e2_removal_request{1}, kNotCompatible, true,
       ric_event_kind::protocol_error},
      {"modification response for nothing", subscribed,
       e2ap::ric_subscription_modification_response{sub, kRf, std::vector<uint8_t>{1}, {}, {}, {}, {}, {}},
       ric_request(e2ap::cause_ric_request::request_id_unknown), false, ric_event_kind::protocol_error},
      {"modification failure for nothing", subscribed, e2ap::ric_subscription_modification_failure{sub, kRf, om, {}},
       ric_request(e2ap::cause_ric_request::request_id_unknown), false, ric_event_kind::protocol_error},
      {"query response for nothing", subscribed, e2ap::ric_query_response{other, kRf, {1}},
       ric_request(e2ap::cause_ric_request::request_id_unknown), false, ric_event_kind::protocol_error},
      {"query failure for nothing", subscribed, e2ap::ric_query_failure{other, kRf, om, {}},
       ric_request(e2ap::cause_ric_request::request_id_unknown), false, ric_event_kind::protocol_error},
      {"connection update acknowledge for nothing", subscribed, e2ap::e2connection_update_acknowledge{1, {}, {}},
       kNotCompatible, false, ric_event_kind::protocol_error},
      {"connection update failure for nothing", subscribed, e2ap::e2connection_update_failure{1, om, {}, {}},
       kNotCompatible, false, ric_event_kind::protocol_error},
      {"removal response for nothing", subscribed, e2ap::e2_removal_response{1, {}}, kNotCompatible, false,
       ric_event_kind::protocol_error},
      {"removal failure for nothing", subscribed, e2ap::e2_removal_failure{1, om, {}}, kNotCompatible, false,
       ric_event_kind::protocol_error},
      {"a RIC's service query", subscribed, e2ap::ric_service_query{1, {}}, kNotCompatible, false,
       ric_event_kind::protocol_error},
      {"a RIC's service update acknowledge", subscribed, e2ap::ric_service_update_acknowledge{1, {}, {}},
       kNotCompatible, false, ric_event_kind::protocol_error},
      {"a RIC's service update failure", subscribed, e2ap::ric_service_update_failure{1, om, {}, {}}, kNotCompatible,
       false, ric_event_kind::protocol_error},
      {"a RIC's configuration update acknowledge", subscribed,
       e2ap::e2node_configuration_update_acknowledge{1, {}, {}, {}}, kNotCompatible, false,
       ric_event_kind::protocol_error},
      {"a RIC's configuration update failure", subscribed, e2ap::e2node_configuration_update_failure{1, om, {}, {}},
       kNotCompatible, false, ric_event_kind::protocol_error},
      {"a RIC's connection update", subscribed, e2ap::e2connection_update{1, {}, {}, {}}, kNotCompatible, false,
       ric_event_kind::protocol_error},
      {"a RIC's modification request", subscribed,
       e2ap::ric_subscription_modification_request{sub, kRf, e2ap::bytes{1}, {}, {}, {}}, kNotCompatible, false,
       ric_event_kind::protocol_error},
      {"a RIC's modification confirm", subscribed,
       e2ap::ric_subscription_modification_confirm{sub, kRf, std::vector<uint8_t>{1}, {}, {}, {}}, kNotCompatible,
       false, ric_event_kind::protocol_error},
      {"a RIC's modification refuse", subscribed, e2ap::ric_subscription_modification_refuse{sub, kRf, om, {}},
       kNotCompatible, false, ric_event_kind::protocol_error},
      {"a RIC's query request", subscribed, e2ap::ric_query_request{other, kRf, {1}, {2}}, kNotCompatible, false,
       ric_event_kind::protocol_error},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.at == fresh) {
      make();
    } else {
      // The messages in the table were built before any session existed, on the assumption that
      // the first subscription has the id {1001, 1}. This check stops the test if that no longer
      // holds, instead of letting the cases fail for the wrong reason.
      ASSERT_EQ(up(c.at == subscribed).request, sub);
    }
    ric_phase const before = s_->phase();
    feed(c.msg);
    ASSERT_FALSE(out_.events.empty());
    EXPECT_EQ(out_.events[0].kind, c.event);
    EXPECT_EQ(out_.close, c.close);
    // Holds for every row: an indication that is refused must not reach the host.
    EXPECT_TRUE(host_.inds.empty());
    if (c.close) {
      EXPECT_EQ(s_->phase(), ric_phase::closed);
    } else if (c.event == ric_event_kind::protocol_error) {
      // A protocol error is answered and counted but does not disturb a subscription that is
      // pending or running.
      EXPECT_EQ(s_->phase(), before);
    } else if (c.at == subscribing) {
      EXPECT_EQ(s_->phase(), ric_phase::idle);  // the subscription is refused
      // For the subscription failure this is the same event as the first one. For the error
      // indication it is a second event, which shows that the error was taken as the answer to the
      // pending request.
      EXPECT_EQ(kinds().back(), ric_event_kind::subscription_failed);
    }
    // A setup request has its own failure message, so the second one is refused with that and not
    // with an ErrorIndication. The phase check above has already shown that the first setup stays
    // in force.
    if (std::holds_alternative<e2ap::e2setup_request>(c.msg)) {
      ASSERT_EQ(out_.send.size(), 1u);
      EXPECT_EQ(std::get<e2ap::e2setup_failure>(wire(out_.send[0]).msg).cause, kNotCompatible);
      continue;
    }
    if (!c.error_indication) {
      EXPECT_TRUE(out_.send.empty());
      continue;
    }
    ASSERT_EQ(out_.send.size(), 1u);
    auto const e = std::get<e2ap::error_indication>(wire(out_.send[0]).msg);
    EXPECT_EQ(e.cause, c.error_indication);
    // The ErrorIndication names the request id of the message it answers, so the node can tell
    // which of its requests was wrong.
    EXPECT_EQ(e.request, e2sess::request_of(c.msg));
    ASSERT_TRUE(e.diagnostics.has_value());
    // The diagnostics also carry the procedure of the offending message, which matters for
    // messages that have no request id.
    EXPECT_EQ(e.diagnostics->procedure_code, static_cast<uint8_t>(e2ap::procedure_of(c.msg)));
  }
}

// Covers input for which decoding itself reports a problem. Before setup such input ends the
// connection; once the node is set up, it costs an answer at most.
TEST_F(RicSession, UndecodableInput)
{
  std::vector<uint8_t> const ric_id = {0x00, 0x00, 0xf1, 0x10, 0xab, 0xcd, 0xe0};
  struct {
    char const* name;
    bool set_up;
    std::vector<uint8_t> bytes;
    // A setup request that is recognised but incomplete can be refused with the proper setup
    // failure. Bytes that are not recognisable as one get the general ErrorIndication.
    bool setup_failure;  // else an ErrorIndication, or nothing when no cause
    std::optional<e2ap::cause> cause;
    bool close;
  } const cases[] = {
      {"garbage before setup", false, {0x1f, 0xff}, false, protocol(e2ap::cause_protocol::transfer_syntax_error), true},
      {"setup request without the node id", false, raw_pdu(0, 1, 0, {{49, 0, {0x00, 0x07}}}), true,
       protocol(e2ap::cause_protocol::abstract_syntax_error_reject), true},
      {"garbage once set up", true, {0x1f, 0xff}, false, protocol(e2ap::cause_protocol::transfer_syntax_error), false},
      {"unknown procedure once set up", true, raw_pdu(0, 17, 0, {}), false,
       protocol(e2ap::cause_protocol::abstract_syntax_error_reject), false},
      {"a setup response without its acks", true, raw_pdu(1, 1, 0, {{49, 0, {0x00, 0x07}}, {4, 0, ric_id}}), false,
       protocol(e2ap::cause_protocol::abstract_syntax_error_reject), false},
      {"an undecodable error indication", true, raw_pdu(0, 2, 1, {{1, 1, {0xff, 0xff, 0xff}}}), false, std::nullopt,
       false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.set_up) {
      up();
    } else {
      make();
    }
    // Goes around feed(), which encodes a well-formed PDU; these inputs have to enter as raw
    // bytes.
    s_->on_decoded(e2ap::decode(c.bytes), 0, out_);
    EXPECT_EQ(out_.close, c.close);
    // The undecodable error indication is swallowed, for the same reason that a readable one is
    // not answered with another.
    if (!c.cause) {
      EXPECT_TRUE(out_.send.empty());
      continue;
    }
    ASSERT_EQ(out_.send.size(), 1u);
    e2ap::pdu const got = wire(out_.send[0]).msg;
    EXPECT_EQ(cause_in(got), c.cause);
    if (c.setup_failure) {
      auto const f = std::get<e2ap::e2setup_failure>(got);
      // The transaction id is still readable in the incomplete request, IE 49 holding 7, and must
      // be echoed for the node to match the failure.
      EXPECT_EQ(f.transaction_id, 7);
      ASSERT_TRUE(f.diagnostics.has_value());
      // The diagnostics have to list the IE at fault, here the missing node id.
      EXPECT_FALSE(f.diagnostics->ies.empty());
    } else {
      EXPECT_TRUE(std::holds_alternative<e2ap::error_indication>(got));
    }
  }
}

// The session limits how many indications it passes on, using a credit that starts full, is spent
// by one per indication and refills by one per period.
TEST_F(RicSession, IndicationsFasterThanThePeriodAreDroppedBeyondTheCredit)
{
  // 10 ms period, 1000 ms of credit: at most 100 at once, then one per period.
  struct {
    char const* name;
    // The bursts run in order on one session, so a later burst finds the credit that the earlier
    // ones left.
    std::vector<std::pair<int64_t, int>> bursts;  // {time, indications at that time}
    // In the refill case 100 indications at time 0 use up the credit, 50 ms bring back 50 / 10 =
    // 5, and of the next 10 five pass: 105 delivered, 5 dropped. After 60000 ms the refill would
    // come to 6000 but is capped at 100, so of 150 indications 100 pass and 50 are dropped.
    size_t delivered;
    uint64_t dropped;
  } const cases[] = {
      {"one per period", {{10, 1}, {20, 1}, {30, 1}, {40, 1}}, 4, 0},
      {"a backlog read at once", {{0, 100}}, 100, 0},
      {"a flood at once", {{0, 150}}, 100, 50},
      {"the credit comes back at one per period", {{0, 100}, {50, 10}}, 105, 5},
      {"after a long silence the credit is capped", {{0, 100}, {60000, 150}}, 200, 50},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    e2ap::ric_request_id const req = up().request;
    out_.events.clear();
    uint16_t sn = 0;
    // The sequence number goes on counting through dropped indications, as it would at a real
    // sender, which knows nothing of the drops.
    for (auto const& [t, k] : c.bursts)
      for (int i = 0; i < k; ++i) feed(indication(req, sn++), t);
    EXPECT_EQ(host_.inds.size(), c.delivered);
    EXPECT_EQ(s_->counters().indications_dropped, c.dropped);
    // Going too fast is not a protocol error: the node gets no message and does not come closer to
    // the limit that closes the connection.
    EXPECT_EQ(s_->counters().protocol_errors, 0u);
    EXPECT_TRUE(out_.send.empty());
    e2sess::ric_event const* e = find_event(ric_event_kind::indications_dropped);
    EXPECT_EQ(e != nullptr, c.dropped > 0);
    if (e != nullptr) {
      EXPECT_EQ(e->count, 1u);  // the first drop is reported at once
    }
  }
}

TEST_F(RicSession, TimersAndStop)
{
  e2ap::cause const om{e2ap::cause_kind::misc, e2ap::cause_misc::om_intervention};
  struct {
    char const* name;
    // Receives the fixture as a parameter because the table is made of lambdas. Each one starts
    // its own session through make() or up() and leaves out_ holding the output to be judged.
    std::function<void(RicSession&)> act;
    // Compared with events[0], so an act whose earlier steps raise events of their own clears out_
    // before the step that counts.
    ric_event_kind event;
    ric_phase phase;
    bool close;
  } const cases[] = {
      {"no setup request in time",
       [](RicSession& t) {
         t.make();
         // The wait for the setup request runs from the time given to the constructor: 0 + 5000
         // ms.
         EXPECT_EQ(t.s_->deadline(), 5000);
         // One millisecond early must do nothing; the timer takes effect when `now` reaches the
         // deadline, not only past it.
         t.s_->on_timer(4999, t.out_);
         EXPECT_TRUE(t.out_.events.empty());
         t.s_->on_timer(5000, t.out_);
       },
       ric_event_kind::setup_timed_out, ric_phase::closed, true},
      {"no subscription answer in time",
       [](RicSession& t) {
         // The subscription request went out at time 0 and gets the same 5000 ms. Its expiry costs
         // the subscription but not the connection.
         t.up(false);
         EXPECT_EQ(t.s_->deadline(), 5000);
         t.s_->on_timer(5000, t.out_);
       },
       ric_event_kind::subscription_failed, ric_phase::idle, false},
      {"stop deletes, the answer closes",
       [](RicSession& t) {
         auto const sub = t.up();
         t.s_->stop(100, t.out_);
         EXPECT_EQ(std::get<e2ap::ric_subscription_delete_request>(t.out_.send.at(0)).request, sub.request);
         EXPECT_EQ(t.s_->phase(), ric_phase::stopping);
         // Stopping has a shorter limit of its own: 100 + 2000 ms, so that a silent node cannot
         // hold up the shutdown for the full response timeout.
         EXPECT_EQ(t.s_->deadline(), 2100);
         // Until the delete is answered the node may rightly go on reporting, and those reports
         // still reach the host.
         t.feed(t.indication(sub.request), 101);  // still recorded while stopping
         EXPECT_EQ(t.host_.inds.size(), 1u);
         // Without this clear, events[0] might not be the event raised by the delete response,
         // which is the one the table names.
         t.out_.clear();
         t.feed(e2ap::ric_subscription_delete_response{sub.request, kRf}, 102);
       },
       ric_event_kind::unsubscribed, ric_phase::closed, true},
      {"stop closes when the deletes are not answered in time",
       [](RicSession& t) {
         t.up();
         t.s_->stop(100, t.out_);
         t.out_.clear();
         t.s_->on_timer(2099, t.out_);
         EXPECT_FALSE(t.out_.close);
         t.s_->on_timer(2100, t.out_);
       },
       ric_event_kind::stopped, ric_phase::closed, true},
      {"stop before setup closes at once",
       [](RicSession& t) {
         // With no node set up there is no subscription to delete and no answer to wait for.
         t.make();
         t.s_->stop(0, t.out_);
       },
       ric_event_kind::stopped, ric_phase::closed, true},
      {"reset by the node: answered, subscribed again",
       [om](RicSession& t) {
         auto const sub = t.up();
         t.feed(e2ap::reset_request{4, om});
         EXPECT_EQ(std::get<e2ap::reset_response>(t.out_.send.at(0)).transaction_id, 4);
         auto const again = std::get<e2ap::ric_subscription_request>(t.out_.send.at(1));
         // The second request must not reuse the id, or reports sent before the reset would pass
         // for new ones.
         EXPECT_NE(again.request, sub.request);
         t.feed(t.indication(sub.request));  // the old one is gone
         // After a reset by the node, an indication with the old id is counted as refused. out_ is
         // not cleared, so events[0] is still the reset itself.
         EXPECT_EQ(t.s_->counters().indications_refused, 1u);
       },
       ric_event_kind::reset, ric_phase::subscribing, false},
      {"reset by the RIC: late indications of the old subscription are ignored",
       [](RicSession& t) {
         auto const sub = t.up();
         t.s_->reset(0, t.out_);
         EXPECT_TRUE(std::holds_alternative<e2ap::reset_request>(t.out_.send.at(0)));
         t.feed(t.indication(sub.request));
         // Still just the reset request. The node may have sent this report before it read the
         // reset, so it is neither answered with an error nor counted as one, and the host does
         // not see it.
         EXPECT_EQ(t.out_.send.size(), 1u);
         EXPECT_EQ(t.s_->counters().protocol_errors, 0u);
         EXPECT_TRUE(t.host_.inds.empty());
         t.feed(e2ap::reset_response{std::get<e2ap::reset_request>(t.out_.send.at(0)).transaction_id, {}});
         // The new subscription waits for the reset response; had it gone out earlier, the node's
         // reset might have wiped it.
         EXPECT_TRUE(std::holds_alternative<e2ap::ric_subscription_request>(t.out_.send.at(1)));
       },
       ric_event_kind::reset, ric_phase::subscribing, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    out_.clear();
    c.act(*this);
    ASSERT_FALSE(out_.events.empty());
    EXPECT_EQ(out_.events[0].kind, c.event);
    EXPECT_EQ(s_->phase(), c.phase);
    EXPECT_EQ(out_.close, c.close);
    if (c.phase == ric_phase::closed) {
      // A closed session has no timer left, so whoever drives it has nothing more to wake it for.
      EXPECT_EQ(s_->deadline(), e2sess::no_deadline);
    }
  }
}

// Whatever becomes of a control request, one control_outcome event carries the ticket that
// submit_control returned. The cases differ in when that event comes: at once if nothing can be
// sent, otherwise on the answer, the timeout or the loss of the connection.
TEST_F(RicSession, ControlOutcomes)
{
  pkt_ctrl_req_data_t go{};
  go.msg.action = 1;
  strcpy(go.msg.pkt, "go");
  // Encoded once and shared by all the cases, whose lambdas capture it by reference.
  e2sm::control_bytes const req = *ric_model_->control(go);
  struct {
    char const* name;
    std::function<uint64_t(RicSession&)> act;  // returns the ticket
    // not_sent covers more than its name says: a request already handed out for sending also ends
    // this way when the connection is lost before the answer.
    control_status status;
    std::optional<e2ap::cause> cause;
  } const cases[] = {
      {"before setup: not sent",
       [&](RicSession& t) {
         t.make();
         return t.s_->submit_control(req, 0, t.out_);
       },
       control_status::not_sent, std::nullopt},
      {"acknowledged",
       [&](RicSession& t) {
         t.up();
         uint64_t const k = t.s_->submit_control(req, 0, t.out_);
         auto const m = std::get<e2ap::ric_control_request>(wire(t.out_.send.at(0)).msg);
         // Asking for an acknowledge as well is what makes a success visible; with failures alone
         // reported, silence would be ambiguous.
         EXPECT_EQ(m.ack_request, e2ap::control_ack_request::ack);
         EXPECT_EQ(m.message.size(), 2004u);
         // The request was copied out before this clear, and its id is needed below to form the
         // matching answer.
         t.out_.clear();
         t.feed(e2ap::ric_control_acknowledge{m.request, kRf, {}, e2ap::bytes{9}});
         EXPECT_EQ(t.out_.events.at(0).outcome, e2ap::bytes{9});
         return k;
       },
       control_status::acknowledged, std::nullopt},
      {"failed",
       [&](RicSession& t) {
         t.up();
         uint64_t const k = t.s_->submit_control(req, 0, t.out_);
         auto const m = std::get<e2ap::ric_control_request>(t.out_.send.at(0));
         t.out_.clear();
         t.feed(e2ap::ric_control_failure{
             m.request, kRf, {}, ric_request(e2ap::cause_ric_request::control_failed_to_execute), {}, {}});
         return k;
       },
       control_status::failed, ric_request(e2ap::cause_ric_request::control_failed_to_execute)},
      {"no answer in time",
       [&](RicSession& t) {
         t.up();
         uint64_t const k = t.s_->submit_control(req, 0, t.out_);
         EXPECT_EQ(t.s_->deadline(), 5000);
         t.out_.clear();
         t.s_->on_timer(5000, t.out_);
         return k;
       },
       control_status::timed_out, std::nullopt},
      {"too many waiting",
       [&](RicSession& t) {
         e2sess::ric_config c = t.ric_cfg();
         // The first request takes the only slot. The second is turned away at once with its own
         // ticket, and that ticket is the one returned to the loop.
         c.max_pending_controls = 1;
         t.up(true, c);
         t.s_->submit_control(req, 0, t.out_);
         t.out_.clear();
         return t.s_->submit_control(req, 0, t.out_);
       },
       control_status::not_sent, std::nullopt},
      {"connection lost while waiting",
       [&](RicSession& t) {
         t.up();
         uint64_t const k = t.s_->submit_control(req, 0, t.out_);
         t.out_.clear();
         t.s_->on_connection_lost(1, t.out_);
         // The transport is already gone, so the session does not ask for it to be closed. The
         // waiting control is settled first and node_down comes last.
         EXPECT_FALSE(t.out_.close);
         EXPECT_EQ(t.out_.events.back().kind, ric_event_kind::node_down);
         return k;
       },
       control_status::not_sent, std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    out_.clear();
    uint64_t const ticket = c.act(*this);
    ASSERT_FALSE(out_.events.empty());
    e2sess::ric_event const& e = out_.events[0];
    EXPECT_EQ(e.kind, ric_event_kind::control_outcome);
    EXPECT_EQ(e.ticket, ticket);
    // Even a request that was not sent gets a ticket, and 0 is not used as one.
    EXPECT_NE(ticket, 0u);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.cause, c.cause);
  }
}

// Ownership of the model's record moves with the object; each record is
// released once (LeakSanitizer and AddressSanitizer check the rest).
TEST_F(RicSession, DecodedIndicationsMoveTheirRecord)
{
  // Makes an object holding its own record with the given number of bearers, by way of the agent
  // face and the RIC's model.
  auto decode = [this](uint32_t bearers) {
    g_ran.bearers = bearers;
    e2ap::ric_indication const m = indication({1, 1});
    return e2sess::decoded_indication{m.request, m.action_id, m.sn, ric_model_->decode(m.header, m.message, nullptr)};
  };
  e2sess::decoded_indication a = decode(3);
  e2sess::decoded_indication b = decode(5);
  // Keeps the address and not just the size, so a move that copied the rows would be noticed.
  pkt_radio_bearer_stats_t const* const rb = b.data->rows().bearers.data();
  a = std::move(b);  // a's three bearers are released, b's five move over
  EXPECT_EQ(a.data->rows().bearers.size(), 5u);
  EXPECT_EQ(a.data->rows().bearers.data(), rb);
  e2sess::decoded_indication c(std::move(a));
  EXPECT_EQ(c.data->rows().bearers.data(), rb);
  // Compilers may warn about c = std::move(c) written out, hence the reference. Assigning an
  // object to itself must not release the record it is about to keep.
  auto& self = c;
  c = std::move(self);
  EXPECT_EQ(c.data->rows().bearers.data(), rb);
}

TEST_F(RicSession, ClosesAfterTooManyProtocolErrors)
{
  e2sess::ric_config c = ric_cfg();
  c.max_protocol_errors = 3;
  e2ap::ric_request_id const req = up(true, c).request;
  for (int i = 1; i <= 3; ++i) {
    out_.clear();
    // No subscription has the id {7, 7}, so each round is one protocol error. Rounds 1 and 2 are
    // answered and the connection stays; round 3 reaches the limit of 3 and closes it.
    feed(indication({7, 7}));
    EXPECT_EQ(out_.close, i == 3) << i;
  }
  EXPECT_EQ(s_->phase(), ric_phase::closed);
  EXPECT_EQ(kinds().back(), ric_event_kind::node_down);
  out_.clear();
  // Uses the valid id on purpose: it is the closed phase, and not a wrong id, that keeps this
  // indication from the host.
  feed(indication(req));  // closed: nothing more is taken
  EXPECT_TRUE(host_.inds.empty());
  EXPECT_TRUE(out_.send.empty());
  EXPECT_TRUE(out_.events.empty());
}

// What a set-up node may start beyond setup, and the RIC's answer.
TEST_F(RicSession, ServiceUpdates)
{
  e2ap::cause const not_supported{e2ap::cause_kind::ric_service, e2ap::cause_ric_service::ran_function_not_supported};
  auto fn = [](uint16_t id, uint16_t rev) { return e2ap::ran_function_item{id, {'P'}, rev, "1.2.3"}; };
  struct {
    char const* name;
    e2ap::ric_service_update update;
    // In the case that modifies 149, the new revision 4 is accepted while the added 150 and the
    // deleted 2 are rejected, in that order. The session then holds one function with revision 4.
    std::vector<e2ap::ran_function_id_item> accepted;  // of the acknowledge
    std::vector<uint16_t> rejected;
    // Adding 150 and 151 leaves nothing to accept, so a failure goes out instead of an acknowledge
    // full of rejections. An update that lists nothing at all is acknowledged.
    bool failure;
    std::vector<uint16_t> revisions;  // of the functions the RIC holds after
    ric_phase phase;
  } const cases[] = {
      {"nothing listed", {3, {}, {}, {}}, {}, {}, false, {3}, ric_phase::subscribed},
      {"149 modified among others",
       {3, {fn(150, 1)}, {fn(kRf, 4)}, {{2, 1}}},
       {{kRf, 4}},
       {150, 2},
       false,
       {4},
       ric_phase::subscribed},
      {"only other functions", {3, {fn(150, 1)}, {fn(151, 1)}, {}}, {}, {}, true, {3}, ric_phase::subscribed},
      {"149 deleted", {3, {}, {}, {{kRf, 3}}}, {{kRf, 3}}, {}, false, {}, ric_phase::idle},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    up();
    feed(c.update);
    ASSERT_EQ(out_.send.size(), 1u);
    e2ap::pdu const got = wire(out_.send[0]).msg;
    if (c.failure) {
      auto const f = std::get<e2ap::ric_service_update_failure>(got);
      EXPECT_EQ(f.transaction_id, 3);
      EXPECT_EQ(f.cause, not_supported);
    } else {
      auto const a = std::get<e2ap::ric_service_update_acknowledge>(got);
      EXPECT_EQ(a.transaction_id, 3);
      EXPECT_EQ(a.accepted, c.accepted);
      std::vector<uint16_t> rejected;
      for (auto const& r : a.rejected) {
        rejected.push_back(r.id);
        EXPECT_EQ(r.cause, not_supported);
      }
      EXPECT_EQ(rejected, c.rejected);
    }
    std::vector<uint16_t> revisions;
    for (auto const& f : s_->functions()) revisions.push_back(f.revision);
    EXPECT_EQ(revisions, c.revisions);
    EXPECT_EQ(s_->phase(), c.phase);
    EXPECT_FALSE(out_.close);
    // Deleting 149 takes the session back to idle, yet it raises no separate unsubscribed event;
    // service_update is the only one.
    EXPECT_EQ(kinds(), std::vector<ric_event_kind>{ric_event_kind::service_update});
  }
  // Added back, the function is subscribed again.
  out_.clear();
  // Goes on with the session of the last table row, where 149 was deleted and the phase is idle. A
  // row added behind that one would change this starting point.
  feed(e2ap::ric_service_update{4, {fn(kRf, 5)}, {}, {}});
  // The acknowledge goes first and the subscription request second, so the node knows its function
  // is accepted before it is asked to use it.
  ASSERT_EQ(out_.send.size(), 2u);
  EXPECT_EQ(std::get<e2ap::ric_service_update_acknowledge>(wire(out_.send[0]).msg).accepted,
            (std::vector<e2ap::ran_function_id_item>{{kRf, 5}}));
  EXPECT_EQ(std::get<e2ap::ric_subscription_request>(wire(out_.send[1]).msg).ran_function, kRf);
  EXPECT_EQ(s_->phase(), ric_phase::subscribing);
}

TEST_F(RicSession, ConfigurationUpdatesAcknowledgeEveryComponent)
{
  using e2ap::component_interface;
  // The neighbour ids come from lambdas because each is needed twice: in the update, and again as
  // the expected value in the acknowledge and in the session's table.
  auto x2 = [] {
    e2ap::component_id c(component_interface::x2);
    c.enb = e2ap::enb_id{{{0x00, 0xf1, 0x10}}, 0x1b2c3, 20};
    return c;
  };
  auto xn = [] {
    e2ap::component_id c(component_interface::xn);
    c.gnb = e2ap::gnb_id{{{0x00, 0xf1, 0x10}}, 0xe01, 32};
    return c;
  };
  auto add = [](e2ap::component_id id) {
    e2ap::component_config_addition a;
    a.iface = id.kind;
    a.id = std::move(id);
    a.request_part = {0x00, 0x24};
    return a;
  };
  e2ap::component_id const amf(component_interface::ng, "amf");  // declared at setup
  e2ap::component_id const f1(component_interface::f1, {}, 7);   // never declared
  // Setup leaves one component in the session's table, the "amf" that component() declares.
  up();
  // "amf" is both updated and removed in this one message, and both are expected to succeed. That
  // works only if updates are applied before removals; the other way round, the update would meet
  // an unknown component.
  e2ap::e2node_configuration_update u{5,
                                      s_->node(),
                                      {add(x2()), add(xn())},
                                      {add(amf), add(f1)},
                                      {{component_interface::ng, amf}, {component_interface::f1, f1}},
                                      {}};
  feed(u);
  ASSERT_EQ(out_.send.size(), 1u);
  auto const a = std::get<e2ap::e2node_configuration_update_acknowledge>(wire(out_.send[0]).msg);
  EXPECT_EQ(a.transaction_id, 5);
  e2ap::cause const unknown{e2ap::cause_kind::e2_node, e2ap::cause_e2_node::e2node_component_unknown};
  auto outcome = [](std::vector<e2ap::component_config_ack> const& v) {
    std::vector<std::optional<e2ap::cause>> o;
    for (auto const& x : v) {
      // An acknowledge item must carry a cause exactly when it reports no success.
      EXPECT_EQ(x.success, !x.failure_cause.has_value());
      o.push_back(x.failure_cause);
    }
    return o;
  };
  using oc = std::vector<std::optional<e2ap::cause>>;
  EXPECT_EQ(outcome(a.additions), (oc{std::nullopt, std::nullopt}));
  EXPECT_EQ(a.additions[0].id, x2());
  EXPECT_EQ(a.additions[1].id, xn());
  EXPECT_EQ(outcome(a.updates), (oc{std::nullopt, unknown}));
  EXPECT_EQ(outcome(a.removals), (oc{std::nullopt, unknown}));
  EXPECT_EQ(a.removals[1].id, f1);
  // One component from setup, plus two additions, minus the removed "amf", makes two. The unknown
  // f1 changes nothing.
  EXPECT_EQ(s_->components().size(), 2u);
  EXPECT_EQ(s_->components().count({component_interface::x2, x2()}), 1u);
  EXPECT_EQ(s_->components().count({component_interface::xn, xn()}), 1u);
  EXPECT_EQ(s_->phase(), ric_phase::subscribed);
  EXPECT_EQ(kinds(), std::vector<ric_event_kind>{ric_event_kind::configuration_update});

  // Another node's id on this connection is refused; nothing changes.
  out_.clear();
  e2ap::global_e2node_id other = s_->node();
  other.gnb.value += 1;
  // The addition of f1 would be acceptable by itself. The whole update fails because of the node
  // id, so the table must still hold two entries afterwards.
  feed(e2ap::e2node_configuration_update{6, other, {add(f1)}, {}, {}, {}});
  ASSERT_EQ(out_.send.size(), 1u);
  EXPECT_EQ(std::get<e2ap::e2node_configuration_update_failure>(wire(out_.send[0]).msg).cause, kNotCompatible);
  EXPECT_EQ(s_->components().size(), 2u);
  EXPECT_FALSE(out_.close);

  // Past the bound, additions are refused one by one.
  out_.clear();
  e2ap::e2node_configuration_update many{7, {}, {}, {}, {}, {}};
  // Two places are already taken, so max_components additions overshoot by two. Indexes 0 to
  // max_components - 3 fit, and max_components - 2 is the first to be refused; the checks below
  // sit on either side of that edge.
  for (uint64_t i = 0; i < ric_session::max_components; ++i)
    many.additions.push_back(add({component_interface::e1, {}, i}));
  feed(many);
  auto const m = std::get<e2ap::e2node_configuration_update_acknowledge>(wire(out_.send.at(0)).msg);
  // Refused additions are listed too, one outcome per entry, so the node can see exactly which
  // ones were not taken.
  EXPECT_EQ(m.additions.size(), ric_session::max_components);
  EXPECT_TRUE(m.additions[ric_session::max_components - 3].success);
  EXPECT_EQ(m.additions[ric_session::max_components - 2].failure_cause,
            (e2ap::cause{e2ap::cause_kind::ric_service, e2ap::cause_ric_service::ric_resource_limit}));
  EXPECT_EQ(s_->components().size(), ric_session::max_components);

  // Before setup it is the first message of an association this RIC does not take.
  make();
  feed(e2ap::e2node_configuration_update{1, s_->node(), {}, {}, {}, {}});
  ASSERT_EQ(out_.send.size(), 1u);
  EXPECT_EQ(std::get<e2ap::e2node_configuration_update_failure>(wire(out_.send[0]).msg).cause, kNotCompatible);
  EXPECT_TRUE(out_.close);
}

TEST_F(RicSession, DeleteRequiredDeletesTheSubscription)
{
  e2ap::cause const expired = ric_request(e2ap::cause_ric_request::ric_subscription_end_time_expired);
  e2ap::ric_request_id const sub = up().request;
  // The unknown id {1001, 99} comes first in the list and is passed over without an error; it must
  // not keep the known one behind it from being deleted.
  feed(e2ap::ric_subscription_delete_required{{{{1001, 99}, kRf, expired}, {sub, kRf, expired}}}, 10);
  ASSERT_EQ(out_.send.size(), 1u);
  EXPECT_EQ(std::get<e2ap::ric_subscription_delete_request>(wire(out_.send[0]).msg),
            (e2ap::ric_subscription_delete_request{sub, kRf}));
  EXPECT_EQ(kinds(), std::vector<ric_event_kind>{ric_event_kind::delete_required});
  // Asked twice, one delete is out all the same; indications still count meanwhile.
  out_.clear();
  feed(e2ap::ric_subscription_delete_required{{{sub, kRf, expired}}}, 11);
  // The delete sent for the first demand is still unanswered, and sending a second would leave one
  // answer without a request.
  EXPECT_TRUE(out_.send.empty());
  feed(indication(sub), 12);
  EXPECT_EQ(host_.inds.size(), 1u);
  out_.clear();
  feed(e2ap::ric_subscription_delete_response{sub, kRf}, 13);
  EXPECT_TRUE(out_.send.empty());  // not subscribed again: the node asked
  EXPECT_EQ(kinds(), std::vector<ric_event_kind>{ric_event_kind::unsubscribed});
  EXPECT_EQ(s_->phase(), ric_phase::idle);
  EXPECT_EQ(s_->deadline(), e2sess::no_deadline);

  // An unanswered delete is taken as done after the response timeout.
  e2ap::ric_request_id const again = up().request;
  feed(e2ap::ric_subscription_delete_required{{{again, kRf, expired}}}, 100);
  // The delete went out at time 100 and gets the ordinary response timeout, not the shorter one
  // used when stopping.
  EXPECT_EQ(s_->deadline(), 100 + ric_cfg().response_timeout_ms);
  out_.clear();
  s_->on_timer(s_->deadline(), out_);
  EXPECT_EQ(kinds(), std::vector<ric_event_kind>{ric_event_kind::unsubscribed});
  EXPECT_EQ(s_->phase(), ric_phase::idle);
}

// The node asks for changes to its running subscription. What concerns action 1 can be confirmed
// and what concerns other actions is refused item by item; when nothing can be confirmed, the
// whole request is refused.
TEST_F(RicSession, ModificationRequired)
{
  using times = std::vector<e2ap::action_time_to_wait>;
  using causes = std::vector<e2ap::action_cause>;
  e2ap::cause const limit = ric_request(e2ap::cause_ric_request::function_resource_limit);
  e2ap::cause const unsupported = ric_request(e2ap::cause_ric_request::action_not_supported);
  struct {
    char const* name;
    bool other_request;
    uint16_t rf;
    std::optional<times> modify;
    // Removing action 1, the only one, would leave an empty subscription. That request is refused
    // as a whole, including the change to action 1 that comes with it.
    std::optional<causes> remove;
    std::optional<e2ap::cause> refused;  // else confirmed
  } const cases[] = {
      {"the action's time to wait", false, kRf, times{{1, 14}}, std::nullopt, std::nullopt},
      {"the action's time to wait, and an unknown action", false, kRf, times{{1, 14}, {5, 1}}, causes{{6, limit}},
       std::nullopt},
      {"removing the only action", false, kRf, times{{1, 14}}, causes{{1, limit}},
       ric_request(e2ap::cause_ric_request::unspecified)},
      {"an unknown action only", false, kRf, times{{2, 14}}, std::nullopt, unsupported},
      {"nothing asked", false, kRf, std::nullopt, std::nullopt, unsupported},
      {"another request id", true, kRf, times{{1, 14}}, std::nullopt,
       ric_request(e2ap::cause_ric_request::request_id_unknown)},
      {"another RAN function", false, 150, times{{1, 14}}, std::nullopt,
       ric_request(e2ap::cause_ric_request::ran_function_id_invalid)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    e2ap::ric_request_id const sub = up().request;
    // The wrong id has the right requestor and differs in the instance. The refusal must still
    // name the id that the node used.
    e2ap::ric_request_id const req = c.other_request ? e2ap::ric_request_id{1001, 99} : sub;
    feed(e2ap::ric_subscription_modification_required{req, c.rf, c.modify, c.remove});
    ASSERT_EQ(out_.send.size(), 1u);
    e2ap::pdu const got = wire(out_.send[0]).msg;
    EXPECT_EQ(e2sess::request_of(got), req);
    if (c.refused) {
      EXPECT_EQ(std::get<e2ap::ric_subscription_modification_refuse>(got).cause, *c.refused);
    } else {
      auto const conf = std::get<e2ap::ric_subscription_modification_confirm>(got);
      EXPECT_EQ(conf.confirmed_modify, std::vector<uint8_t>{1});
      EXPECT_EQ(conf.confirmed_remove, std::nullopt);
      // True for the mixed case alone: action 1 is confirmed, while action 5 to modify and action
      // 6 to remove come back as unsupported. The cause the node gave for removing 6 is not
      // repeated.
      if (c.modify->size() > 1) {
        EXPECT_EQ(conf.refused_modify, (causes{{5, unsupported}}));
        EXPECT_EQ(conf.refused_remove, (causes{{6, unsupported}}));
      }
    }
    // Holds for the refusals too: turning down the node's wish leaves the subscription running.
    EXPECT_EQ(s_->phase(), ric_phase::subscribed);
    EXPECT_EQ(kinds(), std::vector<ric_event_kind>{ric_event_kind::modification_required});
  }
}

TEST_F(RicSession, RemovalIsAnsweredThenCloses)
{
  up();
  feed(e2ap::e2_removal_request{9});
  ASSERT_EQ(out_.send.size(), 1u);
  EXPECT_EQ(std::get<e2ap::e2_removal_response>(wire(out_.send[0]).msg).transaction_id, 9);
  // The close is asked for while the response still waits in out_.send, so the driver has to send
  // what is queued before it closes.
  EXPECT_TRUE(out_.close);
  EXPECT_EQ(s_->phase(), ric_phase::closed);
  EXPECT_EQ(kinds(), (std::vector<ric_event_kind>{ric_event_kind::removed, ric_event_kind::node_down}));
  EXPECT_TRUE(s_->functions().empty());
}

// A request of these procedures that does not decode gets its Failure.
TEST_F(RicSession, NodeRequestsWithIeProblemsGetTheirFailure)
{
  // The values are the ones the session expects: transaction id 7, request id {1001, 1} (0x03e9 is
  // 1001) as subscribed by up(), and RAN function 149. The faults lie in the other IEs of each
  // message.
  std::vector<uint8_t> const tid = {0x00, 0x07};
  std::vector<uint8_t> const req = {0x00, 0x03, 0xe9, 0x00, 0x01};
  std::vector<uint8_t> const rf = {0x00, 0x95};
  struct {
    char const* name;
    std::vector<uint8_t> bytes;
    // The answer should belong to the procedure of the request. It falls back to an
    // ErrorIndication when the TransactionID is missing, since a failure would then have no
    // transaction to name.
    e2ap::procedure proc;
    e2ap::message_kind kind;
  } const cases[] = {
      {"service update", raw_pdu(0, 7, 0, {{49, 0, tid}, {10, 0, {0xff}}}), e2ap::procedure::ric_service_update,
       e2ap::message_kind::unsuccessful},
      {"configuration update", raw_pdu(0, 10, 0, {{49, 0, tid}, {50, 0, {0x00}}}),
       e2ap::procedure::e2node_configuration_update, e2ap::message_kind::unsuccessful},
      {"modification required", raw_pdu(0, 15, 0, {{29, 0, req}, {5, 0, rf}, {83, 1, {0x88}}}),
       e2ap::procedure::ric_subscription_modification_required, e2ap::message_kind::unsuccessful},
      {"removal", raw_pdu(0, 13, 0, {{49, 0, tid}, {99, 0, {0x00}}}), e2ap::procedure::e2_removal,
       e2ap::message_kind::unsuccessful},
      {"service update without its TransactionID", raw_pdu(0, 7, 0, {}), e2ap::procedure::error_indication,
       e2ap::message_kind::initiating},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    up();
    // Raw bytes again, because the encoder behind feed() starts from a well-formed message.
    s_->on_decoded(e2ap::decode(c.bytes), 0, out_);
    ASSERT_EQ(out_.send.size(), 1u);
    e2ap::pdu const got = wire(out_.send[0]).msg;
    EXPECT_EQ(e2ap::procedure_of(got), c.proc);
    EXPECT_EQ(e2ap::kind_of(got), c.kind);
    EXPECT_EQ(cause_in(got), protocol(e2ap::cause_protocol::abstract_syntax_error_reject));
    EXPECT_FALSE(out_.close);
    // Counted once, and far from closing the connection: a request with bad IEs costs the node
    // that request and nothing more.
    EXPECT_EQ(s_->counters().protocol_errors, 1u);
  }
}

// An eNB and an en-gNB name their X2 and Xn neighbours among their
// components: set up like any node, each neighbour acknowledged as named.
TEST_F(RicSession, NodesListingX2AndXnNeighboursSetUp)
{
  using e2ap::component_interface;
  e2ap::plmn_id const plmn{{0x00, 0xf1, 0x10}};
  // The two neighbours are shaped differently on purpose: the X2 one has both an eNB and a gNB id,
  // the Xn one just an eNB id. The acknowledge has to give back exactly the ids that were present.
  e2ap::component_config_addition x2, xn;
  x2.iface = component_interface::x2;
  x2.id = e2ap::component_id(component_interface::x2);
  x2.id.enb = e2ap::enb_id{plmn, 0x1b2c3, 21};
  x2.id.gnb = e2ap::gnb_id{plmn, 0xe02, 32};
  xn.iface = component_interface::xn;
  xn.id = e2ap::component_id(component_interface::xn);
  xn.id.enb = e2ap::enb_id{plmn, 0x2b2c3, 18};
  e2ap::e2setup_request req = setup_request({kRf});
  // Clears the gNB id that setup_request() filled in, so the node is described by its eNB id
  // alone.
  req.node = {};
  req.node.type = e2ap::node_type::enb;
  req.node.enb = e2ap::enb_id{plmn, 0xabcde, 20};
  req.components = {x2, xn};
  make();
  feed(req);
  // On failure this prints the session's own explanation, if there is an event, which is more
  // telling than a count of messages.
  ASSERT_EQ(out_.send.size(), 2u) << (out_.events.empty() ? "" : out_.events[0].text);
  auto const resp = std::get<e2ap::e2setup_response>(wire(out_.send[0]).msg);
  ASSERT_EQ(resp.components.size(), 2u);
  EXPECT_EQ(resp.components[0].id, x2.id);
  EXPECT_EQ(resp.components[1].id, xn.id);
  EXPECT_TRUE(resp.components[0].success && resp.components[1].success);
  // The id is written in decimal, 0xabcde being 703710, followed by its length of 20 bits.
  EXPECT_EQ(s_->node_text(), "enb-001-01-703710.20");
  EXPECT_EQ(s_->phase(), ric_phase::subscribing);
}

// The E2setupRequests srsRAN's gNB sends (a DU with its id, a CU-CP, a
// CU-UP; NG, F1 and E1 components), as it would send them with this RAN
// function among its own: set up, the others rejected, every component
// acknowledged, then subscribed. Without it the setup is refused with the
// reason.
TEST_F(RicSession, SetsUpAndSubscribesTheFieldsNodes)
{
  std::vector<e2ap_test::interop_pdu> pdus;
  std::string err;
  ASSERT_TRUE(e2ap_test::load_interop(pdus, err)) << err;
  size_t seen = 0;
  for (auto const& p : pdus) {
    // The loaded set holds other messages too; the file name picks out the setup requests. The
    // count at the end guards against the loop passing because nothing matched.
    if (p.file.find("e2setup-request-agent-") == std::string::npos) continue;
    SCOPED_TRACE(p.file);
    ++seen;
    auto const r = e2ap::decode(p.wire);
    ASSERT_EQ(r.status, e2ap::decode_status::ok) << e2ap::describe(r);
    e2ap::e2setup_request req = std::get<e2ap::e2setup_request>(r.msg);
    ASSERT_FALSE(req.components.empty());

    // First the request as it was recorded: without function 149 it must be refused. The same
    // request then gets a second, fresh session, because the refusal has closed this one.
    make();
    feed(req);
    ASSERT_EQ(out_.send.size(), 1u);
    EXPECT_EQ(std::get<e2ap::e2setup_failure>(wire(out_.send[0]).msg).cause,
              ric_request(e2ap::cause_ric_request::ran_function_id_invalid));

    // Collected before 149 is appended, so this is precisely the list of functions that the
    // session has to reject.
    std::vector<uint16_t> theirs;
    for (auto const& f : req.functions) theirs.push_back(f.id);
    req.functions.push_back({kRf, {'P', 'K', 'T'}, 1, "1.3.6.1.4.1.53148.1.1.2.149"});
    make();
    feed(req);
    ASSERT_EQ(out_.send.size(), 2u);
    auto const resp = std::get<e2ap::e2setup_response>(wire(out_.send[0]).msg);
    EXPECT_EQ(resp.transaction_id, req.transaction_id);
    // Revision 1 as appended above, not the 3 of setup_request(): the session takes the revision
    // from the message.
    EXPECT_EQ(resp.accepted, (std::vector<e2ap::ran_function_id_item>{{kRf, 1}}));
    std::vector<uint16_t> rejected;
    for (auto const& x : resp.rejected) rejected.push_back(x.id);
    EXPECT_EQ(rejected, theirs);
    ASSERT_EQ(resp.components.size(), req.components.size());
    // Compared index by index, so the acknowledgements must come in the order of the request and
    // not merely be complete.
    for (size_t i = 0; i < req.components.size(); ++i) {
      EXPECT_EQ(resp.components[i].iface, req.components[i].iface);
      EXPECT_EQ(resp.components[i].id, req.components[i].id);
      EXPECT_TRUE(resp.components[i].success);
    }
    EXPECT_EQ(s_->node(), req.node);
    auto const sub = std::get<e2ap::ric_subscription_request>(wire(out_.send[1]).msg);
    out_.clear();
    feed(e2ap::ric_subscription_response{sub.request, kRf, {1}, std::nullopt});
    EXPECT_EQ(s_->phase(), ric_phase::subscribed);
    // Goes beyond the handshake: a report under the new subscription must reach the host for this
    // kind of node as well.
    feed(indication(sub.request));
    EXPECT_EQ(host_.inds.size(), 1u);
  }
  // One each for the DU, the CU-CP and the CU-UP. A missing or renamed recording fails here
  // instead of quietly shrinking the test.
  EXPECT_EQ(seen, 3u);
}

}  // namespace
