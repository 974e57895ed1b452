#include "util/alg_ds/ds/assoc_container/bimap.h"

#include <stdlib.h>
#include <string.h>

#include "util/sm_check.h"

/*
 * Invariants between operations:
 *  - left and right hold the same number of entries;
 *  - for each pair, left holds key1 -> V2 and right holds key2 -> V1, where
 *    V2 and V1 are malloc'd copies of key2 and key1 that the map owns.
 *
 * An extraction removes one entry from the near side, uses its value (the
 * far key) to remove the partner from the far side, and confirms with the
 * near comparator that the partner pointed back at the key it started from.
 */

namespace {

size_t assoc_size(assoc_rb_tree_t* tree) { return assoc_rb_tree_size(tree); }

// Stands in for an absent release function in bi_map_free: the value copies
// are the map's own blocks, and nothing else could release them.
void free_value_copy(void* key, void* value)
{
  (void)key;
  free(value);
}

// Releases one side; a copy of the record carries the substitute release
// function so the caller's record is left as it was.
void free_side(assoc_rb_tree_t const* side)
{
  assoc_rb_tree_t tree = *side;
  if (tree.free_func == NULL) tree.free_func = free_value_copy;
  assoc_rb_tree_free(&tree);
}

// As in assoc_rb_tree.cpp: the common key sizes get a copy of constant size
// instead of a call to memcpy.
void* copy_key(void const* key, size_t key_sz)
{
  void* const dst = malloc(key_sz);
  if (dst == NULL) return dst;
  switch (key_sz) {
    case 4: memcpy(dst, key, 4); break;
    case 8: memcpy(dst, key, 8); break;
    case 16: memcpy(dst, key, 16); break;
    default: memcpy(dst, key, key_sz); break;
  }
  return dst;
}

}  // namespace

extern "C" void bi_map_init(bi_map_t* map, size_t key_sz1, size_t key_sz2, bi_map_cmp cmp1, bi_map_cmp cmp2,
                            free_func_t free1, free_func_t free2)
{
  SM_CHECK(map != NULL);
  SM_CHECK(key_sz1 > 0);
  SM_CHECK(key_sz2 > 0);
  SM_CHECK(cmp1 != NULL);
  SM_CHECK(cmp2 != NULL);
  assoc_rb_tree_init(&map->left, key_sz1, cmp1, free1);
  assoc_rb_tree_init(&map->right, key_sz2, cmp2, free2);
}

extern "C" void bi_map_free(bi_map_t* map)
{
  SM_CHECK(map != NULL);
  free_side(&map->left);
  free_side(&map->right);
}

extern "C" void bi_map_insert(bi_map_t* map, void const* key1, size_t key_sz1, void const* key2, size_t key_sz2)
{
  SM_CHECK(map != NULL);
  SM_CHECK(key1 != NULL);
  SM_CHECK(key_sz1 > 0);
  SM_CHECK(key2 != NULL);
  SM_CHECK(key_sz2 > 0);

  void* const val1 = copy_key(key2, key_sz2);
  SM_CHECK_MSG(val1 != NULL, "Memory exhausted");
  assoc_rb_tree_insert(&map->left, key1, key_sz1, val1);

  void* const val2 = copy_key(key1, key_sz1);
  SM_CHECK_MSG(val2 != NULL, "Memory exhausted");
  assoc_rb_tree_insert(&map->right, key2, key_sz2, val2);
}

extern "C" void* bi_map_extract_left(bi_map_t* map, void const* key1, size_t key1_sz)
{
  SM_CHECK(map != NULL);
  SM_CHECK(key1 != NULL);
  SM_CHECK(key1_sz == map->left.key_sz);

  void* const key2 = assoc_rb_tree_extract(&map->left, key1);
  void* const key3 = assoc_rb_tree_extract(&map->right, key2);

  // key3 is the key1 copy of whichever right entry the search met; with a key2
  // shared by two pairs that may be the other pair's.
  int const cmp = map->left.comp(key1, key3);
  SM_CHECK(cmp == 0);
  free(key3);

  size_t const sz_1 = assoc_rb_tree_size(&map->left);
  size_t const sz_2 = assoc_rb_tree_size(&map->right);
  SM_CHECK(sz_1 == sz_2);
  return key2;
}

extern "C" void* bi_map_extract_right(bi_map_t* map, void const* key2, size_t key2_sz)
{
  SM_CHECK(map != NULL);
  SM_CHECK(key2 != NULL);
  SM_CHECK(key2_sz == map->right.key_sz);

  void* const key1 = assoc_rb_tree_extract(&map->right, key2);
  void* const key3 = assoc_rb_tree_extract(&map->left, key1);

  int const cmp = map->right.comp(key2, key3);
  SM_CHECK(cmp == 0);
  // The right side must carry a release function even though extraction never
  // calls it; the left side has no such requirement.
  SM_CHECK(map->right.free_func != NULL);
  free(key3);

  size_t const sz_1 = assoc_rb_tree_size(&map->left);
  size_t const sz_2 = assoc_rb_tree_size(&map->right);
  SM_CHECK(sz_1 == sz_2);
  return key1;
}

extern "C" size_t bi_map_size(bi_map_t* map)
{
  SM_CHECK(map != NULL);
  size_t const cap = assoc_size(&map->left);
  SM_CHECK_MSG(cap == assoc_size(&map->right), "Mismatch in the ds");
  return cap;
}

extern "C" bml_iter_t bi_map_front_left(bi_map_t const* map)
{
  SM_CHECK(map != NULL);
  return bml_iter_t{assoc_rb_tree_front(&map->left)};
}

extern "C" bml_iter_t bi_map_next_left(bi_map_t const* map, bml_iter_t it)
{
  SM_CHECK(map != NULL);
  SM_CHECK(it.it != NULL);
  return bml_iter_t{assoc_rb_tree_next(&map->left, it.it)};
}

extern "C" bml_iter_t bi_map_end_left(bi_map_t const* map)
{
  SM_CHECK(map != NULL);
  return bml_iter_t{assoc_rb_tree_end(&map->left)};
}

extern "C" bmr_iter_t bi_map_front_right(bi_map_t const* map)
{
  SM_CHECK(map != NULL);
  return bmr_iter_t{assoc_rb_tree_front(&map->right)};
}

extern "C" bmr_iter_t bi_map_next_right(bi_map_t const* map, bmr_iter_t it)
{
  SM_CHECK(map != NULL);
  SM_CHECK(it.it != NULL);
  return bmr_iter_t{assoc_rb_tree_next(&map->right, it.it)};
}

extern "C" bmr_iter_t bi_map_end_right(bi_map_t const* map)
{
  SM_CHECK(map != NULL);
  return bmr_iter_t{assoc_rb_tree_end(&map->right)};
}

extern "C" void* bi_map_value_left(bi_map_t* map, bml_iter_t it)
{
  SM_CHECK(map != NULL);
  return assoc_rb_tree_value(&map->left, it.it);
}

extern "C" void* bi_map_value_right(bi_map_t* map, bmr_iter_t it)
{
  SM_CHECK(map != NULL);
  return assoc_rb_tree_value(&map->right, it.it);
}
