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

/* sz and act_def are pointer-sized, so the layout is pinned per data model:
 * LP64 (x86-64, aarch64, s390x) and ILP32 with 8-byte-aligned int64 (32-bit
 * ARM). */
SM_STATIC_ASSERT(offsetof(subscribe_timer_t, ms) == 0, "subscribe_timer_t layout");
SM_STATIC_ASSERT(offsetof(subscribe_timer_t, type) == 8, "subscribe_timer_t layout");
#if UINTPTR_MAX == UINT64_MAX
SM_STATIC_ASSERT(offsetof(subscribe_timer_t, sz) == 16, "subscribe_timer_t layout (LP64)");
SM_STATIC_ASSERT(offsetof(subscribe_timer_t, act_def) == 24, "subscribe_timer_t layout (LP64)");
SM_STATIC_ASSERT(sizeof(subscribe_timer_t) == 32, "subscribe_timer_t layout (LP64)");
#elif UINTPTR_MAX == UINT32_MAX
SM_STATIC_ASSERT(offsetof(subscribe_timer_t, sz) == 12, "subscribe_timer_t layout (ILP32)");
SM_STATIC_ASSERT(offsetof(subscribe_timer_t, act_def) == 16, "subscribe_timer_t layout (ILP32)");
SM_STATIC_ASSERT(sizeof(subscribe_timer_t) == 24, "subscribe_timer_t layout (ILP32)");
#else
#error "subscribe_timer_t: a data model other than LP64 and ILP32"
#endif

#ifdef __cplusplus
}
#endif

#endif
