#ifndef PKT_SM_TESTS_RB_TREE_CHECKER_H
#define PKT_SM_TESTS_RB_TREE_CHECKER_H

// Whole-structure checks for assoc_rb_tree_t and bi_map_t, too costly for the
// library itself. They read the private node layout through the test-only
// view in assoc_rb_tree_internal.h.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "util/alg_ds/ds/assoc_container/assoc_rb_tree.h"
#include "util/alg_ds/ds/assoc_container/assoc_rb_tree_internal.h"
#include "util/alg_ds/ds/assoc_container/bimap.h"

namespace rb_check {

inline assoc_rb_tree_node_view_t view(void const* node) { return assoc_rb_tree_node_view(node); }

struct walker {
  assoc_rb_tree_t const* tree;
  std::string err;
  std::vector<void*> in_order;
  size_t height = 0;

  // Black height of the subtree at node (the sentinel counts 1), or 0 once an
  // error is recorded.
  size_t walk(void* node, void* parent, size_t depth)
  {
    if (!err.empty()) return 0;
    if (node == tree->dummy) {
      if (depth > height) height = depth;
      return 1;
    }
    if (node == nullptr) return fail("null link below a node");
    assoc_rb_tree_node_view_t const v = view(node);
    if (v.parent != parent) return fail("parent link disagrees with the child link");
    if (v.key == nullptr) return fail("entry without a key copy");
    if (v.red && (view(v.left).red || view(v.right).red)) return fail("red node with a red child");
    size_t const lh = walk(v.left, node, depth + 1);
    in_order.push_back(node);
    size_t const rh = walk(v.right, node, depth + 1);
    if (!err.empty()) return 0;
    if (lh != rh) return fail("black heights differ");
    return lh + (v.red ? 0 : 1);
  }

  size_t fail(std::string const& what)
  {
    if (err.empty()) err = what;
    return 0;
  }
};

// Checks every red-black rule, the links, the order against the tree's own
// comparator, the size, the height bound, the sentinel, and that the public
// traversal visits the nodes of the in-order walk. The comparator is called,
// so count comparator calls before checking.
inline ::testing::AssertionResult check_tree(assoc_rb_tree_t const* tree)
{
  assoc_rb_tree_node_view_t const s = view(tree->dummy);
  if (s.red) return ::testing::AssertionFailure() << "red sentinel";
  if (s.key != nullptr || s.value != nullptr || s.left != nullptr || s.right != nullptr)
    return ::testing::AssertionFailure() << "sentinel key, value or children written";
  if (tree->root != tree->dummy) {
    assoc_rb_tree_node_view_t const r = view(tree->root);
    if (r.red) return ::testing::AssertionFailure() << "red root";
  }

  walker w{tree, {}, {}};
  w.in_order.reserve(tree->size);
  w.walk(tree->root, tree->dummy, 0);
  if (!w.err.empty()) return ::testing::AssertionFailure() << w.err;
  if (w.in_order.size() != tree->size)
    return ::testing::AssertionFailure() << "size " << tree->size << " but " << w.in_order.size() << " nodes";
  double const bound = 2.0 * std::log2(static_cast<double>(tree->size) + 1.0);
  if (static_cast<double>(w.height) > bound)
    return ::testing::AssertionFailure() << "height " << w.height << " above " << bound;

  for (size_t i = 1; i < w.in_order.size(); ++i) {
    void const* a = view(w.in_order[i - 1]).key;
    void const* b = view(w.in_order[i]).key;
    if (tree->comp(a, b) == -1 || tree->comp(b, a) == 1)
      return ::testing::AssertionFailure() << "in-order position " << i << " out of order";
  }

  size_t i = 0;
  for (void* it = assoc_rb_tree_front(tree); it != assoc_rb_tree_end(tree); it = assoc_rb_tree_next(tree, it), ++i) {
    if (i >= w.in_order.size() || w.in_order[i] != it)
      return ::testing::AssertionFailure() << "traversal leaves the in-order walk at " << i;
  }
  if (i != w.in_order.size()) return ::testing::AssertionFailure() << "traversal stops early at " << i;
  return ::testing::AssertionSuccess();
}

inline std::string bytes(void const* p, size_t n) { return std::string(static_cast<char const*>(p), n); }

// Both trees sound, equally large, and holding the same pairs: left's
// (key1, copy of key2) entries mirror right's (key2, copy of key1) ones. Every
// value copy is a block of its own.
inline ::testing::AssertionResult check_map(bi_map_t* map)
{
  if (auto r = check_tree(&map->left); !r) return r << " (left)";
  if (auto r = check_tree(&map->right); !r) return r << " (right)";
  if (map->left.size != map->right.size) return ::testing::AssertionFailure() << "sides differ in size";

  size_t const sz1 = map->left.key_sz;
  size_t const sz2 = map->right.key_sz;
  // (key1 bytes, key2 bytes) as each side records the pair.
  std::vector<std::pair<std::string, std::string>> from_left, from_right;
  std::vector<void const*> blocks;
  for (void* it = assoc_rb_tree_front(&map->left); it != assoc_rb_tree_end(&map->left);
       it = assoc_rb_tree_next(&map->left, it)) {
    void* const k = assoc_rb_tree_key(&map->left, it);
    void* const v = assoc_rb_tree_value(&map->left, it);
    from_left.emplace_back(bytes(k, sz1), bytes(v, sz2));
    blocks.push_back(k);
    blocks.push_back(v);
  }
  for (void* it = assoc_rb_tree_front(&map->right); it != assoc_rb_tree_end(&map->right);
       it = assoc_rb_tree_next(&map->right, it)) {
    void* const k = assoc_rb_tree_key(&map->right, it);
    void* const v = assoc_rb_tree_value(&map->right, it);
    from_right.emplace_back(bytes(v, sz1), bytes(k, sz2));
    blocks.push_back(k);
    blocks.push_back(v);
  }
  std::sort(blocks.begin(), blocks.end());
  if (std::adjacent_find(blocks.begin(), blocks.end()) != blocks.end())
    return ::testing::AssertionFailure() << "a block is shared";
  std::sort(from_left.begin(), from_left.end());
  std::sort(from_right.begin(), from_right.end());
  if (from_left != from_right) return ::testing::AssertionFailure() << "the sides hold different pairs";
  return ::testing::AssertionSuccess();
}

}  // namespace rb_check

#endif
