#ifndef SM_AG_IF_ANS_H
#define SM_AG_IF_ANS_H

/* Answers of the agent host's write callbacks, and the control-outcome record
 * nested in them. Small enough to come back in registers. */

#include "sm/pkt_sm/ie/pkt_data_ie.h"
#include "sm/sm_static_assert.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  PKT_AGENT_IF_CTRL_ANS_V0 = 7,
  SM_AGENT_IF_CTRL_ANS_V0_END = 8,
} sm_ag_if_ans_ctrl_e;

typedef struct {
  sm_ag_if_ans_ctrl_e type;
  union {
    pkt_ctrl_out_t pkt;
  };
} sm_ag_if_ans_ctrl_t;

typedef enum {
  CTRL_OUTCOME_SM_AG_IF_ANS_V0 = 0,
  NONE_SM_AG_IF_ANS_V0 = 1,
  END_SM_AG_IF_ANS_V0 = 2,
} sm_ag_if_ans_e;

typedef struct {
  sm_ag_if_ans_e type;
  union {
    sm_ag_if_ans_ctrl_t ctrl_out;
  };
} sm_ag_if_ans_t;

SM_STATIC_ASSERT(sizeof(sm_ag_if_ans_ctrl_t) == 8, "sm_ag_if_ans_ctrl_t layout");
SM_STATIC_ASSERT(sizeof(sm_ag_if_ans_t) == 12, "sm_ag_if_ans_t layout");

#ifdef __cplusplus
}
#endif

#endif
