// The PKT plug-in's faces behind the E2 layer's model interface: what the
// sessions' tests cannot reach through a session (the RIC's control check),
// and the round trip from the agent's RAN to the RIC's rows.

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "model/pkt_agent_model.h"
#include "model/pkt_ric_model.h"
#include "sm/pkt_sm/pkt_sm_agent.h"
#include "sm/pkt_sm/pkt_sm_ric.h"
#include "support/rb_fill.h"

namespace {

// The RAN behind the agent face: three distinct bearers stamped 77, and the
// controls it was handed.
std::vector<pkt_ctrl_req_data_t> g_ctrl;

void read_ind(void* data)
{
  static_cast<pkt_ind_data_t*>(data)->msg = test_support::make_msg(3, 77, test_support::distinct_rb);
}

sm_ag_if_ans_t write_ctrl(void const* data)
{
  g_ctrl.push_back(*static_cast<pkt_ctrl_req_data_t const*>(data));
  return sm_ag_if_ans_t{};
}

class PktModel : public ::testing::Test {
 protected:
  void SetUp() override
  {
    g_ctrl.clear();
    sm_io_ag_ran_t io = {};
    io.read_ind_tbl[PKT_STATS_V0] = read_ind;
    io.write_ctrl_tbl[PKT_CTRL_REQ_V0] = write_ctrl;
    agent_face_ = make_pkt_sm_agent(io);
    ric_face_ = make_pkt_sm_ric();
  }
  void TearDown() override
  {
    agent_face_->free_sm(agent_face_);
    ric_face_->free_sm(ric_face_);
  }

  static pkt_ctrl_req_data_t control(uint32_t action, char const* text)
  {
    pkt_ctrl_req_data_t req{};
    req.msg.action = action;
    strcpy(req.msg.pkt, text);
    return req;
  }

  sm_agent_t* agent_face_ = nullptr;
  sm_ric_t* ric_face_ = nullptr;
};

TEST_F(PktModel, TheRicSideNamesTheFunctionAndItsPeriods)
{
  e2sm::pkt_ric_model const m(ric_face_);
  EXPECT_EQ(m.ran_function_id(), 149);
  EXPECT_EQ(m.short_name(), "E2SM-PKT");
  struct {
    char const* name;
    bool taken;      // the face encodes a trigger for it
    int64_t period;  // what the session's rate check runs on
  } const cases[] = {
      {"1_ms", true, 1},  {"10_ms", true, 10}, {"3_ms", false, 3},
      {"10ms", false, 0}, {"fast", false, 0},  {"", false, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.period_ms(c.name), c.period);
    std::optional<e2sm::subscription_bytes> const s = m.subscription(c.name);
    ASSERT_EQ(s.has_value(), c.taken);
    if (s) {
      EXPECT_EQ(s->event_trigger, (e2sm::bytes{static_cast<uint8_t>(c.period), 0, 0, 0}));
      EXPECT_FALSE(s->action_definition);
    }
  }
}

// A text the agent would refuse for want of its terminator is not encoded
// at all; any other goes out as the face writes it.
TEST_F(PktModel, TheRicSideChecksAControlBeforeTheFace)
{
  e2sm::pkt_ric_model const m(ric_face_);
  std::optional<e2sm::control_bytes> const ok = m.control(control(7, "hello"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->header.size(), 4u);
  EXPECT_EQ(ok->message.size(), 2004u);
  pkt_ctrl_req_data_t full{};
  memset(full.msg.pkt, 'x', sizeof(full.msg.pkt));
  EXPECT_FALSE(m.control(full));
}

// What the agent's RAN read arrives as the RIC's rows, and what the RIC's
// face would not take arrives as nothing.
TEST_F(PktModel, AnIndicationGoesFromTheRanToRows)
{
  e2sm::pkt_agent_model agent(agent_face_);
  e2sm::pkt_ric_model const ric(ric_face_);
  e2sm::indication_bytes const ind = agent.report();
  EXPECT_FALSE(ind.call_process_id);
  std::unique_ptr<e2sm::indication> const got = ric.decode(ind.header, ind.message, nullptr);
  ASSERT_NE(got, nullptr);
  e2sm::bearer_rows const rows = got->rows();
  EXPECT_EQ(rows.tstamp, 77);
  ASSERT_EQ(rows.bearers.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    pkt_radio_bearer_stats_t const want = test_support::distinct_rb(i);
    EXPECT_EQ(rows.bearers[i].rnti, want.rnti);
    EXPECT_EQ(rows.bearers[i].rbid, want.rbid);
    EXPECT_EQ(rows.bearers[i].txpdu_bytes, want.txpdu_bytes);
    EXPECT_EQ(rows.bearers[i].rxsdu_dd_bytes, want.rxsdu_dd_bytes);
  }

  e2sm::bytes short_msg = ind.message;
  short_msg.pop_back();
  e2sm::bytes const cpid{1};
  EXPECT_EQ(ric.decode(ind.header, short_msg, nullptr), nullptr);
  EXPECT_EQ(ric.decode({}, ind.message, nullptr), nullptr);
  EXPECT_EQ(ric.decode(ind.header, ind.message, &cpid), nullptr);
}

// A spare given back is the object the next decode returns, holding the new
// rows; a refused decode leaves it with its caller, empty.
TEST_F(PktModel, ADecodeReusesTheSpareItIsGiven)
{
  e2sm::pkt_agent_model agent(agent_face_);
  e2sm::pkt_ric_model const ric(ric_face_);
  e2sm::indication_bytes const ind = agent.report();
  std::unique_ptr<e2sm::indication> spare;
  std::unique_ptr<e2sm::indication> got = ric.decode(ind.header, ind.message, nullptr, spare);
  ASSERT_NE(got, nullptr);
  e2sm::indication const* const object = got.get();
  spare = std::move(got);
  spare->release();
  EXPECT_TRUE(spare->rows().bearers.empty());

  e2sm::bytes short_msg = ind.message;
  short_msg.pop_back();
  EXPECT_EQ(ric.decode(ind.header, short_msg, nullptr, spare), nullptr);
  ASSERT_EQ(spare.get(), object);
  EXPECT_TRUE(spare->rows().bearers.empty());

  got = ric.decode(ind.header, ind.message, nullptr, spare);
  ASSERT_EQ(got.get(), object);
  EXPECT_EQ(spare, nullptr);
  EXPECT_EQ(got->rows().tstamp, 77);
  ASSERT_EQ(got->rows().bearers.size(), 3u);
  EXPECT_EQ(got->rows().bearers[2].txpdu_bytes, test_support::distinct_rb(2).txpdu_bytes);
  // Decoded into again without a release between: the old record goes back.
  spare = std::move(got);
  got = ric.decode(ind.header, ind.message, nullptr, spare);
  ASSERT_EQ(got.get(), object);
  EXPECT_EQ(got->rows().bearers.size(), 3u);
}

TEST_F(PktModel, TheAgentSideAnnouncesReadsTriggersAndHandsOnControls)
{
  e2sm::pkt_agent_model agent(agent_face_);
  e2sm::pkt_ric_model const ric(ric_face_);
  EXPECT_EQ(agent.ran_function_id(), 149);
  e2sm::function_definition const f = agent.setup();
  EXPECT_EQ(f.id, 149);
  EXPECT_EQ(f.revision, 1);
  EXPECT_EQ(std::string(f.definition.begin(), f.definition.end()), "E2SM-PKT");
  EXPECT_EQ(f.oid, "0.0.0.0.0.0.0.0.1.149.0");

  EXPECT_EQ(agent.period_ms({5, 0, 0, 0}, nullptr), 5);
  EXPECT_FALSE(agent.period_ms({5, 0, 0}, nullptr));

  e2sm::control_bytes const ok = *ric.control(control(9, "go"));
  pkt_ctrl_req_data_t full{};
  memset(full.msg.pkt, 'x', sizeof(full.msg.pkt));
  sm_ctrl_req_data_t enc = ric_face_->proc.on_control_req(ric_face_, &full);
  e2sm::bytes const unterminated(enc.ctrl_msg, enc.ctrl_msg + enc.len_msg);
  free_sm_ctrl_req_data(&enc);
  e2sm::bytes short_hdr = ok.header;
  short_hdr.pop_back();
  struct {
    char const* name;
    e2sm::bytes header, message;
    bool taken;
  } const cases[] = {
      {"a control the RIC face wrote", ok.header, ok.message, true},
      {"a header one byte short", short_hdr, ok.message, false},
      {"a text without terminator", ok.header, unterminated, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    g_ctrl.clear();
    e2sm::control_result const r = agent.control(c.header, c.message);
    EXPECT_EQ(r.taken, c.taken);
    EXPECT_EQ(r.why.empty(), c.taken);
    ASSERT_EQ(g_ctrl.size(), c.taken ? 1u : 0u);  // a refused one never reaches the RAN
    if (c.taken) {
      EXPECT_EQ(g_ctrl[0].msg.action, 9u);
      EXPECT_STREQ(g_ctrl[0].msg.pkt, "go");
    }
  }
}

}  // namespace
