#ifndef SM_AGENT_H
#define SM_AGENT_H

/*
 * The agent face: what the agent host beside a RAN node receives from
 * make_pkt_sm_agent and reaches the model through. Layout contract with the
 * host. The plug-in never writes a face after construction, so procedures may
 * run concurrently on one face (as far as the host's callbacks allow).
 *
 * Every result a procedure returns belongs to the host, which releases it
 * with the free_sm_* functions of sm_proc_data.h. Arguments stay the caller's.
 */

#include <stddef.h>
#include <stdint.h>

#include "sm/agent_if/write/subscribe_timer.h"
#include "sm/sm_alloc.h"
#include "sm/sm_io.h"
#include "sm/sm_proc_data.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sm_agent_s sm_agent_t;

/* Every entry is set by the constructor; each receives the face first. */
typedef struct {
  /* Decodes the event trigger into the reporting period. */
  subscribe_timer_t (*on_subscription)(sm_agent_t const* sm, sm_subs_data_t const* data);
  /* Reads the RAN through io.read_ind and encodes the indication; act_def must be NULL. */
  sm_ind_data_t (*on_indication)(sm_agent_t const* sm, void* act_def);
  /* Decodes a control request and hands it to the RAN through io.write_ctrl. */
  sm_ctrl_out_data_t (*on_control)(sm_agent_t const* sm, sm_ctrl_req_data_t const* data);
  /* The RAN function this model announces at E2 setup. */
  sm_e2_setup_data_t (*on_e2_setup)(sm_agent_t const* sm);
  /* Not supported: answers an empty record. */
  sm_ric_service_update_data_t (*on_ric_service_update)(sm_agent_t const* sm);
} sm_e2ap_procedures_agent_t;

struct sm_agent_s {
  sm_e2ap_procedures_agent_t proc;
  sm_io_ag_sm_t io;                               /* RAN callbacks copied from the host's tables */
  void (*free_sm)(sm_agent_t* sm);                /* releases the whole face */
  void (*free_act_def)(sm_agent_t* sm, void* ad); /* NULL: the model has no action definition */
  sm_alloc_t alloc;                               /* all NULL on the agent face */
  void* handle;                                   /* the host's; NULL after construction, never read */
  uint16_t const ran_func_id;                     /* SM_PKT_ID */
  char ran_func_name[32];                         /* SM_PKT_STR, NUL-terminated */
};

SM_STATIC_ASSERT(offsetof(struct sm_agent_s, io) == 5 * sizeof(void*), "sm_agent_t layout");
SM_STATIC_ASSERT(offsetof(struct sm_agent_s, alloc) == 12 * sizeof(void*), "sm_agent_t layout");
SM_STATIC_ASSERT(offsetof(struct sm_agent_s, ran_func_id) == 19 * sizeof(void*), "sm_agent_t layout");
SM_STATIC_ASSERT(offsetof(struct sm_agent_s, ran_func_name) == 19 * sizeof(void*) + 2, "sm_agent_t layout");

#ifdef __cplusplus
}
#endif

#endif
