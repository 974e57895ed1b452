#ifndef SM_RIC_H
#define SM_RIC_H

/*
 * The RIC face: what the RIC host on the controller receives from
 * make_pkt_sm_ric. Layout contract with the host. Never written after
 * construction; procedures may run concurrently on one face.
 *
 * The encoded buffers of on_subscription and on_control_req belong to the
 * host, released with free_sm_subs_data / free_sm_ctrl_req_data; a decoded
 * indication is released with alloc.free_ind_data.
 */

#include <stddef.h>
#include <stdint.h>

#include "sm/agent_if/ans/sm_ag_if_ans.h"
#include "sm/agent_if/read/sm_ag_if_rd.h"
#include "sm/sm_alloc.h"
#include "sm/sm_proc_data.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sm_ric_s sm_ric_t;

/* Every entry is set by the constructor; each receives the face first. */
typedef struct {
  /* cmd: a NUL-terminated period name ("1_ms", "2_ms", "5_ms", "10_ms"). */
  sm_subs_data_t (*on_subscription)(sm_ric_t const* sm, void* cmd);
  /* Decodes an indication into a PKT_STATS_V0 record. */
  sm_ag_if_rd_ind_t (*on_indication)(sm_ric_t const* sm, sm_ind_data_t const* data);
  /* ctrl: a pkt_ctrl_req_data_t const*. */
  sm_ctrl_req_data_t (*on_control_req)(sm_ric_t const* sm, void* ctrl);
  /* Not supported. */
  sm_ag_if_ans_ctrl_t (*on_control_out)(sm_ric_t const* sm, sm_ctrl_out_data_t const* out);
  /* Not supported. */
  sm_ag_if_rd_e2setup_t (*on_e2_setup)(sm_ric_t const* sm, sm_e2_setup_data_t const* setup);
  /* Not supported. */
  sm_ag_if_rd_rsu_t (*on_ric_service_update)(sm_ric_t const* sm, sm_ric_service_update_data_t const* data);
} sm_e2ap_procedures_ric_t;

struct sm_ric_s {
  sm_e2ap_procedures_ric_t proc;
  void (*free_sm)(sm_ric_t* sm); /* releases the whole face */
  sm_alloc_t alloc;              /* only free_ind_data releases anything */
  void* handle;                  /* the host's; NULL after construction, never read */
  uint16_t const ran_func_id;    /* SM_PKT_ID */
  char ran_func_name[32];        /* SM_PKT_STR, NUL-terminated */
};

SM_STATIC_ASSERT(offsetof(struct sm_ric_s, free_sm) == 6 * sizeof(void*), "sm_ric_t layout");
SM_STATIC_ASSERT(offsetof(struct sm_ric_s, alloc) == 7 * sizeof(void*), "sm_ric_t layout");
SM_STATIC_ASSERT(offsetof(struct sm_ric_s, ran_func_id) == 14 * sizeof(void*), "sm_ric_t layout");

#ifdef __cplusplus
}
#endif

#endif
