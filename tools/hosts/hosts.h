#ifndef PKT_SM_HOSTS_H
#define PKT_SM_HOSTS_H

/*
 * Minimal agent and RIC hosts around the plug-in, and the E2 link between
 * them. What belongs to the real hosts (E2AP, SCTP, request bookkeeping) is
 * reduced to what the plug-in's contract needs: build the faces from the
 * loaded library, drive the procedures, and release every result by the
 * ownership rules:
 *
 *   agent results (setup, indication, control outcome)  free_sm_* of sm_proc_data.h
 *   RIC encoded subscription and control request        free_sm_subs_data / free_sm_ctrl_req_data
 *   RIC decoded indication                              the RIC face's alloc.free_ind_data
 */

#include "pkt_sm_loader.h"
#include "sm/sm_proc_data.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  sm_agent_t* sm; /* owned; released by agent_host_stop */
} agent_host_t;

typedef struct {
  sm_ric_t* sm; /* owned; released by ric_host_stop */
} ric_host_t;

/* Builds the agent face from host tables whose only entries are read_ind at
 * PKT_STATS_V0 and write_ctrl at PKT_CTRL_REQ_V0; everything else is NULL. */
void agent_host_start(agent_host_t* h, pkt_sm_lib_t const* lib, read_ind_fp read_ind, write_ctrl_fp write_ctrl);
void agent_host_stop(agent_host_t* h);

void ric_host_start(ric_host_t* h, pkt_sm_lib_t const* lib);
void ric_host_stop(ric_host_t* h);

/* The E2 link: what one side sent arrives at the other as fresh buffers, as
 * it would off the network. Each takes the sender's record, releases its
 * buffers with the matching free_sm_* and returns the receiver's copy, which
 * the receiver releases with the same function after use. */
sm_subs_data_t e2_link_subscription(sm_subs_data_t* sent);
sm_ind_data_t e2_link_indication(sm_ind_data_t* sent);
sm_ctrl_req_data_t e2_link_control(sm_ctrl_req_data_t* sent);

#ifdef __cplusplus
}
#endif

#endif
