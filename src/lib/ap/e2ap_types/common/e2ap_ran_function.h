#ifndef E2AP_RAN_FUNCTION_H
#define E2AP_RAN_FUNCTION_H

/*
 * One RAN function item as E2 setup lists it. Hosts and the plug-in are built
 * separately against this record: field order and types are a layout contract
 * (natural alignment, no packing).
 */

#include <stdbool.h>
#include <stdint.h>

#include "util/byte_array.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ran_function {
  byte_array_t def; /* owned: the RAN function definition, bytes the model defines */
  uint16_t id;
  uint16_t rev;
  byte_array_t* oid; /* owned, NULL when absent: a calloc'ed record whose buffer is owned too */
} ran_function_t;

/* Returns a deep copy owned by the caller (release with free_ran_function);
 * it shares no memory with src. */
ran_function_t cp_ran_function(ran_function_t const* src);

/* Releases what src owns (def's buffer, the oid record and its buffer), not
 * src's own storage. */
void free_ran_function(ran_function_t* src);

/* free_ran_function for containers that hand out element addresses. */
void free_ran_function_wrapper(void* a);

/* Same pointer (also both NULL) is equal, one NULL is not; then def, id, rev
 * and oid. Never stops. */
bool eq_ran_function(ran_function_t const* m0, ran_function_t const* m1);

/* eq_ran_function over untyped pointers; neither may be NULL. */
bool eq_ran_function_wrapper(void const* a_v, void const* b_v);

/* Orders by id alone: -1, 0 or 1. Both NULL gives 0; one NULL stops. */
int cmp_ran_function(ran_function_t const* m0, ran_function_t const* m1);

#ifdef __cplusplus
}
#endif

#endif
