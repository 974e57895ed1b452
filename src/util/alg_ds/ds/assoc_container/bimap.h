#ifndef BIMAP_H
#define BIMAP_H

/*
 * A bidirectional map: pairs (key1, key2) answered from either side. It is two
 * assoc_rb_tree_t kept in step: `left` maps key1 to a copy of the paired key2,
 * `right` maps key2 to a copy of the paired key1. Both comparators follow the
 * sign convention of assoc_rb_tree.h (1 when the first key orders before the
 * second).
 *
 * Each key1 and each key2 may belong to at most one pair. Insertion does not
 * test this; with a shared key, an extraction from the other side may meet
 * the wrong pair's entry and then stops the process.
 *
 * Ownership. A pair costs six blocks, all the map's: in each tree a node and a
 * key copy, and the two value copies the map makes with malloc (key2's bytes
 * in left, key1's in right). Keys are flat byte copies; what their bytes refer
 * to is shared, never copied. Extraction returns the near side's value copy
 * to the caller, who releases it with free, and frees the rest.
 *
 * Every violated precondition and every exhausted allocation stops the process
 * with a diagnostic (util/sm_check.h). One thread at a time.
 */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "util/alg_ds/ds/assoc_container/assoc_rb_tree.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Comparator of one side: 1 when the first key orders before the second, -1
 * after, 0 equal; nothing else. */
typedef int (*bi_map_cmp)(void const* probe, void const* stored);

/* The record belongs to the caller; both trees are held by value. Fields are
 * read-only for callers. */
typedef struct bi_map_s {
  assoc_rb_tree_t left;  /* owned: key1 -> malloc'd copy of key2 */
  assoc_rb_tree_t right; /* owned: key2 -> malloc'd copy of key1 */
} bi_map_t;

/* A position on the left side (key1 order). Equal `it` means equal position. */
typedef struct {
  void* it;
} bml_iter_t;

/* A position on the right side (key2 order). */
typedef struct {
  void* it;
} bmr_iter_t;

/* Prepares an empty map; allocates the two trees' sentinels, released by
 * bi_map_free. key_sz1, key_sz2 > 0; cmp1, cmp2 not NULL; free1, free2 may be
 * NULL and run only from bi_map_free. */
void bi_map_init(bi_map_t* map, size_t key_sz1, size_t key_sz2, bi_map_cmp cmp1, bi_map_cmp cmp2, free_func_t free1,
                 free_func_t free2);

/* Releases everything the map holds: first the left tree, in its post-order
 * calling free1(key1 copy, key2 copy) per pair, then the right tree, calling
 * free2(key2 copy, key1 copy) per pair. A release function owns the value copy
 * it receives and must free it (never the key pointer, which the tree frees
 * right after the call); where a release function is NULL the map frees that
 * side's value copies itself. The record is not cleared; only bi_map_init may
 * be applied to it afterwards. */
void bi_map_free(bi_map_t* map);

/* Adds the pair (key1, key2): copies both keys, keeps neither, and allocates
 * six blocks that the map owns. key_sz1 and key_sz2 must equal the sides' key
 * sizes. No side is searched for an equal key. */
void bi_map_insert(bi_map_t* map, void const* key1, size_t key_sz1, void const* key2, size_t key_sz2);

/* Removes the pair whose key1 equals key1 and returns a copy of its key2
 * (key_sz2 bytes), which the caller owns and releases with free. The release
 * functions are not called. The key must be present. */
void* bi_map_extract_left(bi_map_t* map, void const* key1, size_t key1_sz);

/* Removes the pair whose key2 equals key2 and returns a copy of its key1
 * (key_sz1 bytes), which the caller owns and releases with free. Requires a
 * right release function (free2), although it is not called here. The key
 * must be present. */
void* bi_map_extract_right(bi_map_t* map, void const* key2, size_t key2_sz);

/* Number of pairs. */
size_t bi_map_size(bi_map_t* map);

/* Left side traversal, in key1 order; allocates nothing. */
bml_iter_t bi_map_front_left(bi_map_t const* map);
bml_iter_t bi_map_next_left(bi_map_t const* map, bml_iter_t it);
bml_iter_t bi_map_end_left(bi_map_t const* map);

/* Right side traversal, in key2 order; allocates nothing. */
bmr_iter_t bi_map_front_right(bi_map_t const* map);
bmr_iter_t bi_map_next_right(bi_map_t const* map, bmr_iter_t it);
bmr_iter_t bi_map_end_right(bi_map_t const* map);

/* The copy of key2 stored with a left entry; owned by the map, valid until
 * that pair is extracted or the map released. it must not be the end. */
void* bi_map_value_left(bi_map_t* map, bml_iter_t it);

/* The copy of key1 stored with a right entry; owned by the map, valid until
 * that pair is extracted or the map released. it must not be the end. */
void* bi_map_value_right(bi_map_t* map, bmr_iter_t it);

#ifdef __cplusplus
}
#endif

#endif
