#ifndef PKT_SM_AGENT_NODE_RAN_H
#define PKT_SM_AGENT_NODE_RAN_H

/*
 * The RAN behind one E2 node of the agent process, and the model the node's
 * sessions reach it through.
 *
 * The plug-in's host callbacks (read_ind, write_ctrl) carry no context, and
 * one agent face serves every node of the process (the face is never
 * written after construction). So node_ran is the node's e2sm::agent_model:
 * it calls the face inside a scope naming this RAN, and the two trampolines
 * below act on the RAN of the innermost scope of their thread. Outside any
 * scope they read no bearers and take a control without acting on it.
 *
 * This file is the only place the agent keeps per-call state outside its
 * nodes: the thread's current RAN, for the context-free callbacks.
 */

#include <cstdint>
#include <deque>
#include <memory>

#include "hosts/sim_ran.h"
#include "model/pkt_agent_model.h"
#include "sim/replay.h"

namespace agent {

// What one indication carried, for the exit summary.
struct sums {
  uint64_t rows = 0;
  uint64_t txpdu_bytes = 0, rxpdu_bytes = 0, txpdu_pkts = 0, rxpdu_pkts = 0;
  void add(sums const& o);
};

struct cell_deleter {
  void operator()(sim_ran_t* r) const { sim_ran_free(r); }
};
using cell_ptr = std::unique_ptr<sim_ran_t, cell_deleter>;

class node_ran final : public e2sm::agent_model {
 public:
  // face: borrowed, outlives this object, built with ran_read_ind and
  // ran_write_ctrl as its callbacks. cell: the simulated cell, which is told
  // the reporting period, records the controls handed to the RAN and gives
  // the bearers unless replay is set; replay: a recording sent instead.
  node_ran(sm_agent_t const* face, cell_ptr cell, std::unique_ptr<pkt_sim::replay_sender> replay);
  node_ran(node_ran const&) = delete;
  node_ran& operator=(node_ran const&) = delete;

  uint16_t ran_function_id() const override { return face_.ran_function_id(); }
  e2sm::function_definition setup() const override { return face_.setup(); }
  std::optional<int64_t> period_ms(e2sm::bytes const& trigger, e2sm::bytes const* action_definition) const override
  {
    return face_.period_ms(trigger, action_definition);
  }
  // Reads this RAN (its sums are queued in reads) and encodes the report.
  e2sm::indication_bytes report() override;
  // Checks the request and hands it to this RAN.
  e2sm::control_result control(e2sm::bytes const& header, e2sm::bytes const& message) override;

  sim_ran_t* cell() const { return cell_.get(); }
  pkt_sim::replay_sender* replay() const { return replay_.get(); }

  // One entry per report since the host last took them, in order, so that
  // each indication the host sends can be paired with its sums.
  std::deque<sums> reads;

 private:
  friend void ran_read_ind(void* data);
  friend sm_ag_if_ans_t ran_write_ctrl(void const* data);

  e2sm::pkt_agent_model face_;
  cell_ptr cell_;
  std::unique_ptr<pkt_sim::replay_sender> replay_;
};

// The host callbacks handed to the agent face.
void ran_read_ind(void* data);
sm_ag_if_ans_t ran_write_ctrl(void const* data);

}  // namespace agent

#endif
