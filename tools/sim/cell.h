#ifndef PKT_SIM_CELL_H
#define PKT_SIM_CELL_H

// One simulated cell: UEs that arrive and leave (a new RNTI each time), their
// bearers' traffic sources, a radio quality per UE that drifts and drives
// retransmissions and drops, and a scheduler that shares the cell's capacity
// among the bearers with data waiting. Time is simulated: it moves only when
// advance() is called, so a run is a pure function of the scenario, the seed
// and the sequence of advances; no clock is read here.
//
// The counters of pkt_radio_bearer_stats_t are kept as 64-bit totals and
// reported modulo 2^32, which is how the record's fields wrap; the gauges
// (buffer occupancies, waiting time) are clamped to 32 bits instead.

#include <cstdint>
#include <vector>

#include "scenario.h"
#include "sim_rng.h"
#include "sm/pkt_sm/ie/pkt_data_ie.h"

// X(field): the cumulative counters of the bearer record; the other five of
// its 32-bit fields (txpdu_wt_ms and the four buffer occupancies) are gauges.
// clang-format off
#define PKT_SIM_COUNTERS(X) \
  X(txpdu_pkts) X(txpdu_bytes) X(txpdu_dd_pkts) X(txpdu_dd_bytes) X(txpdu_retx_pkts) X(txpdu_retx_bytes) \
  X(txpdu_segmented) X(txpdu_status_pkts) X(txpdu_status_bytes) X(rxpdu_pkts) X(rxpdu_bytes) X(rxpdu_dup_pkts) \
  X(rxpdu_dup_bytes) X(rxpdu_dd_pkts) X(rxpdu_dd_bytes) X(rxpdu_ow_pkts) X(rxpdu_ow_bytes) X(rxpdu_status_pkts) \
  X(rxpdu_status_bytes) X(txsdu_pkts) X(txsdu_bytes) X(rxsdu_pkts) X(rxsdu_bytes) X(rxsdu_dd_pkts) X(rxsdu_dd_bytes)
// clang-format on

namespace pkt_sim {

// The 64-bit totals behind the record's cumulative fields.
struct bearer_totals {
#define PKT_SIM_TOTAL_(f) uint64_t f = 0;
  PKT_SIM_COUNTERS(PKT_SIM_TOTAL_)
#undef PKT_SIM_TOTAL_
};

struct bearer_state {
  traffic_class cls = traffic_class::web;
  uint8_t rbid = 1;
  bearer_totals tot;
  // The source: bytes not yet handed to the transmit buffer, the time of its
  // next action, and whether a burst (segment, page, file) is under way.
  uint64_t pending = 0;
  double next_ms = 0;
  bool busy = false;
  double burst_start_ms = 0;
  uint32_t level = 2;   // video: the rung of the bitrate ladder
  uint64_t dl_buf = 0;  // bytes waiting in the transmit buffer
  uint64_t ul_buf = 0;  // bytes waiting at the UE
  double backlog_since_ms = 0;
  double avg_dl = 0;  // bytes/ms, smoothed: the proportional-fair history
  double avg_ul = 0;
  uint32_t wt_ms = 0, rxbuf_bytes = 0;
  // Fractions carried from step to step, so that small flows still count.
  double carry[9] = {};
  uint64_t rem[8] = {};
};

struct ue_state {
  uint32_t rnti = 0;
  double mean_sinr_db = 0, sinr_db = 0;
  double leave_ms = 0;        // infinity: stays
  double fail_until_ms = -1;  // radio failure in progress until then
  bool extra = false;         // came with a mass arrival: not counted by the population target
  std::vector<bearer_state> bearers;
};

class cell {
 public:
  // The scenario is copied; it has been checked by parse_scenario or comes
  // from fixed_scenario.
  cell(scenario const& s, uint64_t seed);
  cell(cell const&) = delete;
  cell& operator=(cell const&) = delete;

  // Moves simulated time forward by ms, in steps of at most 10 ms (coarser
  // beyond 10 s, at most 1000 steps per call).
  void advance(uint32_t ms);

  uint64_t now_ms() const { return now_ms_; }
  uint32_t ues() const { return static_cast<uint32_t>(ues_.size()); }
  size_t bearers() const;

  // Writes the record of every bearer, UEs in order of arrival and bearers by
  // rbid, into out (bearers() records).
  void snapshot(pkt_radio_bearer_stats_t* out) const;

  // Arrivals refused because the node was at kMaxUes.
  uint64_t blocked() const { return blocked_; }

 private:
  void step(double dt_ms);
  void population(double t, double dt);
  void add_ue(double t, double stay_ms, bool extra);
  void start_events(double t0, double t1);
  void radio(double dt);
  void sources(double t, double dt);
  void schedule_dl(double t, double dt);
  void schedule_ul(double dt);

  scenario s_;
  rng rng_;
  uint64_t now_ms_ = 0;
  double t_ms_ = 0;            // now_ms_ plus the steps of the advance in progress
  std::vector<ue_state> ues_;  // in order of arrival
  std::vector<bool> fired_;    // per event: its start has been applied
  uint32_t next_rnti_ = 0x4601;
  uint64_t blocked_ = 0;
};

}  // namespace pkt_sim

#endif
