// The out-of-line definitions of the operations the header also offers inline.
#define SEQ_ARR_OUT_OF_LINE
#include "util/alg_ds/ds/seq_container/seq_arr.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "util/sm_check.h"

/*
 * Invariants, true between any two calls on a live array:
 *
 *   - element i (0 <= i < size) is the elt_size bytes at data + i * elt_size;
 *   - size <= cap - 1: one slot is always free, which is why growth tests
 *     size + 1 == cap before storing rather than after;
 *   - cap == MIN_SIZE * 2^k, and after a shrink cap >= 32 (a shrink needs more
 *     than MIN_SIZE elements in less than a quarter, so only cap >= 64 halves);
 *   - the bytes behind the end are zero from init, an erase and a shrink on;
 *     the slots gained by growth are whatever realloc left there, since they
 *     are written before they are ever read.
 *
 * Growth and shrink are far apart (full versus below a quarter), so pushes and
 * erases alternating around one size never resize on every call.
 */

namespace {

constexpr size_t MIN_SIZE = 8;

// A runtime-sized memcpy is a library call even for 8 bytes. The common sizes
// get a copy of constant size, which the compiler turns into plain moves.
inline void copy_elt(uint8_t* dst, void const* src, size_t n)
{
  switch (n) {
    case 4: memcpy(dst, src, 4); break;
    case 8: memcpy(dst, src, 8); break;
    case 16: memcpy(dst, src, 16); break;
    default: memcpy(dst, src, n); break;
  }
}

inline uint8_t* end_of(seq_arr_t const* arr) { return arr->data + arr->size * arr->elt_size; }

void maybe_expand(seq_arr_t* arr)
{
  if (arr->size + 1 != arr->cap) return;
  // cap * elt_size is the size of a block we already hold, so doubling it
  // cannot wrap on a 64-bit address space; on a 32-bit one a block above 2 GiB
  // could, and a wrapped size would shrink the block under the array. realloc
  // may extend in place, which is what keeps push_back cheap; the new half is
  // not zeroed (see above).
  SM_CHECK_MSG(arr->cap * arr->elt_size <= SIZE_MAX / 2, "realloc failed to allocate memory");
  arr->data = static_cast<uint8_t*>(realloc(arr->data, arr->cap * arr->elt_size * 2));
  SM_CHECK_MSG(arr->data != NULL, "realloc failed to allocate memory");
  arr->cap *= 2;
}

// Run after every erase that removed something, and at most once per erase:
// one halving even when the array is still below a quarter afterwards.
void maybe_shrink(seq_arr_t* arr)
{
  // size < cap / 4 is exactly "occupancy below 0.25" (cap is a multiple of 8),
  // without the rounding a float ratio has for large sizes.
  if (arr->size <= MIN_SIZE || arr->size >= arr->cap / 4) return;

  // Always a fresh zeroed block rather than an in-place realloc: the free
  // slots of the smaller array must be zero, and realloc would keep whatever
  // the growth left in them.
  seq_arr_t tmp = *arr;
  tmp.cap = arr->cap / 2;
  tmp.data = static_cast<uint8_t*>(calloc(tmp.cap, tmp.elt_size));
  SM_CHECK_MSG(tmp.data != NULL, "Memory exhausted");
  SM_CHECK(arr->cap > MIN_SIZE);
  SM_CHECK(arr->size <= tmp.cap);
  memcpy(tmp.data, arr->data, arr->size * arr->elt_size);
  free(arr->data);
  *arr = tmp;
}

}  // namespace

extern "C" void seq_arr_init(seq_arr_t* arr, size_t elt_size)
{
  SM_CHECK(arr != NULL);
  SM_CHECK(elt_size > 0);
  arr->size = 0;
  arr->elt_size = elt_size;
  arr->cap = MIN_SIZE;
  // calloc rather than malloc + memset: it also refuses an overflowing product.
  arr->data = static_cast<uint8_t*>(calloc(MIN_SIZE, elt_size));
  SM_CHECK(arr->data != NULL);
}

extern "C" void seq_arr_free(seq_arr_t* arr, void (*free_func)(void*))
{
  SM_CHECK(arr != NULL);
  SM_CHECK(arr->data != NULL);
  if (free_func != NULL) {
    for (void* it = seq_arr_front(arr); it != seq_arr_end(arr); it = seq_arr_next(arr, it)) free_func(it);
  }
  free(arr->data);
}

extern "C" void seq_arr_push_back(seq_arr_t* arr, void* data, size_t len)
{
  SM_CHECK(arr != NULL);
  SM_CHECK(len == arr->elt_size);
  SM_CHECK(data != NULL);
  maybe_expand(arr);
  copy_elt(end_of(arr), data, len);
  arr->size += 1;
}

// The same function under the name the inline body falls back to.
extern "C" [[gnu::alias("seq_arr_push_back")]] void seq_arr_push_back_out_of_line(seq_arr_t* arr, void* data,
                                                                                  size_t len);

extern "C" void seq_arr_erase(seq_arr_t* arr, void* start_it, void* end_it)
{
  SM_CHECK(arr != NULL);
  SM_CHECK(start_it != NULL);
  SM_CHECK(end_it != NULL);
  SM_CHECK(end_it >= start_it);
  if (start_it == end_it) return;

  // A start below the front would make the move below write before the block.
  // With it and the end check, every byte written lies inside the block.
  SM_CHECK(start_it >= arr->data);

  uint8_t* const first = static_cast<uint8_t*>(start_it);
  uint8_t* const last = static_cast<uint8_t*>(end_it);
  // Byte counts are ptrdiff_t, so ranges and tails of any size are handled.
  ptrdiff_t const num_bytes_move = end_of(arr) - last;
  SM_CHECK(num_bytes_move > -1);
  ptrdiff_t const num_bytes_erase = last - first;
  ptrdiff_t const num_elm_erase = num_bytes_erase / static_cast<ptrdiff_t>(arr->elt_size);
  SM_CHECK(num_elm_erase > 0);

  memmove(first, last, static_cast<size_t>(num_bytes_move));
  arr->size -= static_cast<size_t>(num_elm_erase);
  // Exactly the bytes the move vacated, so the free slots stay zero.
  memset(end_of(arr), 0, static_cast<size_t>(num_bytes_erase));
  maybe_shrink(arr);
}

extern "C" size_t seq_arr_size(seq_arr_t* arr)
{
  SM_CHECK(arr != NULL);
  return arr->size;
}

extern "C" void* seq_arr_front(seq_arr_t* arr)
{
  SM_CHECK(arr != NULL);
  return arr->data;
}

extern "C" void* seq_arr_next(seq_arr_t* arr, void* it)
{
  SM_CHECK(arr != NULL);
  SM_CHECK(it != NULL);
  return static_cast<uint8_t*>(it) + arr->elt_size;
}

extern "C" void* seq_arr_end(seq_arr_t* arr)
{
  SM_CHECK(arr != NULL);
  return end_of(arr);
}

extern "C" void* seq_arr_at(seq_arr_t* arr, uint32_t pos)
{
  SM_CHECK(arr != NULL);
  SM_CHECK(pos < arr->size);
  return arr->data + size_t{pos} * arr->elt_size;
}

extern "C" ptrdiff_t seq_arr_dist(seq_arr_t* arr, void* first, void* last)
{
  SM_CHECK(arr != NULL);
  SM_CHECK(first != NULL);
  SM_CHECK(last != NULL);
  // pos is last's byte offset from first; testing it before the division also
  // catches a last that is less than one element before first.
  ptrdiff_t const pos = static_cast<uint8_t const*>(last) - static_cast<uint8_t const*>(first);
  SM_CHECK(pos > -1);
  return pos / static_cast<ptrdiff_t>(arr->elt_size);
}

extern "C" bool seq_arr_equal(seq_arr_t* arr, void* it_1, void* it_2)
{
  SM_CHECK(arr!= NULL);
  SM_CHECK(it_1 != NULL);
  SM_CHECK(it_2 != NULL);
  return it_1 == it_2;
}

extern "C" void* seq_arr_value(seq_arr_t* arr, void* it)
{
  SM_CHECK(arr != NULL);
  SM_CHECK(it != NULL);
  SM_NOT_IMPLEMENTED();
}
