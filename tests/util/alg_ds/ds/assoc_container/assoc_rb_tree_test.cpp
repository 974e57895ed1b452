/*
 * Checks a red-black tree driven through a C interface of untyped keys, value pointers and opaque
 * handles. The int64_t helpers wrap that interface; a test builds a tree through them, changes it,
 * then compares the traversal, the shape seen by rb_check and the block counts of alloc_hook with
 * what it expects. Comparators and release functions take no context argument, so they report
 * through globals that a test must set before the calls it measures. The death tests run each
 * broken precondition or failed allocation in a child process and match the assertion text it
 * prints.
 */
#include "util/alg_ds/ds/assoc_container/assoc_rb_tree.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <iterator>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/alloc_hook.h"
#include "support/death.h"
#include "util/alg_ds/ds/assoc_container/assoc_rb_tree_internal.h"
#include "util/alg_ds/ds/assoc_container/rb_tree_checker.h"

namespace {

using rb_check::check_tree;
using rb_check::view;

// Copies the bytes out instead of casting, so the pointer needs neither int64_t alignment nor an
// int64_t object behind it.
int64_t load(void const* p)
{
  int64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Raised by both int64_t comparators and shared by all tests, so a test that reads it must zero it
// first.
int g_cmp_calls = 0;

// 1 when the first key is the smaller: ascending traversal.
int cmp_asc(void const* a, void const* b)
{
  ++g_cmp_calls;
  int64_t const x = load(a), y = load(b);
  return x < y ? 1 : (x > y ? -1 : 0);
}

// -1 when the first key is the smaller: descending traversal.
int cmp_desc(void const* a, void const* b)
{
  ++g_cmp_calls;
  int64_t const x = load(a), y = load(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Makes a value pointer out of a number. It is only compared or turned back by untag, never
// dereferenced, so trees using it need a release function that leaves the value alone, or none.
void* tag(uintptr_t id) { return reinterpret_cast<void*>(id); }

uintptr_t untag(void* p) { return reinterpret_cast<uintptr_t>(p); }

// The key's address is that of a parameter that dies on return, so this works only because the
// tree copies the key.
void insert(assoc_rb_tree_t* t, int64_t key, void* value) { assoc_rb_tree_insert(t, &key, sizeof key, value); }

// Returns the value pointer stored with the extracted entry; with equal keys it may be the value
// of any of them.
void* extract(assoc_rb_tree_t* t, int64_t key) { return assoc_rb_tree_extract(t, &key); }

// Walks from front until the handle equals end. The end handle is the sentinel, which has no key
// or value to read, so the comparison must come before the two accessors.
std::vector<std::pair<int64_t, void*>> contents(assoc_rb_tree_t* t)
{
  std::vector<std::pair<int64_t, void*>> out;
  for (void* it = assoc_rb_tree_front(t); it != assoc_rb_tree_end(t); it = assoc_rb_tree_next(t, it))
    out.emplace_back(load(assoc_rb_tree_key(t, it)), assoc_rb_tree_value(t, it));
  return out;
}

std::vector<int64_t> keys(assoc_rb_tree_t* t)
{
  std::vector<int64_t> out;
  for (auto const& [k, v] : contents(t)) out.push_back(k);
  return out;
}

// The node addresses in traversal order. Comparing two such lists shows whether entries kept their
// nodes, which equal keys and values alone would not show.
std::vector<void*> handles(assoc_rb_tree_t* t)
{
  std::vector<void*> out;
  for (void* it = assoc_rb_tree_front(t); it != assoc_rb_tree_end(t); it = assoc_rb_tree_next(t, it)) out.push_back(it);
  return out;
}

// What the release function saw, in call order.
struct released {
  // Parallel to key_ptrs: index i in both belongs to the same call. The key is stored by value
  // here because the tree frees its key copy during the release.
  std::vector<std::pair<int64_t, void*>> calls;
  // Addresses only. They dangle once the tree is freed and may be compared but not read.
  std::vector<void*> key_ptrs;
};
// Must point at a live record before a tree using record_release is freed, since the callback does
// not test it for null.
released* g_released = nullptr;

void record_release(void* key, void* value)
{
  g_released->calls.emplace_back(load(key), value);
  g_released->key_ptrs.push_back(key);
}

// The sentinel is a real allocation made by init, so even an unused tree has to be freed. It is no
// entry, and the release function must not see it.
TEST(AssocRbTree, EmptyTreeOwnsOnlyItsSentinel)
{
  released rel;
  g_released = &rel;
  // Reset before init, so that the sentinel's block is part of the count.
  alloc_hook::reset();
  assoc_rb_tree_t t;
  assoc_rb_tree_init(&t, sizeof(int64_t), cmp_asc, record_release);
  EXPECT_EQ(alloc_hook::snapshot().allocs, 1u);
  EXPECT_EQ(assoc_rb_tree_size(&t), 0u);
  EXPECT_EQ(assoc_rb_tree_front(&t), assoc_rb_tree_end(&t));
  EXPECT_TRUE(check_tree(&t));
  assoc_rb_tree_free(&t);
  auto const c = alloc_hook::snapshot();
  EXPECT_EQ(c.allocs, 1u);
  EXPECT_EQ(c.frees, 1u);
  EXPECT_TRUE(rel.calls.empty());
}

// The value is the address of a local variable: the tree stores the pointer as given and hands the
// same one back, and with no release function it never tries to free it.
TEST(AssocRbTree, OneEntryRoundTrip)
{
  assoc_rb_tree_t t;
  assoc_rb_tree_init(&t, sizeof(int64_t), cmp_asc, nullptr);
  int value = 0;
  insert(&t, 42, &value);
  void* const front = assoc_rb_tree_front(&t);
  ASSERT_NE(front, assoc_rb_tree_end(&t));
  EXPECT_EQ(load(assoc_rb_tree_key(&t, front)), 42);
  EXPECT_EQ(assoc_rb_tree_value(&t, front), &value);
  EXPECT_EQ(assoc_rb_tree_next(&t, front), assoc_rb_tree_end(&t));

  EXPECT_EQ(extract(&t, 42), &value);
  EXPECT_EQ(assoc_rb_tree_size(&t), 0u);
  EXPECT_EQ(assoc_rb_tree_front(&t), assoc_rb_tree_end(&t));
  EXPECT_TRUE(check_tree(&t));
  assoc_rb_tree_free(&t);
}

// The same three keys go in as 5, 1, 3 both times; only the sign convention decides the order. A
// comparator returning 1 for "first is smaller", the reverse of qsort's habit, gives ascending
// traversal.
TEST(AssocRbTree, TraversalFollowsTheComparatorSign)
{
  struct {
    char const* name;
    int (*cmp)(void const*, void const*);
    std::vector<int64_t> expected;
  } const cases[] = {
      {"1 when smaller", cmp_asc, {1, 3, 5}},
      {"-1 when smaller", cmp_desc, {5, 3, 1}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    assoc_rb_tree_t t;
    assoc_rb_tree_init(&t, sizeof(int64_t), c.cmp, nullptr);
    for (int64_t k : {5, 1, 3}) insert(&t, k, nullptr);
    EXPECT_EQ(keys(&t), c.expected);
    EXPECT_TRUE(check_tree(&t));
    assoc_rb_tree_free(&t);
  }
}

// Pins the descent (one call per level plus one to attach), the rotation that
// rebalances a right-leaning chain, and the post-order of the release.
TEST(AssocRbTree, ThreeAscendingKeysRotateAndReleaseInPostOrder)
{
  released rel;
  g_released = &rel;
  assoc_rb_tree_t t;
  assoc_rb_tree_init(&t, sizeof(int64_t), cmp_asc, record_release);
  // Zeroed after init, because earlier tests in the same process have raised it.
  g_cmp_calls = 0;
  for (int64_t k : {1, 2, 3}) insert(&t, k, tag(static_cast<uintptr_t>(100 + k)));
  // Key 1 goes into an empty tree without a comparison. Key 2 takes one for the level plus one to
  // attach, and key 3 takes two levels plus one: 0 + 2 + 3 = 5.
  EXPECT_EQ(g_cmp_calls, 5);

  // Without the rotation 1 would stay the root, with 2 and 3 chained to its right. Missing
  // children are the sentinel rather than null, hence the comparisons with t.dummy.
  auto const root = view(t.root);
  EXPECT_EQ(load(root.key), 2);
  ASSERT_NE(root.left, t.dummy);
  ASSERT_NE(root.right, t.dummy);
  EXPECT_EQ(load(view(root.left).key), 1);
  EXPECT_EQ(load(view(root.right).key), 3);
  EXPECT_TRUE(check_tree(&t));

  // Gathered while the nodes still exist, in traversal order 1, 2, 3. The release order 1, 3, 2
  // therefore corresponds to indexes 0, 2, 1 below.
  std::vector<void*> key_copies;
  for (void* it : handles(&t)) key_copies.push_back(assoc_rb_tree_key(&t, it));
  assoc_rb_tree_free(&t);
  using entry = std::pair<int64_t, void*>;
  // Children come before their parent: left 1, right 3, then root 2. A node can only be freed once
  // both its links have been followed.
  EXPECT_EQ(rel.calls, (std::vector<entry>{{1, tag(101)}, {3, tag(103)}, {2, tag(102)}}));
  // The release function is handed the tree's own key copies.
  EXPECT_EQ(rel.key_ptrs, (std::vector<void*>{key_copies[0], key_copies[2], key_copies[1]}));
}

// A new entry goes after those equal to it, so the three sevens come out as p, r, s although 3 was
// inserted between them.
TEST(AssocRbTree, EqualKeysAreKeptInInsertionOrder)
{
  assoc_rb_tree_t t;
  assoc_rb_tree_init(&t, sizeof(int64_t), cmp_asc, nullptr);
  int p, q, r, s;
  insert(&t, 7, &p);
  insert(&t, 3, &q);
  insert(&t, 7, &r);
  insert(&t, 7, &s);
  using entry = std::pair<int64_t, void*>;
  EXPECT_EQ(assoc_rb_tree_size(&t), 4u);
  EXPECT_EQ(contents(&t), (std::vector<entry>{{3, &q}, {7, &p}, {7, &r}, {7, &s}}));

  // A set, because which of the equal entries an extraction takes is left open. Three extractions
  // must still yield three different values, so none is lost or returned twice.
  std::set<void*> taken;
  for (int i = 0; i < 3; ++i) {
    taken.insert(extract(&t, 7));
    EXPECT_TRUE(check_tree(&t));
  }
  EXPECT_EQ(taken, (std::set<void*>{&p, &r, &s}));
  EXPECT_EQ(contents(&t), (std::vector<entry>{{3, &q}}));
  assoc_rb_tree_free(&t);
}

// Every position of 1..7 (root, inner nodes with two children, leaves): the
// extracted node leaves, the rest keep their nodes, keys and values.
TEST(AssocRbTree, ExtractionKeepsTheOtherEntriesAndTheirHandles)
{
  for (int64_t victim = 1; victim <= 7; ++victim) {
    assoc_rb_tree_t t;
    assoc_rb_tree_init(&t, sizeof(int64_t), cmp_asc, nullptr);
    for (int64_t k = 1; k <= 7; ++k) insert(&t, k, tag(static_cast<uintptr_t>(k)));
    // Used only for the trace text; which key ends up at the root is not asserted.
    bool const at_root = load(view(t.root).key) == victim;
    SCOPED_TRACE("extracting " + std::to_string(victim) + (at_root ? " (the root)" : ""));

    std::vector<void*> before = handles(&t);
    EXPECT_EQ(extract(&t, victim), tag(static_cast<uintptr_t>(victim)));
    // The keys are 1 to 7 in ascending order, so the victim's handle sits at index victim - 1: for
    // victim 4, index 3.
    before.erase(before.begin() + (victim - 1));

    EXPECT_TRUE(check_tree(&t));
    // Extraction must relink nodes. Moving the successor's key and value into the victim's node
    // would keep the contents right but free the wrong node, and this comparison would fail for a
    // victim with two children.
    EXPECT_EQ(handles(&t), before);
    for (void* it : before) {
      int64_t const k = load(assoc_rb_tree_key(&t, it));
      EXPECT_NE(k, victim);
      EXPECT_EQ(assoc_rb_tree_value(&t, it), tag(static_cast<uintptr_t>(k)));
    }
    assoc_rb_tree_free(&t);
  }
}

// A 13-byte key: the whole key is copied into a block of exactly that size,
// before the node is made, and extraction gives back both blocks.
int cmp_bytes13(void const* a, void const* b)
{
  // memcmp promises only a sign, not a magnitude, while the tree accepts just 1, -1 and 0, so the
  // result has to be normalised as well as reversed.
  int const c = memcmp(a, b, 13);
  return c < 0 ? 1 : (c > 0 ? -1 : 0);
}

TEST(AssocRbTree, InsertionAllocatesKeyCopyThenNodeAndExtractionFreesBoth)
{
  assoc_rb_tree_t t;
  assoc_rb_tree_init(&t, 13, cmp_bytes13, nullptr);
  unsigned char key[13];
  for (unsigned i = 0; i < sizeof key; ++i) key[i] = static_cast<unsigned char>(0xA0 + i);
  unsigned char const original[13] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC};

  // Init has already made the sentinel, so from here on only the insertion's own blocks are
  // counted.
  alloc_hook::reset();
  assoc_rb_tree_insert(&t, key, sizeof key, nullptr);
  auto c = alloc_hook::snapshot();
  memset(key, 0, sizeof key);  // the tree must hold its own copy
  ASSERT_EQ(c.allocs, 2u);
  EXPECT_EQ(c.frees, 0u);
  EXPECT_EQ(c.sizes[0], 13u);                // the key copy comes first
  EXPECT_GT(c.sizes[1], 4 * sizeof(void*));  // then the node with its links
  EXPECT_EQ(memcmp(assoc_rb_tree_key(&t, assoc_rb_tree_front(&t)), original, 13), 0);

  alloc_hook::reset();
  // The lookup uses original because key was zeroed above. The expected nullptr is the value that
  // was stored, not a sign of failure: an absent key would stop the program.
  EXPECT_EQ(assoc_rb_tree_extract(&t, original), nullptr);
  c = alloc_hook::snapshot();
  EXPECT_EQ(c.allocs, 0u);
  EXPECT_EQ(c.frees, 2u);
  assoc_rb_tree_free(&t);
}

// Values that free() would choke on: a NULL release function must leave them.
TEST(AssocRbTree, ReleaseWithoutReleaseFunctionFreesAllButTheValues)
{
  int values[100];
  for (int i = 0; i < 100; ++i) values[i] = i;
  alloc_hook::reset();
  assoc_rb_tree_t t;
  assoc_rb_tree_init(&t, sizeof(int64_t), cmp_asc, nullptr);
  // 37 and 100 share no factor, so i * 37 % 100 visits each key from 0 to 99 once in scattered
  // order: 0, 37, 74, 11 and so on.
  for (int i = 0; i < 100; ++i) insert(&t, (i * 37) % 100, &values[i]);
  assoc_rb_tree_free(&t);
  auto const c = alloc_hook::snapshot();
  // One sentinel plus a key copy and a node for each of the 100 entries: 1 + 2 * 100.
  EXPECT_EQ(c.allocs, 201u);
  EXPECT_EQ(c.frees, 201u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(values[i], i);
}

// Seeded random insertions and extractions against std::multimap, with the
// full check, every live handle and the allocation counts verified after each
// operation. std::multimap also keeps equal keys in insertion order, so once
// the extracted entry (any one of its key's) is struck from the oracle, both
// sequences must agree exactly.
TEST(AssocRbTree, RandomOperationsAgreeWithMultimap)
{
  struct {
    char const* name;
    uint32_t seed;
    int ops;
    int64_t key_range;
    // At 55 the tree gains about 0.1 entries per operation, some 600 by the end of 6000. At 50 it
    // drifts near its starting size and often runs empty.
    int insert_percent;
    int (*cmp)(void const*, void const*);
  } const cases[] = {
      {"few keys, many duplicates", 1, 6000, 8, 55, cmp_asc},
      {"mostly distinct keys", 2, 6000, 1 << 30, 60, cmp_asc},
      {"descending comparator", 3, 6000, 64, 55, cmp_desc},
      {"small tree, churn", 4, 6000, 16, 50, cmp_asc},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(c.seed);
    assoc_rb_tree_t t;
    assoc_rb_tree_init(&t, sizeof(int64_t), c.cmp, nullptr);
    // Ordered as the tree traverses: ascending, or descending for cmp_desc.
    struct traversal_order {
      bool descending;
      bool operator()(int64_t a, int64_t b) const { return descending ? a > b : a < b; }
    };
    // The comparator object carries the direction, so that iterating the oracle and traversing the
    // tree can be compared index by index.
    std::multimap<int64_t, uintptr_t, traversal_order> oracle(traversal_order{c.cmp == cmp_desc});
    // From the id stored as the value to the handle seen right after insertion. Ids are unique,
    // which tells entries with equal keys apart.
    std::unordered_map<uintptr_t, void*> handle_of;
    uintptr_t next_id = 1;

    // Extracts a key that is known to be present. The oracle must not be empty, or size() - 1
    // would wrap around. A fatal assertion only leaves the lambda, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    auto extract_one = [&] {
      size_t const pick = std::uniform_int_distribution<size_t>(0, oracle.size() - 1)(rng);
      int64_t const key = std::next(oracle.begin(), static_cast<ptrdiff_t>(pick))->first;
      alloc_hook::reset();
      uintptr_t const got = untag(extract(&t, key));
      auto const counts = alloc_hook::snapshot();
      // Extraction takes no memory and gives back the key copy and the node; the value pointer is
      // returned untouched.
      EXPECT_EQ(counts.allocs, 0u);
      EXPECT_EQ(counts.frees, 2u);
      // The tree may return any entry with this key, so the one it chose is looked up by id among
      // the equals and struck out. Reaching last means the value belonged to another key.
      auto [hit, last] = oracle.equal_range(key);
      while (hit != last && hit->second != got) ++hit;
      ASSERT_NE(hit, last) << "extracted value does not belong to key " << key;
      oracle.erase(hit);
      handle_of.erase(got);
    };

    for (int op = 0; op < c.ops; ++op) {
      // An empty oracle forces an insertion, because extracting an absent key is a contract
      // violation that ends the process.
      bool const ins = oracle.empty() || std::uniform_int_distribution<int>(0, 99)(rng) < c.insert_percent;
      if (ins) {
        int64_t const key = std::uniform_int_distribution<int64_t>(0, c.key_range - 1)(rng);
        uintptr_t const id = next_id++;
        // Reset and snapshot enclose just the insertion, keeping the test's own containers out of
        // the count.
        alloc_hook::reset();
        insert(&t, key, tag(id));
        auto const counts = alloc_hook::snapshot();
        EXPECT_EQ(counts.allocs, 2u);
        EXPECT_EQ(counts.frees, 0u);
        oracle.emplace(key, id);  // after its equals, as in the tree
        // The new entry's handle is found by scanning the traversal for its id.
        for (void* it : handles(&t))
          if (untag(assoc_rb_tree_value(&t, it)) == id) handle_of[id] = it;
      } else {
        ASSERT_NO_FATAL_FAILURE(extract_one());
      }

      ASSERT_TRUE(check_tree(&t)) << "after operation " << op;
      auto const got = contents(&t);
      ASSERT_EQ(got.size(), oracle.size());
      size_t i = 0;
      for (auto const& [key, id] : oracle) {
        ASSERT_EQ(got[i].first, key) << "at " << i << " after operation " << op;
        ASSERT_EQ(untag(got[i].second), id) << "at " << i << " after operation " << op;
        ++i;
      }
      // Handles recorded at insertion, perhaps thousands of operations ago, must still lead to
      // their own values despite the rotations and extractions since.
      for (auto const& [id, it] : handle_of) {
        ASSERT_EQ(untag(assoc_rb_tree_value(&t, it)), id);
      }
    }
    // Drains the tree, so that the checks also cover shrinking through the smallest sizes down to
    // empty.
    while (!oracle.empty()) {
      ASSERT_NO_FATAL_FAILURE(extract_one());
      ASSERT_TRUE(check_tree(&t));
    }
    EXPECT_EQ(assoc_rb_tree_front(&t), assoc_rb_tree_end(&t));
    assoc_rb_tree_free(&t);
  }
}

// The release recurses once per level. With the height bounded by
// 2*log2(n+1), two million entries need about forty frames, so the tree is
// released on a thread with a deliberately small stack, where a recursion
// that followed a degenerate chain would need hundreds of megabytes. (It is
// built there too: a shallow call stack keeps the sanitizer's per-allocation
// stack capture cheap.)
constexpr int64_t kDeepEntries = int64_t{1} << 21;
// This counter and the key sum are written on the releasing thread and read after pthread_join,
// which orders the accesses, so they need no atomics.
size_t g_release_calls = 0;
int64_t g_release_key_sum = 0;

// Counts instead of recording, as storing two million calls would be wasteful. Count and key sum
// together expose an entry skipped and another released twice, which the count alone would miss.
void count_release(void* key, void* value)
{
  (void)value;
  ++g_release_calls;
  g_release_key_sum += load(key);
}

// Has the signature of a thread start routine; the tree belongs to the test and is only filled
// here.
void* build_deep(void* arg)
{
  auto* const t = static_cast<assoc_rb_tree_t*>(arg);
  assoc_rb_tree_init(t, sizeof(int64_t), cmp_asc, count_release);
  // Ascending insertion keeps rebalancing the right spine, the worst shape
  // the fix-up leaves behind.
  for (int64_t k = 0; k < kDeepEntries; ++k) assoc_rb_tree_insert(t, &k, sizeof k, nullptr);
  return nullptr;
}

void* release_deep(void* arg)
{
  assoc_rb_tree_free(static_cast<assoc_rb_tree_t*>(arg));
  return nullptr;
}

::testing::AssertionResult on_small_stack(void* (*fn)(void*), void* arg)
{
  pthread_attr_t attr;
  pthread_t th;
  // The steps run left to right and stop at the first failure. The join is part of the condition,
  // so a successful return means fn has finished and its writes are visible to the caller. The
  // stack is 256 KiB.
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, 256 * 1024) != 0 ||
      pthread_create(&th, &attr, fn, arg) != 0 || pthread_join(th, nullptr) != 0)
    return ::testing::AssertionFailure() << "thread setup failed";
  pthread_attr_destroy(&attr);
  return ::testing::AssertionSuccess();
}

TEST(AssocRbTree, ReleaseOfMillionsOfEntriesStaysShallow)
{
  alloc_hook::reset();
  assoc_rb_tree_t t;
  // The tree lives in this frame and is handed to one thread at a time; both threads are joined
  // before the frame ends.
  ASSERT_TRUE(on_small_stack(build_deep, &t));
  ASSERT_EQ(assoc_rb_tree_size(&t), static_cast<size_t>(kDeepEntries));
  // The shape rules alone (the order is the random test's business): they are
  // what bounds the height, and so the depth of the release.
  rb_check::walker w{&t, {}, {}};
  w.walk(t.root, t.dummy, 0);
  ASSERT_EQ(w.err, "");
  ASSERT_EQ(w.in_order.size(), static_cast<size_t>(kDeepEntries));
  // For 2097152 entries the limit is 2 * log2(2097153), just over 42 levels.
  EXPECT_LE(static_cast<double>(w.height), 2.0 * std::log2(static_cast<double>(kDeepEntries) + 1.0));

  g_release_calls = 0;
  g_release_key_sum = 0;
  ASSERT_TRUE(on_small_stack(release_deep, &t));
  EXPECT_EQ(g_release_calls, static_cast<size_t>(kDeepEntries));
  // The keys are 0 to n - 1, so their sum is n(n - 1) / 2, about 2.2e12, which fits an int64_t.
  EXPECT_EQ(g_release_key_sum, kDeepEntries * (kDeepEntries - 1) / 2);
  auto const c = alloc_hook::snapshot();
  // A key copy and a node per entry plus the sentinel: 2 * 2097152 + 1 = 4194305.
  EXPECT_EQ(c.allocs, static_cast<size_t>(2 * kDeepEntries + 1));
  EXPECT_EQ(c.frees, c.allocs);
}

// ---------------------------------------------------------------------------

struct death_case {
  char const* name;
  // A plain function pointer, so the lambdas in the tables cannot capture and must build their own
  // state.
  void (*run)();
  char const* cond;
  char const* msg;  // nullptr: the line ends after the condition
};

// Builds the pattern for the printed assertion. With no message the condition must be followed
// directly by a newline, so an unexpected message fails the match. Messages pass through quote_re
// because one of them contains a question mark, which a regular expression would interpret.
std::string expected_line(death_case const& c)
{
  std::string line = test_support::assertion_re(c.cond);
  return c.msg ? line.append(" ").append(test_support::quote_re(c.msg)) : line.append("\n");
}

// Every call initialises the same static tree again, so a case calls it once and keeps the
// pointer.
assoc_rb_tree_t* fresh_tree()
{
  static assoc_rb_tree_t t;  // only ever used in the dying child
  assoc_rb_tree_init(&t, sizeof(int64_t), cmp_asc, nullptr);
  return &t;
}

int cmp_broken(void const*, void const*) { return 2; }

TEST(AssocRbTreeDeathTest, ContractViolationsStopWithTheirCondition)
{
  static death_case const cases[] = {
      {"init null tree", [] { assoc_rb_tree_init(nullptr, 8, cmp_asc, nullptr); }, "tree != NULL", nullptr},
      {"init key size 0",
       [] {
         assoc_rb_tree_t t;
         assoc_rb_tree_init(&t, 0, cmp_asc, nullptr);
       },
       "key_sz > 0", nullptr},
      {"init null comparator",
       [] {
         assoc_rb_tree_t t;
         assoc_rb_tree_init(&t, 8, nullptr, nullptr);
       },
       "comp_func != NULL", nullptr},
      {"free null tree", [] { assoc_rb_tree_free(nullptr); }, "tree != NULL", nullptr},
      {"insert null tree", [] { insert(nullptr, 1, nullptr); }, "tree != NULL", nullptr},
      {"insert size mismatch",
       [] {
         // Four bytes against the eight the tree was initialised with.
         int32_t k = 1;
         assoc_rb_tree_insert(fresh_tree(), &k, sizeof k, nullptr);
       },
       "tree->key_sz == key_sz", "Size mismatch"},
      {"insert null key", [] { assoc_rb_tree_insert(fresh_tree(), nullptr, 8, nullptr); }, "key != NULL", nullptr},
      {"extract null tree", [] { extract(nullptr, 1); }, "tree != NULL", nullptr},
      {"extract null key", [] { assoc_rb_tree_extract(fresh_tree(), nullptr); }, "key != NULL", nullptr},
      {"extract from empty tree", [] { extract(fresh_tree(), 1); }, "z_node != tree->dummy",
       "Trying to extract a key not found in the tree"},
      {"extract a fourth 7 of three",
       [] {
         // Three extractions use up the sevens; the fourth finds only 3 left and must stop.
         assoc_rb_tree_t* t = fresh_tree();
         for (int64_t k : {7, 3, 7, 7}) insert(t, k, nullptr);
         for (int i = 0; i < 4; ++i) extract(t, 7);
       },
       "z_node != tree->dummy", "Trying to extract a key not found in the tree"},
      {"comparator outside 1, -1, 0",
       [] {
         // Insertion into an empty tree makes no comparison, so the result 2 is first met by the
         // lookup in extract.
         assoc_rb_tree_t t;
         assoc_rb_tree_init(&t, 8, cmp_broken, nullptr);
         insert(&t, 1, nullptr);
         extract(&t, 1);
       },
       "rc == 0", nullptr},
      {"front null tree", [] { assoc_rb_tree_front(nullptr); }, "tree != NULL", nullptr},
      {"end null tree", [] { assoc_rb_tree_end(nullptr); }, "tree != NULL", nullptr},
      {"size null tree", [] { assoc_rb_tree_size(nullptr); }, "tree != NULL", nullptr},
      {"next null tree", [] { assoc_rb_tree_next(nullptr, nullptr); }, "tree != NULL", nullptr},
      {"next null handle", [] { assoc_rb_tree_next(fresh_tree(), nullptr); }, "it != NULL", nullptr},
      {"next at end",
       [] {
         assoc_rb_tree_t* t = fresh_tree();
         insert(t, 1, nullptr);
         // With one entry the inner call already returns the end handle, and the outer call tries
         // to step past it.
         assoc_rb_tree_next(t, assoc_rb_tree_next(t, assoc_rb_tree_front(t)));
       },
       "node != tree->dummy", "No next node since the end reached"},
      {"key null tree", [] { assoc_rb_tree_key(nullptr, nullptr); }, "tree != NULL", nullptr},
      {"key null handle", [] { assoc_rb_tree_key(fresh_tree(), nullptr); }, "it != NULL", nullptr},
      {"key at end",
       [] {
         assoc_rb_tree_t* t = fresh_tree();
         assoc_rb_tree_key(t, assoc_rb_tree_end(t));
       },
       "it != tree->dummy", "end iterator passed?"},
      {"value null tree", [] { assoc_rb_tree_value(nullptr, nullptr); }, "tree != NULL", nullptr},
      {"value null handle", [] { assoc_rb_tree_value(fresh_tree(), nullptr); }, "it != NULL", nullptr},
      {"value at end",
       [] {
         assoc_rb_tree_t* t = fresh_tree();
         insert(t, 1, nullptr);
         assoc_rb_tree_value(t, assoc_rb_tree_end(t));
       },
       "it != tree->dummy", "end iterator passed?"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The statement runs in a child process, so neither the static tree nor an armed allocation
    // failure carries over to the next case.
    EXPECT_DEATH(c.run(), expected_line(c));
  }
}

// Each allocation of init and insert failing in turn.
TEST(AssocRbTreeDeathTest, ExhaustedMemoryStops)
{
  static death_case const cases[] = {
      {"init: sentinel",
       [] {
         // Armed before the tree exists, so that init's own allocation is the one to fail.
         alloc_hook::fail_nth(1);
         fresh_tree();
       },
       "n != NULL", "Memory exhausted"},
      {"insert: key copy",
       [] {
         assoc_rb_tree_t* t = fresh_tree();
         alloc_hook::fail_nth(1);
         insert(t, 1, nullptr);
       },
       "key_dst != NULL", "Memory exhausted"},
      {"insert: node",
       [] {
         assoc_rb_tree_t* t = fresh_tree();
         // Armed after init, so the sentinel is not counted: the key copy succeeds as the first
         // allocation and the node fails as the second.
         alloc_hook::fail_nth(2);
         insert(t, 1, nullptr);
       },
       "n != NULL", "Memory exhausted"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.run(), expected_line(c));
  }
}

}  // namespace
