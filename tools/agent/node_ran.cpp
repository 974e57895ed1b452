#include "agent/node_ran.h"

#include "common/clock.h"

namespace agent {
namespace {

thread_local node_ran* t_current = nullptr;

void no_bearers(pkt_ind_data_t* ind)
{
  ind->msg.len = 0;
  ind->msg.rb = nullptr;
  ind->msg.tstamp = pkt_common::wall_ms();
}

}  // namespace

void sums::add(sums const& o)
{
  rows += o.rows;
  txpdu_bytes += o.txpdu_bytes;
  rxpdu_bytes += o.rxpdu_bytes;
  txpdu_pkts += o.txpdu_pkts;
  rxpdu_pkts += o.rxpdu_pkts;
}

ran_scope::ran_scope(node_ran* r) : prev_(t_current) { t_current = r; }
ran_scope::~ran_scope() { t_current = prev_; }

void ran_read_ind(void* data)
{
  auto* ind = static_cast<pkt_ind_data_t*>(data);
  node_ran* const r = t_current;
  if (r == nullptr) {
    no_bearers(ind);
    return;
  }
  if (r->replay == nullptr) {
    if (r->ran != nullptr) sim_ran_fill(r->ran, ind);
    else no_bearers(ind);
  } else if (r->replay->pending()) {
    r->replay->fill(ind);
  } else {
    // The recording is over (a second subscription may still ask): an
    // indication of no bearers.
    no_bearers(ind);
  }
  sums s;
  s.rows = ind->msg.len;
  for (uint32_t i = 0; i < ind->msg.len; ++i) {
    s.txpdu_bytes += ind->msg.rb[i].txpdu_bytes;
    s.rxpdu_bytes += ind->msg.rb[i].rxpdu_bytes;
    s.txpdu_pkts += ind->msg.rb[i].txpdu_pkts;
    s.rxpdu_pkts += ind->msg.rb[i].rxpdu_pkts;
  }
  r->reads.push_back(s);
}

sm_ag_if_ans_t ran_write_ctrl(void const* data)
{
  node_ran* const r = t_current;
  if (r == nullptr || r->ran == nullptr) {
    sm_ag_if_ans_t ans{};
    ans.type = CTRL_OUTCOME_SM_AG_IF_ANS_V0;
    ans.ctrl_out.type = PKT_AGENT_IF_CTRL_ANS_V0;
    ans.ctrl_out.pkt.ans = PKT_CTRL_OUT_OK;
    return ans;
  }
  return sim_ran_control(r->ran, static_cast<pkt_ctrl_req_data_t const*>(data));
}

}  // namespace agent
