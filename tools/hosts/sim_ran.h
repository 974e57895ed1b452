#ifndef SIM_RAN_H
#define SIM_RAN_H

/*
 * A simulated RAN node behind the agent host's callbacks, in C: one cell of
 * tools/sim (UEs that come and go, traffic classes, radio quality, a
 * scheduler sharing the cell's capacity) behind an instance handle, so that
 * a process may run several. Simulated time advances by the reporting period
 * at each indication; the record's time stamp is the node's epoch plus that
 * simulated time, so the counters are a pure function of the scenario, the
 * seed, the period and the number of indications. Each instance locks, so a
 * host may read one from several threads.
 */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "sm/agent_if/ans/sm_ag_if_ans.h"
#include "sm/pkt_sm/ie/pkt_data_ie.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Enough for one node of 8,192 bearers (a 1 MiB indication message). */
enum { SIM_RAN_MAX_UES = 256, SIM_RAN_MAX_BEARERS = 32 };

typedef struct sim_ran_s sim_ran_t;

/* Creates a simulated RAN from the scenario file at scenario_path, or, when
 * it is NULL, a fixed population of ues UEs x bearers radio bearers (within
 * the limits above). The caller owns the result and releases it with
 * sim_ran_free. A scenario that cannot be read or is not valid gives NULL
 * and one line (no newline) in err, truncated to err_len bytes. The period
 * starts at 10 ms and the epoch at the wall clock of the call. */
sim_ran_t* sim_ran_new(char const* scenario_path, uint32_t ues, uint32_t bearers, uint64_t seed, char* err,
                       size_t err_len);

/* Releases the instance; NULL is accepted. An instance still bound (see
 * sim_ran_bind) is unbound first. */
void sim_ran_free(sim_ran_t* ran);

/* The simulated time each indication covers (1 ms to an hour; other values
 * are clamped), and the time stamp of simulated time 0 in ms. */
void sim_ran_set_period(sim_ran_t* ran, uint32_t ms);
void sim_ran_set_epoch(sim_ran_t* ran, int64_t epoch_ms);

/* Advances the RAN by one period and fills ind with one record per bearer in
 * a fresh malloc'ed array (handed over to the caller, NULL when there are no
 * bearers) and the time stamp. */
void sim_ran_fill(sim_ran_t* ran, pkt_ind_data_t* ind);

/* Records a control request (see sim_ran_ctrl_seen) and answers OK. */
sm_ag_if_ans_t sim_ran_control(sim_ran_t* ran, pkt_ctrl_req_data_t const* req);

/* The last control request the RAN received, and how many it received;
 * false when none. */
bool sim_ran_ctrl_seen(sim_ran_t* ran, pkt_ctrl_req_data_t* out, uint32_t* count);

/* The agent host's callbacks carry no context, so they act on the instance
 * bound here (NULL: none; read_ind then reports no bearers). The binding
 * does not own the instance. */
void sim_ran_bind(sim_ran_t* ran);
void sim_ran_read_ind(void* data);
sm_ag_if_ans_t sim_ran_write_ctrl(void const* data);

#ifdef __cplusplus
}
#endif

#endif
