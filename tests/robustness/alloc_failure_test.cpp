// Exhaustion at every allocation of three workloads: an agent host's session
// (face, E2 setup, one subscription, one indication with its RAN read, one
// control request), a RIC host's session (face, subscription, decoding an
// indication, a control request) and a round of the four containers.
//
// Each workload is first run without failure: it must complete, release all
// it allocated and make exactly the allocations its table lists, in that
// order. Then the k-th allocation is made to fail for every k, and the
// process must stop with the diagnostic of the site that allocation belongs
// to: never go on with a null pointer, never hand out a damaged result.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/ap/e2ap_types/common/e2ap_ran_function.h"
#include "sm/agent_if/read/sm_ag_if_rd.h"
#include "sm/agent_if/write/sm_ag_if_wr.h"
#include "sm/pkt_sm/enc/pkt_enc_plain.h"
#include "sm/pkt_sm/pkt_sm_agent.h"
#include "sm/pkt_sm/pkt_sm_ric.h"
#include "sm/sm_proc_data.h"
#include "support/alloc_hook.h"
#include "support/death.h"
#include "support/rb_fill.h"
#include "util/alg_ds/ds/assoc_container/assoc_rb_tree.h"
#include "util/alg_ds/ds/assoc_container/bimap.h"
#include "util/alg_ds/ds/seq_container/seq_arr.h"
#include "util/alg_ds/ds/seq_container/seq_ring.h"
#include "util/byte_array.h"

namespace {

// One allocation of a workload and what its failure must print. `func` pins
// the site when the allocation is made by a named operation itself (internal
// helpers are left out: their names are not part of any contract); `cond` is
// the exact condition when one is named, `text` a text that must follow.
// `moves` marks a reallocation of a block the workload already holds: the
// hook counts it as an allocation, and it releases the old block itself.
struct site {
  char const* func;
  char const* cond;
  char const* text;
  bool moves = false;
};

std::string diagnostic_re(site const& s)
{
  std::string re;
  if (s.func != nullptr) re += test_support::quote_re(std::string(s.func) + ": ");
  re += "Assertion '";
  if (s.cond != nullptr) re += test_support::quote_re(std::string(s.cond) + "' failed.");
  if (s.text != nullptr) re += ".*" + test_support::quote_re(s.text);
  return re;
}

template <typename Workload>
void sweep(Workload workload, std::vector<site> const& sites)
{
  alloc_hook::reset();
  workload();
  alloc_hook::counts const c = alloc_hook::snapshot();
  ASSERT_EQ(c.allocs, sites.size()) << "the workload's allocations changed: update its table";
  size_t moves = 0;
  for (site const& s : sites) moves += s.moves ? 1 : 0;
  ASSERT_EQ(c.frees, c.allocs - moves) << "the workload leaves blocks behind";

  for (size_t k = 1; k <= sites.size(); ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(sites.size()));
    EXPECT_DEATH(
        {
          alloc_hook::fail_nth(k);
          workload();
        },
        diagnostic_re(sites[k - 1]));
  }
}

// --- Agent session ----------------------------------------------------------

// The test RAN hands its statistics over through the library's own deep copy,
// so that its two allocations are checked ones, with their own diagnostics,
// and belong to the sweep like the face's.
pkt_call_proc_id_t g_ran_proc_id = {5};
std::vector<pkt_radio_bearer_stats_t> g_ran_rb;
uint32_t g_ran_ctrl_action = 0;

void ran_read_ind(void* data)
{
  pkt_ind_data_t src = {};
  src.msg.rb = g_ran_rb.data();
  src.msg.len = static_cast<uint32_t>(g_ran_rb.size());
  src.msg.tstamp = -42;
  src.proc_id = &g_ran_proc_id;
  *static_cast<pkt_ind_data_t*>(data) = cp_pkt_ind_data(&src);
}

sm_ag_if_ans_t ran_write_ctrl(void const* data)
{
  g_ran_ctrl_action = static_cast<pkt_ctrl_req_data_t const*>(data)->msg.action;
  return sm_ag_if_ans_t{};
}

void agent_session()
{
  std::vector<uint8_t> et = {10, 0, 0, 0};
  std::vector<uint8_t> ctrl_hdr(4, 0);
  std::vector<uint8_t> ctrl_msg(2004, 0);
  ctrl_msg[0] = 7;
  memcpy(&ctrl_msg[4], "abc", 3);

  sm_io_ag_ran_t io = {};
  io.read_ind_tbl[PKT_STATS_V0] = ran_read_ind;
  io.write_ctrl_tbl[PKT_CTRL_REQ_V0] = ran_write_ctrl;
  sm_agent_t* const ag = make_pkt_sm_agent(io);

  // The host keeps its own copy of the announced RAN function.
  sm_e2_setup_data_t setup = ag->proc.on_e2_setup(ag);
  ran_function_t kept = cp_ran_function(&setup.rf);
  EXPECT_TRUE(eq_ran_function(&kept, &setup.rf));
  free_sm_e2_setup(&setup);

  sm_subs_data_t const subs = {1, et.data(), et.size(), nullptr, 0};
  subscribe_timer_t const timer = ag->proc.on_subscription(ag, &subs);
  EXPECT_EQ(timer.ms, 10);

  sm_ind_data_t ind = ag->proc.on_indication(ag, timer.act_def);
  EXPECT_EQ(ind.len_hdr, 4u);
  EXPECT_EQ(ind.len_msg, 12 + 128 * g_ran_rb.size());
  free_sm_ind_data(&ind);

  g_ran_ctrl_action = 0;
  sm_ctrl_req_data_t const req = {ctrl_hdr.data(), ctrl_hdr.size(), ctrl_msg.data(), ctrl_msg.size()};
  sm_ctrl_out_data_t out = ag->proc.on_control(ag, &req);
  EXPECT_EQ(g_ran_ctrl_action, 7u);
  free_sm_ctrl_out_data(&out);

  free_ran_function(&kept);
  ag->free_sm(ag);
}

TEST(AllocFailureDeathTest, AgentSessionStopsAtEveryAllocation)
{
  g_ran_rb = {test_support::distinct_rb(0), test_support::distinct_rb(1), test_support::distinct_rb(2)};
  sweep(agent_session, {
                           {"make_pkt_sm_agent", nullptr, "Memory exhausted!!!"},
                           {"on_e2_setup_pkt_sm_ag", "setup.ran_fun_def != NULL", nullptr},
                           {"cp_str_to_ba", "dst.buf != NULL && \"Memory exhausted\"", nullptr},
                           {"on_e2_setup_pkt_sm_ag", "setup.rf.oid != NULL && \"Memory exhausted\"", nullptr},
                           {"cp_str_to_ba", "dst.buf != NULL && \"Memory exhausted\"", nullptr},
                           {"copy_byte_array", nullptr, "Memory exhausted"},
                           {"cp_ran_function", "dst.oid != NULL && \"Memory exhausted\"", nullptr},
                           {"copy_byte_array", nullptr, "Memory exhausted"},
                           // The indication header is encoded before the RAN is read.
                           {"pkt_enc_ind_hdr_plain", nullptr, "memory exhausted"},
                           {"cp_pkt_ind_msg", nullptr, "memory exhausted"},
                           {"cp_pkt_ind_data", nullptr, "Memory exhausted"},
                           {"pkt_enc_ind_msg_plain", nullptr, "Memory exhausted"},
                       });
}

// --- RIC session ------------------------------------------------------------

std::vector<uint8_t> g_ind_hdr;
std::vector<uint8_t> g_ind_msg;

void ric_session()
{
  sm_ric_t* const ric = make_pkt_sm_ric();

  char period[] = "10_ms";
  sm_subs_data_t subs = ric->proc.on_subscription(ric, period);
  EXPECT_EQ(subs.len_et, 4u);
  free_sm_subs_data(&subs);

  sm_ind_data_t const ind = {g_ind_hdr.data(), g_ind_hdr.size(), g_ind_msg.data(), g_ind_msg.size(), nullptr, 0};
  sm_ag_if_rd_ind_t rd = ric->proc.on_indication(ric, &ind);
  EXPECT_EQ(rd.type, PKT_STATS_V0);
  EXPECT_EQ(rd.pkt.msg.len, 3u);
  ric->alloc.free_ind_data(&rd);

  pkt_ctrl_req_data_t ctrl = {};
  ctrl.msg.action = 7;
  sm_ctrl_req_data_t req = ric->proc.on_control_req(ric, &ctrl);
  EXPECT_EQ(req.len_msg, 2004u);
  free_sm_ctrl_req_data(&req);

  ric->free_sm(ric);
}

TEST(AllocFailureDeathTest, RicSessionStopsAtEveryAllocation)
{
  // The wire bytes the RIC receives are made before the sweep counts.
  pkt_ind_msg_t sent = test_support::make_msg(3, 1797848040368, test_support::distinct_rb);
  pkt_ind_hdr_t const hdr = {0};
  byte_array_t h = pkt_enc_ind_hdr_plain(&hdr);
  byte_array_t m = pkt_enc_ind_msg_plain(&sent);
  g_ind_hdr.assign(h.buf, h.buf + h.len);
  g_ind_msg.assign(m.buf, m.buf + m.len);
  free_byte_array(h);
  free_byte_array(m);
  free_pkt_ind_msg(&sent);

  sweep(ric_session, {
                         {"make_pkt_sm_ric", nullptr, "Memory exhausted"},
                         {"pkt_enc_event_trigger_plain", nullptr, "Memory exhausted"},
                         // The bearer array of the decoded message.
                         {nullptr, nullptr, "memory exhausted"},
                         {"pkt_enc_ctrl_hdr_plain", nullptr, "Memory exhausted"},
                         {"pkt_enc_ctrl_msg_plain", nullptr, "Memory exhausted"},
                     });
}

// --- Containers ---------------------------------------------------------------

int cmp_int(void const* probe, void const* stored)
{
  int const a = *static_cast<int const*>(probe);
  int const b = *static_cast<int const*>(stored);
  return a < b ? 1 : (a > b ? -1 : 0);
}

void containers()
{
  // seq_arr: growth at the 8th, 16th and 32nd insertion, then an erase that
  // leaves 13 of 64 slots used, below a quarter: one shrink.
  seq_arr_t arr;
  seq_arr_init(&arr, sizeof(int));
  for (int i = 0; i < 33; ++i) seq_arr_push_back(&arr, &i, sizeof(i));
  seq_arr_erase(&arr, seq_arr_at(&arr, 0), seq_arr_at(&arr, 20));
  EXPECT_EQ(seq_arr_size(&arr), 13u);
  EXPECT_EQ(*static_cast<int*>(seq_arr_front(&arr)), 20);
  seq_arr_free(&arr, nullptr);

  // seq_ring: 32 slots, one always free, so the 32nd insertion grows it.
  seq_ring_t ring;
  seq_ring_init(&ring, sizeof(int));
  for (int i = 0; i < 32; ++i) seq_ring_push_back(&ring, reinterpret_cast<uint8_t*>(&i), sizeof(i));
  EXPECT_EQ(seq_ring_size(&ring), 32u);
  seq_ring_free(&ring, nullptr);

  // assoc_rb_tree: the sentinel, then a key copy and a node per entry.
  assoc_rb_tree_t tree;
  assoc_rb_tree_init(&tree, sizeof(int), cmp_int, nullptr);
  int values[2] = {100, 200};
  for (int i = 0; i < 2; ++i) assoc_rb_tree_insert(&tree, &i, sizeof(i), &values[i]);
  int const one = 1;
  EXPECT_EQ(assoc_rb_tree_extract(&tree, &one), &values[1]);
  assoc_rb_tree_free(&tree);

  // bi_map: two sentinels, then per pair a value copy, key copy and node on
  // the left, and the same on the right.
  bi_map_t map;
  bi_map_init(&map, sizeof(int), sizeof(int), cmp_int, cmp_int, nullptr, nullptr);
  int const k1 = 3, k2 = 4;
  bi_map_insert(&map, &k1, sizeof(k1), &k2, sizeof(k2));
  void* const got = bi_map_extract_left(&map, &k1, sizeof(k1));
  EXPECT_EQ(*static_cast<int*>(got), k2);
  free(got);
  bi_map_free(&map);
}

TEST(AllocFailureDeathTest, ContainersStopAtEveryAllocation)
{
  site const grow_arr = {nullptr, "arr->data != NULL", "realloc failed to allocate memory", true};
  site const node = {nullptr, "n != NULL", nullptr};
  site const key_copy = {"assoc_rb_tree_insert", "key_dst != NULL", "Memory exhausted"};
  sweep(containers, {
                        {"seq_arr_init", "arr->data != NULL", nullptr},
                        grow_arr,
                        grow_arr,
                        grow_arr,
                        {nullptr, "tmp.data != NULL", "Memory exhausted"},
                        {"seq_ring_init", "tmp_buffer != NULL", nullptr},
                        {nullptr, "tmp_buffer != NULL", nullptr},
                        node,  // sentinel
                        key_copy,
                        node,
                        key_copy,
                        node,
                        node,  // left sentinel
                        node,  // right sentinel
                        {"bi_map_insert", "val1 != NULL", "Memory exhausted"},
                        key_copy,
                        node,
                        {"bi_map_insert", "val2 != NULL", "Memory exhausted"},
                        key_copy,
                        node,
                    });
}

// A failed zero-byte allocation is an empty result, not exhaustion: the
// byte-array operations must not stop for it.
TEST(AllocFailure, ZeroByteAllocationsMayFailWithoutStopping)
{
  alloc_hook::fail_nth(1);
  byte_array_t const copy = copy_byte_array(byte_array_t{0, nullptr});
  EXPECT_EQ(copy.len, 0u);
  EXPECT_EQ(copy.buf, nullptr);

  alloc_hook::fail_nth(1);
  byte_array_t const empty = cp_str_to_ba("");
  EXPECT_EQ(empty.len, 0u);
  EXPECT_EQ(empty.buf, nullptr);
  alloc_hook::reset();
}

}  // namespace
