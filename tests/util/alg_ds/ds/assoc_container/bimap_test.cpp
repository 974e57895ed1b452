/*
 * Checks a two-way map that keeps every pair in two red-black trees: the left one sorted by key1
 * with a copy of key2 as value, the right one the other way round. Tests insert pairs, extract
 * them from either side, and compare both traversals, the structure seen by check_map and the
 * block counts of alloc_hook with the expected ones. Ownership is the recurring theme: an
 * extraction hands one copy to the caller, while the remaining copies go to the release functions
 * or the map. The death tests run broken preconditions and failed allocations in child processes.
 */
#include "util/alg_ds/ds/assoc_container/bimap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/alloc_hook.h"
#include "support/death.h"
#include "util/alg_ds/ds/assoc_container/rb_tree_checker.h"

namespace {

using rb_check::check_map;

// key1 is an int32_t and key2 a uint64_t, so that a size or side mix-up shows.
int32_t load1(void const* p)
{
  int32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

uint64_t load2(void const* p)
{
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Returns 1 when the first key is the smaller, which the trees traverse as ascending. Comparing
// instead of subtracting avoids overflow for distant keys.
int cmp1(void const* a, void const* b)
{
  int32_t const x = load1(a), y = load1(b);
  return x < y ? 1 : (x > y ? -1 : 0);
}

// Same sign convention as cmp1, but on unsigned 64-bit keys, where a subtraction could not express
// "smaller" at all.
int cmp2(void const* a, void const* b)
{
  uint64_t const x = load2(a), y = load2(b);
  return x < y ? 1 : (x > y ? -1 : 0);
}

// Release functions own the value copy they receive. Calls are recorded in
// one sequence as (side, key, value).
struct release_call {
  // 1 for a call of free1, 2 for a call of free2, so one list shows the order across both sides.
  int side;
  // Wide enough for either key type, so that both sides share one record; the recorded uint64_t
  // keys must stay within int64_t range.
  int64_t key, value;
  bool operator==(release_call const&) const = default;
};
// Null switches recording off; the release functions free their copy either way.
std::vector<release_call>* g_released = nullptr;

// Reads both blocks before freeing the value copy. The key still belongs to the tree and must not
// be freed here.
void free1(void* key1, void* key2_copy)
{
  if (g_released) g_released->push_back({1, load1(key1), static_cast<int64_t>(load2(key2_copy))});
  free(key2_copy);
}

// The mirror of free1: here the key is key2 and the owned copy is key1, so the two loads swap.
void free2(void* key2, void* key1_copy)
{
  if (g_released) g_released->push_back({2, static_cast<int64_t>(load2(key2)), load1(key1_copy)});
  free(key1_copy);
}

// Both keys are parameters that die on return, which is fine because the map stores copies.
void insert(bi_map_t* m, int32_t k1, uint64_t k2) { bi_map_insert(m, &k1, sizeof k1, &k2, sizeof k2); }

// Takes the caller-owned copy, reads it and frees it.
uint64_t extract_left(bi_map_t* m, int32_t k1)
{
  void* const p = bi_map_extract_left(m, &k1, sizeof k1);
  uint64_t const v = load2(p);
  free(p);
  return v;
}

// The block handed out for a key2 lookup holds the partner's key1, hence load1 and an int32_t
// result.
int32_t extract_right(bi_map_t* m, uint64_t k2)
{
  void* const p = bi_map_extract_right(m, &k2, sizeof k2);
  int32_t const v = load1(p);
  free(p);
  return v;
}

// The key2 values in key1 order. Iterators are C structs without operator==, so the loop compares
// the handle inside.
std::vector<uint64_t> left_values(bi_map_t* m)
{
  std::vector<uint64_t> out;
  for (bml_iter_t it = bi_map_front_left(m); it.it != bi_map_end_left(m).it; it = bi_map_next_left(m, it))
    out.push_back(load2(bi_map_value_left(m, it)));
  return out;
}

// The key1 values in key2 order, taken from the right tree.
std::vector<int32_t> right_values(bi_map_t* m)
{
  std::vector<int32_t> out;
  for (bmr_iter_t it = bi_map_front_right(m); it.it != bi_map_end_right(m).it; it = bi_map_next_right(m, it))
    out.push_back(load1(bi_map_value_right(m, it)));
  return out;
}

// Gives each test an empty map with both release functions set, and frees it afterwards unless the
// test has already done so.
class BiMap : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // A recording list left over from another test would be a dangling pointer, so recording
    // starts switched off.
    g_released = nullptr;
    bi_map_init(&map_, sizeof(int32_t), sizeof(uint64_t), cmp1, cmp2, free1, free2);
  }

  void TearDown() override
  {
    if (!freed_) bi_map_free(&map_);
  }

  bi_map_t map_;
  // To be set by a test that frees map_ itself; otherwise TearDown would free it a second time.
  bool freed_ = false;
};

// Both sides have to be empty on their own, since each tree has its own sentinel as end.
TEST_F(BiMap, EmptyMap)
{
  EXPECT_EQ(bi_map_size(&map_), 0u);
  EXPECT_EQ(bi_map_front_left(&map_).it, bi_map_end_left(&map_).it);
  EXPECT_EQ(bi_map_front_right(&map_).it, bi_map_end_right(&map_).it);
}

TEST_F(BiMap, AnswersFromBothSidesAndExtractsFromEither)
{
  // The key2 order is the reverse of the key1 order, so a side that sorted by the wrong key would
  // show: left gives 20, 10 and right gives 2, 1.
  insert(&map_, 1, 20);
  insert(&map_, 2, 10);
  EXPECT_EQ(bi_map_size(&map_), 2u);
  EXPECT_TRUE(check_map(&map_));
  EXPECT_EQ(left_values(&map_), (std::vector<uint64_t>{20, 10}));
  EXPECT_EQ(right_values(&map_), (std::vector<int32_t>{2, 1}));

  // The copy handed out is the caller's: extraction frees the pair's other
  // four blocks and keeps none that it returned.
  int32_t k1 = 1;
  alloc_hook::reset();
  void* const copy = bi_map_extract_left(&map_, &k1, sizeof k1);
  auto const c = alloc_hook::snapshot();
  EXPECT_EQ(c.allocs, 0u);
  // A pair owns six blocks: a key copy, a value copy and a node on each side. Five are freed
  // inside the call, and the sixth is the key2 copy returned to the caller.
  EXPECT_EQ(c.frees, 5u);
  EXPECT_EQ(load2(copy), 20u);
  free(copy);
  EXPECT_EQ(bi_map_size(&map_), 1u);
  EXPECT_EQ(right_values(&map_), (std::vector<int32_t>{2}));
  EXPECT_TRUE(check_map(&map_));

  // Extraction from the other side empties both trees as well, not just the one that was searched.
  EXPECT_EQ(extract_right(&map_, 10), 2);
  EXPECT_EQ(bi_map_size(&map_), 0u);
  EXPECT_EQ(bi_map_front_left(&map_).it, bi_map_end_left(&map_).it);
  EXPECT_EQ(bi_map_front_right(&map_).it, bi_map_end_right(&map_).it);
}

// Six blocks per pair, in the order of the algorithm, with the sizes of the
// side each copy is for.
TEST_F(BiMap, InsertionMakesSixBlocks)
{
  alloc_hook::reset();
  insert(&map_, 1, 20);
  auto const c = alloc_hook::snapshot();
  ASSERT_EQ(c.allocs, 6u);
  EXPECT_EQ(c.frees, 0u);
  // The node size is not known here, so it is taken from the third allocation; the sixth must then
  // be the same.
  size_t const node = c.sizes[2];
  EXPECT_EQ(c.sizes, (std::vector<size_t>{sizeof(uint64_t),           // copy of key2, the left value
                                          sizeof(int32_t), node,      // left key copy, left node
                                          sizeof(int32_t),            // copy of key1, the right value
                                          sizeof(uint64_t), node}));  // right key copy, right node
}

TEST_F(BiMap, ReleaseCallsFree1ThenFree2EachInPostOrder)
{
  std::vector<release_call> calls;
  g_released = &calls;
  // Left keys 1, 2, 3 and right keys 30, 20, 10 both settle as a root with
  // two children.
  insert(&map_, 1, 30);
  insert(&map_, 2, 20);
  insert(&map_, 3, 10);
  bi_map_free(&map_);
  // Keeps TearDown from freeing the map again.
  freed_ = true;
  // The list is local to this test, so the global must not keep pointing at it.
  g_released = nullptr;
  // The left tree has root 2 and yields 1, 3, 2; the right tree has root 20 and yields 10, 30, 20.
  // The entry {2, 10, 3}, for example, is free2 called with key2 10 and the copy of key1 3.
  EXPECT_EQ(calls, (std::vector<release_call>{{1, 1, 30}, {1, 3, 10}, {1, 2, 20}, {2, 10, 3}, {2, 30, 1}, {2, 20, 2}}));
}

// Without a release function the map still frees that side's value copies:
// every block taken is given back. Extraction by key1 needs no free1.
TEST_F(BiMap, NullReleaseFunctionsLeakNothing)
{
  struct {
    char const* name;
    free_func_t f1, f2;
  } const cases[] = {{"no free1", nullptr, free2}, {"no free2", free1, nullptr}, {"neither", nullptr, nullptr}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A map of its own, because the fixture's map always has both release functions. The reset
    // comes before init, so the sentinels are part of the balance too.
    bi_map_t m;
    alloc_hook::reset();
    bi_map_init(&m, sizeof(int32_t), sizeof(uint64_t), cmp1, cmp2, c.f1, c.f2);
    // Maps k to 1000 - k, so the right side is filled in descending order and key1 7 belongs to
    // key2 993.
    for (int32_t k = 0; k < 50; ++k) insert(&m, k, static_cast<uint64_t>(1000 - k));
    // Works in all three cases, whereas extraction by key2 insists on free2, as a death case below
    // shows.
    EXPECT_EQ(extract_left(&m, 7), 993u);
    EXPECT_TRUE(check_map(&m));
    bi_map_free(&m);
    auto const counts = alloc_hook::snapshot();
    EXPECT_EQ(counts.allocs, counts.frees);
  }
}

// Two pairs sharing key2 20: the right tree's search for 20 meets the first
// pair's entry (the root), which is the right partner for key1 1.
TEST_F(BiMap, SharedKey2ExtractsThePairMetFirst)
{
  insert(&map_, 1, 20);
  // The right tree now holds 20 twice, with the entry for key1 1 ahead of the one for key1 2.
  // Asking for key1 2 first would meet the wrong partner and stop, which a death case covers.
  insert(&map_, 2, 20);
  EXPECT_EQ(extract_left(&map_, 1), 20u);
  EXPECT_EQ(bi_map_size(&map_), 1u);
  EXPECT_TRUE(check_map(&map_));
}

// Seeded random pairs (a bijection) inserted and extracted from either side,
// against two std::maps; full check and allocation counts after every step.
TEST_F(BiMap, RandomOperationsAgreeWithTwoMaps)
{
  // The fixture's map is reused for each seed, so every round has to leave it empty.
  for (uint32_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // by1 and by2 hold the same pairs keyed from opposite ends and must be updated together; their
    // iteration order is what the two trees must show.
    std::map<int32_t, uint64_t> by1;
    std::map<uint64_t, int32_t> by2;
    for (int op = 0; op < 2000; ++op) {
      // Extraction needs a pair that exists, so an empty map always gets an insertion.
      bool const ins = by1.empty() || std::uniform_int_distribution<int>(0, 99)(rng) < 55;
      alloc_hook::reset();
      // What this step should cost; compared with the hook's counts once the operation is done.
      size_t frees = 0, allocs = 0;
      if (ins) {
        int32_t k1;
        uint64_t k2;
        // Each key is redrawn until it is unused on its side. A shared key2 could pair the wrong
        // entries on extraction and stop the test. With 10001 possible key1 values and 2000
        // operations, a free one always remains.
        do k1 = std::uniform_int_distribution<int32_t>(-5000, 5000)(rng);
        while (by1.count(k1));
        do k2 = std::uniform_int_distribution<uint64_t>(0, 1u << 20)(rng);
        while (by2.count(k2));
        insert(&map_, k1, k2);
        by1[k1] = k2;
        by2[k2] = k1;
        allocs = 6;
      } else {
        auto it = by1.begin();
        std::advance(it, std::uniform_int_distribution<size_t>(0, by1.size() - 1)(rng));
        // A copy of the pair, not a reference, so k1 and k2 stay valid when the map nodes are
        // erased below.
        auto const [k1, k2] = *it;
        // One random bit chooses the side, so both extraction paths run against the same history.
        if (rng() & 1) {
          void* const p = bi_map_extract_left(&map_, &k1, sizeof k1);
          frees = 5;  // measured before the caller's free below
          EXPECT_EQ(alloc_hook::snapshot().frees, frees);
          EXPECT_EQ(load2(p), k2);
          free(p);
        } else {
          void* const p = bi_map_extract_right(&map_, &k2, sizeof k2);
          frees = 5;
          EXPECT_EQ(alloc_hook::snapshot().frees, frees);
          EXPECT_EQ(load1(p), k1);
          free(p);
        }
        by1.erase(k1);
        by2.erase(k2);
        // The five blocks freed by the map plus the returned copy, freed by the test itself.
        frees = 6;
      }
      auto const counts = alloc_hook::snapshot();
      ASSERT_EQ(counts.allocs, allocs);
      ASSERT_EQ(counts.frees, frees);

      ASSERT_TRUE(check_map(&map_)) << "after operation " << op;
      ASSERT_EQ(bi_map_size(&map_), by1.size());
      // Walking by1 gives the key2 values in key1 order, just as left_values does; by2 serves the
      // right side in the same way.
      std::vector<uint64_t> want_left;
      for (auto const& [k1, k2] : by1) want_left.push_back(k2);
      std::vector<int32_t> want_right;
      for (auto const& [k2, k1] : by2) want_right.push_back(k1);
      ASSERT_EQ(left_values(&map_), want_left);
      ASSERT_EQ(right_values(&map_), want_right);
    }
    // Empties the map through the left side for the next seed, checking each remaining pair on the
    // way.
    for (auto const& [k1, k2] : by1) EXPECT_EQ(extract_left(&map_, k1), k2);
    EXPECT_EQ(bi_map_size(&map_), 0u);
  }
}

// ---------------------------------------------------------------------------

struct death_case {
  char const* name;
  // A function pointer, so a case cannot capture anything and makes its own map.
  void (*run)();
  char const* cond;
  char const* msg;  // nullptr: the line ends after the condition
};

// A message must follow the condition after one space; without a message the line has to end
// there, so a stray one does not slip through.
std::string expected_line(death_case const& c)
{
  std::string line = test_support::assertion_re(c.cond);
  return c.msg ? line.append(" ").append(test_support::quote_re(c.msg)) : line.append("\n");
}

// Initialises the same static map on every call, so a case calls it once and keeps the pointer.
// The parameter exists for the case that needs a map without free2.
bi_map_t* fresh_map(free_func_t f2 = free2)
{
  static bi_map_t m;  // only ever used in the dying child
  bi_map_init(&m, sizeof(int32_t), sizeof(uint64_t), cmp1, cmp2, free1, f2);
  return &m;
}

// Holds just key1 1 and key2 20, so 2 on the left and 21 on the right are absent keys.
bi_map_t* map_with_pair()
{
  bi_map_t* const m = fresh_map();
  insert(m, 1, 20);
  return m;
}

TEST(BiMapDeathTest, ContractViolationsStopWithTheirCondition)
{
  static death_case const cases[] = {
      {"init null map", [] { bi_map_init(nullptr, 4, 8, cmp1, cmp2, nullptr, nullptr); }, "map != NULL", nullptr},
      {"init key size 1 is 0",
       [] {
         bi_map_t m;
         bi_map_init(&m, 0, 8, cmp1, cmp2, nullptr, nullptr);
       },
       "key_sz1 > 0", nullptr},
      {"init key size 2 is 0",
       [] {
         bi_map_t m;
         bi_map_init(&m, 4, 0, cmp1, cmp2, nullptr, nullptr);
       },
       "key_sz2 > 0", nullptr},
      {"init null cmp1",
       [] {
         bi_map_t m;
         bi_map_init(&m, 4, 8, nullptr, cmp2, nullptr, nullptr);
       },
       "cmp1 != NULL", nullptr},
      {"init null cmp2",
       [] {
         bi_map_t m;
         bi_map_init(&m, 4, 8, cmp1, nullptr, nullptr, nullptr);
       },
       "cmp2 != NULL", nullptr},
      {"free null map", [] { bi_map_free(nullptr); }, "map != NULL", nullptr},
      {"insert null map", [] { insert(nullptr, 1, 2); }, "map != NULL", nullptr},
      {"insert null key1",
       [] {
         uint64_t k2 = 2;
         bi_map_insert(fresh_map(), nullptr, 4, &k2, 8);
       },
       "key1 != NULL", nullptr},
      {"insert key size 1 is 0",
       [] {
         int32_t k1 = 1;
         uint64_t k2 = 2;
         bi_map_insert(fresh_map(), &k1, 0, &k2, 8);
       },
       "key_sz1 > 0", nullptr},
      {"insert null key2",
       [] {
         int32_t k1 = 1;
         bi_map_insert(fresh_map(), &k1, 4, nullptr, 8);
       },
       "key2 != NULL", nullptr},
      {"insert key size 2 is 0",
       [] {
         int32_t k1 = 1;
         uint64_t k2 = 2;
         bi_map_insert(fresh_map(), &k1, 4, &k2, 0);
       },
       "key_sz2 > 0", nullptr},
      {"insert key1 of the wrong size",
       [] {
         // Eight bytes where the map was set up for four. The size is not zero, so it passes the
         // map's own check and is caught by the tree.
         int64_t k1 = 1;
         uint64_t k2 = 2;
         bi_map_insert(fresh_map(), &k1, sizeof k1, &k2, sizeof k2);
       },
       "tree->key_sz == key_sz", "Size mismatch"},
      {"insert key2 of the wrong size",
       [] {
         int32_t k1 = 1;
         uint32_t k2 = 2;
         bi_map_insert(fresh_map(), &k1, sizeof k1, &k2, sizeof k2);
       },
       "tree->key_sz == key_sz", "Size mismatch"},
      {"extract left null map", [] { extract_left(nullptr, 1); }, "map != NULL", nullptr},
      {"extract left null key", [] { bi_map_extract_left(map_with_pair(), nullptr, 4); }, "key1 != NULL", nullptr},
      {"extract left wrong size",
       [] {
         // Unlike insertion, extraction compares the size with the tree's in the map itself, so
         // the condition differs and has no message.
         int64_t k1 = 1;
         bi_map_extract_left(map_with_pair(), &k1, sizeof k1);
       },
       "key1_sz == map->left.key_sz", nullptr},
      {"extract left absent", [] { extract_left(map_with_pair(), 2); }, "z_node != tree->dummy",
       "Trying to extract a key not found in the tree"},
      {"extract right null map", [] { extract_right(nullptr, 20); }, "map != NULL", nullptr},
      {"extract right null key", [] { bi_map_extract_right(map_with_pair(), nullptr, 8); }, "key2 != NULL", nullptr},
      {"extract right wrong size",
       [] {
         uint32_t k2 = 20;
         bi_map_extract_right(map_with_pair(), &k2, sizeof k2);
       },
       "key2_sz == map->right.key_sz", nullptr},
      {"extract right absent", [] { extract_right(map_with_pair(), 21); }, "z_node != tree->dummy",
       "Trying to extract a key not found in the tree"},
      {"extract right without free2",
       [] {
         // With free2 missing, extraction by key2 stops even though the pair is present.
         bi_map_t* m = fresh_map(nullptr);
         insert(m, 1, 20);
         extract_right(m, 20);
       },
       "map->right.free_func != NULL", nullptr},
      {"shared key2, the far entry is the other pair's",
       [] {
         // The pairs are (1, 20) and (2, 20). Extracting key1 2 looks up 20 on the right and meets
         // the entry for key1 1, so the comparison of the partners is not 0.
         bi_map_t* m = map_with_pair();
         insert(m, 2, 20);
         extract_left(m, 2);
       },
       "cmp == 0", nullptr},
      {"size null map", [] { bi_map_size(nullptr); }, "map != NULL", nullptr},
      {"size with sides out of step",
       [] {
         bi_map_t* m = map_with_pair();
         int32_t k1 = 5;
         // Goes around the map and adds to the left tree alone, leaving two entries there against
         // one on the right. The null value is never read.
         assoc_rb_tree_insert(&m->left, &k1, sizeof k1, nullptr);
         bi_map_size(m);
       },
       "cap == assoc_size(&map->right)", "Mismatch in the ds"},
      {"extraction leaving the sides out of step",
       [] {
         bi_map_t* m = map_with_pair();
         int32_t k1 = 5;
         // The left tree holds 1 and 5, the right only 20. Extracting key1 1 finds its partner and
         // removes both, leaving sizes 1 and 0 for the final comparison.
         assoc_rb_tree_insert(&m->left, &k1, sizeof k1, nullptr);
         extract_left(m, 1);
       },
       "sz_1 == sz_2", nullptr},
      {"front left null map", [] { bi_map_front_left(nullptr); }, "map != NULL", nullptr},
      {"front right null map", [] { bi_map_front_right(nullptr); }, "map != NULL", nullptr},
      {"end left null map", [] { bi_map_end_left(nullptr); }, "map != NULL", nullptr},
      {"end right null map", [] { bi_map_end_right(nullptr); }, "map != NULL", nullptr},
      {"next left null map", [] { bi_map_next_left(nullptr, bml_iter_t{nullptr}); }, "map != NULL", nullptr},
      {"next right null map", [] { bi_map_next_right(nullptr, bmr_iter_t{nullptr}); }, "map != NULL", nullptr},
      {"next left null iterator", [] { bi_map_next_left(fresh_map(), bml_iter_t{nullptr}); }, "it.it != NULL", nullptr},
      {"next right null iterator", [] { bi_map_next_right(fresh_map(), bmr_iter_t{nullptr}); }, "it.it != NULL",
       nullptr},
      {"next left at end",
       [] {
         bi_map_t* m = map_with_pair();
         bi_map_next_left(m, bi_map_end_left(m));
       },
       "node != tree->dummy", "No next node since the end reached"},
      {"next right at end",
       [] {
         bi_map_t* m = map_with_pair();
         bi_map_next_right(m, bi_map_end_right(m));
       },
       "node != tree->dummy", "No next node since the end reached"},
      {"value left null map", [] { bi_map_value_left(nullptr, bml_iter_t{nullptr}); }, "map != NULL", nullptr},
      {"value right null map", [] { bi_map_value_right(nullptr, bmr_iter_t{nullptr}); }, "map != NULL", nullptr},
      {"value left at end",
       [] {
         bi_map_t* m = map_with_pair();
         bi_map_value_left(m, bi_map_end_left(m));
       },
       "it != tree->dummy", "end iterator passed?"},
      {"value right at end",
       [] {
         bi_map_t* m = map_with_pair();
         bi_map_value_right(m, bi_map_end_right(m));
       },
       "it != tree->dummy", "end iterator passed?"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in a child process, so the static map starts afresh for the next one.
    EXPECT_DEATH(c.run(), expected_line(c));
  }
}

// Each of the six allocations of an insertion failing in turn.
TEST(BiMapDeathTest, ExhaustedMemoryStops)
{
  struct {
    // Counted from the start of the insertion: value copy, key copy and node for the left side,
    // then the same for the right. The conditions of the tree's own blocks therefore appear twice,
    // at 2 and 5 and at 3 and 6.
    size_t nth;
    char const* cond;
  } const cases[] = {
      {1, "val1 != NULL"}, {2, "key_dst != NULL"}, {3, "n != NULL"},
      {4, "val2 != NULL"}, {5, "key_dst != NULL"}, {6, "n != NULL"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("allocation " + std::to_string(c.nth));
    // The statement is written in place because it needs c.nth, which a plain function pointer
    // could not carry. The failure is armed after fresh_map, so that init's allocations are not
    // counted.
    EXPECT_DEATH(
        {
          bi_map_t* m = fresh_map();
          alloc_hook::fail_nth(c.nth);
          insert(m, 1, 20);
        },
        test_support::assertion_re(c.cond) + " Memory exhausted");
  }
}

}  // namespace
