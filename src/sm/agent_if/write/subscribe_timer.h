#ifndef SUBSCRIBE_TIMER_H
#define SUBSCRIBE_TIMER_H

/* The agent face's answer to a subscription: the period the host arms its
 * reporting timer with. Layout contract with the agent host. */

#include <stddef.h>
#include <stdint.h>

#include "sm/sm_static_assert.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  KPM_V3_0_SUB_DATA_ENUM = 0, /* what this model answers */
  RAN_CONTROL_V1_3_SUB_DATA_ENUM = 1,
  NONE_SUB_DATA_ENUM = 2,
  END_SUB_DATA_ENUM = 3, /* end marker; also marks a rejected subscription */
} sub_data_e;

typedef struct {
  int64_t ms;      /* reporting period in milliseconds */
  sub_data_e type; /* kind of act_def */
  size_t sz;       /* size of act_def */
  void* act_def;   /* handed back by the host as on_indication's act_def; NULL for this model */
} subscribe_timer_t;

SM_STATIC_ASSERT(offsetof(subscribe_timer_t, ms) == 0, "subscribe_timer_t layout");
SM_STATIC_ASSERT(offsetof(subscribe_timer_t, type) == 8, "subscribe_timer_t layout");
SM_STATIC_ASSERT(offsetof(subscribe_timer_t, sz) == 16, "subscribe_timer_t layout");
SM_STATIC_ASSERT(offsetof(subscribe_timer_t, act_def) == 24, "subscribe_timer_t layout");
SM_STATIC_ASSERT(sizeof(subscribe_timer_t) == 32, "subscribe_timer_t layout");

#ifdef __cplusplus
}
#endif

#endif
