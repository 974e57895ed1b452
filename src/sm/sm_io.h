#ifndef SM_IO_H
#define SM_IO_H

/*
 * The RAN callbacks the agent host lends to the agent face. The host owns a
 * set of tables indexed by the host enumerations and passes them by value to
 * make_pkt_sm_agent, which copies out this model's four entries; no other
 * entry is read, so the rest may be NULL.
 *
 * What the callbacks receive from this model:
 *  - read_ind: a pkt_ind_data_t* to fill. What it stores is handed over: rb
 *    (when len is not 0, then non-NULL) and proc_id (when not NULL) must come
 *    from malloc/calloc; the face frees them before the indication returns.
 *  - write_ctrl: a pkt_ctrl_req_data_t const*, valid for the call only; the
 *    answer is not inspected.
 *  - read_setup and write_subs are kept but never called; read_rsu stays NULL.
 */

#include <stddef.h>

#include "sm/agent_if/ans/sm_ag_if_ans.h"
#include "sm/agent_if/read/sm_ag_if_rd.h"
#include "sm/agent_if/write/sm_ag_if_wr.h"
#include "sm/sm_static_assert.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*read_ind_fp)(void* data);
typedef void (*read_e2_setup_fp)(void* data);
typedef void (*read_rsu_fp)(void* data);
typedef sm_ag_if_ans_t (*write_ctrl_fp)(void const* data);
typedef sm_ag_if_ans_t (*write_subs_fp)(void const* data);

typedef struct {
  read_ind_fp read_ind_tbl[9];        /* this model: [PKT_STATS_V0] */
  read_e2_setup_fp read_setup_tbl[9]; /* this model: [PKT_AGENT_IF_E2_SETUP_ANS_V0] */
  /* Here stands read_rsu_tbl, the service-update readers' table. It has no
   * entries and occupies no space; ISO C and C++ have no zero-length array,
   * so it is not spelled out, and write_ctrl_tbl follows read_setup_tbl
   * directly (asserted below). */
  write_ctrl_fp write_ctrl_tbl[8]; /* this model: [PKT_CTRL_REQ_V0] */
  write_subs_fp write_subs_tbl[9]; /* this model: [PKT_SUBS_V0] */
} sm_io_ag_ran_t;

/* The agent face's own copies, filled once at construction. */
typedef struct {
  read_ind_fp read_ind;
  read_e2_setup_fp read_setup;
  read_rsu_fp read_rsu; /* always NULL */
  write_ctrl_fp write_ctrl;
  write_subs_fp write_subs;
} sm_io_ag_sm_t;

SM_STATIC_ASSERT(offsetof(sm_io_ag_ran_t, read_setup_tbl) == 9 * sizeof(void*), "sm_io_ag_ran_t layout");
SM_STATIC_ASSERT(offsetof(sm_io_ag_ran_t, write_ctrl_tbl) ==
                     offsetof(sm_io_ag_ran_t, read_setup_tbl) + 9 * sizeof(void*),
                 "the service-update table occupies no space");
SM_STATIC_ASSERT(offsetof(sm_io_ag_ran_t, write_subs_tbl) ==
                     offsetof(sm_io_ag_ran_t, write_ctrl_tbl) + 8 * sizeof(void*),
                 "sm_io_ag_ran_t layout");
SM_STATIC_ASSERT(sizeof(sm_io_ag_ran_t) == (9 + 9 + 8 + 9) * sizeof(void*), "sm_io_ag_ran_t layout");
SM_STATIC_ASSERT(sizeof(sm_io_ag_sm_t) == 5 * sizeof(void*), "sm_io_ag_sm_t layout");

/* Each host table is as long as its enumeration's end marker, and this
 * model's kind indexes it; the same values tag the answer records. */
#define SM_IO_TBL_LEN(field) (sizeof(((sm_io_ag_ran_t*)0)->field) / sizeof(((sm_io_ag_ran_t*)0)->field[0]))
SM_STATIC_ASSERT(SM_IO_TBL_LEN(read_ind_tbl) == SM_AGENT_IF_READ_V0_END && PKT_STATS_V0 == 8, "read_ind_tbl");
SM_STATIC_ASSERT(SM_IO_TBL_LEN(read_setup_tbl) == SM_AGENT_IF_E2_SETUP_ANS_V0_END && PKT_AGENT_IF_E2_SETUP_ANS_V0 == 8,
                 "read_setup_tbl");
SM_STATIC_ASSERT(SM_IO_TBL_LEN(write_ctrl_tbl) == SM_AGENT_IF_WRITE_CTRL_V0_END && PKT_CTRL_REQ_V0 == 7,
                 "write_ctrl_tbl");
SM_STATIC_ASSERT(SM_IO_TBL_LEN(write_subs_tbl) == SM_AGENT_IF_WRITE_SUBS_V0_END && PKT_SUBS_V0 == 8, "write_subs_tbl");
SM_STATIC_ASSERT((int)PKT_AGENT_IF_CTRL_ANS_V0 == (int)PKT_CTRL_REQ_V0, "control kinds agree");
#undef SM_IO_TBL_LEN

#ifdef __cplusplus
}
#endif

#endif
