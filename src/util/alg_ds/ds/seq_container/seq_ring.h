#ifndef SEQ_RING_H
#define SEQ_RING_H

/*
 * A growable first-in, first-out ring of fixed-size elements.
 *
 * Elements enter at the newest end (push_back) and leave only from the oldest
 * end (erase from the front). The slot count is a power of two, at least 32,
 * and one slot always stays free, so the front equals the end exactly when the
 * ring is empty. When an insertion would take the last free slot the block
 * doubles and the elements are laid out again from slot 0, oldest first; the
 * block never shrinks.
 *
 * Iterators are slot addresses (void*). A walk goes
 *
 *   for (void* it = seq_ring_front(r); it != seq_ring_end(r); it = seq_ring_next(r, it))
 *
 * and wraps from the last slot to the first on the way. Growth invalidates
 * every iterator; an erase only those of the erased elements; an insertion
 * without growth none, though it moves the end one slot on.
 *
 * Misuse (null arguments, a length that is not the element size, an erase
 * that does not start at the front or ends outside the live elements) stops
 * the process through SM_CHECK. One ring is used by one thread at a time: both
 * counters are plain fields, so this is no lock-free queue.
 */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "util/sm_check.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Receives an element's address; the element's bytes stay the ring's. */
typedef void (*seq_free_func)(void*);

typedef struct seq_ring_buf_s {
  size_t elt_size; /* bytes per element, at least 1; read-only once initialised */
  uint8_t* array;  /* owned: cap slots of elt_size bytes; released by seq_ring_free */
  size_t cap;      /* slots in array: 32 * 2^k, never decreases */
  /* Free-running counters, wrapping at 2^32. Because cap is a power of two
   * that divides 2^32, counter & (cap - 1) is the counter's slot on both
   * sides of the wrap, and head - tail (mod 2^32) is the element count. */
  uint32_t head; /* the next element goes to slot head & (cap - 1) */
  uint32_t tail; /* the oldest element is in slot tail & (cap - 1) */
} seq_ring_t;

/* The number of elements, head - tail; allocates and frees nothing. */
size_t seq_ring_size(seq_ring_t* r);

/* Fills the caller's record with an empty ring of 32 zeroed slots of elt_size
 * (> 0) bytes; the block it allocates is owned by the record until
 * seq_ring_free. */
void seq_ring_init(seq_ring_t* r, size_t elt_size);

/* Hands every element's address, oldest first, to fp (if not NULL), then
 * releases the block; the record itself stays the caller's and may only be
 * initialised again. */
void seq_ring_free(seq_ring_t* cb, seq_free_func fp);

/* Appends a byte copy of the len (== elt_size) bytes at data, growing the block
 * first if the ring is full; data stays the caller's, and whatever it points
 * to is not copied. */
void seq_ring_push_back(seq_ring_t* r, uint8_t* data, size_t len);

/* Removes the oldest elements [it_start, it_end), it_start being the front,
 * and zeroes their slots; moves nothing and allocates nothing. An empty range
 * prints "Start iterator equal to end iterator" and changes nothing. */
void seq_ring_erase(seq_ring_t* r, void* it_start, void* it_end);

/* Not provided: always stops the process with "Not implemented" and exchanges
 * nothing. */
void seq_ring_swap(seq_ring_t* cb, void* it_1, void* it_2);

/* The slot of the oldest element (the end when empty), owned by the ring. */
void* seq_ring_front(seq_ring_t* r);

/* The slot after it, wrapping from the last slot to the first; it knows
 * nothing of the end, so stepping on from the end goes round the block. Keeps
 * nothing. */
void* seq_ring_next(seq_ring_t* r, void* it);

/* The free slot behind the newest element, owned by the ring. */
void* seq_ring_end(seq_ring_t* r);

/* The slot pos places after the oldest element, counting round the block; for
 * pos >= size it is a free (zero) slot. Keeps nothing. */
void* seq_ring_at(seq_ring_t* r, uint32_t pos);

/* The number of slots from first forward to last, wrapping; 0 when they are
 * the same slot. Keeps nothing. */
int32_t seq_ring_dist(seq_ring_t* r, void* first, void* last);

/* True exactly when the two iterators are the same address; contents are not
 * compared and nothing is kept. */
bool seq_ring_equal(void* it_1, void* it_2);

/* The out-of-line push_back and erase under a second name (the same code, not
 * a copy): the inline bodies below hand them every call they do not finish
 * themselves, so growth and every diagnostic come from one place. Not for
 * callers, who call seq_ring_push_back and seq_ring_erase. */
void seq_ring_push_back_out_of_line(seq_ring_t* r, uint8_t* data, size_t len);
void seq_ring_erase_out_of_line(seq_ring_t* r, void* it_start, void* it_end);

/*
 * Inline bodies of the hottest operations. A FIFO spends a handful of
 * instructions per element, so a call per operation would cost more than the
 * work; these let a host's compiler inline them, and a constant len at the
 * call site makes the element copy one load and one store.
 *
 * They are GNU inline definitions: used only for inlining, never emitted, so
 * every call that is not inlined (and every address taken) reaches the
 * out-of-line function of the same name, which the library keeps for the ABI.
 * Each does exactly what its out-of-line twin does; whatever it does not
 * handle itself (a full ring, an element size without a fixed-size copy, an
 * erase of more than one element or across the block's end, any misuse) it
 * passes on unchanged. The library's own unit defines SEQ_RING_OUT_OF_LINE
 * to see only the declarations above.
 */
#if !defined(SEQ_RING_OUT_OF_LINE) && defined(__GNUC__)

#define SEQ_RING_INLINE_ extern __inline__ __attribute__((__gnu_inline__, __always_inline__))

SEQ_RING_INLINE_ size_t seq_ring_size(seq_ring_t* r)
{
  SM_CHECK(r != NULL);
  return (uint32_t)(r->head - r->tail);
}

SEQ_RING_INLINE_ void seq_ring_push_back(seq_ring_t* r, uint8_t* data, size_t len)
{
  /* Only the element sizes with a fixed-size copy are finished here; a
   * constant len folds the tests away. Growth (and any misuse) gets the
   * address of a local copy of the element: were data itself passed on, a
   * caller's variable behind it would have to live in memory for the whole
   * of the caller's loop. The record's fields are read before the element's
   * bytes are written, since a byte store may alias the record.
   * The slot is the counter masked with cap - 1 (cap a power of two). */
  if (len == 1 || len == 2 || len == 4 || len == 8 || len == 16 || len == 32) {
    if (__builtin_expect(r != NULL && data != NULL && len == r->elt_size, 1)) {
      uint32_t const head = r->head;
      uint32_t const last = (uint32_t)(r->cap - 1);
      if (__builtin_expect((uint32_t)(head - r->tail) != last, 1)) {
        uint8_t* const dst = r->array + (size_t)(head & last) * len;
        switch (len) {
          case 1: memcpy(dst, data, 1); break;
          case 2: memcpy(dst, data, 2); break;
          case 4: memcpy(dst, data, 4); break;
          case 8: memcpy(dst, data, 8); break;
          case 16: memcpy(dst, data, 16); break;
          default: memcpy(dst, data, 32); break;
        }
        r->head = head + 1;
        return;
      }
    }
    uint8_t elt[32];
    if (data != NULL) memcpy(elt, data, len);
    seq_ring_push_back_out_of_line(r, data != NULL ? elt : NULL, len);
    return;
  }
  seq_ring_push_back_out_of_line(r, data, len);
}

SEQ_RING_INLINE_ void* seq_ring_front(seq_ring_t* r)
{
  SM_CHECK(r != NULL);
  return r->array + (size_t)(r->tail & (uint32_t)(r->cap - 1)) * r->elt_size;
}

SEQ_RING_INLINE_ void* seq_ring_end(seq_ring_t* r)
{
  SM_CHECK(r != NULL);
  return r->array + (size_t)(r->head & (uint32_t)(r->cap - 1)) * r->elt_size;
}

SEQ_RING_INLINE_ void* seq_ring_at(seq_ring_t* r, uint32_t pos)
{
  SM_CHECK(r != NULL);
  return r->array + (size_t)((r->tail + pos) & (uint32_t)(r->cap - 1)) * r->elt_size;
}

SEQ_RING_INLINE_ void* seq_ring_next(seq_ring_t* r, void* it)
{
  SM_CHECK(r != NULL);
  SM_CHECK(it != NULL);
  uint8_t* const next = (uint8_t*)it + r->elt_size;
  return next >= r->array + r->cap * r->elt_size ? r->array : next;
}

/* Erasing the front element alone, the FIFO's pop, is the case handled here:
 * a non-empty ring whose front is not the last slot, it_start at the front
 * and it_end the slot right after it. From the last slot the next is slot 0,
 * and the address just past the block is a misuse: both go out of line. The
 * freed slot is zeroed, as every free slot must be. */
SEQ_RING_INLINE_ void seq_ring_erase(seq_ring_t* r, void* it_start, void* it_end)
{
  if (__builtin_expect(r != NULL, 1)) {
    uint32_t const tail = r->tail;
    size_t const e = r->elt_size;
    uint8_t* const array = r->array;
    uint8_t* const front = array + (size_t)(tail & (uint32_t)(r->cap - 1)) * e;
    /* it_end past the block's end is the front in the last slot; written as
     * seq_ring_next tests it, so that after an inlined next the compiler
     * knows the answer already. */
    if (__builtin_expect(it_start == front && it_end == front + e && it_end != array + r->cap * e && r->head != tail,
                         1)) {
      r->tail = tail + 1;
      switch (e) {
        case 4: memset(front, 0, 4); break;
        case 8: memset(front, 0, 8); break;
        case 16: memset(front, 0, 16); break;
        default: memset(front, 0, e); break;
      }
      return;
    }
  }
  seq_ring_erase_out_of_line(r, it_start, it_end);
}

SEQ_RING_INLINE_ bool seq_ring_equal(void* it_1, void* it_2) { return it_1 == it_2; }

#undef SEQ_RING_INLINE_

#endif

#ifdef __cplusplus
}
#endif

#endif
