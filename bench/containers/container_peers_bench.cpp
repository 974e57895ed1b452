// The tree's containers beside the standard library and Boost doing the same
// work, in one binary so that every ratio comes from one run. Names read
// <container>/<work>/<implementation>/n:<elements>:
//
//   seq_arr/push_back         N 8-byte pushes into a fresh array, then release
//                             (std::vector<uint64_t>)
//   .../<ours>_out_of_line    the same work through the out-of-line functions,
//                             as a host reaches them when it does not inline
//                             the header's bodies: what the call boundary costs
//   seq_ring/fifo             steady FIFO holding 1000 elements, N pushes and N
//                             pops (std::deque, boost::circular_buffer)
//   seq_ring/fill_drain       N pushes into a fresh ring, then N pops; the
//                             circular buffer grows by doubling from 32 slots
//                             as the ring does, since it cannot grow by itself
//   assoc_rb_tree/insert_extract  N distinct scrambled keys inserted, then
//                             each extracted in another scrambled order
//                             (std::multimap)
//   bi_map/insert_extract     the same pairs, extracted by the left key
//                             (boost::bimap)
//
// Built a second time as container_peers_bench_lto, with the containers
// compiled into the binary for link-time inlining: its names start with
// <container>_lto, and the difference is what the call boundary costs.
//
// Every variant is checked once against a std:: oracle before it is timed;
// one that disagrees reports an error instead of a figure. An iteration does
// the whole work for N elements; the report divides by N.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <boost/bimap.hpp>
#include <boost/bimap/set_of.hpp>
#include <boost/circular_buffer.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "util/alg_ds/ds/assoc_container/assoc_rb_tree.h"
#include "util/alg_ds/ds/assoc_container/bimap.h"
#include "util/alg_ds/ds/seq_container/seq_arr.h"
#include "util/alg_ds/ds/seq_container/seq_ring.h"

namespace {

constexpr int64_t kSizes[] = {1'000, 100'000, 1'000'000};
constexpr size_t kFifoHeld = 1000;

// glibc merges the blocks parked in its fast bins on the next large
// allocation; after a tree of 1e6 entries that is a pause of up to seconds,
// which would land on whichever benchmark the shuffle runs next. Every
// benchmark settles its own heap after its timed loop.
void settle_heap()
{
  void* const p = malloc(size_t{1} << 20);
  benchmark::DoNotOptimize(p);
  free(p);
}

// Called after the timed loop.
void report(benchmark::State& st, size_t n)
{
  settle_heap();
  st.counters["elements"] = static_cast<double>(n);
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(n));
}

// --- seq_arr --------------------------------------------------------------------

bool seq_arr_ok(size_t n)
{
  seq_arr_t arr;
  seq_arr_init(&arr, sizeof(uint64_t));
  for (uint64_t i = 0; i < n; ++i) seq_arr_push_back(&arr, &i, sizeof i);
  bool ok = seq_arr_size(&arr) == n;
  for (uint32_t i = 0; ok && i < n; ++i) {
    uint64_t v;
    memcpy(&v, seq_arr_at(&arr, i), sizeof v);
    ok = v == i;
  }
  seq_arr_free(&arr, nullptr);
  return ok;
}

void bm_seq_arr_push(benchmark::State& st)
{
  size_t const n = static_cast<size_t>(st.range(0));
  if (!seq_arr_ok(n)) return st.SkipWithError("seq_arr lost or reordered elements");
  for (auto _ : st) {
    seq_arr_t arr;
    seq_arr_init(&arr, sizeof(uint64_t));
    for (uint64_t i = 0; i < n; ++i) seq_arr_push_back(&arr, &i, sizeof i);
    benchmark::DoNotOptimize(arr.data);
    benchmark::ClobberMemory();
    seq_arr_free(&arr, nullptr);
  }
  report(st, n);
}

// The out-of-line functions, reached through their addresses: read from a
// volatile, the pointers cannot be folded back into the inline bodies.
struct out_of_line {
  void (*seq_arr_push_back)(seq_arr_t*, void*, size_t);
  void (*seq_ring_push_back)(seq_ring_t*, uint8_t*, size_t);
  void (*seq_ring_erase)(seq_ring_t*, void*, void*);
  void* (*seq_ring_front)(seq_ring_t*);
  void* (*seq_ring_next)(seq_ring_t*, void*);
  size_t (*seq_ring_size)(seq_ring_t*);
};

out_of_line ool()
{
  static out_of_line const volatile fns = {&seq_arr_push_back, &seq_ring_push_back, &seq_ring_erase,
                                           &seq_ring_front,    &seq_ring_next,      &seq_ring_size};
  return out_of_line{fns.seq_arr_push_back, fns.seq_ring_push_back, fns.seq_ring_erase,
                     fns.seq_ring_front,    fns.seq_ring_next,      fns.seq_ring_size};
}

void bm_seq_arr_push_ool(benchmark::State& st)
{
  size_t const n = static_cast<size_t>(st.range(0));
  if (!seq_arr_ok(n)) return st.SkipWithError("seq_arr lost or reordered elements");
  out_of_line const f = ool();
  for (auto _ : st) {
    seq_arr_t arr;
    seq_arr_init(&arr, sizeof(uint64_t));
    for (uint64_t i = 0; i < n; ++i) f.seq_arr_push_back(&arr, &i, sizeof i);
    benchmark::DoNotOptimize(arr.data);
    benchmark::ClobberMemory();
    seq_arr_free(&arr, nullptr);
  }
  report(st, n);
}

void bm_vector_push(benchmark::State& st)
{
  size_t const n = static_cast<size_t>(st.range(0));
  for (auto _ : st) {
    std::vector<uint64_t> v;
    for (uint64_t i = 0; i < n; ++i) v.push_back(i);
    benchmark::DoNotOptimize(v.data());
    benchmark::ClobberMemory();
  }
  report(st, n);
}

// --- FIFOs ------------------------------------------------------------------------

// The three queues behind one face, so each workload is written once.
struct ring_q {
  seq_ring_t r;
  ring_q() { seq_ring_init(&r, sizeof(uint64_t)); }
  ~ring_q() { seq_ring_free(&r, nullptr); }
  ring_q(ring_q const&) = delete;
  ring_q& operator=(ring_q const&) = delete;
  void push(uint64_t v) { seq_ring_push_back(&r, reinterpret_cast<uint8_t*>(&v), sizeof v); }
  uint64_t pop()
  {
    void* const front = seq_ring_front(&r);
    uint64_t v;
    memcpy(&v, front, sizeof v);
    seq_ring_erase(&r, front, seq_ring_next(&r, front));
    return v;
  }
  size_t size() { return seq_ring_size(&r); }
};

// ring_q through the out-of-line functions.
struct ring_ool_q {
  seq_ring_t r;
  out_of_line const f = ool();
  ring_ool_q() { seq_ring_init(&r, sizeof(uint64_t)); }
  ~ring_ool_q() { seq_ring_free(&r, nullptr); }
  ring_ool_q(ring_ool_q const&) = delete;
  ring_ool_q& operator=(ring_ool_q const&) = delete;
  void push(uint64_t v) { f.seq_ring_push_back(&r, reinterpret_cast<uint8_t*>(&v), sizeof v); }
  uint64_t pop()
  {
    void* const front = f.seq_ring_front(&r);
    uint64_t v;
    memcpy(&v, front, sizeof v);
    f.seq_ring_erase(&r, front, f.seq_ring_next(&r, front));
    return v;
  }
  size_t size() { return f.seq_ring_size(&r); }
};

struct deque_q {
  std::deque<uint64_t> q;
  void push(uint64_t v) { q.push_back(v); }
  uint64_t pop()
  {
    uint64_t const v = q.front();
    q.pop_front();
    return v;
  }
  size_t size() const { return q.size(); }
};

// A circular buffer has a fixed capacity; a queue of unknown length doubles
// it when full, as seq_ring does, starting from the same 32 slots.
struct circular_q {
  boost::circular_buffer<uint64_t> q{32};
  void push(uint64_t v)
  {
    if (q.full()) q.set_capacity(2 * q.capacity());
    q.push_back(v);
  }
  uint64_t pop()
  {
    uint64_t const v = q.front();
    q.pop_front();
    return v;
  }
  size_t size() const { return q.size(); }
};

// Pushes and pops through a queue in the pattern of both workloads and checks
// that the values come out in order.
template <typename Q>
bool fifo_ok(size_t n)
{
  Q q;
  uint64_t next_in = 0, next_out = 0;
  for (; next_in < kFifoHeld; ++next_in) q.push(next_in);
  for (size_t i = 0; i < n; ++i) {
    q.push(next_in++);
    if (q.pop() != next_out++) return false;
  }
  while (q.size() > 0)
    if (q.pop() != next_out++) return false;
  return next_out == next_in;
}

template <typename Q>
void bm_fifo(benchmark::State& st)
{
  size_t const n = static_cast<size_t>(st.range(0));
  if (!fifo_ok<Q>(n)) return st.SkipWithError("queue lost or reordered elements");
  Q q;
  uint64_t next = 0;
  for (; next < kFifoHeld; ++next) q.push(next);
  for (auto _ : st) {
    for (size_t i = 0; i < n; ++i) {
      q.push(next++);
      benchmark::DoNotOptimize(q.pop());
    }
  }
  report(st, n);
}

template <typename Q>
void bm_fill_drain(benchmark::State& st)
{
  size_t const n = static_cast<size_t>(st.range(0));
  if (!fifo_ok<Q>(n)) return st.SkipWithError("queue lost or reordered elements");
  for (auto _ : st) {
    Q q;
    for (uint64_t i = 0; i < n; ++i) q.push(i);
    for (size_t i = 0; i < n; ++i) benchmark::DoNotOptimize(q.pop());
  }
  report(st, n);
}

// --- Associative ------------------------------------------------------------------

// A bijection on 64-bit words, so distinct inputs give distinct keys.
uint64_t splitmix64(uint64_t x)
{
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

struct pairs {
  std::vector<uint64_t> left, right;  // pair i is (left[i], right[i]), in insertion order
  std::vector<uint64_t> extract;      // left keys in extraction order
};

pairs const& pairs_of(size_t n)
{
  static std::map<size_t, pairs> cache;
  auto [it, fresh] = cache.try_emplace(n);
  if (fresh) {
    pairs& p = it->second;
    p.left.resize(n);
    p.right.resize(n);
    for (size_t i = 0; i < n; ++i) {
      p.left[i] = splitmix64(i);
      p.right[i] = splitmix64(i + (uint64_t{1} << 40));
    }
    p.extract = p.left;
    std::mt19937_64 rng(20240601 + n);
    std::shuffle(p.extract.begin(), p.extract.end(), rng);
  }
  return it->second;
}

int cmp_u64(void const* a, void const* b)
{
  uint64_t x, y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, b, sizeof y);
  return x < y ? 1 : (x > y ? -1 : 0);
}

void* as_value(uint64_t k) { return reinterpret_cast<void*>(static_cast<uintptr_t>(k)); }

// Our tree, with the value of each entry being its own key.
template <bool check>
bool tree_round(pairs const& p)
{
  assoc_rb_tree_t t;
  assoc_rb_tree_init(&t, sizeof(uint64_t), cmp_u64, nullptr);
  for (uint64_t k : p.left) assoc_rb_tree_insert(&t, &k, sizeof k, as_value(k));
  bool ok = true;
  if (check) {
    // In order, and all there.
    std::vector<uint64_t> sorted = p.left;
    std::sort(sorted.begin(), sorted.end());
    size_t i = 0;
    for (void* it = assoc_rb_tree_front(&t); it != assoc_rb_tree_end(&t); it = assoc_rb_tree_next(&t, it), ++i) {
      uint64_t k;
      memcpy(&k, assoc_rb_tree_key(&t, it), sizeof k);
      ok = ok && i < sorted.size() && k == sorted[i];
    }
    ok = ok && i == sorted.size();
  }
  for (uint64_t k : p.extract) {
    void* const v = assoc_rb_tree_extract(&t, &k);
    if (check) ok = ok && v == as_value(k);
    benchmark::DoNotOptimize(v);
  }
  if (check) ok = ok && assoc_rb_tree_size(&t) == 0;
  assoc_rb_tree_free(&t);
  return ok;
}

void bm_tree(benchmark::State& st)
{
  pairs const& p = pairs_of(static_cast<size_t>(st.range(0)));
  if (!tree_round<true>(p)) return st.SkipWithError("assoc_rb_tree disagrees with the oracle");
  for (auto _ : st) tree_round<false>(p);
  report(st, p.left.size());
}

void bm_multimap(benchmark::State& st)
{
  pairs const& p = pairs_of(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    std::multimap<uint64_t, void*> m;
    for (uint64_t k : p.left) m.emplace(k, as_value(k));
    for (uint64_t k : p.extract) {
      auto const it = m.find(k);
      benchmark::DoNotOptimize(it->second);
      m.erase(it);
    }
  }
  report(st, p.left.size());
}

template <bool check>
bool bimap_round(pairs const& p, std::map<uint64_t, uint64_t> const* oracle)
{
  bi_map_t m;
  bi_map_init(&m, sizeof(uint64_t), sizeof(uint64_t), cmp_u64, cmp_u64, nullptr, nullptr);
  size_t const n = p.left.size();
  for (size_t i = 0; i < n; ++i) bi_map_insert(&m, &p.left[i], sizeof(uint64_t), &p.right[i], sizeof(uint64_t));
  bool ok = !check || bi_map_size(&m) == n;
  for (uint64_t k : p.extract) {
    void* const other = bi_map_extract_left(&m, &k, sizeof k);
    if (check) {
      uint64_t v;
      memcpy(&v, other, sizeof v);
      ok = ok && oracle->at(k) == v;
    }
    benchmark::DoNotOptimize(other);
    free(other);
  }
  if (check) ok = ok && bi_map_size(&m) == 0;
  bi_map_free(&m);
  return ok;
}

void bm_bi_map(benchmark::State& st)
{
  pairs const& p = pairs_of(static_cast<size_t>(st.range(0)));
  std::map<uint64_t, uint64_t> oracle;
  for (size_t i = 0; i < p.left.size(); ++i) oracle.emplace(p.left[i], p.right[i]);
  if (!bimap_round<true>(p, &oracle)) return st.SkipWithError("bi_map disagrees with the oracle");
  for (auto _ : st) bimap_round<false>(p, nullptr);
  report(st, p.left.size());
}

using boost_bimap = boost::bimap<boost::bimaps::set_of<uint64_t>, boost::bimaps::set_of<uint64_t>>;

void bm_boost_bimap(benchmark::State& st)
{
  pairs const& p = pairs_of(static_cast<size_t>(st.range(0)));
  size_t const n = p.left.size();
  {
    boost_bimap m;
    for (size_t i = 0; i < n; ++i) m.insert(boost_bimap::value_type(p.left[i], p.right[i]));
    bool ok = m.size() == n;
    for (size_t i = 0; i < n && ok; ++i) ok = m.left.at(p.left[i]) == p.right[i] && m.right.at(p.right[i]) == p.left[i];
    if (!ok) return st.SkipWithError("boost::bimap disagrees with the oracle");
  }
  for (auto _ : st) {
    boost_bimap m;
    for (size_t i = 0; i < n; ++i) m.insert(boost_bimap::value_type(p.left[i], p.right[i]));
    for (uint64_t k : p.extract) {
      auto const it = m.left.find(k);
      benchmark::DoNotOptimize(it->second);
      m.left.erase(it);
    }
  }
  report(st, n);
}

// --- Registration -----------------------------------------------------------------

#ifdef PKT_SM_BENCH_INLINED
constexpr char kSuffix[] = "_lto";
#else
constexpr char kSuffix[] = "";
#endif

// name is "<container>/<work>/<implementation>"; the suffix goes after the
// container.
void add(std::string name, void (*fn)(benchmark::State&))
{
  name.insert(name.find('/'), kSuffix);
  auto* b = benchmark::RegisterBenchmark(name.c_str(), fn);
  for (int64_t n : kSizes) b->Arg(n);
  b->ArgName("n")->Unit(benchmark::kMicrosecond);
}

void register_all()
{
  add("seq_arr/push_back/seq_arr", bm_seq_arr_push);
  add("seq_arr/push_back/seq_arr_out_of_line", bm_seq_arr_push_ool);
  add("seq_arr/push_back/std_vector", bm_vector_push);
  add("seq_ring/fifo/seq_ring", bm_fifo<ring_q>);
  add("seq_ring/fifo/seq_ring_out_of_line", bm_fifo<ring_ool_q>);
  add("seq_ring/fifo/std_deque", bm_fifo<deque_q>);
  add("seq_ring/fifo/boost_circular_buffer", bm_fifo<circular_q>);
  add("seq_ring/fill_drain/seq_ring", bm_fill_drain<ring_q>);
  add("seq_ring/fill_drain/seq_ring_out_of_line", bm_fill_drain<ring_ool_q>);
  add("seq_ring/fill_drain/std_deque", bm_fill_drain<deque_q>);
  add("seq_ring/fill_drain/boost_circular_buffer", bm_fill_drain<circular_q>);
  add("assoc_rb_tree/insert_extract/assoc_rb_tree", bm_tree);
  add("assoc_rb_tree/insert_extract/std_multimap", bm_multimap);
  add("bi_map/insert_extract/bi_map", bm_bi_map);
  add("bi_map/insert_extract/boost_bimap", bm_boost_bimap);
}

}  // namespace

int main(int argc, char** argv)
{
  // A steady heap: blocks up to 32 MiB come from the heap, which is never
  // trimmed, so after the first iteration no implementation pays page faults
  // (tens of microseconds per growth on this kind of machine) and what is
  // measured is the containers.
  if (mallopt(M_MMAP_THRESHOLD, 32 << 20) != 1 || mallopt(M_TRIM_THRESHOLD, 1 << 30) != 1 ||
      mallopt(M_TOP_PAD, 64 << 20) != 1) {
    fputs("container_peers_bench: mallopt refused the steady-heap settings\n", stderr);
    return 1;
  }
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
