// The sequence containers against their standard-library counterparts, in the
// same run: push_back into seq_arr versus std::vector, and a FIFO at a steady
// 1000 elements on seq_ring versus std::deque. Run with repetitions and read
// the medians; the machine is shared.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "util/alg_ds/ds/seq_container/seq_arr.h"
#include "util/alg_ds/ds/seq_container/seq_ring.h"

namespace {

constexpr int64_t kPushes = 1'000'000;
constexpr uint32_t kFifoLen = 1000;

void BM_SeqArrPushBack(benchmark::State& state)
{
  for (auto _ : state) {
    seq_arr_t arr;
    seq_arr_init(&arr, sizeof(uint64_t));
    for (uint64_t i = 0; i < kPushes; ++i) seq_arr_push_back(&arr, &i, sizeof i);
    benchmark::DoNotOptimize(arr.data);
    benchmark::ClobberMemory();
    seq_arr_free(&arr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * kPushes);
}
BENCHMARK(BM_SeqArrPushBack)->Unit(benchmark::kMillisecond);

void BM_VectorPushBack(benchmark::State& state)
{
  for (auto _ : state) {
    std::vector<uint64_t> v;
    for (uint64_t i = 0; i < kPushes; ++i) v.push_back(i);
    benchmark::DoNotOptimize(v.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kPushes);
}
BENCHMARK(BM_VectorPushBack)->Unit(benchmark::kMillisecond);

// The byte copy of an element whose size is known only at run time: 8 and 16
// bytes take a fixed-size copy, 12 and 24 the general memcpy.
void BM_SeqArrPushBackEltSize(benchmark::State& state)
{
  size_t const elt_size = static_cast<size_t>(state.range(0));
  uint8_t elt[64] = {1, 2, 3};
  for (auto _ : state) {
    seq_arr_t arr;
    seq_arr_init(&arr, elt_size);
    for (int64_t i = 0; i < kPushes; ++i) {
      std::memcpy(elt, &i, sizeof i);  // a whole word: no partial store before the copy's load
      seq_arr_push_back(&arr, elt, elt_size);
    }
    benchmark::DoNotOptimize(arr.data);
    benchmark::ClobberMemory();
    seq_arr_free(&arr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * kPushes);
}
BENCHMARK(BM_SeqArrPushBackEltSize)->Arg(8)->Arg(12)->Arg(16)->Arg(24)->Unit(benchmark::kMillisecond);

// One iteration is one push at the back and one erase at the front.
void BM_SeqRingFifo(benchmark::State& state)
{
  seq_ring_t ring;
  seq_ring_init(&ring, sizeof(uint64_t));
  uint64_t next = 0;
  for (; next < kFifoLen; ++next) seq_ring_push_back(&ring, reinterpret_cast<uint8_t*>(&next), sizeof next);
  for (auto _ : state) {
    seq_ring_push_back(&ring, reinterpret_cast<uint8_t*>(&next), sizeof next);
    ++next;
    void* const front = seq_ring_front(&ring);
    seq_ring_erase(&ring, front, seq_ring_next(&ring, front));
  }
  benchmark::DoNotOptimize(ring.array);
  seq_ring_free(&ring, nullptr);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SeqRingFifo);

void BM_DequeFifo(benchmark::State& state)
{
  std::deque<uint64_t> q;
  uint64_t next = 0;
  for (; next < kFifoLen; ++next) q.push_back(next);
  for (auto _ : state) {
    q.push_back(next++);
    q.pop_front();
  }
  benchmark::DoNotOptimize(q.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DequeFifo);

// The same FIFO with erases of 16 elements at a time: one erase call covers
// many elements, which is where the ring's zeroing without moves pays off.
void BM_SeqRingFifoBatch16(benchmark::State& state)
{
  seq_ring_t ring;
  seq_ring_init(&ring, sizeof(uint64_t));
  uint64_t next = 0;
  for (; next < kFifoLen; ++next) seq_ring_push_back(&ring, reinterpret_cast<uint8_t*>(&next), sizeof next);
  for (auto _ : state) {
    for (int i = 0; i < 16; ++i, ++next) seq_ring_push_back(&ring, reinterpret_cast<uint8_t*>(&next), sizeof next);
    seq_ring_erase(&ring, seq_ring_front(&ring), seq_ring_at(&ring, 16));
  }
  benchmark::DoNotOptimize(ring.array);
  seq_ring_free(&ring, nullptr);
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_SeqRingFifoBatch16);

void BM_DequeFifoBatch16(benchmark::State& state)
{
  std::deque<uint64_t> q;
  uint64_t next = 0;
  for (; next < kFifoLen; ++next) q.push_back(next);
  for (auto _ : state) {
    for (int i = 0; i < 16; ++i) q.push_back(next++);
    q.erase(q.begin(), q.begin() + 16);
  }
  benchmark::DoNotOptimize(q.size());
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_DequeFifoBatch16);

}  // namespace

BENCHMARK_MAIN();
