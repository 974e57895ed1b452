// The simulated RAN's C face: independent instances in one process, stamps
// on the simulated clock, the binding behind the context-less callbacks.

#include "hosts/sim_ran.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Holds one indication for a scope: the constructor has the instance fill it, the destructor frees
// the bearer array that the fill allocated.
struct filled {
  pkt_ind_data_t ind{};
  explicit filled(sim_ran_t* ran) { sim_ran_fill(ran, &ind); }
  ~filled() { free(ind.msg.rb); }
};

// Compares bearer count and bearer fields, not tstamp. Going field by field keeps any bytes
// outside the field list out of the result.
bool same(pkt_ind_msg_t const& a, pkt_ind_msg_t const& b)
{
  if (a.len != b.len) return false;
  for (uint32_t i = 0; i < a.len; ++i) {
// Expands to one comparison per listed field and returns from same() at the first difference; the
// type argument isn't needed here.
#define SAME_(t, f) \
  if (a.rb[i].f != b.rb[i].f) return false;
    PKT_RADIO_BEARER_STATS_FIELDS(SAME_)
#undef SAME_
  }
  return true;
}

TEST(SimRan, InstancesAreIndependentAndStampOnSimulatedTime)
{
  // The first two instances get equal arguments and the third differs in its last number alone, 10
  // against 9. The bearer count is the product of the first two numbers, 5 x 3 = 15.
  sim_ran_t* a = sim_ran_new(nullptr, 5, 3, 9, nullptr, 0);
  sim_ran_t* b = sim_ran_new(nullptr, 5, 3, 9, nullptr, 0);
  sim_ran_t* other = sim_ran_new(nullptr, 5, 3, 10, nullptr, 0);
  for (sim_ran_t* r : {a, b, other}) {
    sim_ran_set_epoch(r, 1000);
    sim_ran_set_period(r, 5);
  }
  int differ = 0;
  for (int k = 1; k <= 400; ++k) {
    SCOPED_TRACE(k);
    filled const fa(a), fb(b), fo(other);
    ASSERT_EQ(fa.ind.msg.len, 15u);
    // Each fill moves the instance's own clock by one period before stamping: 1005 for the first,
    // 3000 for the 400th.
    EXPECT_EQ(fa.ind.msg.tstamp, 1000 + 5 * k);
    EXPECT_TRUE(same(fa.ind.msg, fb.ind.msg)) << "reading one instance does not move another";
    differ += same(fa.ind.msg, fo.ind.msg) ? 0 : 1;
  }
  // Single fills of the two may coincide, so a share is asked for, not a difference each time.
  EXPECT_GT(differ, 100);
  sim_ran_free(a);
  sim_ran_free(b);
  sim_ran_free(other);
}

TEST(SimRan, CallbacksActOnTheBoundInstance)
{
  sim_ran_t* a = sim_ran_new(nullptr, 2, 1, 1, nullptr, 0);
  sim_ran_t* b = sim_ran_new(nullptr, 3, 1, 1, nullptr, 0);
  pkt_ind_data_t ind{};
  sim_ran_bind(b);
  sim_ran_read_ind(&ind);
  // The callbacks take no instance, so the length tells which one answered: 3 bearers for b, where
  // a would give 2.
  EXPECT_EQ(ind.msg.len, 3u);
  free(ind.msg.rb);

  pkt_ctrl_req_data_t req{};
  req.msg.action = 4;
  strcpy(req.msg.pkt, "to b");
  sm_ag_if_ans_t const ans = sim_ran_write_ctrl(&req);
  EXPECT_EQ(ans.ctrl_out.pkt.ans, PKT_CTRL_OUT_OK);
  pkt_ctrl_req_data_t seen{};
  uint32_t count = 0;
  EXPECT_FALSE(sim_ran_ctrl_seen(a, &seen, &count));
  ASSERT_TRUE(sim_ran_ctrl_seen(b, &seen, &count));
  EXPECT_EQ(count, 1u);
  EXPECT_STREQ(seen.msg.pkt, "to b");

  sim_ran_free(b);  // unbinds it
  // The array was freed above, so the old pointer is cleared before the null check below can mean
  // anything.
  ind = {};
  sim_ran_read_ind(&ind);
  EXPECT_EQ(ind.msg.len, 0u);
  EXPECT_EQ(ind.msg.rb, nullptr);
  EXPECT_EQ(sim_ran_write_ctrl(&req).ctrl_out.pkt.ans, PKT_CTRL_OUT_OK) << "unbound: answered, recorded nowhere";
  EXPECT_FALSE(sim_ran_ctrl_seen(a, &seen, &count));
  sim_ran_free(a);
  sim_ran_free(nullptr);
}

TEST(SimRan, AScenarioThatCannotBeReadIsOneLine)
{
  char err[256] = "";
  EXPECT_EQ(sim_ran_new("/no/such/scenario.json", 1, 1, 1, err, sizeof(err)), nullptr);
  EXPECT_NE(std::string(err).find("scenario /no/such/scenario.json: No such file"), std::string::npos) << err;
  char tiny[12];
  EXPECT_EQ(sim_ran_new("/no/such/scenario.json", 1, 1, 1, tiny, sizeof(tiny)), nullptr);
  // Eleven characters and the terminator fill the 12 bytes.
  EXPECT_EQ(strlen(tiny), sizeof(tiny) - 1) << "truncated, terminated";
  sim_ran_t* shipped = sim_ran_new(PKT_SM_SOURCE_DIR "/deploy/scenarios/quiet-cell.json", 1, 1, 1, err, sizeof(err));
  ASSERT_NE(shipped, nullptr) << err;
  sim_ran_free(shipped);
}

}  // namespace
