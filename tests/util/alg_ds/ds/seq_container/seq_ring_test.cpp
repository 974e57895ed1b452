/*
 * Drives a ring of fixed-size elements, addressed by running 32-bit head and tail counters, next
 * to a deque that holds what the ring should hold. The harness applies pushes and front erases to
 * both, and its check() then compares contents, iterators, capacity and the zeroing of free slots.
 * Other tests pin the exact slots at growth and wrap, compare inline with out-of-line calls, and
 * count the blocks allocated. The death tests at the end run one contract violation each and match
 * the condition printed. Several tests write head and tail right after init; this works only while
 * the ring is empty and both get the same value.
 */
#include "util/alg_ds/ds/seq_container/seq_ring.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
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
  // The cast keeps the low eight bits. For elt_size 3 and n = 1 the loop gives 131, 138, 145, and
  // the line below then turns the first byte into 2.
  for (size_t k = 0; k < elt_size; ++k) e[k] = static_cast<uint8_t>(n * 131u + k * 7u + (n >> 8));
  // n % 255 lies in 0..254, so the byte is 1..255. It is written whatever the size, so elt_size
  // must be at least 1. One-byte elements repeat after 255 pushes: n = 0 and n = 255 both give 1.
  e[0] = static_cast<uint8_t>(1 + n % 255);
  return e;
}

// pos is a place in the block, not a distance from the front, and is not reduced here: callers
// pass a value below cap or take it modulo cap first. Growth moves the ring to another block, so
// slots have to be computed again after it.
uint8_t* slot(seq_ring_t const* r, size_t pos) { return r->array + pos * r->elt_size; }

bool is_zero(void const* it, size_t elt_size)
{
  // Elements above 64 bytes count as not zero instead of being compared past the table. A harness
  // with such elements would therefore fail in check() at its first free slot.
  static uint8_t const zeros[64] = {};
  return elt_size <= sizeof zeros && std::memcmp(it, zeros, elt_size) == 0;
}

// A ring driven side by side with a std::deque oracle. After each operation
// check() compares contents and the invariants: size == head - tail, capacity
// 32 * 2^k that doubles exactly when a push finds the ring full, one free
// slot, every free slot zero, and walk, at and dist agreeing.
class ring_harness {
 public:
  // Starting the counters elsewhere than 0 is how the wrap at 2^32 is reached.
  explicit ring_harness(size_t elt_size, uint32_t counters = 0) : elt_size_(elt_size)
  {
    seq_ring_init(&r_, elt_size);
    // Equal counters keep the ring empty, so no element has to move, and the first push lands in
    // slot counters % 32. Starting at UINT32_MAX - 2, the third push brings head to 0.
    r_.head = counters;
    r_.tail = counters;
  }
  // The elements are plain bytes that own nothing, so no release callback is needed.
  ~ring_harness() { seq_ring_free(&r_, nullptr); }
  // A copied record would point at the same block, and both destructors would free it.
  ring_harness(ring_harness const&) = delete;
  ring_harness& operator=(ring_harness const&) = delete;

  seq_ring_t* ring() { return &r_; }
  // Taken from the model, so a ring that miscounts cannot steer which operation a test picks next.
  size_t size() const { return model_.size(); }

  void push()
  {
    elt_t e = make_elt(elt_size_, next_++);
    seq_ring_push_back(&r_, e.data(), e.size());
    // The model still has its old size here. With 31 elements and cap_ 32 only the slot that must
    // stay free is left, so this push has to double the ring to 64. Testing after the push_back
    // below would expect the doubling one push too early.
    if (model_.size() == cap_ - 1) cap_ *= 2;
    model_.push_back(e);
  }

  void push_n(size_t n)
  {
    for (size_t i = 0; i < n; ++i) push();
  }

  // Erases the k (>= 1) oldest elements, ending at the end iterator when k is
  // the size.
  void erase_front(size_t k)
  {
    // The range excludes its last iterator, which is therefore the first survivor: erasing 10 of
    // 20 ends at position 10. Positions count from the front, so it has to be found before the
    // erase moves the front.
    void* const last = k == model_.size() ? seq_ring_end(&r_) : seq_ring_at(&r_, static_cast<uint32_t>(k));
    seq_ring_erase(&r_, seq_ring_front(&r_), last);
    model_.erase(model_.begin(), model_.begin() + static_cast<ptrdiff_t>(k));
  }

  // A failing ASSERT leaves only this function. Callers with more steps to run wrap the call in
  // ASSERT_NO_FATAL_FAILURE, or they would go on with a ring already known to differ.
  void check()
  {
    ASSERT_EQ(seq_ring_size(&r_), model_.size());
    // Unsigned subtraction holds across the wrap: head 7 and tail 4294967293 give 10.
    ASSERT_EQ(static_cast<uint32_t>(r_.head - r_.tail), model_.size());
    ASSERT_EQ(r_.elt_size, elt_size_);
    ASSERT_EQ(r_.cap, cap_);
    // A power of two divides 2^32, so counter % cap still moves on by one slot when the counter
    // wraps to 0. With another capacity the position would jump there.
    ASSERT_TRUE(r_.cap >= 32 && std::has_single_bit(r_.cap)) << r_.cap;
    // With all slots taken, head and tail would fall on the same slot, and a full ring would look
    // like an empty one to the walk below.
    ASSERT_LE(model_.size(), r_.cap - 1);

    void* const front = seq_ring_front(&r_);
    void* const end = seq_ring_end(&r_);
    ASSERT_EQ(front, slot(&r_, r_.tail % r_.cap));
    ASSERT_EQ(end, slot(&r_, r_.head % r_.cap));
    ASSERT_EQ(seq_ring_dist(&r_, front, end), static_cast<int32_t>(model_.size()));

    // Plain tests in the loops, which run for every slot after every step;
    // the first mismatch fails with its position.
    size_t i = 0;
    void* it = front;
    for (; it != end; it = seq_ring_next(&r_, it), ++i) {
      // Tested before model_[i] is read: a walk that misses the end would go round the ring and
      // index past the deque.
      if (i == model_.size()) FAIL() << "the walk runs past " << i << " elements";
      if (it != seq_ring_at(&r_, static_cast<uint32_t>(i))) FAIL() << "at() differs from the walk at " << i;
      if (seq_ring_dist(&r_, front, it) != static_cast<int32_t>(i)) FAIL() << "dist(front, it) wrong at " << i;
      if (std::memcmp(it, model_[i].data(), elt_size_) != 0) FAIL() << "element " << i << " differs";
    }
    ASSERT_EQ(i, model_.size());
    // Walking on from the end covers the free slots and comes back to the front.
    for (; i < r_.cap; it = seq_ring_next(&r_, it), ++i) {
      // at() takes positions behind the last element too. With 3 elements, at(5) has to give the
      // third free slot.
      if (it != seq_ring_at(&r_, static_cast<uint32_t>(i))) FAIL() << "at() differs from the walk at " << i;
      if (!is_zero(it, elt_size_)) FAIL() << "free slot " << i << " places after the front is not zero";
    }
    ASSERT_EQ(it, front);
  }

 private:
  size_t elt_size_;
  seq_ring_t r_;
  std::deque<elt_t> model_;
  // Expected capacity, worked out from the pushes alone so that it can contradict the ring. Erases
  // leave it as it is.
  size_t cap_ = 32;
  // Number of the next element. It runs on through erases, so after k erases the front holds
  // element k.
  uint32_t next_ = 0;
};

TEST(SeqRing, NewRingIsEmptyWith32ZeroSlots)
{
  ring_harness h(3);
  seq_ring_t* r = h.ring();
  // Both counters are 0, so front and end share slot 0; equal iterators are how an empty ring
  // shows itself.
  EXPECT_EQ(seq_ring_front(r), r->array);
  EXPECT_EQ(seq_ring_end(r), r->array);
  EXPECT_EQ(seq_ring_dist(r, seq_ring_front(r), seq_ring_end(r)), 0);
  h.check();
}

TEST(SeqRing, RandomFifoOperationsMatchDeque)
{
  struct param {
    size_t elt_size;
    uint32_t seed;
    uint32_t counters;
  };
  uint32_t const near_wrap = UINT32_MAX - 300;
  // With the counters at UINT32_MAX the first push already takes head to 0 while tail stays at the
  // maximum.
  for (param p : {param{1, 1, 0}, param{3, 2, 0}, param{8, 3, near_wrap}, param{16, 4, 0}, param{24, 5, near_wrap},
                  param{4, 6, UINT32_MAX}}) {
    SCOPED_TRACE("elt_size " + std::to_string(p.elt_size) + " seed " + std::to_string(p.seed) + " counters " +
                 std::to_string(p.counters));
    // The standard fixes this generator's sequence, so the seed in the trace is enough to repeat a
    // failure.
    std::mt19937 rng(p.seed);
    ring_harness h(p.elt_size, p.counters);
    for (int step = 0; step < 20000; ++step) {
      SCOPED_TRACE(step);
      // Alternating phases that fill and drain, so that the elements wrap
      // round the block in many positions and growth (up to 1024 slots) meets
      // wrapped contents.
      bool const filling = (step / 1500) % 2 == 0;
      // An erase takes 2.5 elements on average, leaving aside the rare full one and nearly empty
      // rings. Filling thus gains about 0.8 - 0.2 * 2.5 = 0.3 elements a step, and draining loses
      // about 0.6 * 2.5 - 0.4 = 1.1.
      unsigned const push_weight = filling ? 80 : 40;
      // An empty ring has to push: the other branch takes a remainder by the size, which must not
      // be zero.
      if (h.size() == 0 || rng() % 100 < push_weight) {
        h.push();
      } else {
        // One erase in 128 on average empties the ring, which uses the end iterator; the others
        // take 1 to 4 elements but no more than there are.
        size_t const k = rng() % 128 == 0 ? h.size() : 1 + rng() % std::min<size_t>(h.size(), 4);
        h.erase_front(k);
      }
      ASSERT_NO_FATAL_FAILURE(h.check());
    }
  }
}

// The header's inline bodies finish the common calls themselves and hand the
// rest to the out-of-line functions. Taking a function's address always gives
// the out-of-line one; read through a volatile pointer, the compiler cannot
// inline it back. Two rings driven by the same operations, one through each
// path, must stay identical: fields, every byte of the block, every iterator.
// The element sizes cover both sides of the inline copy's switch, and the
// pops meet the front in the last slot, where the inline erase steps aside.
TEST(SeqRing, InlineAndOutOfLinePathsAgree)
{
  void (*volatile push_ool)(seq_ring_t*, uint8_t*, size_t) = &seq_ring_push_back;
  void (*volatile erase_ool)(seq_ring_t*, void*, void*) = &seq_ring_erase;
  void* (*volatile front_ool)(seq_ring_t*) = &seq_ring_front;
  void* (*volatile end_ool)(seq_ring_t*) = &seq_ring_end;
  void* (*volatile next_ool)(seq_ring_t*, void*) = &seq_ring_next;
  void* (*volatile at_ool)(seq_ring_t*, uint32_t) = &seq_ring_at;
  size_t (*volatile size_ool)(seq_ring_t*) = &seq_ring_size;

  for (size_t elt_size : {1, 2, 3, 4, 8, 12, 16, 32, 33}) {
    SCOPED_TRACE("elt_size " + std::to_string(elt_size));
    std::mt19937 rng(static_cast<uint32_t>(elt_size));
    // in takes the direct calls and out the calls through the pointers. Each has its own block, so
    // an iterator of one means nothing to the other.
    seq_ring_t in, out;
    seq_ring_init(&in, elt_size);
    seq_ring_init(&out, elt_size);
    uint32_t n = 0;
    for (int step = 0; step < 6000; ++step) {
      SCOPED_TRACE(step);
      bool const filling = (step / 700) % 2 == 0;
      // The ring must hold something for the branches below, which read its front and take a
      // remainder by its size.
      if (seq_ring_size(&in) == 0 || rng() % 100 < (filling ? 70u : 35u)) {
        elt_t e = make_elt(elt_size, n++);
        seq_ring_push_back(&in, e.data(), e.size());
        push_ool(&out, e.data(), e.size());
      } else if (rng() % 4 != 0) {
        // A pop: the erase the inline body handles, except from the last slot.
        seq_ring_erase(&in, seq_ring_front(&in), seq_ring_next(&in, seq_ring_front(&in)));
        erase_ool(&out, front_ool(&out), next_ool(&out, front_ool(&out)));
      } else {
        // k lies in 1..size, so the range is never empty, and k == size clears the ring through
        // its end iterator.
        uint32_t const k = 1 + static_cast<uint32_t>(rng() % seq_ring_size(&in));
        void* const last_in = k == seq_ring_size(&in) ? seq_ring_end(&in) : seq_ring_at(&in, k);
        void* const last_out = k == size_ool(&out) ? end_ool(&out) : at_ool(&out, k);
        seq_ring_erase(&in, seq_ring_front(&in), last_in);
        erase_ool(&out, front_ool(&out), last_out);
      }
      ASSERT_EQ(in.cap, out.cap);
      ASSERT_EQ(in.head, out.head);
      ASSERT_EQ(in.tail, out.tail);
      ASSERT_EQ(seq_ring_size(&in), size_ool(&out));
      // Free slots are compared as well, so both paths must zero alike. The capacities have to be
      // found equal first, or this could read past the smaller block.
      ASSERT_EQ(std::memcmp(in.array, out.array, in.cap * elt_size), 0);
      // The two blocks lie at different addresses, so iterators are compared as byte offsets from
      // their own block.
      auto off = [](seq_ring_t const& r, void* it) { return static_cast<uint8_t*>(it) - r.array; };
      ASSERT_EQ(off(in, seq_ring_front(&in)), off(out, front_ool(&out)));
      ASSERT_EQ(off(in, seq_ring_end(&in)), off(out, end_ool(&out)));
      // Reaches up to 2 * cap - 1, so at() is also asked for positions beyond a full turn, such as
      // 63 with 32 slots.
      uint32_t const probe = static_cast<uint32_t>(rng() % (2 * in.cap));
      ASSERT_EQ(off(in, seq_ring_at(&in, probe)), off(out, at_ool(&out, probe)));
      ASSERT_EQ(off(in, seq_ring_next(&in, seq_ring_at(&in, probe))), off(out, next_ool(&out, at_ool(&out, probe))));
    }
    seq_ring_free(&in, nullptr);
    seq_ring_free(&out, nullptr);
  }
}

TEST(SeqRing, GrowthLaysTheElementsOutOldestFirstFromSlotZero)
{
  struct row {
    char const* name;
    size_t pushes;
    size_t erased;
    size_t more;
    size_t front_slot;
    size_t end_slot;
  };
  // In the wrapped row 20 pushes less 15 erased leave slots 15 to 19. The next 26 fill slots 20 to
  // 31 and then 0 to 13, which makes 31 elements with the front in slot 15 and the end in slot 14.
  for (row c : {row{"not wrapped", 31, 0, 0, 0, 31}, row{"wrapped", 20, 15, 26, 15, 14}}) {
    SCOPED_TRACE(c.name);
    ring_harness h(3);
    seq_ring_t* r = h.ring();
    h.push_n(c.pushes);
    if (c.erased > 0) h.erase_front(c.erased);
    h.push_n(c.more);
    // Full: 31 elements in 32 slots, laid out as given.
    ASSERT_EQ(seq_ring_size(r), 31u);
    ASSERT_EQ(r->cap, 32u);
    ASSERT_EQ(seq_ring_front(r), slot(r, c.front_slot));
    ASSERT_EQ(seq_ring_end(r), slot(r, c.end_slot));
    ASSERT_NO_FATAL_FAILURE(h.check());

    // The 32nd element finds the ring full and forces the growth.
    h.push();
    ASSERT_EQ(r->cap, 64u);
    // Growth starts the counters afresh, so that slot and counter agree: tail 0 and head 32 for 32
    // elements.
    EXPECT_EQ(r->tail, 0u);
    EXPECT_EQ(r->head, 32u);
    // Number of the oldest survivor. In the wrapped row slot 0 must hold element 15 and slot 31
    // element 46, the last of 47 pushed.
    uint32_t const first = static_cast<uint32_t>(c.erased);
    for (uint32_t i = 0; i < 32; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(std::memcmp(slot(r, i), make_elt(3, first + i).data(), 3), 0);
    }
    ASSERT_NO_FATAL_FAILURE(h.check());
  }
}

TEST(SeqRing, NextWrapsFromTheLastSlotToTheFirst)
{
  ring_harness h(3);
  seq_ring_t* r = h.ring();
  // The ring is empty here: next() goes by slots alone and does not stop at the end of the
  // contents.
  EXPECT_EQ(seq_ring_next(r, slot(r, 0)), slot(r, 1));
  EXPECT_EQ(seq_ring_next(r, slot(r, 30)), slot(r, 31));
  EXPECT_EQ(seq_ring_next(r, slot(r, 31)), slot(r, 0));
}

TEST(SeqRing, WrappingEraseZeroesBothRunsAndMovesTheFront)
{
  // 20 elements from slot 30 round to slot 17.
  ring_harness h(3, 30);
  seq_ring_t* r = h.ring();
  h.push_n(20);
  ASSERT_EQ(seq_ring_end(r), slot(r, 18));
  EXPECT_EQ(seq_ring_dist(r, seq_ring_front(r), seq_ring_end(r)), 20);

  // Ten elements from slot 30 are slots 30, 31 and 0 to 7, which leaves the front in slot 8.
  h.erase_front(10);
  EXPECT_EQ(seq_ring_front(r), slot(r, 8));
  EXPECT_EQ(seq_ring_size(r), 10u);
  // These are the first and last slots of the two zeroed runs; check() covers those between.
  for (size_t s : {30u, 31u, 0u, 7u}) EXPECT_TRUE(is_zero(slot(r, s), 3)) << s;
  EXPECT_EQ(r->cap, 32u);
  ASSERT_NO_FATAL_FAILURE(h.check());

  // Takes the remaining ten, so front and end meet in slot 18 while the block keeps its 32 slots.
  h.erase_front(10);
  EXPECT_EQ(seq_ring_front(r), seq_ring_end(r));
  EXPECT_EQ(r->cap, 32u);
  ASSERT_NO_FATAL_FAILURE(h.check());
}

TEST(SeqRing, CountersWrapAt2Pow32)
{
  // Both counters three steps short of the wrap: the elements straddle it.
  ring_harness h(8, UINT32_MAX - 2);
  seq_ring_t* r = h.ring();
  h.push_n(10);
  // 4294967293 + 10 is 2^32 + 7, which leaves 7 in the counter.
  EXPECT_EQ(r->head, 7u);
  EXPECT_EQ(seq_ring_size(r), 10u);
  // 4294967293 % 32 is 29. Three places further the counter itself is 0, hence slot 0 for at(3).
  EXPECT_EQ(seq_ring_front(r), slot(r, 29));
  EXPECT_EQ(seq_ring_at(r, 3), slot(r, 0));
  ASSERT_NO_FATAL_FAILURE(h.check());

  h.erase_front(4);  // tail wraps too
  EXPECT_EQ(r->tail, 1u);
  ASSERT_NO_FATAL_FAILURE(h.check());

  // Six elements are left, and 26 more make 32, one above what 32 slots may hold, so the last push
  // grows the ring.
  h.push_n(26);  // growth from contents that wrapped with the counters
  EXPECT_EQ(r->cap, 64u);
  ASSERT_NO_FATAL_FAILURE(h.check());
}

TEST(SeqRing, EmptyRangeErasePrintsOneLineAndChangesNothing)
{
  struct row {
    char const* name;
    size_t elements;
  };
  for (row c : {row{"empty ring, front to end", 0}, row{"front to front", 5}}) {
    SCOPED_TRACE(c.name);
    ring_harness h(3);
    seq_ring_t* r = h.ring();
    h.push_n(c.elements);
    // A plain copy of the fields that shares the block with r; it is only compared and must not be
    // freed.
    seq_ring_t const before = *r;
    // Capture covers the erase alone, so the comparison below sees exactly what that call printed.
    testing::internal::CaptureStdout();
    seq_ring_erase(r, seq_ring_front(r), c.elements == 0 ? seq_ring_end(r) : seq_ring_front(r));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Start iterator equal to end iterator\n");
    EXPECT_EQ(r->head, before.head);
    EXPECT_EQ(r->tail, before.tail);
    EXPECT_EQ(r->array, before.array);
    ASSERT_NO_FATAL_FAILURE(h.check());
  }
}

TEST(SeqRing, EqualIsIdentity)
{
  ring_harness h(3);
  seq_ring_t* r = h.ring();
  // Equal bytes in two slots are not enough: the comparison is of places, not contents.
  EXPECT_FALSE(seq_ring_equal(slot(r, 0), slot(r, 1)));  // both zero
  EXPECT_TRUE(seq_ring_equal(seq_ring_front(r), slot(r, 0)));
}

// The release callback gets only the element, so the list it fills is reached through this
// pointer. It must be set before seq_ring_free runs with the callback.
std::vector<elt_t>* g_released;

void record_release(void* it)
{
  uint8_t const* p = static_cast<uint8_t const*>(it);
  // Copies the bytes out, because the block does not outlive the free. The length 3 is fixed here
  // and has to match the rings that use this callback.
  g_released->emplace_back(p, p + 3);
}

TEST(SeqRing, FreeHandsEachElementOverOldestFirst)
{
  std::vector<elt_t> released;
  g_released = &released;

  seq_ring_t r;
  seq_ring_init(&r, 3);
  // An empty ring has nothing to hand over, so the callback must not run at all.
  seq_ring_free(&r, record_release);
  EXPECT_TRUE(released.empty());

  // Contents that wrap: 10 elements from slot 28.
  seq_ring_init(&r, 3);
  // Slots 28 to 31 take the first four elements and slots 0 to 5 the other six, so oldest first
  // differs from the order in memory.
  r.head = r.tail = 28;
  std::vector<elt_t> pushed;
  for (uint32_t n = 0; n < 10; ++n) {
    pushed.push_back(make_elt(3, n));
    seq_ring_push_back(&r, pushed.back().data(), 3);
  }
  seq_ring_free(&r, record_release);
  EXPECT_EQ(released, pushed);
  g_released = nullptr;
}

TEST(SeqRing, AllocatesZeroedBlocksOnlyAtInitAndGrowth)
{
  // Reset comes before the harness and the snapshot after its scope, so the first block and the
  // final free are both counted.
  alloc_hook::reset();
  {
    ring_harness h(3);
    // The 32nd push grows the ring to 64 slots and the 64th to 128, where 127 elements fit.
    h.push_n(100);
    h.erase_front(90);  // never shrinks
    h.push_n(20);
  }
  alloc_hook::counts const c = alloc_hook::snapshot();
  EXPECT_EQ(c.sizes, (std::vector<size_t>{32 * 3, 64 * 3, 128 * 3}));
  // Two old blocks go at the growths and the last one with the ring.
  EXPECT_EQ(c.frees, 3u);
}

seq_ring_t* filled(size_t elt_size, uint32_t n, uint32_t counters = 0)
{
  // Leaked on purpose: the death test's child process stops anyway.
  seq_ring_t* r = static_cast<seq_ring_t*>(std::malloc(sizeof(seq_ring_t)));
  seq_ring_init(r, elt_size);
  // Chooses the front slot: counters 30 and ten elements occupy slots 30, 31 and 0 to 7.
  r->head = r->tail = counters;
  for (uint32_t i = 0; i < n; ++i) {
    elt_t e = make_elt(elt_size, i);
    seq_ring_push_back(r, e.data(), e.size());
  }
  return r;
}

// Makes pointers that the iterator calls would not give out, such as one inside a slot or past the
// block.
uint8_t* byte_at(void* it, ptrdiff_t off) { return static_cast<uint8_t*>(it) + off; }

TEST(SeqRingDeathTest, ContractViolationsStopWithTheirCondition)
{
  // run is a plain function pointer, so its lambda can capture nothing and builds its own ring.
  // cond is the condition as the failure prints it, and note the message after it, or null when
  // none is expected.
  struct death_case {
    char const* name;
    void (*run)();
    char const* cond;
    char const* note;
  };
  // Matched as text, so its spacing has to equal the condition in the source character for
  // character.
  static char const not_front[] = "it_start == r->array + mask(r->cap,r->tail)*r->elt_size";
  static death_case const cases[] = {
      {"init of no record", [] { seq_ring_init(nullptr, 4); }, "r != NULL", nullptr},
      {"init with element size 0",
       [] {
         seq_ring_t r;
         seq_ring_init(&r, 0);
       },
       "elt_size > 0", nullptr},
      {"free of no record", [] { seq_ring_free(nullptr, nullptr); }, "cb != NULL", nullptr},
      {"push into no record",
       [] {
         uint8_t v[4] = {};
         seq_ring_push_back(nullptr, v, 4);
       },
       "r != NULL", nullptr},
      {"push of the wrong length",
       [] {
         uint8_t v[4] = {};
         seq_ring_push_back(filled(4, 0), v, 5);
       },
       "len == r->elt_size", nullptr},
      {"push of no data", [] { seq_ring_push_back(filled(4, 0), nullptr, 4); }, "data != NULL", nullptr},
      {"erase in no record",
       [] {
         seq_ring_t* r = filled(4, 3);
         seq_ring_erase(nullptr, seq_ring_front(r), seq_ring_end(r));
       },
       "r != NULL", nullptr},
      {"erase to no end",
       [] {
         seq_ring_t* r = filled(4, 3);
         seq_ring_erase(r, seq_ring_front(r), nullptr);
       },
       "it_end != NULL", nullptr},
      {"erase not from the front",
       [] {
         seq_ring_t* r = filled(4, 3);
         seq_ring_erase(r, seq_ring_at(r, 1), seq_ring_end(r));
       },
       not_front, "Only deletions from tail implemented"},
      {"empty erase not at the front",
       [] {
         seq_ring_t* r = filled(4, 3);
         seq_ring_erase(r, seq_ring_at(r, 1), seq_ring_at(r, 1));
       },
       not_front, "Only deletions from tail implemented"},
      {"erase to beyond the block",
       [] {
         // Position 33 is above the capacity of 32, whereas 32 itself passes this condition and is
         // caught by a later one.
         seq_ring_t* r = filled(4, 3);
         seq_ring_erase(r, seq_ring_front(r), byte_at(r->array, 33 * 4));
       },
       "end_pos <= r->cap", nullptr},
      {"erase to inside the front slot",
       [] {
         seq_ring_t* r = filled(4, 3);
         // One byte on is another address but still slot 0, so the range would hold no whole
         // element.
         seq_ring_erase(r, seq_ring_front(r), byte_at(seq_ring_front(r), 1));
       },
       "end_pos != start_pos", nullptr},
      {"erase to just past the block",
       [] {
         // Position 32 passes the capacity test, but a tail moved on to there is masked to slot 0
         // and does not match it.
         seq_ring_t* r = filled(4, 10, 30);
         seq_ring_erase(r, seq_ring_front(r), byte_at(r->array, 32 * 4));
       },
       "mask(r->cap, r->tail) == end_pos", nullptr},
      {"pop from the last slot to just past the block",
       [] {
         // The elements lie in slots 31 and 0. next() would give slot 0 as the end, while adding
         // one element's bytes gives position 32.
         seq_ring_t* r = filled(4, 2, 31);
         seq_ring_erase(r, seq_ring_front(r), byte_at(seq_ring_front(r), 4));
       },
       "mask(r->cap, r->tail) == end_pos", nullptr},
      {"pop from an empty ring",
       [] {
         seq_ring_t* r = filled(4, 0);
         seq_ring_erase(r, seq_ring_front(r), byte_at(seq_ring_front(r), 4));
       },
       "num_erase <= seq_ring_size(r)", "it_end lies behind the end"},
      {"erase to behind the end",
       [] {
         // Position 5 is a real slot but a free one: the range would take five elements from a
         // ring of three.
         seq_ring_t* r = filled(4, 3);
         seq_ring_erase(r, seq_ring_front(r), seq_ring_at(r, 5));
       },
       "num_erase <= seq_ring_size(r)", "it_end lies behind the end"},
      {"size of no record", [] { (void)seq_ring_size(nullptr); }, "r != NULL", nullptr},
      {"front of no record", [] { (void)seq_ring_front(nullptr); }, "r != NULL", nullptr},
      {"end of no record", [] { (void)seq_ring_end(nullptr); }, "r != NULL", nullptr},
      {"at in no record", [] { (void)seq_ring_at(nullptr, 0); }, "r != NULL", nullptr},
      {"next in no record",
       [] {
         seq_ring_t* r = filled(4, 3);
         (void)seq_ring_next(nullptr, seq_ring_front(r));
       },
       "r != NULL", nullptr},
      {"next of no iterator", [] { (void)seq_ring_next(filled(4, 3), nullptr); }, "it != NULL", nullptr},
      {"dist in no record",
       [] {
         seq_ring_t* r = filled(4, 3);
         (void)seq_ring_dist(nullptr, seq_ring_front(r), seq_ring_end(r));
       },
       "r != NULL", nullptr},
      {"dist from no first",
       [] {
         seq_ring_t* r = filled(4, 3);
         (void)seq_ring_dist(r, nullptr, seq_ring_end(r));
       },
       "first != NULL", nullptr},
      {"dist to no last",
       [] {
         seq_ring_t* r = filled(4, 3);
         (void)seq_ring_dist(r, seq_ring_front(r), nullptr);
       },
       "last != NULL", nullptr},
      {"swap is not provided",
       [] {
         seq_ring_t* r = filled(4, 3);
         seq_ring_swap(r, seq_ring_at(r, 0), seq_ring_at(r, 1));
       },
       "false", "Not implemented"},
      // Allocation failures, injected by the allocator hook.
      {"init cannot allocate",
       [] {
         seq_ring_t r;
         alloc_hook::fail_nth(1);
         seq_ring_init(&r, 4);
       },
       "tmp_buffer != NULL", nullptr},
      {"growth cannot allocate",
       [] {
         seq_ring_t* r = filled(4, 31);
         uint8_t v[4] = {};
         // Armed only after filled() has made its own allocation, so the one that fails is the
         // growth caused by the 32nd element.
         alloc_hook::fail_nth(1);
         seq_ring_push_back(r, v, 4);
       },
       "tmp_buffer != NULL", nullptr},
  };
  for (death_case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string re = test_support::assertion_re(c.cond);
    if (c.note != nullptr) re.append(" ").append(test_support::quote_re(c.note));
    // The case runs in a child process, so neither its leaked ring nor an armed allocation failure
    // reaches the next case.
    EXPECT_DEATH(c.run(), re);
  }
}

}  // namespace
