#ifndef ASSOC_RB_TREE_H
#define ASSOC_RB_TREE_H

/*
 * An ordered multimap from fixed-size keys to untyped value pointers, kept as
 * a red-black tree.
 *
 * The tree copies every key (key_sz bytes, a flat copy) and owns the copy; it
 * borrows every value and never frees one by itself. Entries with equal keys
 * are all kept and are traversed in insertion order. The only key-driven
 * operations are insertion and extraction: there is no lookup that leaves an
 * entry in place.
 *
 * Ordering. The comparator is always called as comp(probe, stored), where
 * probe is the key being inserted or searched for, and returns
 *    1  when probe orders before stored (it belongs on the left),
 *   -1  when probe orders after stored,
 *    0  when the two are equal.
 * That sign is the reverse of qsort's: a comparator returning -1 when its
 * first key is the smaller one gives a descending traversal.
 *
 * Handles. An entry handle is the untyped address of the entry's node; the end
 * handle is the tree's sentinel. A handle stays valid until its own entry is
 * extracted or the tree is released: insertion and extraction relink nodes but
 * never move a key or a value between them.
 *
 * Every violated precondition and every exhausted allocation stops the process
 * with a diagnostic (util/sm_check.h). One thread at a time; the comparator and
 * the release function run on the calling thread.
 */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The node layout is private to the implementation. */
typedef struct assoc_node_s assoc_node_t;

/* Release callback for whole-tree release: receives an entry's key copy, then
 * its value. It may release the value and whatever the key's or the value's
 * bytes refer to, but never the key pointer itself, which the tree releases
 * right after the call. */
typedef void (*free_func_t)(void* key, void* value);

/* The record belongs to the caller (embedded or on the stack); the tree
 * allocates only what its pointer fields reach. Fields are read-only for
 * callers. */
typedef struct assoc_rb_tree_s {
  assoc_node_t* dummy; /* owned: the black sentinel, absent child, root parent and end handle */
  assoc_node_t* root;  /* owned: the root node, dummy while empty */
  int (*comp)(void const* probe, void const* stored); /* order, see above */
  size_t size;                                        /* number of entries */
  size_t key_sz;                                      /* byte size of every key, fixed at init, > 0 */
  free_func_t free_func;                              /* may be NULL; runs only from assoc_rb_tree_free */
} assoc_rb_tree_t;

/* Prepares an empty tree: allocates the sentinel, which assoc_rb_tree_free
 * releases. Anything the record held before is forgotten, not released.
 * key_sz > 0; comp_func must not be NULL; free_func may be NULL. */
void assoc_rb_tree_init(assoc_rb_tree_t* tree, size_t key_sz, int (*comp_func)(void const* probe, void const* stored),
                        free_func_t free_func);

/* Releases every entry in post-order (left subtree, right subtree, node), each
 * by first calling free_func(key copy, value) when free_func is not NULL and
 * then releasing the key copy and the node; then releases the sentinel. With a
 * NULL free_func the values are left alone. The record is not cleared; only
 * assoc_rb_tree_init may be applied to it afterwards. */
void assoc_rb_tree_free(assoc_rb_tree_t* tree);

/* Adds one entry after every entry with an equal key. Allocates two blocks
 * (the key copy, then the node) that the tree owns until the entry is
 * extracted or the tree released; key is copied, not kept; value is borrowed.
 * key_sz must equal the tree's key size. */
void assoc_rb_tree_insert(assoc_rb_tree_t* tree, void const* key, size_t key_sz, void* value);

/* Removes one entry whose key compares equal to key and returns its value,
 * which is the caller's again; the entry's key copy and node are released
 * (free_func is not called). Among equal keys the one met first on the way
 * down is taken. The key must be present. */
void* assoc_rb_tree_extract(assoc_rb_tree_t* tree, void const* key);

/* First entry in order, or the end handle when empty. Allocates nothing. */
void* assoc_rb_tree_front(assoc_rb_tree_t const* tree);

/* In-order successor of the entry it, or the end handle after the last entry.
 * it must not be the end handle. Allocates nothing. */
void* assoc_rb_tree_next(assoc_rb_tree_t const* tree, void* it);

/* The end handle (the sentinel); stable for the tree's whole life. */
void* assoc_rb_tree_end(assoc_rb_tree_t const* tree);

/* The entry's key copy, owned by the tree: neither release it nor change it
 * in a way that changes its order. it must not be the end handle. */
void* assoc_rb_tree_key(assoc_rb_tree_t* tree, void* it);

/* The entry's value, the pointer given at insertion; still borrowed. it must
 * not be the end handle. */
void* assoc_rb_tree_value(assoc_rb_tree_t* tree, void* it);

/* Number of entries. */
size_t assoc_rb_tree_size(assoc_rb_tree_t* tree);

#ifdef __cplusplus
}
#endif

#endif
