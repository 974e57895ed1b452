#ifndef SM_AG_IF_RD_H
#define SM_AG_IF_RD_H

/*
 * Host enumerations of the read side and the tagged records the RIC face
 * hands back. Each enumeration has one entry per service model of the hosts;
 * the entries below 8 name the hosts' other models and are theirs to define.
 * Only this model's entry and the end marker (the size of the matching host
 * table) concern the plug-in.
 *
 * A tagged record is a kind followed by a union of per-model payloads; this
 * library's unions hold only the pkt member, so that a host built against
 * these headers and the library agree on every size.
 */

#include <stddef.h>
#include <stdint.h>

#include "sm/pkt_sm/ie/pkt_data_ie.h"
#include "sm/sm_static_assert.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  PKT_STATS_V0 = 8,
  SM_AGENT_IF_READ_V0_END = 9, /* also the kind of a rejected indication */
} sm_ag_if_rd_ind_e;

typedef enum {
  PKT_AGENT_IF_E2_SETUP_ANS_V0 = 8,
  SM_AGENT_IF_E2_SETUP_ANS_V0_END = 9,
} sm_ag_if_rd_e2setup_e;

typedef enum {
  PKT_AGENT_IF_RIC_SERV_UPDATE_CTRL_ANS_V0 = 8,
  SM_AGENT_IF_RIC_SERV_UPDATE_CTRL_ANS_V0_END = 9,
} sm_ag_if_rd_rsu_e;

/* A decoded indication. pkt.msg.rb belongs to the receiver, who releases it
 * with the RIC face's alloc.free_ind_data. */
typedef struct {
  sm_ag_if_rd_ind_e type;
  union {
    pkt_ind_data_t pkt;
  };
} sm_ag_if_rd_ind_t;

typedef struct {
  sm_ag_if_rd_e2setup_e type;
  union {
    pkt_e2_setup_data_t pkt;
  };
} sm_ag_if_rd_e2setup_t;

typedef struct {
  sm_ag_if_rd_rsu_e type;
  union {
    pkt_ric_service_update_t pkt;
  };
} sm_ag_if_rd_rsu_t;

SM_STATIC_ASSERT(sizeof(sm_ag_if_rd_ind_e) == 4, "kinds are 32-bit");
/* pkt holds pointers (msg.rb, proc_id), so its size is pinned per data
 * model: LP64, and ILP32 with 8-byte-aligned int64 (32-bit ARM). */
SM_STATIC_ASSERT(offsetof(sm_ag_if_rd_ind_t, pkt) == 8, "sm_ag_if_rd_ind_t layout");
#if UINTPTR_MAX == UINT64_MAX
SM_STATIC_ASSERT(sizeof(sm_ag_if_rd_ind_t) == 48, "sm_ag_if_rd_ind_t layout (LP64)");
#elif UINTPTR_MAX == UINT32_MAX
SM_STATIC_ASSERT(sizeof(sm_ag_if_rd_ind_t) == 40, "sm_ag_if_rd_ind_t layout (ILP32)");
#else
#error "sm_ag_if_rd_ind_t: a data model other than LP64 and ILP32"
#endif
SM_STATIC_ASSERT(sizeof(sm_ag_if_rd_e2setup_t) == 8, "sm_ag_if_rd_e2setup_t layout");
SM_STATIC_ASSERT(sizeof(sm_ag_if_rd_rsu_t) == 8, "sm_ag_if_rd_rsu_t layout");

#ifdef __cplusplus
}
#endif

#endif
