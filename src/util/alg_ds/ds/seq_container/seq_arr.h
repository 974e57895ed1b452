#ifndef SEQ_ARR_H
#define SEQ_ARR_H

/*
 * A growable contiguous array of fixed-size elements.
 *
 * The array knows an element only by its size in bytes: elements are copied in
 * byte by byte and handed out by address. Iterators are element addresses
 * (void*): the front is `data`, the end is one element past the last, and
 * front equals end exactly when the array is empty. A walk goes
 *
 *   for (void* it = seq_arr_front(a); it != seq_arr_end(a); it = seq_arr_next(a, it))
 *
 * The block doubles when an insertion would leave no free slot and halves when
 * an erase leaves more than 8 elements in less than a quarter of the slots, so
 * a push_back that grows and an erase that shrinks invalidate every iterator;
 * any erase invalidates the addresses at and behind the erased range.
 *
 * Misuse (null arguments, a length that is not the element size, ranges that
 * run backwards or past the end) stops the process through SM_CHECK; no
 * operation reports an error. One array is used by one thread at a time.
 */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "util/sm_check.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct seq_arr_s {
  uint8_t* data;   /* owned: cap slots of elt_size bytes; released by seq_arr_free */
  size_t size;     /* live elements, contiguous from data; always <= cap - 1 */
  size_t elt_size; /* bytes per element, at least 1; read-only once initialised */
  size_t cap;      /* slots in data: 8 * 2^k */
} seq_arr_t;

/* Fills the caller's record with an empty array of 8 zeroed slots of elt_size
 * (> 0) bytes; the block it allocates is owned by the record until
 * seq_arr_free. */
void seq_arr_init(seq_arr_t* arr, size_t elt_size);

/* Hands every element's address, front to end, to free_func (if not NULL),
 * then releases the block; the record itself stays the caller's and may only
 * be initialised again. */
void seq_arr_free(seq_arr_t* arr, void (*free_func)(void*));

/* Appends a byte copy of the len (== elt_size) bytes at data, growing the block
 * first if needed; data stays the caller's, and whatever it points to is not
 * copied. */
void seq_arr_push_back(seq_arr_t* arr, void* data, size_t len);

/* Removes the elements of [start_it, end_it), moving the tail down and zeroing
 * the vacated bytes; may move the block to a smaller one. Allocates only to
 * shrink, and nothing the caller must release. */
void seq_arr_erase(seq_arr_t* arr, void* start_it, void* end_it);

/* The number of elements; allocates and frees nothing. */
size_t seq_arr_size(seq_arr_t* arr);

/* The address of the first element (the end when empty), owned by the array. */
void* seq_arr_front(seq_arr_t* arr);

/* The address one element after it; no bound is enforced (the next of the last
 * element is the end). Keeps nothing. */
void* seq_arr_next(seq_arr_t* arr, void* it);

/* The address one past the last element, owned by the array. */
void* seq_arr_end(seq_arr_t* arr);

/* The address of element pos (< size), owned by the array. */
void* seq_arr_at(seq_arr_t* arr, uint32_t pos);

/* The number of whole elements from first up to last (last not before first);
 * keeps nothing. */
ptrdiff_t seq_arr_dist(seq_arr_t* arr, void* first, void* last);

/* True exactly when the two iterators are the same address; contents are not
 * compared and nothing is kept. */
bool seq_arr_equal(seq_arr_t* arr, void* it_1, void* it_2);

/* Not provided (an iterator already is its element's address): always stops
 * the process with "Not implemented" and yields nothing. */
void* seq_arr_value(seq_arr_t* arr, void* it);

/* The out-of-line push_back under a second name (the same code, not a copy):
 * the inline body below hands it every call it does not finish itself, so
 * growth and every diagnostic come from one place. Not for callers, who call
 * seq_arr_push_back. */
void seq_arr_push_back_out_of_line(seq_arr_t* arr, void* data, size_t len);

/*
 * Inline bodies of the hottest operations, as in seq_ring.h: GNU inline
 * definitions, used only for inlining and never emitted, so every call that is
 * not inlined (and every address taken) reaches the out-of-line function of
 * the same name that the library keeps for the ABI. Each does exactly what its
 * twin does; push_back leaves growth, element sizes without a fixed-size
 * copy and every misuse to the out-of-line function. A constant len at the call site makes the copy one load and one
 * store. The library's own unit defines SEQ_ARR_OUT_OF_LINE to see only the
 * declarations above.
 */
#if !defined(SEQ_ARR_OUT_OF_LINE) && defined(__GNUC__)

#define SEQ_ARR_INLINE_ extern __inline__ __attribute__((__gnu_inline__, __always_inline__))

SEQ_ARR_INLINE_ void seq_arr_push_back(seq_arr_t* arr, void* data, size_t len)
{
  /* Only the element sizes with a fixed-size copy are finished here; a
   * constant len folds the tests away. Growth (and any misuse) gets the
   * address of a local copy of the element: were data itself passed on, a
   * caller's variable behind it would have to live in memory for the whole
   * of the caller's loop. The record's fields are read before the element's
   * bytes are written, since a byte store may alias the record. */
  if (len == 1 || len == 2 || len == 4 || len == 8 || len == 16 || len == 32) {
    if (__builtin_expect(arr != NULL && data != NULL && len == arr->elt_size, 1)) {
      size_t const size = arr->size;
      if (__builtin_expect(size + 1 != arr->cap, 1)) {
        uint8_t* const dst = arr->data + size * len;
        switch (len) {
          case 1: memcpy(dst, data, 1); break;
          case 2: memcpy(dst, data, 2); break;
          case 4: memcpy(dst, data, 4); break;
          case 8: memcpy(dst, data, 8); break;
          case 16: memcpy(dst, data, 16); break;
          default: memcpy(dst, data, 32); break;
        }
        arr->size = size + 1;
        return;
      }
    }
    unsigned char elt[32];
    if (data != NULL) memcpy(elt, data, len);
    seq_arr_push_back_out_of_line(arr, data != NULL ? elt : NULL, len);
    return;
  }
  seq_arr_push_back_out_of_line(arr, data, len);
}

SEQ_ARR_INLINE_ size_t seq_arr_size(seq_arr_t* arr)
{
  SM_CHECK(arr != NULL);
  return arr->size;
}

SEQ_ARR_INLINE_ void* seq_arr_front(seq_arr_t* arr)
{
  SM_CHECK(arr != NULL);
  return arr->data;
}

SEQ_ARR_INLINE_ void* seq_arr_next(seq_arr_t* arr, void* it)
{
  SM_CHECK(arr != NULL);
  SM_CHECK(it != NULL);
  return (uint8_t*)it + arr->elt_size;
}

SEQ_ARR_INLINE_ void* seq_arr_end(seq_arr_t* arr)
{
  SM_CHECK(arr != NULL);
  return arr->data + arr->size * arr->elt_size;
}

SEQ_ARR_INLINE_ void* seq_arr_at(seq_arr_t* arr, uint32_t pos)
{
  SM_CHECK(arr != NULL);
  SM_CHECK(pos < arr->size);
  return arr->data + (size_t)pos * arr->elt_size;
}

#undef SEQ_ARR_INLINE_

#endif

#ifdef __cplusplus
}
#endif

#endif
