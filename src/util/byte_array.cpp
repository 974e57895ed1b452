#include "util/byte_array.h"

#include <stdlib.h>
#include <string.h>

#include "util/sm_check.h"

extern "C" byte_array_t copy_byte_array(byte_array_t src)
{
  byte_array_t dst = {src.len, nullptr};
  if (src.len == 0) {
    // Nothing is read from src.buf, which may be NULL. A zero-byte malloc may
    // return NULL or a unique pointer; free accepts both, so no check here.
    dst.buf = static_cast<uint8_t*>(malloc(0));
    return dst;
  }
  // No zero fill: every byte is overwritten by the copy.
  dst.buf = static_cast<uint8_t*>(malloc(src.len));
  SM_CHECK_MSG(dst.buf != NULL, "Memory exhausted");
  memcpy(dst.buf, src.buf, src.len);
  return dst;
}

extern "C" void free_byte_array(byte_array_t ba) { free(ba.buf); }

extern "C" bool eq_byte_array(byte_array_t const* m0, byte_array_t const* m1)
{
  if (m0 == m1) return true;
  if (m0 == nullptr || m1 == nullptr) return false;
  if (m0->len != m1->len) return false;
  if (m0->len == 0) return true;
  return memcmp(m0->buf, m1->buf, m0->len) == 0;
}

extern "C" byte_array_t cp_str_to_ba(char const* str)
{
  SM_CHECK(str != NULL);
  size_t const sz = strlen(str);
  byte_array_t dst = {sz, static_cast<uint8_t*>(calloc(sz, 1))};
  // calloc(0, 1) may legitimately give NULL: that is an empty array, not exhaustion.
  if (sz != 0) {
    SM_CHECK(dst.buf != NULL && "Memory exhausted");
    memcpy(dst.buf, str, sz);
  }
  return dst;
}
