#ifndef PKT_SM_RIC_H
#define PKT_SM_RIC_H

/* RIC face of the packet-statistics model. make_pkt_sm_ric is one of the two
 * symbols libpkt_sm.so exports. */

#include "sm/pkt_sm/pkt_sm_export.h"
#include "sm/sm_ric.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Builds a RIC face: one heap block owned by the caller until passed to its
 * free_sm. Stops if memory is exhausted. */
PKT_SM_EXPORT sm_ric_t* make_pkt_sm_ric(void);

/* The face's RAN function id (149). */
uint16_t id_sm_pkt_ric(sm_ric_t const* sm_ric);

/* The procedures and releases the constructor puts into the face; hosts
 * reach them through the face only (they are not exported). */
sm_subs_data_t on_subscription_pkt_sm_ric(sm_ric_t const* sm_ric, void* cmd);
sm_ag_if_rd_ind_t on_indication_pkt_sm_ric(sm_ric_t const* sm_ric, sm_ind_data_t const* data);
sm_ctrl_req_data_t ric_on_control_req_pkt_sm_ric(sm_ric_t const* sm_ric, void* ctrl);
sm_ag_if_ans_ctrl_t ric_on_control_out_pkt_sm_ric(sm_ric_t const* sm_ric, sm_ctrl_out_data_t const* out);
sm_ag_if_rd_e2setup_t ric_on_e2_setup_pkt_sm_ric(sm_ric_t const* sm_ric, sm_e2_setup_data_t const* setup);
sm_ag_if_rd_rsu_t on_ric_service_update_pkt_sm_ric(sm_ric_t const* sm_ric, sm_ric_service_update_data_t const* data);

/* Releases pkt.hdr and pkt.msg of an sm_ag_if_rd_ind_t from on_indication
 * (nothing for a rejected one, whose type is SM_AGENT_IF_READ_V0_END); the
 * record itself stays the caller's. */
void free_ind_data_pkt_sm_ric(void* msg);

/* Not supported: release nothing. */
void free_subs_data_pkt_sm_ric(void* msg);
void free_ctrl_out_data_pkt_sm_ric(void* msg);
void free_ctrl_req_data_pkt_sm_ric(void* msg);
void free_e2_setup_pkt_sm_ric(void* msg);
void free_ric_service_update_pkt_sm_ric(void* msg);

void free_pkt_sm_ric(sm_ric_t* sm_ric);

#ifdef __cplusplus
}
#endif

#endif
