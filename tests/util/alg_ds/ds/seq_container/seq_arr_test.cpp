#include "util/alg_ds/ds/seq_container/seq_arr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/alloc_hook.h"
#include "support/death.h"

namespace {

using elt_t = std::vector<uint8_t>;

// Element n of a run: bytes that change with n and with the byte's place, and
// a first byte that is never zero, so a zeroed slot never passes for a live one.
elt_t make_elt(size_t elt_size, uint32_t n)
{
  elt_t e(elt_size);
  for (size_t k = 0; k < elt_size; ++k) e[k] = static_cast<uint8_t>(n * 131u + k * 7u + (n >> 8));
  e[0] = static_cast<uint8_t>(1 + n % 255);
  return e;
}

// An array driven side by side with a std::vector oracle. After each operation
// check() compares contents and the invariants: size arithmetic, capacity
// 8 * 2^k following the grow/shrink rules, one free slot, and zero bytes
// wherever the array promises them.
class arr_harness {
 public:
  explicit arr_harness(size_t elt_size) : elt_size_(elt_size) { seq_arr_init(&arr_, elt_size); }
  ~arr_harness() { seq_arr_free(&arr_, nullptr); }
  arr_harness(arr_harness const&) = delete;
  arr_harness& operator=(arr_harness const&) = delete;

  seq_arr_t* arr() { return &arr_; }
  size_t size() const { return model_.size(); }

  void push()
  {
    elt_t e = make_elt(elt_size_, next_++);
    seq_arr_push_back(&arr_, e.data(), e.size());
    if (model_.size() + 1 == cap_) {
      // Growth keeps the old slots and leaves the new ones undefined.
      zero_until_ = std::min(zero_until_, cap_);
      cap_ *= 2;
    }
    model_.push_back(e);
    zero_until_ = std::max(zero_until_, model_.size());
  }

  void push_n(size_t n)
  {
    for (size_t i = 0; i < n; ++i) push();
  }

  // Erases the elements [i, j), with j == size meaning the end iterator.
  void erase(size_t i, size_t j)
  {
    seq_arr_erase(&arr_, it(i), it(j));
    if (i == j) return;
    model_.erase(model_.begin() + static_cast<ptrdiff_t>(i), model_.begin() + static_cast<ptrdiff_t>(j));
    // The vacated bytes are zeroed, the slots behind them stay as they were.
    if (model_.size() > 8 && model_.size() < cap_ / 4) {
      cap_ /= 2;
      zero_until_ = cap_;  // a shrink copies into a fresh zeroed block
    }
  }

  // Erases k elements from the middle, leaving size - k.
  void erase_middle(size_t k)
  {
    size_t const i = (size() - k) / 2;
    erase(i, i + k);
  }

  void check()
  {
    ASSERT_EQ(seq_arr_size(&arr_), model_.size());
    ASSERT_EQ(arr_.elt_size, elt_size_);
    ASSERT_EQ(arr_.cap, cap_);
    ASSERT_TRUE(arr_.cap >= 8 && std::has_single_bit(arr_.cap)) << arr_.cap;
    ASSERT_LE(arr_.size, arr_.cap - 1);

    // Plain tests in the loops, which run for every element after every step;
    // the first mismatch fails with its position.
    size_t i = 0;
    for (void* p = seq_arr_front(&arr_); p != seq_arr_end(&arr_); p = seq_arr_next(&arr_, p), ++i) {
      if (i == model_.size()) FAIL() << "the walk runs past " << i << " elements";
      if (p != seq_arr_at(&arr_, static_cast<uint32_t>(i))) FAIL() << "at() differs from the walk at " << i;
      if (std::memcmp(p, model_[i].data(), elt_size_) != 0) FAIL() << "element " << i << " differs";
    }
    ASSERT_EQ(i, model_.size());
    ASSERT_EQ(seq_arr_dist(&arr_, seq_arr_front(&arr_), seq_arr_end(&arr_)), static_cast<ptrdiff_t>(model_.size()));

    uint8_t const* const end = static_cast<uint8_t const*>(seq_arr_end(&arr_));
    size_t const zero_bytes = (zero_until_ - model_.size()) * elt_size_;
    std::vector<uint8_t> const zeros(zero_bytes);
    if (zero_bytes > 0 && std::memcmp(end, zeros.data(), zero_bytes) != 0) {
      size_t const b = static_cast<size_t>(std::mismatch(end, end + zero_bytes, zeros.begin()).first - end);
      FAIL() << "free byte " << b << " behind the end is not zero";
    }
  }

 private:
  void* it(size_t i) { return i == model_.size() ? seq_arr_end(&arr_) : seq_arr_at(&arr_, static_cast<uint32_t>(i)); }

  size_t elt_size_;
  seq_arr_t arr_;
  std::vector<elt_t> model_;
  size_t cap_ = 8;
  size_t zero_until_ = 8;  // slots [size, zero_until_) are known to be zero
  uint32_t next_ = 0;
};

TEST(SeqArr, NewArrayIsEmptyWithEightZeroSlots)
{
  for (size_t elt_size : {1u, 3u, 24u}) {
    SCOPED_TRACE(elt_size);
    arr_harness h(elt_size);
    EXPECT_EQ(seq_arr_front(h.arr()), seq_arr_end(h.arr()));
    EXPECT_EQ(seq_arr_dist(h.arr(), seq_arr_front(h.arr()), seq_arr_end(h.arr())), 0);
    h.check();
  }
}

TEST(SeqArr, RandomOperationsMatchVector)
{
  struct param {
    size_t elt_size;
    uint32_t seed;
  };
  for (param p : {param{1, 1}, param{3, 2}, param{8, 3}, param{16, 4}, param{24, 5}, param{4, 6}}) {
    SCOPED_TRACE("elt_size " + std::to_string(p.elt_size) + " seed " + std::to_string(p.seed));
    std::mt19937 rng(p.seed);
    arr_harness h(p.elt_size);
    for (int step = 0; step < 20000; ++step) {
      SCOPED_TRACE(step);
      // Alternating phases that fill and drain, so that growth and shrink both
      // happen many times, up to 1024 slots.
      bool const filling = (step / 1500) % 2 == 0;
      unsigned const push_weight = filling ? 80 : 40;
      if (h.size() == 0 || rng() % 100 < push_weight) {
        h.push();
      } else {
        size_t const i = rng() % (h.size() + 1);
        size_t const room = h.size() - i;
        // Mostly short ranges, some empty ones, rarely the whole rest (which
        // would otherwise keep the array too small to shrink).
        size_t const len = rng() % 128 == 0 ? room : std::min<size_t>(room, rng() % 5);
        h.erase(i, i + len);
      }
      ASSERT_NO_FATAL_FAILURE(h.check());
    }
  }
}

// The header's inline bodies finish the common calls themselves and hand the
// rest to the out-of-line functions. Taking a function's address always gives
// the out-of-line one; read through a volatile pointer, the compiler cannot
// inline it back. Two arrays driven by the same operations, one through each
// path, must stay identical in fields, elements and iterators. The element
// sizes cover both sides of the inline copy's switch; growth and shrink come
// round many times.
TEST(SeqArr, InlineAndOutOfLinePathsAgree)
{
  void (*volatile push_ool)(seq_arr_t*, void*, size_t) = &seq_arr_push_back;
  size_t (*volatile size_ool)(seq_arr_t*) = &seq_arr_size;
  void* (*volatile front_ool)(seq_arr_t*) = &seq_arr_front;
  void* (*volatile end_ool)(seq_arr_t*) = &seq_arr_end;
  void* (*volatile next_ool)(seq_arr_t*, void*) = &seq_arr_next;
  void* (*volatile at_ool)(seq_arr_t*, uint32_t) = &seq_arr_at;

  for (size_t elt_size : {1, 2, 3, 4, 8, 12, 16, 32, 33}) {
    SCOPED_TRACE("elt_size " + std::to_string(elt_size));
    std::mt19937 rng(static_cast<uint32_t>(elt_size));
    seq_arr_t in, out;
    seq_arr_init(&in, elt_size);
    seq_arr_init(&out, elt_size);
    uint32_t n = 0;
    for (int step = 0; step < 4000; ++step) {
      SCOPED_TRACE(step);
      bool const filling = (step / 500) % 2 == 0;
      if (seq_arr_size(&in) == 0 || rng() % 100 < (filling ? 80u : 30u)) {
        elt_t e = make_elt(elt_size, n++);
        seq_arr_push_back(&in, e.data(), e.size());
        push_ool(&out, e.data(), e.size());
      } else {
        // The k oldest elements; erase itself has no inline body.
        uint32_t const k = 1 + static_cast<uint32_t>(rng() % seq_arr_size(&in));
        seq_arr_erase(&in, seq_arr_front(&in), seq_arr_next(&in, seq_arr_at(&in, k - 1)));
        seq_arr_erase(&out, front_ool(&out), next_ool(&out, at_ool(&out, k - 1)));
      }
      ASSERT_EQ(in.cap, out.cap);
      ASSERT_EQ(seq_arr_size(&in), size_ool(&out));
      ASSERT_EQ(std::memcmp(in.data, out.data, in.size * elt_size), 0);
      auto off = [](seq_arr_t const& a, void* it) { return static_cast<uint8_t*>(it) - a.data; };
      ASSERT_EQ(off(in, seq_arr_front(&in)), off(out, front_ool(&out)));
      ASSERT_EQ(off(in, seq_arr_end(&in)), off(out, end_ool(&out)));
      if (in.size > 0) {
        uint32_t const probe = static_cast<uint32_t>(rng() % in.size);
        ASSERT_EQ(off(in, seq_arr_at(&in, probe)), off(out, at_ool(&out, probe)));
        ASSERT_EQ(off(in, seq_arr_next(&in, seq_arr_at(&in, probe))), off(out, next_ool(&out, at_ool(&out, probe))));
      }
    }
    seq_arr_free(&in, nullptr);
    seq_arr_free(&out, nullptr);
  }
}

TEST(SeqArr, GrowsOnTheInsertionThatWouldTakeTheLastFreeSlot)
{
  struct row {
    size_t pushes;
    size_t cap;
  };
  for (row r : {row{7, 8}, row{8, 16}, row{15, 16}, row{16, 32}, row{31, 32}, row{32, 64}, row{64, 128}}) {
    SCOPED_TRACE(r.pushes);
    arr_harness h(3);
    h.push_n(r.pushes);
    EXPECT_EQ(h.arr()->cap, r.cap);
    ASSERT_NO_FATAL_FAILURE(h.check());
  }
}

TEST(SeqArr, ShrinksOnceBelowAQuarterAndOnlyAboveEightElements)
{
  // Each step pushes or erases from the middle, then expects size and cap.
  struct step {
    enum { PUSH, ERASE } kind;
    size_t n;
    size_t size;
    size_t cap;
  };
  struct script {
    char const* name;
    std::vector<step> steps;
  };
  script const scripts[] = {
      {"a quarter exactly is kept", {{step::PUSH, 40, 40, 64}, {step::ERASE, 24, 16, 64}}},
      {"below a quarter halves", {{step::PUSH, 40, 40, 64}, {step::ERASE, 25, 15, 32}}},
      {"eight elements are not above eight",
       {{step::PUSH, 40, 40, 64}, {step::ERASE, 20, 20, 64}, {step::ERASE, 12, 8, 64}}},
      {"one halving per erase; an empty erase runs no shrink",
       {{step::PUSH, 600, 600, 1024},
        {step::ERASE, 300, 300, 1024},
        {step::ERASE, 290, 10, 512},
        {step::ERASE, 0, 10, 512},
        {step::ERASE, 1, 9, 256},
        {step::ERASE, 1, 8, 256}}},
      {"32 slots never shrink", {{step::PUSH, 31, 31, 32}, {step::ERASE, 22, 9, 32}, {step::ERASE, 9, 0, 32}}},
      {"erasing everything keeps the capacity", {{step::PUSH, 40, 40, 64}, {step::ERASE, 40, 0, 64}}},
  };
  for (script const& s : scripts) {
    SCOPED_TRACE(s.name);
    for (size_t elt_size : {1u, 24u}) {
      SCOPED_TRACE(elt_size);
      arr_harness h(elt_size);
      for (step const& st : s.steps) {
        if (st.kind == step::PUSH)
          h.push_n(st.n);
        else
          h.erase_middle(st.n);
        EXPECT_EQ(seq_arr_size(h.arr()), st.size);
        EXPECT_EQ(h.arr()->cap, st.cap);
        ASSERT_NO_FATAL_FAILURE(h.check());
      }
    }
  }
}

TEST(SeqArr, IteratorsAreElementAddresses)
{
  arr_harness h(3);
  h.push_n(5);
  seq_arr_t* a = h.arr();
  uint8_t* const front = static_cast<uint8_t*>(seq_arr_front(a));

  EXPECT_EQ(seq_arr_at(a, 4), front + 12);
  EXPECT_EQ(seq_arr_next(a, seq_arr_at(a, 4)), seq_arr_end(a));
  EXPECT_EQ(seq_arr_dist(a, seq_arr_at(a, 2), seq_arr_at(a, 2)), 0);
  EXPECT_EQ(seq_arr_dist(a, seq_arr_at(a, 1), seq_arr_end(a)), 4);
  // Leftover bytes short of a whole element are discarded.
  EXPECT_EQ(seq_arr_dist(a, front, front + 7), 2);

  // Equality is identity: equal contents in different slots are not equal.
  std::memcpy(seq_arr_at(a, 1), seq_arr_at(a, 0), 3);
  EXPECT_FALSE(seq_arr_equal(a, seq_arr_at(a, 0), seq_arr_at(a, 1)));
  EXPECT_TRUE(seq_arr_equal(a, seq_arr_at(a, 1), front + 3));
}

std::vector<elt_t>* g_released;

void record_release(void* it)
{
  uint8_t const* p = static_cast<uint8_t const*>(it);
  g_released->emplace_back(p, p + 3);
}

TEST(SeqArr, FreeHandsEachElementOverFrontToEnd)
{
  std::vector<elt_t> released;
  g_released = &released;

  seq_arr_t a;
  seq_arr_init(&a, 3);
  seq_arr_free(&a, record_release);
  EXPECT_TRUE(released.empty());

  seq_arr_init(&a, 3);
  std::vector<elt_t> pushed;
  for (uint32_t n = 0; n < 20; ++n) {
    pushed.push_back(make_elt(3, n));
    seq_arr_push_back(&a, pushed.back().data(), 3);
  }
  seq_arr_free(&a, record_release);
  EXPECT_EQ(released, pushed);

  seq_arr_init(&a, 3);
  seq_arr_push_back(&a, pushed[0].data(), 3);
  seq_arr_free(&a, nullptr);  // only the block is released
  g_released = nullptr;
}

// The library's allocations: one zeroed block at init, realloc to double,
// and a fresh block of half the slots to shrink.
TEST(SeqArr, AllocatesTheBlockSizesOfGrowthAndShrink)
{
  alloc_hook::reset();
  {
    arr_harness h(3);
    h.push_n(40);
    h.erase_middle(25);
  }
  alloc_hook::counts const c = alloc_hook::snapshot();
  EXPECT_EQ(c.sizes, (std::vector<size_t>{8 * 3, 16 * 3, 32 * 3, 64 * 3, 32 * 3}));
  EXPECT_EQ(c.frees, 2u);  // the 64-slot block at the shrink, the 32-slot one at free
}

seq_arr_t* filled(size_t elt_size, uint32_t n)
{
  // Leaked on purpose: the death test's child process stops anyway.
  seq_arr_t* a = static_cast<seq_arr_t*>(std::malloc(sizeof(seq_arr_t)));
  seq_arr_init(a, elt_size);
  for (uint32_t i = 0; i < n; ++i) {
    elt_t e = make_elt(elt_size, i);
    seq_arr_push_back(a, e.data(), e.size());
  }
  return a;
}

uint8_t* byte_at(void* it, ptrdiff_t off) { return static_cast<uint8_t*>(it) + off; }

TEST(SeqArrDeathTest, ContractViolationsStopWithTheirCondition)
{
  struct death_case {
    char const* name;
    void (*run)();
    char const* cond;
    char const* note;
  };
  static death_case const cases[] = {
      {"init of no record", [] { seq_arr_init(nullptr, 4); }, "arr != NULL", nullptr},
      {"init with element size 0",
       [] {
         seq_arr_t a;
         seq_arr_init(&a, 0);
       },
       "elt_size > 0", nullptr},
      {"free of no record", [] { seq_arr_free(nullptr, nullptr); }, "arr != NULL", nullptr},
      {"free of a record without block",
       [] {
         seq_arr_t a{};
         seq_arr_free(&a, nullptr);
       },
       "arr->data != NULL", nullptr},
      {"push into no record",
       [] {
         uint32_t v = 0;
         seq_arr_push_back(nullptr, &v, 4);
       },
       "arr != NULL", nullptr},
      {"push of the wrong length",
       [] {
         uint32_t v = 0;
         seq_arr_push_back(filled(4, 0), &v, 3);
       },
       "len == arr->elt_size", nullptr},
      {"push of no data", [] { seq_arr_push_back(filled(4, 0), nullptr, 4); }, "data != NULL", nullptr},
      {"erase in no record",
       [] {
         seq_arr_t* a = filled(4, 3);
         seq_arr_erase(nullptr, seq_arr_front(a), seq_arr_end(a));
       },
       "arr != NULL", nullptr},
      {"erase from no start",
       [] {
         seq_arr_t* a = filled(4, 3);
         seq_arr_erase(a, nullptr, seq_arr_end(a));
       },
       "start_it != NULL", nullptr},
      {"erase to no end",
       [] {
         seq_arr_t* a = filled(4, 3);
         seq_arr_erase(a, seq_arr_front(a), nullptr);
       },
       "end_it != NULL", nullptr},
      {"erase of a reversed range",
       [] {
         seq_arr_t* a = filled(4, 3);
         seq_arr_erase(a, seq_arr_at(a, 2), seq_arr_at(a, 1));
       },
       "end_it >= start_it", nullptr},
      {"erase beyond the end",
       [] {
         seq_arr_t* a = filled(4, 3);
         seq_arr_erase(a, seq_arr_at(a, 1), byte_at(seq_arr_end(a), 4));
       },
       "num_bytes_move > -1", nullptr},
      {"erase of less than one element",
       [] {
         seq_arr_t* a = filled(4, 3);
         seq_arr_erase(a, seq_arr_at(a, 1), byte_at(seq_arr_at(a, 1), 3));
       },
       "num_elm_erase > 0", nullptr},
      {"erase from before the front",
       [] {
         seq_arr_t* a = filled(4, 3);
         seq_arr_erase(a, byte_at(seq_arr_front(a), -4), seq_arr_at(a, 1));
       },
       "start_it >= arr->data", nullptr},
      {"size of no record", [] { (void)seq_arr_size(nullptr); }, "arr != NULL", nullptr},
      {"front of no record", [] { (void)seq_arr_front(nullptr); }, "arr != NULL", nullptr},
      {"end of no record", [] { (void)seq_arr_end(nullptr); }, "arr != NULL", nullptr},
      {"next in no record",
       [] {
         seq_arr_t* a = filled(4, 3);
         (void)seq_arr_next(nullptr, seq_arr_front(a));
       },
       "arr != NULL", nullptr},
      {"next of no iterator", [] { (void)seq_arr_next(filled(4, 3), nullptr); }, "it != NULL", nullptr},
      {"at the size", [] { (void)seq_arr_at(filled(4, 3), 3); }, "pos < arr->size", nullptr},
      {"at in no record", [] { (void)seq_arr_at(nullptr, 0); }, "arr != NULL", nullptr},
      {"dist in no record",
       [] {
         seq_arr_t* a = filled(4, 3);
         (void)seq_arr_dist(nullptr, seq_arr_front(a), seq_arr_end(a));
       },
       "arr != NULL", nullptr},
      {"dist from no first",
       [] {
         seq_arr_t* a = filled(4, 3);
         (void)seq_arr_dist(a, nullptr, seq_arr_end(a));
       },
       "first != NULL", nullptr},
      {"dist to no last",
       [] {
         seq_arr_t* a = filled(4, 3);
         (void)seq_arr_dist(a, seq_arr_front(a), nullptr);
       },
       "last != NULL", nullptr},
      {"dist backwards",
       [] {
         seq_arr_t* a = filled(4, 3);
         (void)seq_arr_dist(a, seq_arr_at(a, 1), seq_arr_front(a));
       },
       "pos > -1", nullptr},
      {"dist backwards by one byte",
       [] {
         seq_arr_t* a = filled(4, 3);
         (void)seq_arr_dist(a, seq_arr_at(a, 1), byte_at(seq_arr_at(a, 1), -1));
       },
       "pos > -1", nullptr},
      {"equal in no record",
       [] {
         seq_arr_t* a = filled(4, 3);
         (void)seq_arr_equal(nullptr, seq_arr_front(a), seq_arr_end(a));
       },
       "arr!= NULL", nullptr},
      {"equal of no first",
       [] {
         seq_arr_t* a = filled(4, 3);
         (void)seq_arr_equal(a, nullptr, seq_arr_end(a));
       },
       "it_1 != NULL", nullptr},
      {"equal of no second",
       [] {
         seq_arr_t* a = filled(4, 3);
         (void)seq_arr_equal(a, seq_arr_front(a), nullptr);
       },
       "it_2 != NULL", nullptr},
      {"value in no record",
       [] {
         seq_arr_t* a = filled(4, 3);
         (void)seq_arr_value(nullptr, seq_arr_front(a));
       },
       "arr != NULL", nullptr},
      {"value of no iterator", [] { (void)seq_arr_value(filled(4, 3), nullptr); }, "it != NULL", nullptr},
      {"value is not provided",
       [] {
         seq_arr_t* a = filled(4, 3);
         (void)seq_arr_value(a, seq_arr_front(a));
       },
       "false", "Not implemented"},
      // Allocation failures, injected by the allocator hook.
      {"init cannot allocate",
       [] {
         seq_arr_t a;
         alloc_hook::fail_nth(1);
         seq_arr_init(&a, 4);
       },
       "arr->data != NULL", nullptr},
      {"growth cannot reallocate",
       [] {
         seq_arr_t* a = filled(4, 7);
         uint32_t v = 0;
         alloc_hook::fail_nth(1);
         seq_arr_push_back(a, &v, 4);
       },
       "arr->data != NULL", "realloc failed to allocate memory"},
      {"shrink cannot allocate",
       [] {
         seq_arr_t* a = filled(4, 40);
         seq_arr_erase(a, seq_arr_front(a), seq_arr_at(a, 24));
         alloc_hook::fail_nth(1);
         seq_arr_erase(a, seq_arr_front(a), seq_arr_at(a, 1));
       },
       "tmp.data != NULL", "Memory exhausted"},
  };
  for (death_case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string re = test_support::assertion_re(c.cond);
    if (c.note != nullptr) re.append(" ").append(test_support::quote_re(c.note));
    EXPECT_DEATH(c.run(), re);
  }
}

}  // namespace
