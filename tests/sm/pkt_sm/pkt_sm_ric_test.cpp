#include "sm/pkt_sm/pkt_sm_ric.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "sm/pkt_sm/enc/pkt_enc_plain.h"
#include "support/alloc_hook.h"
#include "support/death.h"
#include "support/rb_fill.h"

namespace {

class RicFace : public ::testing::Test {
 protected:
  void SetUp() override { sm_ = make_pkt_sm_ric(); }
  void TearDown() override { sm_->free_sm(sm_); }

  sm_subs_data_t subscribe(char const* name)
  {
    // The callback takes a mutable char pointer, so the name is copied first. The copy dies on
    // return, so the result must not point into it.
    std::string copy = name;
    return sm_->proc.on_subscription(sm_, copy.data());
  }

  sm_ric_t* sm_ = nullptr;
};

TEST_F(RicFace, PeriodNamesGiveTheirEventTrigger)
{
  struct {
    char const* name;
    uint8_t ms;
  } const cases[] = {{"1_ms", 1}, {"2_ms", 2}, {"5_ms", 5}, {"10_ms", 10}};
  for (auto const& t : cases) {
    SCOPED_TRACE(t.name);
    sm_subs_data_t subs = subscribe(t.name);
    EXPECT_EQ(subs.ric_req_id, 0u);
    ASSERT_EQ(subs.len_et, 4u);
    EXPECT_EQ(std::vector<uint8_t>(subs.event_trigger, subs.event_trigger + 4), (std::vector<uint8_t>{t.ms, 0, 0, 0}));
    EXPECT_EQ(subs.action_def, nullptr);
    EXPECT_EQ(subs.len_ad, 0u);
    free_sm_subs_data(&subs);
  }
}

TEST_F(RicFace, UnknownPeriodNamesAreRejectedWithNothingEncoded)
{
  // Near misses of the accepted names: wrong case, a period not on the list, trailing characters,
  // a missing unit or number. They show that a name must match exactly, not just by its beginning.
  for (char const* name : {"1_MS", "3_ms", "10_ms ", "10_msx", "", "10", "_ms", "10_ms\n"}) {
    SCOPED_TRACE(name);
    testing::internal::CaptureStderr();
    // The string copied in subscribe does not disturb this count, because the hook leaves the C++
    // runtime's allocations alone.
    alloc_hook::reset();
    sm_subs_data_t const subs = subscribe(name);
    EXPECT_EQ(alloc_hook::snapshot().allocs, 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid input"), std::string::npos);
    EXPECT_EQ(subs.event_trigger, nullptr);
    EXPECT_EQ(subs.len_et, 0u);
  }
}

TEST_F(RicFace, IndicationsDecodeFieldByField)
{
  for (uint32_t n : {0u, 1u, 3u, 1000u}) {
    SCOPED_TRACE(n);
    pkt_ind_msg_t sent = test_support::make_msg(n, 1797848040368, test_support::distinct_rb);
    pkt_ind_hdr_t hdr = {0};
    byte_array_t h = pkt_enc_ind_hdr_plain(&hdr);
    byte_array_t m = pkt_enc_ind_msg_plain(&sent);
    // The record takes over both encoder buffers, so h and m are not freed on their own;
    // free_sm_ind_data releases them below.
    sm_ind_data_t data = {h.buf, h.len, m.buf, m.len, nullptr, 0};

    sm_ag_if_rd_ind_t rd = sm_->proc.on_indication(sm_, &data);
    ASSERT_EQ(rd.type, PKT_STATS_V0);
    EXPECT_EQ(rd.pkt.proc_id, nullptr);
    EXPECT_EQ(rd.pkt.hdr.dummy, 0u);
    EXPECT_TRUE(eq_pkt_ind_msg(&rd.pkt.msg, &sent));
    if (n == 0) {
      EXPECT_EQ(rd.pkt.msg.rb, nullptr);
    }

    // Dropping the counts from encoding and decoding leaves just the frees of the next call: one
    // for the record array, or none when the message had no records.
    alloc_hook::reset();
    sm_->alloc.free_ind_data(&rd);
    EXPECT_EQ(alloc_hook::snapshot().frees, n == 0 ? 0u : 1u);
    free_sm_ind_data(&data);
    free_pkt_ind_msg(&sent);
  }
}

TEST_F(RicFace, RejectedIndicationsReleaseWhatWasDecoded)
{
  pkt_ind_msg_t one = test_support::make_msg(1, 5, test_support::distinct_rb);
  byte_array_t good = pkt_enc_ind_msg_plain(&one);
  std::vector<uint8_t> msg(good.buf, good.buf + good.len);
  free_byte_array(good);
  free_pkt_ind_msg(&one);
  std::vector<uint8_t> bad_msg(msg.begin(), msg.end() - 1);
  std::vector<uint8_t> hdr4(4, 0), hdr3(3, 0), hdr5(5, 0), cpid(4, 1);

  struct {
    char const* name;
    std::vector<uint8_t>* hdr;
    std::vector<uint8_t>* msg;
    std::vector<uint8_t>* cpid;
    char const* why;
  } const cases[] = {
      {"message one byte short", &hdr4, &bad_msg, nullptr, "Mismatch of data layout"},
      {"header of 3", &hdr3, &msg, nullptr, "len == sizeof(pkt_ind_hdr_t)"},
      {"header of 5", &hdr5, &msg, nullptr, "len == sizeof(pkt_ind_hdr_t)"},
      {"call process id present", &hdr4, &msg, &cpid, "not implemented"},
  };
  for (auto const& t : cases) {
    SCOPED_TRACE(t.name);
    sm_ind_data_t data = {t.hdr->data(),
                          t.hdr->size(),
                          t.msg->data(),
                          t.msg->size(),
                          t.cpid ? t.cpid->data() : nullptr,
                          t.cpid ? t.cpid->size() : 0};
    testing::internal::CaptureStderr();
    alloc_hook::reset();
    sm_ag_if_rd_ind_t rd = sm_->proc.on_indication(sm_, &data);
    auto const c = alloc_hook::snapshot();
    EXPECT_NE(testing::internal::GetCapturedStderr().find(t.why), std::string::npos);
    EXPECT_EQ(c.allocs, c.frees);
    EXPECT_EQ(rd.type, SM_AGENT_IF_READ_V0_END);
    EXPECT_EQ(rd.pkt.msg.rb, nullptr);
    EXPECT_EQ(rd.pkt.msg.len, 0u);
    sm_->alloc.free_ind_data(&rd);  // accepted, releases nothing
    EXPECT_EQ(alloc_hook::snapshot().frees, c.frees);
  }
}

TEST_F(RicFace, ControlRequestEncodesHeaderAndWholeMessage)
{
  pkt_ctrl_req_data_t req = {};
  req.hdr.dummy = 3;
  req.msg.action = 7;
  strcpy(req.msg.pkt, "abc");
  sm_ctrl_req_data_t out = sm_->proc.on_control_req(sm_, &req);
  ASSERT_EQ(out.len_hdr, 4u);
  EXPECT_EQ(out.ctrl_hdr[0], 3);
  ASSERT_EQ(out.len_msg, 2004u);
  // The action fills bytes 0 to 3 and the text starts at byte 4. The rest must be zero, because
  // the message is encoded at its full 2004 bytes and not cut at the end of the string.
  std::vector<uint8_t> want(2004, 0);
  want[0] = 7;
  memcpy(&want[4], "abc", 3);
  EXPECT_EQ(std::vector<uint8_t>(out.ctrl_msg, out.ctrl_msg + out.len_msg), want);
  free_sm_ctrl_req_data(&out);
}

TEST_F(RicFace, UnsupportedCallsSayNotImplementedAndReturnEndMarkers)
{
  sm_ctrl_out_data_t co = {};
  sm_e2_setup_data_t setup = {};
  sm_ric_service_update_data_t rsu = {};
  testing::internal::CaptureStderr();
  EXPECT_EQ(sm_->proc.on_control_out(sm_, &co).type, SM_AGENT_IF_CTRL_ANS_V0_END);
  EXPECT_EQ(sm_->proc.on_e2_setup(sm_, &setup).type, SM_AGENT_IF_E2_SETUP_ANS_V0_END);
  EXPECT_EQ(sm_->proc.on_ric_service_update(sm_, &rsu).type, SM_AGENT_IF_RIC_SERV_UPDATE_CTRL_ANS_V0_END);
  // A stack variable stands in for the message: a callback that really freed it would raise the
  // free count checked below.
  int dummy = 0;
  alloc_hook::reset();
  sm_->alloc.free_subs_data_msg(&dummy);
  sm_->alloc.free_ctrl_out_data(&dummy);
  sm_->alloc.free_ctrl_req_data(&dummy);
  sm_->alloc.free_e2_setup(&dummy);
  sm_->alloc.free_ric_service_update(&dummy);
  EXPECT_EQ(alloc_hook::snapshot().frees, 0u);
  std::string const err = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  // Stepping one past each match finds the next one. The total of 8 is three proc calls plus five
  // release calls.
  for (size_t pos = 0; (pos = err.find("Not implemented", pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 8u);
}

// Each EXPECT_DEATH statement runs in a child process, so sm stays valid here and is freed at the
// end.
TEST(RicFaceDeathTest, HostContractViolations)
{
  sm_ric_t* sm = make_pkt_sm_ric();
  sm_ag_if_rd_ind_t other = {};
  // A value that is neither the packet report nor the end marker carried by rejected indications,
  // which free_ind_data accepts.
  other.type = static_cast<sm_ag_if_rd_ind_e>(3);
  EXPECT_DEATH(sm->alloc.free_ind_data(&other), test_support::assertion_re("rd_ind->type == PKT_STATS_V0"));
  EXPECT_DEATH(sm->alloc.free_ind_data(nullptr), test_support::assertion_re("msg != NULL"));
  EXPECT_DEATH(sm->proc.on_subscription(sm, nullptr), test_support::assertion_re("cmd != NULL"));
  EXPECT_DEATH(sm->proc.on_indication(sm, nullptr), test_support::assertion_re("data != NULL"));
  EXPECT_DEATH(sm->proc.on_control_req(sm, nullptr), test_support::assertion_re("ctrl != NULL"));
  // With both arguments null, the expected text shows that the object is checked before the data.
  EXPECT_DEATH(sm->proc.on_indication(nullptr, nullptr), test_support::assertion_re("sm_ric != NULL"));
  EXPECT_DEATH(id_sm_pkt_ric(nullptr), test_support::assertion_re("sm_ric != NULL"));
  EXPECT_DEATH(
      {
        alloc_hook::fail_nth(1);
        make_pkt_sm_ric();
      },
      "Memory exhausted");
  sm->free_sm(sm);
}

}  // namespace
