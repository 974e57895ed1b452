#ifndef PKT_SM_AGENT_NODE_RAN_H
#define PKT_SM_AGENT_NODE_RAN_H

/*
 * The RAN behind each E2 node of the agent process, reached from the
 * plug-in's host callbacks. Those callbacks (read_ind, write_ctrl) carry no
 * context, and one agent face serves every node of the process (the face is
 * never written after construction). So every call a node makes into the
 * face, directly or through its session, runs inside a ran_scope naming the
 * node's RAN, and the two trampolines below act on that RAN alone. A scope
 * belongs to its thread and nests; outside any scope the trampolines read no
 * bearers and take a control without acting on it.
 *
 * This is the only place the agent keeps per-call state outside its nodes.
 */

#include <cstdint>
#include <deque>

#include "hosts/sim_ran.h"
#include "sim/replay.h"

namespace agent {

// What one indication carried, for the exit summary.
struct sums {
  uint64_t rows = 0;
  uint64_t txpdu_bytes = 0, rxpdu_bytes = 0, txpdu_pkts = 0, rxpdu_pkts = 0;
  void add(sums const& o);
};

// One node's RAN: a simulated cell, or a recording played back instead. The
// node owns this record; ran and replay are borrowed from main.
struct node_ran {
  sim_ran_t* ran = nullptr;
  pkt_sim::replay_sender* replay = nullptr;
  // One entry per indication the face read during the current scope, in
  // order, so that each indication queued can be paired with its sums.
  std::deque<sums> reads;
};

class ran_scope {
 public:
  explicit ran_scope(node_ran* r);
  ~ran_scope();
  ran_scope(ran_scope const&) = delete;
  ran_scope& operator=(ran_scope const&) = delete;

 private:
  node_ran* prev_;
};

// The host callbacks handed to the agent face.
void ran_read_ind(void* data);
sm_ag_if_ans_t ran_write_ctrl(void const* data);

}  // namespace agent

#endif
