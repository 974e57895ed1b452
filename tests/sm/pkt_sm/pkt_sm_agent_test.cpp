/*
 * Drives the agent face made by make_pkt_sm_agent through its function slots, with two callbacks
 * in the role of the RAN. The callbacks receive no context, so they share the global g_ran with
 * the tests: test_read_ind builds a message from it and test_write_ctrl appends to it. The fixture
 * resets that state before each test and then builds a new face. Malformed bytes from the peer
 * must give a line on stderr and an empty answer, while a host that breaks the calling contract
 * gets an abort.
 */
#include "sm/pkt_sm/pkt_sm_agent.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "sm/agent_if/read/sm_ag_if_rd.h"
#include "sm/agent_if/write/sm_ag_if_wr.h"
#include "sm/pkt_sm/dec/pkt_dec_plain.h"
#include "support/alloc_hook.h"
#include "support/death.h"
#include "support/rb_fill.h"

namespace {

// The simulated RAN of this file: what read_ind hands over next, and what
// write_ctrl received. Single-threaded.
struct ran_state {
  uint32_t n_bearers = 0;
  int64_t tstamp = 0;
  // When set, test_read_ind also supplies a header and a call process id, which the agent has to
  // release without sending.
  bool fill_hdr_and_proc_id = false;
  // One entry per write_ctrl call, in call order.
  std::vector<pkt_ctrl_req_data_t> ctrl;
} g_ran;

// Ownership of the array, and of the call process id when there is one, passes to the agent, which
// frees both after encoding. That is why the id comes from malloc.
void test_read_ind(void* data)
{
  auto* ind = static_cast<pkt_ind_data_t*>(data);
  ind->msg = test_support::make_msg(g_ran.n_bearers, g_ran.tstamp, test_support::distinct_rb);
  if (g_ran.fill_hdr_and_proc_id) {
    ind->hdr.dummy = 0xDEADBEEF;
    ind->proc_id = static_cast<pkt_call_proc_id_t*>(malloc(sizeof(pkt_call_proc_id_t)));
    ind->proc_id->dummy = 5;
  }
}

sm_ag_if_ans_t test_write_ctrl(void const* data)
{
  // The text is stored inside the record, so this copy stays usable after the callback returns.
  g_ran.ctrl.push_back(*static_cast<pkt_ctrl_req_data_t const*>(data));
  return sm_ag_if_ans_t{};
}

class AgentFace : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The global outlives each test; without this, control requests recorded by an earlier test
    // would still be counted.
    g_ran = ran_state{};
    sm_io_ag_ran_t io = {};
    // The tables are indexed by message type. The constructor picks its callback from the slot, so
    // these must be set before make_pkt_sm_agent takes io.
    io.read_ind_tbl[PKT_STATS_V0] = test_read_ind;
    io.write_ctrl_tbl[PKT_CTRL_REQ_V0] = test_write_ctrl;
    sm_ = make_pkt_sm_agent(io);
  }
  void TearDown() override { sm_->free_sm(sm_); }

  sm_agent_t* sm_ = nullptr;
};

// The four bytes are read as an unsigned little-endian number and widened to 64 bits: FF FF FF FF
// gives 4294967295, not -1. A period of 0 is accepted.
TEST_F(AgentFace, SubscriptionGivesThePeriodUnsigned)
{
  struct {
    std::vector<uint8_t> et;
    int64_t ms;
  } const cases[] = {
      {{0x0A, 0, 0, 0}, 10},
      {{0x0A, 0, 0, 0, 0x77, 0x88}, 10},  // bytes beyond the first four are ignored
      {{0xFF, 0xFF, 0xFF, 0xFF}, 4294967295LL},
      {{0, 0, 0, 0}, 0},
  };
  for (auto const& t : cases) {
    // The case table is const; the copy provides the writable pointer that the subscription data
    // is built from.
    std::vector<uint8_t> et = t.et;
    sm_subs_data_t data = {77, et.data(), et.size(), nullptr, 0};
    subscribe_timer_t const timer = sm_->proc.on_subscription(sm_, &data);
    EXPECT_EQ(timer.ms, t.ms);
    EXPECT_EQ(timer.type, KPM_V3_0_SUB_DATA_ENUM);
    EXPECT_EQ(timer.sz, 0u);
    EXPECT_EQ(timer.act_def, nullptr);
  }
}

TEST_F(AgentFace, IndicationEncodesWhatTheRanReadAndReleasesIt)
{
  // 0 covers a message without records, and 500 gives a message of 12 + 64000 bytes. Only n = 3
  // adds the header and the call process id, so both shapes of RAN answer occur.
  for (uint32_t n : {0u, 1u, 3u, 500u}) {
    SCOPED_TRACE(n);
    g_ran.n_bearers = n;
    g_ran.tstamp = -42;
    g_ran.fill_hdr_and_proc_id = (n == 3);
    alloc_hook::reset();
    sm_ind_data_t ind = sm_->proc.on_indication(sm_, nullptr);
    // Taken before the decoder and make_msg run below, since their allocations would blur the
    // balance.
    auto const c = alloc_hook::snapshot();

    ASSERT_EQ(ind.len_hdr, 4u);
    EXPECT_EQ(memcmp(ind.ind_hdr, "\0\0\0\0", 4), 0);  // the RAN's hdr is not sent
    ASSERT_EQ(ind.len_msg, 12 + 128 * size_t{n});
    EXPECT_EQ(ind.call_process_id, nullptr);
    EXPECT_EQ(ind.len_cpid, 0u);

    // Everything the RAN handed over is freed: only the two encoded buffers remain.
    EXPECT_EQ(c.allocs - c.frees, 2u);

    pkt_ind_msg_t got;
    ASSERT_TRUE(pkt_try_dec_ind_msg_plain(ind.len_msg, ind.ind_msg, &got, nullptr));
    // Generated anew because the message the RAN supplied has already been freed by the agent.
    pkt_ind_msg_t want = test_support::make_msg(n, -42, test_support::distinct_rb);
    EXPECT_TRUE(eq_pkt_ind_msg(&got, &want));
    free_pkt_ind_msg(&got);
    free_pkt_ind_msg(&want);
    free_sm_ind_data(&ind);
  }
}

TEST_F(AgentFace, ControlReachesTheRanOnceWithTheTextAndAZeroHeader)
{
  // Non-zero header bytes, so the zero that the RAN must see cannot simply have been copied from
  // the request.
  std::vector<uint8_t> hdr = {9, 9, 9, 9};
  std::vector<uint8_t> msg(2004, 0);
  msg[0] = 7;
  memcpy(&msg[4], "abc", 3);
  msg[4 + 100] = 'g';  // after the terminator: not passed to the RAN
  sm_ctrl_req_data_t req = {hdr.data(), hdr.size(), msg.data(), msg.size()};

  testing::internal::CaptureStdout();
  for (int i = 0; i < 2; ++i) {
    sm_ctrl_out_data_t out = sm_->proc.on_control(sm_, &req);
    EXPECT_EQ(out.ctrl_out, nullptr);
    EXPECT_EQ(out.len_out, 0u);
  }
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "on_control called \non_control called \n");

  ASSERT_EQ(g_ran.ctrl.size(), 2u);
  pkt_ctrl_req_data_t const& got = g_ran.ctrl[0];
  EXPECT_EQ(got.hdr.dummy, 0u);
  EXPECT_EQ(got.msg.action, 7u);
  EXPECT_STREQ(got.msg.pkt, "abc");
  // Index 3 is the terminator. Checking everything from there on shows that the 'g' at index 100
  // was dropped and that the rest of the text is zero.
  for (size_t i = 3; i < sizeof(got.msg.pkt); ++i) ASSERT_EQ(got.msg.pkt[i], 0) << i;

  // A text that fills all 2000 bytes but the terminator still passes.
  memset(&msg[4], 'x', 1999);
  msg[2003] = 0;
  sm_->proc.on_control(sm_, &req);
  ASSERT_EQ(g_ran.ctrl.size(), 3u);
  EXPECT_EQ(strlen(g_ran.ctrl[2].msg.pkt), 1999u);
}

TEST_F(AgentFace, E2SetupAnnouncesTheModelWithoutTerminators)
{
  sm_e2_setup_data_t setup = sm_->proc.on_e2_setup(sm_);
  // The buffers carry no terminator, so the strings are built from pointer and length: 12, 8 and
  // 23 bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(setup.ran_fun_def), setup.len_rfd), "PKT_STATS_V0");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(setup.rf.def.buf), setup.rf.def.len), "E2SM-PKT");
  EXPECT_EQ(setup.rf.id, 149);
  EXPECT_EQ(setup.rf.rev, 1);
  ASSERT_NE(setup.rf.oid, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(setup.rf.oid->buf), setup.rf.oid->len), "0.0.0.0.0.0.0.0.1.149.0");
  alloc_hook::reset();
  free_sm_e2_setup(&setup);
  // The definition, the short name, the oid record and the oid's bytes.
  EXPECT_EQ(alloc_hook::snapshot().frees, 4u);
}

TEST_F(AgentFace, RejectedInputLeavesNothingAllocatedAndTheRanUntouched)
{
  std::vector<uint8_t> three = {1, 2, 3};
  sm_subs_data_t short_et = {0, three.data(), three.size(), nullptr, 0};
  testing::internal::CaptureStderr();
  alloc_hook::reset();
  subscribe_timer_t const timer = sm_->proc.on_subscription(sm_, &short_et);
  // The type is what marks a rejection. A period of 0 alone cannot, because four zero bytes are a
  // valid subscription.
  EXPECT_EQ(timer.type, END_SUB_DATA_ENUM);
  EXPECT_EQ(timer.ms, 0);
  EXPECT_EQ(timer.act_def, nullptr);
  EXPECT_EQ(alloc_hook::snapshot().allocs, 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("len >= sizeof(pkt_event_trigger_t)"), std::string::npos);

  std::vector<uint8_t> hdr4(4, 0), hdr3(3, 0), hdr5(5, 0);
  std::vector<uint8_t> msg_ok(2004, 0), msg_short(2003, 0), msg_long(2005, 0), msg_unterminated(2004, 'a');
  // Control requests need exact lengths, so both sides of 4 and one byte either side of 2004 are
  // tried, whereas a subscription may be longer than its four bytes. In the last case all 2000
  // text bytes are 'a', leaving no terminator.
  struct {
    char const* name;
    std::vector<uint8_t>* hdr;
    std::vector<uint8_t>* msg;
    char const* why;
  } const cases[] = {
      {"header of 3", &hdr3, &msg_ok, "len == sizeof(pkt_ctrl_hdr_t)"},
      {"header of 5", &hdr5, &msg_ok, "len == sizeof(pkt_ctrl_hdr_t)"},
      {"message of 2003", &hdr4, &msg_short, "len == sizeof(pkt_ctrl_msg_t)"},
      {"message of 2005", &hdr4, &msg_long, "len == sizeof(pkt_ctrl_msg_t)"},
      {"text without terminator", &hdr4, &msg_unterminated, "control text without terminator"},
  };
  for (auto const& t : cases) {
    SCOPED_TRACE(t.name);
    sm_ctrl_req_data_t req = {t.hdr->data(), t.hdr->size(), t.msg->data(), t.msg->size()};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    alloc_hook::reset();
    sm_ctrl_out_data_t const out = sm_->proc.on_control(sm_, &req);
    fflush(stdout);
    // The "on_control called" line must not appear: a request is checked before it is announced.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(t.why), std::string::npos);
    EXPECT_EQ(out.ctrl_out, nullptr);
    EXPECT_EQ(out.len_out, 0u);
    EXPECT_EQ(alloc_hook::snapshot().allocs, 0u);
    EXPECT_TRUE(g_ran.ctrl.empty());
  }
}

// Unlike the record operations that abort with the same words, this one logs them and returns, so
// it can run in the test process.
TEST_F(AgentFace, ServiceUpdateIsNotImplementedAndAnswersEmpty)
{
  testing::internal::CaptureStderr();
  sm_ric_service_update_data_t const rsu = sm_->proc.on_ric_service_update(sm_);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Not implemented"), std::string::npos);
  EXPECT_EQ(rsu.ran_fun_def, nullptr);
  EXPECT_EQ(rsu.len_rfd, 0u);
}

TEST(AgentFaceDeathTest, HostContractViolations)
{
  sm_io_ag_ran_t io = {};
  // Building a face without callbacks succeeds; the lack of read_ind is only noticed when an
  // indication is requested.
  sm_agent_t* sm = make_pkt_sm_agent(io);  // no callbacks at all
  int act_def = 0;
  sm_subs_data_t subs = {};
  // Any non-null pointer will do. This face has no read_ind either, so the expected text also
  // shows that act_def is checked first.
  EXPECT_DEATH(sm->proc.on_indication(sm, &act_def),
               test_support::assertion_re("act_def == NULL && \"Action Definition data not needed for this SM\""));
  EXPECT_DEATH(sm->proc.on_indication(sm, nullptr), test_support::assertion_re("sm_agent->io.read_ind != NULL"));
  EXPECT_DEATH(sm->proc.on_subscription(nullptr, &subs), test_support::assertion_re("sm_agent != NULL"));
  EXPECT_DEATH(sm->proc.on_subscription(sm, nullptr), test_support::assertion_re("data != NULL"));
  EXPECT_DEATH(sm->proc.on_control(sm, nullptr), test_support::assertion_re("data != NULL"));
  EXPECT_DEATH(id_pkt_sm_agent(nullptr), test_support::assertion_re("sm_agent != NULL"));
  EXPECT_DEATH(sm->free_sm(nullptr), test_support::assertion_re("sm_agent != NULL"));
  EXPECT_DEATH(
      {
        alloc_hook::fail_nth(1);
        make_pkt_sm_agent(io);
      },
      "Memory exhausted!!!");
  // Each failure is armed inside its own death-test child, so counting starts afresh every time
  // and sm remains usable here until it is freed.
  EXPECT_DEATH(
      {
        alloc_hook::fail_nth(1);
        sm->proc.on_e2_setup(sm);
      },
      test_support::assertion_re("setup.ran_fun_def != NULL"));
  EXPECT_DEATH(
      {
        alloc_hook::fail_nth(3);  // definition, short name, then the oid record
        sm->proc.on_e2_setup(sm);
      },
      test_support::assertion_re("setup.rf.oid != NULL && \"Memory exhausted\""));
  sm->free_sm(sm);
}

}  // namespace
