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

#ifdef __cplusplus
}
#endif

#endif
