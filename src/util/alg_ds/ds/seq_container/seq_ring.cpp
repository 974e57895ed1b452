// The out-of-line definitions of the operations the header also offers inline.
#define SEQ_RING_OUT_OF_LINE
#include "util/alg_ds/ds/seq_container/seq_ring.h"

#include <bit>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util/sm_check.h"

/*
 * Invariants, true between any two calls on a live ring:
 *
 *   - cap == 32 * 2^k and cap <= MAX_CAP; it only ever doubles;
 *   - size == head - tail (mod 2^32) and size <= cap - 1: one slot stays free,
 *     so head and tail share a slot only when the ring is empty;
 *   - the elements, oldest first, are in slots mask(tail), mask(tail + 1), ...,
 *     mask(head - 1), where mask(c) = c & (cap - 1);
 *   - every slot without an element is zero: init and growth take zeroed
 *     blocks, and erase zeroes what it frees.
 *
 * Why the mask works: for a power of two cap, c & (cap - 1) is c mod cap. The
 * counters wrap at 2^32, a multiple of cap, so the wrap from 2^32 - 1 to 0 takes
 * a counter from slot cap - 1 to slot 0 like any other step, and head - tail
 * in 32-bit arithmetic stays the element count across the wrap. No division is
 * needed to find a slot or the size.
 */

namespace {

constexpr size_t INITIAL_CAP = 32;

// The counters, slot positions and the int32_t distance are 32-bit, so the
// ring stops growing at 2^31 slots rather than silently losing elements.
constexpr size_t MAX_CAP = size_t{1} << 31;

// The capacity is taken modulo 2^32, as the counters are.
inline uint32_t mask(size_t cap, uint32_t val) { return val & static_cast<uint32_t>(cap - 1); }

inline bool full(seq_ring_t* r) { return seq_ring_size(r) == r->cap - 1; }

inline uint8_t* slot_of(seq_ring_t const* r, uint32_t counter)
{
  return r->array + size_t{mask(r->cap, counter)} * r->elt_size;
}

// The slot position of an address, at full width so that an address far
// outside the block cannot wrap into a plausible 32-bit position; an address
// below the block comes out huge.
inline size_t pos_of(seq_ring_t const* r, void const* it)
{
  uintptr_t const off = reinterpret_cast<uintptr_t>(it) - reinterpret_cast<uintptr_t>(r->array);
  // Element sizes are mostly powers of two, for which a shift replaces the
  // division; a FIFO that erases one element at a time pays it on every erase.
  // (std::has_single_bit would be a popcount, a libgcc call on baseline x86-64.)
  if ((r->elt_size & (r->elt_size - 1)) == 0) return off >> std::countr_zero(r->elt_size);
  return off / r->elt_size;
}

// See seq_arr.cpp: a runtime-sized memcpy is a call even for 8 bytes.
inline void copy_elt(uint8_t* dst, void const* src, size_t n)
{
  switch (n) {
    case 4: memcpy(dst, src, 4); break;
    case 8: memcpy(dst, src, 8); break;
    case 16: memcpy(dst, src, 16); break;
    default: memcpy(dst, src, n); break;
  }
}

// As copy_elt: erasing one element of a common size must not call memset.
inline void zero_bytes(uint8_t* dst, size_t n)
{
  switch (n) {
    case 4: memset(dst, 0, 4); break;
    case 8: memset(dst, 0, 8); break;
    case 16: memset(dst, 0, 16); break;
    default: memset(dst, 0, n); break;
  }
}

// Doubles the block of a full ring and lays the elements out again from slot
// 0, oldest first, in at most two copies:
//
//   not wrapped (tail_pos 0):   [0 1 2 ... n-1 _]      -> [0 1 ... n-1 _ _ ... _]
//   wrapped:                    [k .. n-1 _ 0 .. k-1]  -> [0 .. k-1 k .. n-1 _ ... _]
//                                           ^tail_pos
//
// Out of line, so that the inline push_back stays small. Not cold: a cold
// function is compiled for size, and its copies became byte-wise rep movsb,
// which made filling a ring from empty three times slower.
[[gnu::noinline]] void enlarge_buffer(seq_ring_t* r)
{
  SM_CHECK(r != NULL);
  SM_CHECK(full(r));
  SM_CHECK_MSG(r->cap < MAX_CAP, "ring cannot exceed 2^31 slots");

  // Only the slots behind the copied elements are zeroed: zeroing the whole
  // block first, as calloc would, writes the copied half twice. An
  // overflowing size is refused like an exhausted heap.
  size_t const factor = 2;
  size_t const e = r->elt_size;
  size_t const old_bytes = r->cap * e;
  uint8_t* const tmp_buffer = old_bytes <= SIZE_MAX / factor ? static_cast<uint8_t*>(malloc(factor * old_bytes)) : NULL;
  SM_CHECK(tmp_buffer != NULL);

  uint32_t const head_pos = mask(r->cap, r->head);
  uint32_t const tail_pos = mask(r->cap, r->tail);
  if (head_pos > tail_pos) {
    memcpy(tmp_buffer, r->array + size_t{tail_pos} * e, size_t{head_pos - tail_pos} * e);
  } else {
    size_t const first_run = r->cap - tail_pos;
    memcpy(tmp_buffer, r->array + size_t{tail_pos} * e, first_run * e);
    memcpy(tmp_buffer + first_run * e, r->array, size_t{head_pos} * e);
  }
  // A full ring holds cap - 1 elements; from slot cap - 1 on, all is free.
  size_t const used = old_bytes - e;
  memset(tmp_buffer + used, 0, factor * old_bytes - used);

  size_t const old_cap = r->cap;
  r->cap = factor * old_cap;
  free(r->array);
  r->array = tmp_buffer;
  r->tail = 0;
  r->head = static_cast<uint32_t>(old_cap - 1);
}

}  // namespace

extern "C" size_t seq_ring_size(seq_ring_t* r)
{
  SM_CHECK(r != NULL);
  return static_cast<uint32_t>(r->head - r->tail);
}

extern "C" void seq_ring_init(seq_ring_t* r, size_t elt_size)
{
  SM_CHECK(r != NULL);
  SM_CHECK(elt_size > 0);
  // calloc: the free slots must be zero, and it refuses an overflowing product.
  uint8_t* const tmp_buffer = static_cast<uint8_t*>(calloc(INITIAL_CAP, elt_size));
  SM_CHECK(tmp_buffer != NULL);
  r->elt_size = elt_size;
  r->array = tmp_buffer;
  r->cap = INITIAL_CAP;
  r->head = 0;
  r->tail = 0;
}

extern "C" void seq_ring_free(seq_ring_t* cb, seq_free_func fp)
{
  SM_CHECK(cb != NULL);
  if (fp != NULL) {
    for (void* it = seq_ring_front(cb); it != seq_ring_end(cb); it = seq_ring_next(cb, it)) fp(it);
  }
  free(cb->array);
}

extern "C" void seq_ring_push_back(seq_ring_t* r, uint8_t* data, size_t len)
{
  SM_CHECK(r != NULL);
  SM_CHECK(len == r->elt_size);
  SM_CHECK(data != NULL);
  // Growing before the store keeps one slot free after it.
  if (full(r)) enlarge_buffer(r);
  copy_elt(slot_of(r, r->head), data, len);
  r->head += 1;
}

extern "C" void seq_ring_erase(seq_ring_t* r, void* it_start, void* it_end)
{
  SM_CHECK(r != NULL);
  SM_CHECK(it_end != NULL);
  // Also when the range is empty: a start elsewhere is a misuse, not a no-op.
  SM_CHECK_MSG(it_start == r->array + mask(r->cap,r->tail)*r->elt_size,
               "Only deletions from tail implemented");
  if (it_start == it_end) {
    puts("Start iterator equal to end iterator");
    return;
  }

  size_t const start_pos = mask(r->cap, r->tail);
  size_t const end_pos = pos_of(r, it_end);
  SM_CHECK(end_pos <= r->cap);
  SM_CHECK(end_pos != start_pos);

  size_t const num_erase = end_pos > start_pos ? end_pos - start_pos : r->cap - start_pos + end_pos;
  // An end behind the newest element would take tail past head, and the size
  // would wrap to billions of elements that are not there.
  SM_CHECK_MSG(num_erase <= seq_ring_size(r), "it_end lies behind the end");

  r->tail += static_cast<uint32_t>(num_erase);
  // Fails exactly for the address just past the block: no slot is there.
  SM_CHECK(mask(r->cap, r->tail) == end_pos);

  size_t const e = r->elt_size;
  if (end_pos > start_pos) {
    zero_bytes(r->array + start_pos * e, (end_pos - start_pos) * e);
  } else {
    memset(r->array + start_pos * e, 0, (r->cap - start_pos) * e);
    memset(r->array, 0, end_pos * e);
  }
}

// The same functions under the names the inline bodies fall back to.
extern "C" [[gnu::alias("seq_ring_push_back")]] void seq_ring_push_back_out_of_line(seq_ring_t* r, uint8_t* data,
                                                                                    size_t len);
extern "C" [[gnu::alias("seq_ring_erase")]] void seq_ring_erase_out_of_line(seq_ring_t* r, void* it_start,
                                                                            void* it_end);

extern "C" void seq_ring_swap(seq_ring_t* cb, void* it_1, void* it_2)
{
  (void)cb;
  (void)it_1;
  (void)it_2;
  SM_NOT_IMPLEMENTED();
}

extern "C" void* seq_ring_front(seq_ring_t* r)
{
  SM_CHECK(r != NULL);
  return slot_of(r, r->tail);
}

extern "C" void* seq_ring_next(seq_ring_t* r, void* it)
{
  SM_CHECK(r != NULL);
  SM_CHECK(it != NULL);
  uint8_t* const next = static_cast<uint8_t*>(it) + r->elt_size;
  // next reaching the block's end is "it lies in the last slot", found without
  // dividing by elt_size.
  return next >= r->array + r->cap * r->elt_size ? r->array : next;
}

extern "C" void* seq_ring_end(seq_ring_t* r)
{
  SM_CHECK(r != NULL);
  return slot_of(r, r->head);
}

extern "C" void* seq_ring_at(seq_ring_t* r, uint32_t pos)
{
  SM_CHECK(r != NULL);
  // The sum wraps in 32 bits like the counters, so this never leaves the block.
  return slot_of(r, r->tail + pos);
}

extern "C" int32_t seq_ring_dist(seq_ring_t* r, void* first, void* last)
{
  SM_CHECK(r != NULL);
  SM_CHECK(first != NULL);
  SM_CHECK(last != NULL);
  size_t const first_pos = pos_of(r, first);
  size_t const last_pos = pos_of(r, last);
  // The same slot is distance 0, so dist(front, end) is the size also when the
  // ring is empty.
  if (last_pos >= first_pos) return static_cast<int32_t>(last_pos - first_pos);
  return static_cast<int32_t>(r->cap - first_pos + last_pos);
}

extern "C" bool seq_ring_equal(void* it_1, void* it_2) { return it_1 == it_2; }
