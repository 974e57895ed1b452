#ifndef ASSOC_RB_TREE_INTERNAL_H
#define ASSOC_RB_TREE_INTERNAL_H

/*
 * NOT A PUBLIC INTERFACE. Test-side invariant checkers read the private node
 * layout of assoc_rb_tree through this; library code and hosts must not
 * include it, and nothing in it is exported from the shared library.
 */

#include <stdbool.h>

#include "util/alg_ds/ds/assoc_container/assoc_rb_tree.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A copy of one node's fields; links are handles of the same tree. */
typedef struct {
  void* key;
  void* value;
  void* parent;
  void* left;
  void* right;
  bool red;
} assoc_rb_tree_node_view_t;

/* Reads the node behind a handle or the sentinel (tree->dummy, tree->root and
 * every link are accepted). Writes and allocates nothing. */
assoc_rb_tree_node_view_t assoc_rb_tree_node_view(void const* node);

#ifdef __cplusplus
}
#endif

#endif
