#ifndef PKT_SM_AGENT_H
#define PKT_SM_AGENT_H

/* Agent face of the packet-statistics model. make_pkt_sm_agent is one of the
 * two symbols libpkt_sm.so exports; everything else is reached through the
 * face's tables. */

#include "sm/pkt_sm/pkt_sm_export.h"
#include "sm/sm_agent.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Builds an agent face from the host's callback tables (taken by value; only
 * this model's four entries are read). The face is one heap block owned by
 * the caller until passed to its free_sm. Stops if memory is exhausted. */
PKT_SM_EXPORT sm_agent_t* make_pkt_sm_agent(sm_io_ag_ran_t io);

/* The face's RAN function id (149). */
uint16_t id_pkt_sm_agent(sm_agent_t const* sm_agent);

/* The procedures and the release the constructor puts into the face; hosts
 * reach them through the face only (they are not exported). */
subscribe_timer_t on_subscription_pkt_sm_ag(sm_agent_t const* sm_agent, sm_subs_data_t const* data);
sm_ind_data_t on_indication_pkt_sm_ag(sm_agent_t const* sm_agent, void* act_def);
sm_ctrl_out_data_t on_control_pkt_sm_ag(sm_agent_t const* sm_agent, sm_ctrl_req_data_t const* data);
sm_e2_setup_data_t on_e2_setup_pkt_sm_ag(sm_agent_t const* sm_agent);
sm_ric_service_update_data_t on_ric_service_update_pkt_sm_ag(sm_agent_t const* sm_agent);
void free_pkt_sm_ag(sm_agent_t* sm_agent);

#ifdef __cplusplus
}
#endif

#endif
