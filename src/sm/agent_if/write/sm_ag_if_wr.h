#ifndef SM_AG_IF_WR_H
#define SM_AG_IF_WR_H

/* Host enumerations of the write side: indices into the agent host's write
 * tables. Entries below this model's belong to the hosts' other models. */

#include "sm/pkt_sm/ie/pkt_data_ie.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  PKT_CTRL_REQ_V0 = 7,
  SM_AGENT_IF_WRITE_CTRL_V0_END = 8,
} sm_ag_if_wr_ctrl_e;

typedef enum {
  PKT_SUBS_V0 = 8,
  SM_AGENT_IF_WRITE_SUBS_V0_END = 9,
} sm_ag_if_wr_subs_e;

#ifdef __cplusplus
}
#endif

#endif
