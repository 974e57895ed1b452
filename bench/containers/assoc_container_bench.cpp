// assoc_rb_tree and bi_map against the standard containers doing the same
// work: 1e6 distinct, scrambled 8-byte keys inserted, then every one
// extracted in another scrambled order. Each iteration builds and empties a
// fresh container, so allocation is part of what is measured. The
// "insert_ns" and "extract_ns" counters split an iteration's time per entry.
//
// Run with repetitions and read the medians; the machine is shared:
//   assoc_container_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "util/alg_ds/ds/assoc_container/assoc_rb_tree.h"
#include "util/alg_ds/ds/assoc_container/bimap.h"

namespace {

constexpr size_t kEntries = 1'000'000;

// A bijection on 64-bit words, so distinct inputs give distinct keys.
uint64_t splitmix64(uint64_t x)
{
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

struct workload {
  std::vector<uint64_t> keys1;        // insertion order
  std::vector<uint64_t> keys2;        // partner of keys1[i] in the maps
  std::vector<size_t> extract_order;  // a permutation of 0..n-1
  std::vector<bool> by_right;         // bi_map: extract by key2 instead of key1
};

workload const& load()
{
  static workload const w = [] {
    workload x;
    x.keys1.resize(kEntries);
    x.keys2.resize(kEntries);
    x.extract_order.resize(kEntries);
    x.by_right.resize(kEntries);
    std::mt19937_64 rng(20240601);
    for (size_t i = 0; i < kEntries; ++i) {
      x.keys1[i] = splitmix64(i);
      x.keys2[i] = splitmix64(i + (uint64_t{1} << 40));
      x.extract_order[i] = i;
      x.by_right[i] = (rng() & 1) != 0;
    }
    std::shuffle(x.extract_order.begin(), x.extract_order.end(), rng);
    return x;
  }();
  return w;
}

int cmp_u64(void const* a, void const* b)
{
  uint64_t x, y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, b, sizeof y);
  return x < y ? 1 : (x > y ? -1 : 0);
}

void* as_value(uint64_t k) { return reinterpret_cast<void*>(static_cast<uintptr_t>(k)); }

using clock_type = std::chrono::steady_clock;

double ns_since(clock_type::time_point t0)
{
  return std::chrono::duration<double, std::nano>(clock_type::now() - t0).count();
}

void report(benchmark::State& st, double insert_ns, double extract_ns)
{
  double const n = static_cast<double>(st.iterations()) * static_cast<double>(kEntries);
  st.counters["insert_ns"] = insert_ns / n;
  st.counters["extract_ns"] = extract_ns / n;
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kEntries));
}

void BM_assoc_rb_tree(benchmark::State& st)
{
  workload const& w = load();
  double ins = 0, ext = 0;
  for (auto _ : st) {
    assoc_rb_tree_t t;
    assoc_rb_tree_init(&t, sizeof(uint64_t), cmp_u64, nullptr);
    auto t0 = clock_type::now();
    for (uint64_t k : w.keys1) assoc_rb_tree_insert(&t, &k, sizeof k, as_value(k));
    ins += ns_since(t0);
    t0 = clock_type::now();
    for (size_t i : w.extract_order) benchmark::DoNotOptimize(assoc_rb_tree_extract(&t, &w.keys1[i]));
    ext += ns_since(t0);
    assoc_rb_tree_free(&t);
  }
  report(st, ins, ext);
}

void BM_std_multimap(benchmark::State& st)
{
  workload const& w = load();
  double ins = 0, ext = 0;
  for (auto _ : st) {
    std::multimap<uint64_t, void*> m;
    auto t0 = clock_type::now();
    for (uint64_t k : w.keys1) m.emplace(k, as_value(k));
    ins += ns_since(t0);
    t0 = clock_type::now();
    for (size_t i : w.extract_order) {
      auto const it = m.find(w.keys1[i]);
      benchmark::DoNotOptimize(it->second);
      m.erase(it);
    }
    ext += ns_since(t0);
  }
  report(st, ins, ext);
}

void free_value(void* key, void* value)
{
  (void)key;
  free(value);
}

void BM_bi_map(benchmark::State& st)
{
  workload const& w = load();
  double ins = 0, ext = 0;
  for (auto _ : st) {
    bi_map_t m;
    bi_map_init(&m, sizeof(uint64_t), sizeof(uint64_t), cmp_u64, cmp_u64, free_value, free_value);
    auto t0 = clock_type::now();
    for (size_t i = 0; i < kEntries; ++i)
      bi_map_insert(&m, &w.keys1[i], sizeof(uint64_t), &w.keys2[i], sizeof(uint64_t));
    ins += ns_since(t0);
    t0 = clock_type::now();
    for (size_t i : w.extract_order) {
      void* const other = w.by_right[i] ? bi_map_extract_right(&m, &w.keys2[i], sizeof(uint64_t))
                                        : bi_map_extract_left(&m, &w.keys1[i], sizeof(uint64_t));
      benchmark::DoNotOptimize(other);
      free(other);
    }
    ext += ns_since(t0);
    bi_map_free(&m);
  }
  report(st, ins, ext);
}

// Two std::maps kept in step by hand: what a caller would write instead.
void BM_two_std_maps(benchmark::State& st)
{
  workload const& w = load();
  double ins = 0, ext = 0;
  for (auto _ : st) {
    std::map<uint64_t, uint64_t> left, right;
    auto t0 = clock_type::now();
    for (size_t i = 0; i < kEntries; ++i) {
      left.emplace(w.keys1[i], w.keys2[i]);
      right.emplace(w.keys2[i], w.keys1[i]);
    }
    ins += ns_since(t0);
    t0 = clock_type::now();
    for (size_t i : w.extract_order) {
      if (w.by_right[i]) {
        auto const it = right.find(w.keys2[i]);
        uint64_t const k1 = it->second;
        right.erase(it);
        left.erase(left.find(k1));
        benchmark::DoNotOptimize(k1);
      } else {
        auto const it = left.find(w.keys1[i]);
        uint64_t const k2 = it->second;
        left.erase(it);
        right.erase(right.find(k2));
        benchmark::DoNotOptimize(k2);
      }
    }
    ext += ns_since(t0);
  }
  report(st, ins, ext);
}

BENCHMARK(BM_assoc_rb_tree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_std_multimap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bi_map)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_two_std_maps)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
