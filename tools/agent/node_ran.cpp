/*
 * Routes the plug-in's context-free callbacks to the RAN being served. report() and control() set
 * a thread-wide current RAN and call the face, whose callbacks then look that RAN up on the same
 * thread. A read also queues its totals in reads, for the host to pair with the indication it
 * sends.
 */
#include "agent/node_ran.h"

#include "common/clock.h"

namespace agent {
namespace {

thread_local node_ran* t_current = nullptr;

// Names the RAN the face's callbacks act on for as long as it lives; nests.
class ran_scope {
 public:
  // Saving the previous RAN lets an inner scope for B inside one for A hand the thread back to A
  // when it ends.
  explicit ran_scope(node_ran* r) : prev_(t_current) { t_current = r; }
  ~ran_scope() { t_current = prev_; }
  ran_scope(ran_scope const&) = delete;
  ran_scope& operator=(ran_scope const&) = delete;

 private:
  node_ran* prev_;
};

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

node_ran::node_ran(sm_agent_t const* face, cell_ptr cell, std::unique_ptr<pkt_sim::replay_sender> replay)
    : face_(face), cell_(std::move(cell)), replay_(std::move(replay))
{
}

e2sm::indication_bytes node_ran::report()
{
  // The scope needs a name: an unnamed temporary would end at the semicolon, before the face runs.
  ran_scope const in(this);
  return face_.report();
}

e2sm::control_result node_ran::control(e2sm::bytes const& header, e2sm::bytes const& message)
{
  ran_scope const in(this);
  return face_.control(header, message);
}

void ran_read_ind(void* data)
{
  auto* ind = static_cast<pkt_ind_data_t*>(data);
  node_ran* const r = t_current;
  if (r == nullptr) {
    no_bearers(ind);
    return;
  }
  if (r->replay_ == nullptr) {
    if (r->cell_ != nullptr)
      sim_ran_fill(r->cell_.get(), ind);
    else
      no_bearers(ind);
  } else if (r->replay_->pending()) {
    r->replay_->fill(ind);
  } else {
    // The recording is over (a second subscription may still ask): an
    // indication of no bearers.
    no_bearers(ind);
  }
  // Summed from the filled record, whichever source filled it: two bearers with 100 and 50
  // txpdu_bytes give rows 2, txpdu_bytes 150. An empty record queues zeros, keeping one entry per
  // report.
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
  // Controls go to the cell even during a replay.
  if (r == nullptr || r->cell_ == nullptr) {
    sm_ag_if_ans_t ans{};
    ans.type = CTRL_OUTCOME_SM_AG_IF_ANS_V0;
    ans.ctrl_out.type = PKT_AGENT_IF_CTRL_ANS_V0;
    ans.ctrl_out.pkt.ans = PKT_CTRL_OUT_OK;
    return ans;
  }
  return sim_ran_control(r->cell_.get(), static_cast<pkt_ctrl_req_data_t const*>(data));
}

}  // namespace agent
