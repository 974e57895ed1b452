// The plug-in as a host sees it: libpkt_sm.so loaded by path, the faces
// reached only through what the two constructors return.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "hosts/hosts.h"
#include "sm/agent_if/read/sm_ag_if_rd.h"
#include "sm/agent_if/write/sm_ag_if_wr.h"
#include "support/rb_fill.h"

namespace {

// These four have empty bodies because the slot test only compares their addresses and does not
// call them.
void read_ind_a(void*) {}
void read_setup_a(void*) {}
sm_ag_if_ans_t write_ctrl_a(void const*) { return {}; }
sm_ag_if_ans_t write_subs_a(void const*) { return {}; }

// What the RAN of the road test supplies next and what it received.
struct road_ran {
  std::vector<pkt_radio_bearer_stats_t> next;
  int64_t tstamp = 0;
  std::vector<pkt_ctrl_req_data_t> ctrl;
} g_ran;

void road_read_ind(void* data)
{
  auto* ind = static_cast<pkt_ind_data_t*>(data);
  ind->hdr.dummy = 0x11223344;                                                          // not sent
  ind->proc_id = static_cast<pkt_call_proc_id_t*>(malloc(sizeof(pkt_call_proc_id_t)));  // not sent, released
  ind->proc_id->dummy = 1;
  ind->msg.len = static_cast<uint32_t>(g_ran.next.size());
  ind->msg.tstamp = g_ran.tstamp;
  if (!g_ran.next.empty()) {
    ind->msg.rb = static_cast<pkt_radio_bearer_stats_t*>(malloc(g_ran.next.size() * sizeof(pkt_radio_bearer_stats_t)));
    memcpy(ind->msg.rb, g_ran.next.data(), g_ran.next.size() * sizeof(pkt_radio_bearer_stats_t));
  }
}

sm_ag_if_ans_t road_write_ctrl(void const* data)
{
  g_ran.ctrl.push_back(*static_cast<pkt_ctrl_req_data_t const*>(data));
  return {};
}

// Loads the library afresh for each test and closes it afterwards. Every face a test creates has
// to be freed inside that test, since its code is gone once TearDown has run.
class Plugin : public ::testing::Test {
 protected:
  void SetUp() override
  {
    char err[512];
    ASSERT_TRUE(pkt_sm_lib_open(&lib_, PKT_SM_SO_PATH, err, sizeof(err))) << err;
  }
  void TearDown() override { pkt_sm_lib_close(&lib_); }

  // Zeroed at construction, because TearDown also runs after a failed SetUp and hands this to
  // pkt_sm_lib_close.
  pkt_sm_lib_t lib_{};
};

// Taking the array by reference fixes its size at 32 at compile time. The 12 characters must be
// followed by 20 zero bytes, not just one terminator.
void expect_name(char const (&name)[32])
{
  EXPECT_EQ(memcmp(name, "PKT_STATS_V0", 12), 0);
  for (size_t i = 12; i < 32; ++i) EXPECT_EQ(name[i], 0) << i;
}

TEST_F(Plugin, AgentFaceSlotsAfterConstruction)
{
  sm_io_ag_ran_t io = {};
  // Plain numbers instead of enumerators pin the table positions: control is looked up at 7, the
  // others at 8. The remaining slots are null, so a constructor reading another index would be
  // noticed below.
  io.read_ind_tbl[8] = read_ind_a;
  io.read_setup_tbl[8] = read_setup_a;
  io.write_ctrl_tbl[7] = write_ctrl_a;
  io.write_subs_tbl[8] = write_subs_a;
  sm_agent_t* sm = lib_.make_agent(io);

  EXPECT_EQ(sm->io.read_ind, read_ind_a);
  EXPECT_EQ(sm->io.read_setup, read_setup_a);
  // Its table slot was left empty, and the constructor passes that null on without complaint.
  EXPECT_EQ(sm->io.read_rsu, nullptr);
  EXPECT_EQ(sm->io.write_ctrl, write_ctrl_a);
  EXPECT_EQ(sm->io.write_subs, write_subs_a);
  EXPECT_NE(sm->proc.on_subscription, nullptr);
  EXPECT_NE(sm->proc.on_indication, nullptr);
  EXPECT_NE(sm->proc.on_control, nullptr);
  EXPECT_NE(sm->proc.on_e2_setup, nullptr);
  EXPECT_NE(sm->proc.on_ric_service_update, nullptr);
  EXPECT_NE(sm->free_sm, nullptr);
  EXPECT_EQ(sm->free_act_def, nullptr);
  // The whole release table must be null on the agent side; the RIC face is the one that fills its
  // table.
  sm_alloc_t const none = {};
  EXPECT_EQ(memcmp(&sm->alloc, &none, sizeof(none)), 0);
  EXPECT_EQ(sm->handle, nullptr);
  EXPECT_EQ(sm->ran_func_id, 149);
  expect_name(sm->ran_func_name);
  sm->free_sm(sm);
}

TEST_F(Plugin, RicFaceSlotsAfterConstruction)
{
  sm_ric_t* sm = lib_.make_ric();
  void (*const procs[])() = {reinterpret_cast<void (*)()>(sm->proc.on_subscription),
                             reinterpret_cast<void (*)()>(sm->proc.on_indication),
                             reinterpret_cast<void (*)()>(sm->proc.on_control_req),
                             reinterpret_cast<void (*)()>(sm->proc.on_control_out),
                             reinterpret_cast<void (*)()>(sm->proc.on_e2_setup),
                             reinterpret_cast<void (*)()>(sm->proc.on_ric_service_update),
                             reinterpret_cast<void (*)()>(sm->alloc.free_subs_data_msg),
                             reinterpret_cast<void (*)()>(sm->alloc.free_ind_data),
                             reinterpret_cast<void (*)()>(sm->alloc.free_ctrl_out_data),
                             reinterpret_cast<void (*)()>(sm->alloc.free_ctrl_req_data),
                             reinterpret_cast<void (*)()>(sm->alloc.free_e2_setup),
                             reinterpret_cast<void (*)()>(sm->alloc.free_ric_service_update),
                             reinterpret_cast<void (*)()>(sm->free_sm)};
  for (size_t i = 0; i < std::size(procs); ++i) {
    EXPECT_NE(procs[i], nullptr) << i;
    for (size_t j = 0; j < i; ++j) EXPECT_NE(procs[i], procs[j]) << i << " " << j;
  }
  EXPECT_EQ(sm->handle, nullptr);
  EXPECT_EQ(sm->ran_func_id, 149);
  expect_name(sm->ran_func_name);
  sm->free_sm(sm);
}

TEST_F(Plugin, FacesAreIndependent)
{
  sm_io_ag_ran_t io = {};
  sm_agent_t* a = lib_.make_agent(io);
  sm_agent_t* b = lib_.make_agent(io);
  sm_ric_t* r = lib_.make_ric();
  sm_ric_t* s = lib_.make_ric();
  EXPECT_NE(a, b);
  EXPECT_NE(r, s);
  // One face of each kind is released before the other is used, so state shared between them would
  // show up in the calls that follow.
  a->free_sm(a);
  r->free_sm(r);
  sm_e2_setup_data_t setup = b->proc.on_e2_setup(b);
  EXPECT_EQ(setup.len_rfd, 12u);
  free_sm_e2_setup(&setup);
  char name[] = "5_ms";
  sm_subs_data_t subs = s->proc.on_subscription(s, name);
  EXPECT_EQ(subs.len_et, 4u);
  free_sm_subs_data(&subs);
  b->free_sm(b);
  s->free_sm(s);
}

// Follows the order of a real session on a single pair of faces: setup, subscription, indications,
// then control. What one side produces goes through an e2_link function before the other side
// reads it.
TEST_F(Plugin, TheRoadOfOneSubscription)
{
  // The global persists between tests, and the control count below starts from an empty list.
  g_ran = road_ran{};
  agent_host_t agent;
  ric_host_t ric;
  agent_host_start(&agent, &lib_, road_read_ind, road_write_ctrl);
  ric_host_start(&ric, &lib_);

  // E2 setup: 12-byte definition, 8-byte short name, 23-byte oid, none terminated.
  sm_e2_setup_data_t setup = agent.sm->proc.on_e2_setup(agent.sm);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(setup.ran_fun_def), setup.len_rfd), "PKT_STATS_V0");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(setup.rf.def.buf), setup.rf.def.len), "E2SM-PKT");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(setup.rf.oid->buf), setup.rf.oid->len), "0.0.0.0.0.0.0.0.1.149.0");
  free_sm_e2_setup(&setup);

  // "10_ms" -> 0A 00 00 00 -> a 10 ms timer.
  char period[] = "10_ms";
  sm_subs_data_t subs = ric.sm->proc.on_subscription(ric.sm, period);
  ASSERT_EQ(subs.len_et, 4u);
  EXPECT_EQ(std::vector<uint8_t>(subs.event_trigger, subs.event_trigger + 4), (std::vector<uint8_t>{0x0A, 0, 0, 0}));
  // From here on only at_agent is released, not subs. The indication and control links below are
  // used in the same way.
  sm_subs_data_t at_agent = e2_link_subscription(&subs);
  subscribe_timer_t const timer = agent.sm->proc.on_subscription(agent.sm, &at_agent);
  free_sm_subs_data(&at_agent);
  EXPECT_EQ(timer.ms, 10);
  EXPECT_EQ(timer.type, 0);

  // Indications: what the RAN supplied arrives field by field, with its tstamp.
  for (uint32_t n : {0u, 1u, 3u, 777u}) {
    SCOPED_TRACE(n);
    g_ran.next.clear();
    for (uint32_t i = 0; i < n; ++i) g_ran.next.push_back(test_support::distinct_rb(i));
    g_ran.tstamp = 1000 + n;
    // Passes on the action definition from the timer, as a host would. It has to be null, since
    // on_indication aborts on any other value.
    sm_ind_data_t sent = agent.sm->proc.on_indication(agent.sm, timer.act_def);
    EXPECT_EQ(sent.len_cpid, 0u);
    EXPECT_EQ(std::vector<uint8_t>(sent.ind_hdr, sent.ind_hdr + sent.len_hdr), std::vector<uint8_t>(4, 0));
    sm_ind_data_t got = e2_link_indication(&sent);
    sm_ag_if_rd_ind_t rd = ric.sm->proc.on_indication(ric.sm, &got);
    // The received buffers go first; rd must stand on its own memory for the comparison below.
    free_sm_ind_data(&got);
    ASSERT_EQ(rd.type, PKT_STATS_V0);
    // Borrows the storage of g_ran.next, so want must not be given to free_pkt_ind_msg.
    pkt_ind_msg_t want = {g_ran.next.data(), n, 1000 + n};
    EXPECT_TRUE(eq_pkt_ind_msg(&rd.pkt.msg, &want));
    EXPECT_EQ(rd.pkt.hdr.dummy, 0u);
    EXPECT_EQ(rd.pkt.proc_id, nullptr);
    ric.sm->alloc.free_ind_data(&rd);
  }

  // Control: action 7 "abc" reaches the RAN with a zero header, once per request.
  pkt_ctrl_req_data_t req = {};
  // Non-zero, so that the 0 found at the RAN below proves the header value was not carried across.
  req.hdr.dummy = 99;
  req.msg.action = 7;
  strcpy(req.msg.pkt, "abc");
  testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) {
    sm_ctrl_req_data_t ctrl = ric.sm->proc.on_control_req(ric.sm, &req);
    sm_ctrl_req_data_t at_ran = e2_link_control(&ctrl);
    sm_ctrl_out_data_t out = agent.sm->proc.on_control(agent.sm, &at_ran);
    free_sm_ctrl_req_data(&at_ran);
    EXPECT_EQ(out.len_out, 0u);
    free_sm_ctrl_out_data(&out);
  }
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "on_control called \non_control called \non_control called \n");
  // Stops before g_ran.ctrl[0] is read if no request arrived.
  ASSERT_EQ(g_ran.ctrl.size(), 3u);
  EXPECT_EQ(g_ran.ctrl[0].hdr.dummy, 0u);
  EXPECT_EQ(g_ran.ctrl[0].msg.action, 7u);
  EXPECT_STREQ(g_ran.ctrl[0].msg.pkt, "abc");

  // Both faces must be gone before TearDown closes the library that holds their code.
  ric_host_stop(&ric);
  agent_host_stop(&agent);
}

TEST(PluginLoader, MissingLibraryIsReportedNotFatal)
{
  // Left uninitialised: the null dl checked below must have been written by the failed open
  // itself. A failure is returned with a text in err, and the process carries on.
  pkt_sm_lib_t lib;
  char err[512];
  EXPECT_FALSE(pkt_sm_lib_open(&lib, "/nonexistent/libpkt_sm.so", err, sizeof(err)));
  EXPECT_NE(std::string(err).find("cannot load"), std::string::npos);
  EXPECT_EQ(lib.dl, nullptr);
}

}  // namespace
