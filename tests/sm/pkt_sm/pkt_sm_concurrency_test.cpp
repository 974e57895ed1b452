// Several threads on one agent face and one RIC face at once. The faces are
// read-only after construction, so this must be race-free; the tsan preset
// is what makes the test meaningful.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hosts/hosts.h"
#include "sm/agent_if/read/sm_ag_if_rd.h"
#include "support/rb_fill.h"

namespace {

// Raised by whichever thread is inside on_control, hence atomic. The total is read after the
// threads have joined.
std::atomic<uint32_t> g_ctrl_calls{0};

// Thread-safe RAN: each call derives its records from its own counter.
void mt_read_ind(void* data)
{
  // Shared by all threads; fetch_add hands each call a different k. The bearer count k % 17 runs
  // from 0 to 16, so k = 18 gives one bearer.
  static std::atomic<uint32_t> calls{0};
  uint32_t const k = calls.fetch_add(1);
  auto* ind = static_cast<pkt_ind_data_t*>(data);
  uint32_t const n = k % 17;
  // The timestamp equals the bearer count. A receiver cannot know which k it was served, but can
  // rebuild the expected message from the length alone.
  ind->msg = test_support::make_msg(n, int64_t{n}, test_support::distinct_rb);
}

sm_ag_if_ans_t mt_write_ctrl(void const* data)
{
  auto const* req = static_cast<pkt_ctrl_req_data_t const*>(data);
  // Counts only requests whose text arrived intact.
  if (strcmp(req->msg.pkt, "go") == 0) g_ctrl_calls.fetch_add(1);
  return {};
}

TEST(Concurrency, ManyThreadsShareOneAgentAndOneRicFace)
{
  pkt_sm_lib_t lib;
  char err[512];
  ASSERT_TRUE(pkt_sm_lib_open(&lib, PKT_SM_SO_PATH, err, sizeof(err))) << err;
  agent_host_t agent;
  ric_host_t ric;
  agent_host_start(&agent, &lib, mt_read_ind, mt_write_ctrl);
  ric_host_start(&ric, &lib);

  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  // The workers only count mismatches; the checks on the totals run in the main thread after the
  // join.
  std::atomic<int> failures{0};
  testing::internal::CaptureStdout();  // the control lines
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        sm_ind_data_t sent = agent.sm->proc.on_indication(agent.sm, nullptr);
        sm_ag_if_rd_ind_t rd = ric.sm->proc.on_indication(ric.sm, &sent);
        // Freed before rd is compared, so the decoded indication must not point into the received
        // buffers.
        free_sm_ind_data(&sent);
        pkt_ind_msg_t want = test_support::make_msg(rd.pkt.msg.len, int64_t{rd.pkt.msg.len}, test_support::distinct_rb);
        if (rd.type != PKT_STATS_V0 || !eq_pkt_ind_msg(&rd.pkt.msg, &want)) failures.fetch_add(1);
        free_pkt_ind_msg(&want);
        ric.sm->alloc.free_ind_data(&rd);

        char period[] = "2_ms";
        sm_subs_data_t subs = ric.sm->proc.on_subscription(ric.sm, period);
        subscribe_timer_t const timer = agent.sm->proc.on_subscription(agent.sm, &subs);
        if (timer.ms != 2) failures.fetch_add(1);
        free_sm_subs_data(&subs);

        pkt_ctrl_req_data_t req = {};
        strcpy(req.msg.pkt, "go");
        sm_ctrl_req_data_t ctrl = ric.sm->proc.on_control_req(ric.sm, &req);
        sm_ctrl_out_data_t out = agent.sm->proc.on_control(agent.sm, &ctrl);
        free_sm_ctrl_req_data(&ctrl);
        free_sm_ctrl_out_data(&out);

        sm_e2_setup_data_t setup = agent.sm->proc.on_e2_setup(agent.sm);
        free_sm_e2_setup(&setup);
      }
    });
  }
  // All workers must be done before the capture is read and the counters are compared.
  for (auto& th : threads) th.join();
  fflush(stdout);
  std::string const out = testing::internal::GetCapturedStdout();
  size_t lines = 0;
  // Counts whole lines. Text from two threads mixed within a line would not match, and the total
  // would fall below 4 * 200 = 800.
  for (size_t pos = 0; (pos = out.find("on_control called \n", pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, size_t{kThreads * kRounds});
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(g_ctrl_calls.load(), uint32_t{kThreads * kRounds});

  // Both faces run code from the loaded library, so they are stopped before it is closed.
  ric_host_stop(&ric);
  agent_host_stop(&agent);
  pkt_sm_lib_close(&lib);
}

}  // namespace
