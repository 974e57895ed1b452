#ifndef SIM_RAN_H
#define SIM_RAN_H

/*
 * A simulated RAN node behind the agent host's callbacks: a few UEs with a
 * few radio bearers each, whose counters grow with wall-clock time at a
 * per-bearer rate. One simulated RAN per process (the callbacks carry no
 * context); its functions lock, so a host may read it from several threads.
 */

#include <stdbool.h>
#include <stdint.h>

#include "sm/agent_if/ans/sm_ag_if_ans.h"
#include "sm/pkt_sm/ie/pkt_data_ie.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Enough for one node of 8,192 bearers (a 1 MiB indication message). */
enum { SIM_RAN_MAX_UES = 256, SIM_RAN_MAX_BEARERS = 32 };

/* Starts the simulated RAN with ues x bearers radio bearers (within the
 * limits above), seeded for repeatable traffic. The bearer table is
 * allocated here and replaces the previous one; sim_ran_stop releases it. */
void sim_ran_start(uint32_t ues, uint32_t bearers, uint64_t seed);

/* Releases the bearer table; the RAN then reports no bearers until the next
 * sim_ran_start. */
void sim_ran_stop(void);

/* The read_ind callback: fills a pkt_ind_data_t with one record per bearer
 * in a fresh malloc'ed array (handed over to the caller) and the time stamp
 * in milliseconds since the epoch. */
void sim_ran_read_ind(void* data);

/* The write_ctrl callback: records the request (see sim_ran_last_ctrl) and
 * answers an OK outcome. */
sm_ag_if_ans_t sim_ran_write_ctrl(void const* data);

/* The last control request the RAN received, and how many it received. */
bool sim_ran_last_ctrl(pkt_ctrl_req_data_t* out, uint32_t* count);

#ifdef __cplusplus
}
#endif

#endif
