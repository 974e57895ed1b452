#include "util/alg_ds/ds/assoc_container/assoc_rb_tree.h"

#include <stdlib.h>
#include <string.h>

#include "util/alg_ds/ds/assoc_container/assoc_rb_tree_internal.h"
#include "util/sm_check.h"

/*
 * Red-black tree with one shared sentinel (tree->dummy) standing for every
 * absent child, for the parent of the root and for the end of a traversal.
 *
 * Invariants, counting the sentinel as a black leaf:
 *
 *  1) Every node is red or black; the sentinel is black.
 *  2) The root is black.
 *  3) A red node has two black children.
 *  4) Every path from a node down to the sentinel passes the same number of
 *     black nodes (the node's black height).
 *  5) In-order, no key stands before a key it compares -1 against; an equal
 *     key is inserted after its equals, so equals keep insertion order.
 *  6) size is the number of nodes other than the sentinel.
 *
 * 3) and 4) make the longest root-to-sentinel path at most twice the
 * shortest, so the height stays within 2*log2(n+1): every walk here, and the
 * recursion of the release, is logarithmic.
 *
 * The sentinel's key, value, left and right stay NULL and are never read.
 * Its parent is scratch: when the sentinel takes the place of an extracted
 * node, transplant() (or the extraction itself) points it at the parent of
 * that position so that delete_fixup() can climb from there. Rotations never
 * write it, because they test for the sentinel before writing a child's
 * parent.
 *
 * Nodes are never re-keyed. Extraction relinks the in-order successor into the
 * removed node's place instead of copying its key and value over, so the node
 * released is exactly the extracted entry's and every other handle survives.
 */

typedef enum {
  ASSOC_BLACK = 0,
  ASSOC_RED = 1,
} assoc_color_e;

struct assoc_node_s {
  void* key;            /* owned copy of key_sz bytes; NULL in the sentinel */
  void* value;          /* borrowed; NULL in the sentinel */
  assoc_node_t* parent; /* the sentinel for the root */
  assoc_node_t* left;   /* the sentinel where absent */
  assoc_node_t* right;  /* the sentinel where absent */
  assoc_color_e color;
};

namespace {

// A runtime-sized memcpy is a library call even for an 8-byte key. The common
// key sizes get a copy of constant size, which the compiler turns into moves.
inline void copy_key_bytes(void* dst, void const* src, size_t n)
{
  switch (n) {
    case 4: memcpy(dst, src, 4); break;
    case 8: memcpy(dst, src, 8); break;
    case 16: memcpy(dst, src, 16); break;
    default: memcpy(dst, src, n); break;
  }
}

// A red node with NULL links; the caller links it. The block is owned by the
// caller until handed to free_node_rb_tree() (or free() for the sentinel).
assoc_node_t* init_node(void* key, void* value)
{
  assoc_node_t* const n = static_cast<assoc_node_t*>(malloc(sizeof(assoc_node_t)));
  SM_CHECK_MSG(n != NULL, "Memory exhausted");
  n->key = key;
  n->value = value;
  n->parent = NULL;
  n->left = NULL;
  n->right = NULL;
  n->color = ASSOC_RED;
  return n;
}

// An unattached red entry node: every link is the sentinel. Takes ownership
// of key_dst.
assoc_node_t* create_node_rb_tree(assoc_rb_tree_t const* tree, void* key_dst, void* value)
{
  assoc_node_t* const n = init_node(key_dst, value);
  n->parent = tree->dummy;
  n->left = tree->dummy;
  n->right = tree->dummy;
  return n;
}

// Releases an unlinked entry node and its key copy; the value is not touched.
void free_node_rb_tree(assoc_node_t* n)
{
  SM_CHECK(n != NULL);
  free(n->key);
  free(n);
}

// Post-order, so each node is released only after everything below it; the
// depth is the tree's height plus one. Both children are visited from one
// call site: every free() is then reached through one chain of return
// addresses per depth, instead of one per root-to-node path, which keeps the
// release of a large tree cheap under allocators that record the caller's
// stack (AddressSanitizer, heap profilers).
void depth_first_search_free(assoc_rb_tree_t const* tree, assoc_node_t* node)
{
  SM_CHECK(node != NULL);
  if (node == tree->dummy) return;
  assoc_node_t* const children[2] = {node->left, node->right};
  for (assoc_node_t* child : children) depth_first_search_free(tree, child);
  if (tree->free_func != NULL) tree->free_func(node->key, node->value);
  free_node_rb_tree(node);
}

// A descent in a large tree misses the cache twice per level, and the two
// misses are serial: the node, then the key copy it points to. Both children
// are known as soon as the node is in, so fetching them while the comparator
// waits for the key overlaps the next level's node miss with this level's key
// miss. A prefetch never faults, and both loops stop before the sentinel,
// whose links stay unread.
inline void prefetch_children(assoc_node_t const* node)
{
  __builtin_prefetch(node->left);
  __builtin_prefetch(node->right);
}

assoc_node_t* minimum(assoc_rb_tree_t const* tree, assoc_node_t* node)
{
  while (node != tree->dummy && node->left != tree->dummy) node = node->left;
  return node;
}

/*
 * Rotations keep the in-order sequence and move one edge:
 *
 *        px                px
 *         |    left at x    |
 *         x    -------->    y
 *        / \   <--------   / \
 *       a   y  right at y x   c
 *          / \           / \
 *         b   c         a   b
 */
void left_rotate(assoc_rb_tree_t* tree, assoc_node_t* x_node)
{
  SM_CHECK(x_node != NULL);
  SM_CHECK(x_node->right != tree->dummy);
  assoc_node_t* const y_node = x_node->right;

  x_node->right = y_node->left;
  if (y_node->left != tree->dummy) y_node->left->parent = x_node;

  y_node->parent = x_node->parent;
  if (x_node->parent == tree->dummy)
    tree->root = y_node;
  else if (x_node == x_node->parent->left)
    x_node->parent->left = y_node;
  else
    x_node->parent->right = y_node;

  y_node->left = x_node;
  x_node->parent = y_node;
}

void right_rotate(assoc_rb_tree_t* tree, assoc_node_t* x_node)
{
  SM_CHECK(x_node != NULL);
  SM_CHECK(x_node->left != tree->dummy);
  assoc_node_t* const y_node = x_node->left;

  x_node->left = y_node->right;
  if (y_node->right != tree->dummy) y_node->right->parent = x_node;

  y_node->parent = x_node->parent;
  if (x_node->parent == tree->dummy)
    tree->root = y_node;
  else if (x_node == x_node->parent->right)
    x_node->parent->right = y_node;
  else
    x_node->parent->left = y_node;

  y_node->right = x_node;
  x_node->parent = y_node;
}

/*
 * Restores 2) and 3) after z_node was attached red as a leaf.
 *
 * Loop invariant: z_node is red and 3) is broken at most once, between
 * z_node and its parent, while 1) and 4) hold everywhere. A red parent is
 * never the root, so the grandparent g exists and is black. The loop ends
 * when the parent is black, which includes the sentinel above the root; the
 * final recolouring of the root then mends 2).
 *
 * Lower-case is red, upper-case black; shown for p on g's left (the right
 * side is the mirror image).
 *
 *  Case 1, uncle red: push g's blackness down, go on from g.
 *
 *        G               g
 *       / \             / \
 *      p   u   -->     P   U
 *      |               |
 *      z               z
 *
 *  Case 2, uncle black, z on the inside: rotate at p to reach case 3.
 *
 *        G               G
 *       / \             / \
 *      p   U   -->     z   U
 *       \             /
 *        z           p
 *
 *  Case 3, uncle black, z on the outside: rotate at g and swap colours; the
 *  subtree's black height is unchanged and its top is black, so we stop.
 *
 *        G               P
 *       / \             / \
 *      p   U   -->     z   g
 *     /                     \
 *    z                       U
 */
void insert_fixup(assoc_rb_tree_t* tree, assoc_node_t* z_node)
{
  while (z_node->parent->color == ASSOC_RED) {
    assoc_node_t* p = z_node->parent;
    assoc_node_t* const g = p->parent;
    if (p == g->left) {
      assoc_node_t* const u = g->right;
      if (u->color == ASSOC_RED) {
        p->color = ASSOC_BLACK;
        u->color = ASSOC_BLACK;
        g->color = ASSOC_RED;
        z_node = g;
        continue;
      }
      if (z_node == p->right) {
        z_node = p;
        left_rotate(tree, z_node);
        p = z_node->parent;
      }
      p->color = ASSOC_BLACK;
      g->color = ASSOC_RED;
      right_rotate(tree, g);
    } else {
      assoc_node_t* const u = g->left;
      if (u->color == ASSOC_RED) {
        p->color = ASSOC_BLACK;
        u->color = ASSOC_BLACK;
        g->color = ASSOC_RED;
        z_node = g;
        continue;
      }
      if (z_node == p->left) {
        z_node = p;
        right_rotate(tree, z_node);
        p = z_node->parent;
      }
      p->color = ASSOC_BLACK;
      g->color = ASSOC_RED;
      left_rotate(tree, g);
    }
  }
  tree->root->color = ASSOC_BLACK;
}

// Puts the subtree v_node where the subtree u_node hangs. v_node's parent is
// written even when v_node is the sentinel: delete_fixup() climbs from it.
void transplant(assoc_rb_tree_t* tree, assoc_node_t* u_node, assoc_node_t* v_node)
{
  SM_CHECK(u_node != tree->dummy);
  if (u_node->parent == tree->dummy)
    tree->root = v_node;
  else if (u_node == u_node->parent->left)
    u_node->parent->left = v_node;
  else
    u_node->parent->right = v_node;
  v_node->parent = u_node->parent;
}

/*
 * Restores 4) after a black node was unlinked from above x_node, which
 * therefore counts one black too few on every path through it: think of x as
 * carrying an extra black.
 *
 * Loop invariant: x_node is black (possibly the sentinel, whose parent then
 * points at its position) and not the root, every path through it lacks
 * exactly one black, 1) and 3) hold. Because the removed black was counted on
 * x's side, the sibling w_node has black height at least one more than x's
 * subtree, so w_node is never the sentinel. The loop also ends when x_node is
 * red (colour it black) or the root (drop the extra black).
 *
 * Shown for x on its parent's left (the right side is the mirror image);
 * lower-case red, upper-case black, (p) either colour.
 *
 *  Case 1, w red: rotate at p so that x gets a black sibling, go on to 2-4.
 *
 *        P                 W
 *       / \               / \
 *      X   w     -->     p   D
 *         / \           / \
 *        C   D         X   C
 *
 *  Case 2, w black with two black children: make w red, move the extra black
 *  up to p.
 *
 *       (p)               (p) <- new x
 *       / \               / \
 *      X   W     -->     X   w
 *         / \               / \
 *        C   D             C   D
 *
 *  Case 3, w black, near child c red, far child black: rotate at w to make
 *  the far child red, go on to 4.
 *
 *       (p)               (p)
 *       / \               / \
 *      X   W     -->     X   C
 *         / \                 \
 *        c   D                 w
 *                               \
 *                                D
 *
 *  Case 4, w black, far child d red: rotate at p and recolour; the extra black
 *  is absorbed and the loop ends.
 *
 *       (p)               (w)
 *       / \               / \
 *      X   W     -->     P   D
 *         / \           / \
 *       (c)  d         X  (c)
 */
void delete_fixup(assoc_rb_tree_t* tree, assoc_node_t* x_node)
{
  while (x_node != tree->root && x_node->color == ASSOC_BLACK) {
    assoc_node_t* const p = x_node->parent;
    if (x_node == p->left) {
      assoc_node_t* w_node = p->right;
      if (w_node->color == ASSOC_RED) {
        w_node->color = ASSOC_BLACK;
        p->color = ASSOC_RED;
        left_rotate(tree, p);
        w_node = p->right;
      }
      SM_CHECK(w_node->color == ASSOC_BLACK);
      if (w_node->left->color == ASSOC_BLACK && w_node->right->color == ASSOC_BLACK) {
        w_node->color = ASSOC_RED;
        x_node = p;
        continue;
      }
      if (w_node->right->color == ASSOC_BLACK) {
        SM_CHECK(w_node->color == ASSOC_BLACK);
        SM_CHECK(w_node->left->color == ASSOC_RED);
        w_node->left->color = ASSOC_BLACK;
        w_node->color = ASSOC_RED;
        right_rotate(tree, w_node);
        w_node = p->right;
      }
      SM_CHECK(w_node->color == ASSOC_BLACK);
      SM_CHECK(w_node->right->color == ASSOC_RED);
      w_node->color = p->color;
      p->color = ASSOC_BLACK;
      w_node->right->color = ASSOC_BLACK;
      left_rotate(tree, p);
      x_node = tree->root;
    } else {
      assoc_node_t* w_node = p->left;
      if (w_node->color == ASSOC_RED) {
        w_node->color = ASSOC_BLACK;
        p->color = ASSOC_RED;
        right_rotate(tree, p);
        w_node = p->left;
      }
      SM_CHECK(w_node->color == ASSOC_BLACK);
      if (w_node->right->color == ASSOC_BLACK && w_node->left->color == ASSOC_BLACK) {
        w_node->color = ASSOC_RED;
        x_node = p;
        continue;
      }
      if (w_node->left->color == ASSOC_BLACK) {
        SM_CHECK(w_node->color == ASSOC_BLACK);
        SM_CHECK(w_node->right->color == ASSOC_RED);
        w_node->right->color = ASSOC_BLACK;
        w_node->color = ASSOC_RED;
        left_rotate(tree, w_node);
        w_node = p->left;
      }
      SM_CHECK(w_node->color == ASSOC_BLACK);
      SM_CHECK(w_node->left->color == ASSOC_RED);
      w_node->color = p->color;
      p->color = ASSOC_BLACK;
      w_node->left->color = ASSOC_BLACK;
      right_rotate(tree, p);
      x_node = tree->root;
    }
  }
  x_node->color = ASSOC_BLACK;
}

// The first node on the way down from node whose key equals key, or the
// sentinel. Which of several equal entries that is depends on the shape.
assoc_node_t* find_rb_tree(assoc_rb_tree_t const* tree, assoc_node_t* node, void const* key)
{
  while (node != tree->dummy) {
    SM_CHECK(node != NULL);
    prefetch_children(node);
    int const rc = tree->comp(key, node->key);
    if (rc == 1) {
      node = node->left;
    } else if (rc == -1) {
      node = node->right;
    } else {
      SM_CHECK(rc == 0);
      break;
    }
  }
  return node;
}

}  // namespace

extern "C" void assoc_rb_tree_init(assoc_rb_tree_t* tree, size_t key_sz, int (*comp_func)(void const*, void const*),
                                   free_func_t free_func)
{
  SM_CHECK(tree != NULL);
  SM_CHECK(key_sz > 0);
  SM_CHECK(comp_func != NULL);
  tree->dummy = init_node(NULL, NULL);
  tree->dummy->color = ASSOC_BLACK;
  tree->root = tree->dummy;
  tree->comp = comp_func;
  tree->size = 0;
  tree->key_sz = key_sz;
  tree->free_func = free_func;
}

extern "C" void assoc_rb_tree_free(assoc_rb_tree_t* tree)
{
  SM_CHECK(tree != NULL);
  depth_first_search_free(tree, tree->root);
  free(tree->dummy);
}

extern "C" void assoc_rb_tree_insert(assoc_rb_tree_t* tree, void const* key, size_t key_sz, void* value)
{
  SM_CHECK(tree != NULL);
  SM_CHECK_MSG(tree->key_sz == key_sz, "Size mismatch");
  SM_CHECK(key != NULL);

  void* const key_dst = malloc(key_sz);
  SM_CHECK_MSG(key_dst != NULL, "Memory exhausted");
  copy_key_bytes(key_dst, key, key_sz);

  assoc_node_t* const z_node = create_node_rb_tree(tree, key_dst, value);
  SM_CHECK(z_node != tree->dummy);
  SM_CHECK(z_node->parent == tree->dummy);
  SM_CHECK(z_node->left == tree->dummy);
  SM_CHECK(z_node->right == tree->dummy);
  SM_CHECK(z_node->color == ASSOC_RED);

  // Only 1 goes left, so an equal key passes every equal one on its right
  // and lands after them.
  assoc_node_t* y_node = tree->dummy;
  assoc_node_t* x_node = tree->root;
  while (x_node != tree->dummy) {
    y_node = x_node;
    prefetch_children(x_node);
    x_node = tree->comp(key_dst, x_node->key) == 1 ? x_node->left : x_node->right;
  }

  z_node->parent = y_node;
  if (y_node == tree->dummy)
    tree->root = z_node;
  else if (tree->comp(key_dst, y_node->key) == 1)
    y_node->left = z_node;
  else
    y_node->right = z_node;

  insert_fixup(tree, z_node);
  tree->size += 1;
}

extern "C" void* assoc_rb_tree_extract(assoc_rb_tree_t* tree, void const* key)
{
  SM_CHECK(tree != NULL);
  SM_CHECK(key != NULL);

  assoc_node_t* const z_node = find_rb_tree(tree, tree->root, key);
  SM_CHECK_MSG(z_node != tree->dummy, "Trying to extract a key not found in the tree");

  // y_node is the node that leaves its position: z_node itself when it has
  // at most one child, else its successor, which moves into z_node's place
  // and takes z_node's colour. x_node takes y_node's old position; if a black
  // left that position, x_node's paths are one black short.
  assoc_node_t* y_node = z_node;
  assoc_color_e removed_color = y_node->color;
  assoc_node_t* x_node;
  if (z_node->left == tree->dummy) {
    x_node = z_node->right;
    transplant(tree, z_node, z_node->right);
  } else if (z_node->right == tree->dummy) {
    x_node = z_node->left;
    transplant(tree, z_node, z_node->left);
  } else {
    y_node = minimum(tree, z_node->right);
    removed_color = y_node->color;
    x_node = y_node->right;
    if (y_node->parent == z_node) {
      x_node->parent = y_node;
    } else {
      transplant(tree, y_node, y_node->right);
      y_node->right = z_node->right;
      y_node->right->parent = y_node;
    }
    transplant(tree, z_node, y_node);
    y_node->left = z_node->left;
    y_node->left->parent = y_node;
    y_node->color = z_node->color;
  }

  // z_node is unlinked and nothing points at it any more.
  void* const value = z_node->value;
  free_node_rb_tree(z_node);

  if (removed_color == ASSOC_BLACK) delete_fixup(tree, x_node);

  SM_CHECK(tree->size != 0);
  tree->size -= 1;
  return value;
}

extern "C" void* assoc_rb_tree_front(assoc_rb_tree_t const* tree)
{
  SM_CHECK(tree != NULL);
  return minimum(tree, tree->root);
}

extern "C" void* assoc_rb_tree_next(assoc_rb_tree_t const* tree, void* it)
{
  SM_CHECK(tree != NULL);
  SM_CHECK(it != NULL);
  assoc_node_t* node = static_cast<assoc_node_t*>(it);
  SM_CHECK_MSG(node != tree->dummy, "No next node since the end reached");

  if (node->right != tree->dummy) return minimum(tree, node->right);

  // Climb while coming from a right child; the first ancestor reached from
  // its left holds the successor, and the sentinel above the root is the end.
  assoc_node_t* parent = node->parent;
  while (parent != tree->dummy && node != parent->left) {
    node = parent;
    parent = parent->parent;
  }
  return parent;
}

extern "C" void* assoc_rb_tree_end(assoc_rb_tree_t const* tree)
{
  SM_CHECK(tree != NULL);
  return tree->dummy;
}

extern "C" void* assoc_rb_tree_key(assoc_rb_tree_t* tree, void* it)
{
  SM_CHECK(tree != NULL);
  SM_CHECK(it != NULL);
  SM_CHECK_MSG(it != tree->dummy, "end iterator passed?");
  return static_cast<assoc_node_t*>(it)->key;
}

extern "C" void* assoc_rb_tree_value(assoc_rb_tree_t* tree, void* it)
{
  SM_CHECK(tree != NULL);
  SM_CHECK(it != NULL);
  SM_CHECK_MSG(it != tree->dummy, "end iterator passed?");
  return static_cast<assoc_node_t*>(it)->value;
}

extern "C" size_t assoc_rb_tree_size(assoc_rb_tree_t* tree)
{
  SM_CHECK(tree != NULL);
  return tree->size;
}

extern "C" assoc_rb_tree_node_view_t assoc_rb_tree_node_view(void const* node)
{
  SM_CHECK(node != NULL);
  assoc_node_t const* const n = static_cast<assoc_node_t const*>(node);
  return assoc_rb_tree_node_view_t{n->key, n->value, n->parent, n->left, n->right, n->color == ASSOC_RED};
}
