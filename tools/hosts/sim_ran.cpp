/*
 * Runs one simulated cell per instance and hands its bearers to the agent host as indication
 * records. Each fill moves the cell forward by the set period and then copies its state out under
 * the instance's mutex; control requests are stored and counted but do not touch the cell. The
 * context-less callbacks find their instance through one process-wide atomic pointer, so they
 * reach only the one bound last.
 */
#include "sim_ran.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "cell.h"
#include "common/clock.h"

struct sim_ran_s {
  std::mutex mu;
  pkt_sim::cell cell;
  uint32_t period_ms = 10;
  int64_t epoch_ms = 0;
  pkt_ctrl_req_data_t last_ctrl{};
  uint32_t ctrl_count = 0;

  sim_ran_s(pkt_sim::scenario const& s, uint64_t seed) : cell(s, seed) {}
};

namespace {

// The instance behind the context-less callbacks; not owned.
std::atomic<sim_ran_t*> g_bound{nullptr};

sm_ag_if_ans_t ok_answer()
{
  sm_ag_if_ans_t ans;
  memset(&ans, 0, sizeof(ans));
  ans.type = CTRL_OUTCOME_SM_AG_IF_ANS_V0;
  ans.ctrl_out.type = PKT_AGENT_IF_CTRL_ANS_V0;
  ans.ctrl_out.pkt.ans = PKT_CTRL_OUT_OK;
  return ans;
}

}  // namespace

extern "C" {

sim_ran_t* sim_ran_new(char const* scenario_path, uint32_t ues, uint32_t bearers, uint64_t seed, char* err,
                       size_t err_len)
{
  pkt_sim::scenario s;
  if (scenario_path != nullptr) {
    std::string why;
    if (!pkt_sim::load_scenario(scenario_path, &s, &why)) {
      if (err != nullptr && err_len > 0) snprintf(err, err_len, "%s", why.c_str());
      return nullptr;
    }
  } else {
    s = pkt_sim::fixed_scenario(ues, bearers);
  }
  auto* ran = new (std::nothrow) sim_ran_s(s, seed);
  if (ran == nullptr) abort();
  ran->epoch_ms = pkt_common::wall_ms();
  return ran;
}

void sim_ran_free(sim_ran_t* ran)
{
  if (ran == nullptr) return;
  sim_ran_t* expected = ran;
  // Clears the binding only if it is this instance; another instance's binding stays. The local is
  // needed because a failed exchange overwrites it.
  g_bound.compare_exchange_strong(expected, nullptr);
  delete ran;
}

void sim_ran_set_period(sim_ran_t* ran, uint32_t ms)
{
  std::lock_guard lock(ran->mu);
  ran->period_ms = ms < 1 ? 1 : (ms > 3600000 ? 3600000 : ms);
}

void sim_ran_set_epoch(sim_ran_t* ran, int64_t epoch_ms)
{
  std::lock_guard lock(ran->mu);
  ran->epoch_ms = epoch_ms;
}

void sim_ran_fill(sim_ran_t* ran, pkt_ind_data_t* ind)
{
  std::lock_guard lock(ran->mu);
  // Advancing comes before the snapshot, so even the first indication covers a full period.
  ran->cell.advance(ran->period_ms);
  size_t const n = ran->cell.bearers();
  ind->msg.len = static_cast<uint32_t>(n);
  // An epoch near the end of time would overflow the sum; the stamp is then
  // held at the largest value instead.
  auto const sim = static_cast<int64_t>(ran->cell.now_ms());
  // With sim at 10, an epoch of INT64_MAX - 5 is above INT64_MAX - 10, so the stamp becomes
  // INT64_MAX.
  ind->msg.tstamp = ran->epoch_ms > INT64_MAX - sim ? INT64_MAX : ran->epoch_ms + sim;
  ind->msg.rb = nullptr;
  if (n > 0) {
    // Handed over: the agent face frees it with free().
    ind->msg.rb = static_cast<pkt_radio_bearer_stats_t*>(malloc(n * sizeof(pkt_radio_bearer_stats_t)));
    if (ind->msg.rb == nullptr) abort();
    // The count was read under the same lock, so it still matches the array.
    ran->cell.snapshot(ind->msg.rb);
  }
}

sm_ag_if_ans_t sim_ran_control(sim_ran_t* ran, pkt_ctrl_req_data_t const* req)
{
  std::lock_guard lock(ran->mu);
  ran->last_ctrl = *req;
  ran->ctrl_count += 1;
  return ok_answer();
}

bool sim_ran_ctrl_seen(sim_ran_t* ran, pkt_ctrl_req_data_t* out, uint32_t* count)
{
  std::lock_guard lock(ran->mu);
  *out = ran->last_ctrl;
  *count = ran->ctrl_count;
  // Before the first request the caller gets a zeroed record and a count of 0.
  return ran->ctrl_count > 0;
}

void sim_ran_bind(sim_ran_t* ran) { g_bound.store(ran); }

void sim_ran_read_ind(void* data)
{
  auto* ind = static_cast<pkt_ind_data_t*>(data);
  sim_ran_t* ran = g_bound.load();
  if (ran == nullptr) {
    ind->msg.len = 0;
    ind->msg.rb = nullptr;
    ind->msg.tstamp = pkt_common::wall_ms();
    return;
  }
  sim_ran_fill(ran, ind);
}

sm_ag_if_ans_t sim_ran_write_ctrl(void const* data)
{
  sim_ran_t* ran = g_bound.load();
  // With nothing bound the request is answered OK but neither stored nor counted.
  if (ran == nullptr) return ok_answer();
  return sim_ran_control(ran, static_cast<pkt_ctrl_req_data_t const*>(data));
}

}  // extern "C"
