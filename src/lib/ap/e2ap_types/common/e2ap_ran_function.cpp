/*
 * Copies, releases and compares RAN function records, which own a definition buffer and an
 * optional oid. Each copy needs one later free_ran_function; the untyped wrappers check for NULL,
 * cast and forward.
 */
#include "lib/ap/e2ap_types/common/e2ap_ran_function.h"

#include <stdlib.h>

#include "util/sm_check.h"

extern "C" ran_function_t cp_ran_function(ran_function_t const* src)
{
  SM_CHECK(src != NULL);

  // Zeroing leaves oid NULL when src has none, which free_ran_function relies on to skip it.
  ran_function_t dst = {};
  dst.id = src->id;
  dst.rev = src->rev;
  dst.def = copy_byte_array(src->def);

  if (src->oid != nullptr) {
    dst.oid = static_cast<byte_array_t*>(calloc(1, sizeof(byte_array_t)));
    SM_CHECK(dst.oid != NULL && "Memory exhausted");
    *dst.oid = copy_byte_array(*src->oid);
  }
  return dst;
}

extern "C" void free_ran_function(ran_function_t* src)
{
  SM_CHECK(src != NULL);
  free_byte_array(src->def);
  if (src->oid != nullptr) {
    // The buffer goes first, as its pointer lives in the record freed next. src->oid is left
    // dangling, so a second call would free it twice.
    free_byte_array(*src->oid);
    free(src->oid);
  }
}

extern "C" void free_ran_function_wrapper(void* a)
{
  SM_CHECK(a != NULL);
  free_ran_function(static_cast<ran_function_t*>(a));
}

extern "C" bool eq_ran_function(ran_function_t const* m0, ran_function_t const* m1)
{
  if (m0 == m1) return true;
  if (m0 == nullptr || m1 == nullptr) return false;
  if (!eq_byte_array(&m0->def, &m1->def)) return false;
  if (m0->id != m1->id) return false;
  if (m0->rev != m1->rev) return false;
  return eq_byte_array(m0->oid, m1->oid);
}

extern "C" bool eq_ran_function_wrapper(void const* a_v, void const* b_v)
{
  SM_CHECK(a_v != NULL);
  SM_CHECK(b_v != NULL);
  return eq_ran_function(static_cast<ran_function_t const*>(a_v), static_cast<ran_function_t const*>(b_v));
}

extern "C" int cmp_ran_function(ran_function_t const* m0, ran_function_t const* m1)
{
  if (m0 == m1) return 0;
  SM_CHECK(m0 != NULL);
  SM_CHECK(m1 != NULL);
  if (m0->id < m1->id) return -1;
  // Items with id 5 but rev 1 and 2 give 0 here, yet eq_ran_function calls them different.
  if (m0->id == m1->id) return 0;
  return 1;
}
