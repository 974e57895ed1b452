// The RICindication the RIC decodes for every report and the agent encodes,
// carrying a PKT message of n bearers (12 + 128 n octets), against the floor
// no codec can beat: one allocation and one memcpy of the message.
//
//   encode/<n>        e2ap::encode into a fresh vector (the PDU's one
//                     allocation is the encoder's)
//   encode_floor/<n>  new[] of the PDU's size and a memcpy of the message
//   decode/<n>/<p>        e2ap::decode of the PDU, message copied into its
//                         vector, at placement p (below)
//   decode_floor/<n>/<p>  new[] of the message's size and a memcpy of it
//   decode_floor_owned/<n>/<p>  the same with the allocations of a fresh
//                         result: one each for header, message and call
//                         process id
//   decode_kept/<n>/<p>   e2ap::decode into one result kept across PDUs, as
//                         the RIC decodes, at placement p
//
// Each reports allocs, the operator new calls per iteration (this binary
// replaces the global operator new to count them).
//
// At 1,024 bearers the message (131,084 octets) is fragmented at all three
// levels (the OCTET STRING, the IE value and the PDU value), so the figure
// includes the fragment walks.
//
// Placement. A large memcpy runs much slower on some cores when its
// destination lies a few bytes above its source modulo 4 KiB (see
// bench/codec/codec_bench.cpp). Big blocks come from the allocator at the
// same offset in a page, and the message starts a few dozen octets into the
// PDU, so the decoder meets exactly that case. Each floor therefore copies
// with the destination at the same offset from the source, modulo 4 KiB, as
// the codec next to it (counter dst_src_mod4k), from a copy of its source
// placed for that; the allocator hands the same block back on every
// iteration, so one probe before the loop finds where the copy will go.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "e2ap_codec.h"

namespace {
thread_local uint64_t g_allocations = 0;
}  // namespace

void* operator new(size_t n)
{
  ++g_allocations;
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
// The pair is malloc and free; GCC sees a delete expression reach free once
// these are inlined and takes it for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

// The operator new calls since `from`, per iteration of the timed loop.
void count_allocations(benchmark::State& state, uint64_t from)
{
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(g_allocations - from), benchmark::Counter::kAvgIterations);
}

e2ap::ric_indication make_indication(size_t bearers)
{
  e2ap::ric_indication v;
  v.request = {1001, 7};
  v.ran_function = 149;
  v.action_id = 1;
  v.sn = 513;
  v.header = {0, 0, 0, 0x2a, 0, 0, 0, 0};
  v.message.resize(12 + 128 * bearers);
  for (size_t i = 0; i < v.message.size(); ++i) v.message[i] = static_cast<uint8_t>(i * 131 + 7);
  v.call_process_id = std::vector<uint8_t>{0x00, 0x80, 0x61, 0x62};
  return v;
}

// Where the message's first octets sit in the PDU.
size_t message_offset(std::vector<uint8_t> const& wire, std::vector<uint8_t> const& message)
{
  auto at = std::search(wire.begin(), wire.end(), message.begin(), message.begin() + 64);
  return static_cast<size_t>(at - wire.begin());
}

uintptr_t addr(void const* p) { return reinterpret_cast<uintptr_t>(p); }

size_t mod4k(uintptr_t dst, uintptr_t src) { return static_cast<size_t>((dst - src) % 4096); }

// Copies `bytes` into `store` so that its octet `at` lies `mod` below `dst`
// modulo 4 KiB; returns where the copy starts. `store` must already hold
// bytes.size() + 4096 octets.
uint8_t const* place(std::vector<uint8_t>& store, std::vector<uint8_t> const& bytes, size_t at, uintptr_t dst,
                     size_t mod)
{
  size_t o = static_cast<size_t>((dst - mod - addr(store.data()) - at) % 4096);
  std::copy(bytes.begin(), bytes.end(), store.begin() + static_cast<std::ptrdiff_t>(o));
  return store.data() + o;
}

void encode(benchmark::State& state)
{
  auto v = make_indication(static_cast<size_t>(state.range(0)));
  e2ap::pdu p = v;
  std::vector<uint8_t> check;
  if (!e2ap::encode(p, check)) {
    state.SkipWithError("encode failed");
    return;
  }
  size_t at = message_offset(check, v.message);
  uintptr_t dst = 0;
  uint64_t const allocations = g_allocations;
  for (auto _ : state) {
    std::vector<uint8_t> out;
    bool ok = e2ap::encode(p, out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
    dst = addr(out.data()) + at;
  }
  count_allocations(state, allocations);
  state.counters["dst_src_mod4k"] =
      static_cast<double>(mod4k(dst, addr(std::get<e2ap::ric_indication>(p).message.data())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * check.size()));
}

void encode_floor(benchmark::State& state)
{
  auto v = make_indication(static_cast<size_t>(state.range(0)));
  e2ap::pdu p = v;
  std::vector<uint8_t> check;
  (void)e2ap::encode(p, check);
  size_t at = message_offset(check, v.message);
  // The encoder's placement, from one run of it.
  size_t mod;
  {
    std::vector<uint8_t> out;
    (void)e2ap::encode(p, out);
    mod = mod4k(addr(out.data()) + at, addr(std::get<e2ap::ric_indication>(p).message.data()));
  }
  std::vector<uint8_t> store(v.message.size() + 4096);
  uintptr_t dst;
  {
    std::unique_ptr<uint8_t[]> probe(new uint8_t[check.size()]);
    dst = addr(probe.get()) + at;
  }
  uint8_t const* src = place(store, v.message, 0, dst, mod);
  uint64_t const allocations = g_allocations;
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[check.size()]);
    std::memcpy(out.get() + at, src, v.message.size());
    benchmark::DoNotOptimize(out.get());
  }
  count_allocations(state, allocations);
  state.counters["dst_src_mod4k"] = static_cast<double>(mod4k(dst, addr(src)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * check.size()));
}

void decode(benchmark::State& state)
{
  auto v = make_indication(static_cast<size_t>(state.range(0)));
  auto want = static_cast<size_t>(state.range(1));
  std::vector<uint8_t> wire;
  (void)e2ap::encode(v, wire);
  size_t at = message_offset(wire, v.message);
  std::vector<uint8_t> store(wire.size() + 4096);
  uintptr_t dst;
  {
    auto d = e2ap::decode(wire);
    dst = addr(std::get<e2ap::ric_indication>(d.msg).message.data());
  }
  std::span<const uint8_t> placed(place(store, wire, at, dst, want), wire.size());
  auto r = e2ap::decode(placed);
  if (r.status != e2ap::decode_status::ok || !(std::get<e2ap::ric_indication>(r.msg) == v)) {
    state.SkipWithError("decode failed");
    return;
  }
  r = {};
  uint64_t const allocations = g_allocations;
  for (auto _ : state) {
    auto d = e2ap::decode(placed);
    benchmark::DoNotOptimize(d.status);
    auto* ind = std::get_if<e2ap::ric_indication>(&d.msg);
    benchmark::DoNotOptimize(ind);
    dst = addr(ind->message.data());
  }
  count_allocations(state, allocations);
  state.counters["dst_src_mod4k"] = static_cast<double>(mod4k(dst, addr(placed.data() + at)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

void decode_floor(benchmark::State& state)
{
  auto v = make_indication(static_cast<size_t>(state.range(0)));
  auto want = static_cast<size_t>(state.range(1));
  std::vector<uint8_t> wire;
  (void)e2ap::encode(v, wire);
  size_t at = message_offset(wire, v.message);
  std::vector<uint8_t> store(wire.size() + 4096);
  uintptr_t dst;
  {
    std::unique_ptr<uint8_t[]> probe(new uint8_t[v.message.size()]);
    dst = addr(probe.get());
  }
  uint8_t const* src = place(store, wire, at, dst, want) + at;
  uint64_t const allocations = g_allocations;
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[v.message.size()]);
    std::memcpy(out.get(), src, v.message.size());
    benchmark::DoNotOptimize(out.get());
  }
  count_allocations(state, allocations);
  state.counters["dst_src_mod4k"] = static_cast<double>(mod4k(dst, addr(src)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

// decode_floor with the allocations a fresh result cannot avoid: the
// record owns its header, message and call process id, so a decode into a
// fresh result makes three (header, message, id, in that order) and copies
// into each.
void decode_floor_owned(benchmark::State& state)
{
  auto v = make_indication(static_cast<size_t>(state.range(0)));
  auto want = static_cast<size_t>(state.range(1));
  std::vector<uint8_t> wire;
  (void)e2ap::encode(v, wire);
  size_t at = message_offset(wire, v.message);
  size_t hn = v.header.size();
  size_t cn = v.call_process_id->size();
  std::vector<uint8_t> store(wire.size() + 4096);
  uintptr_t dst;
  {
    std::unique_ptr<uint8_t[]> h(new uint8_t[hn]);
    std::unique_ptr<uint8_t[]> probe(new uint8_t[v.message.size()]);
    std::unique_ptr<uint8_t[]> c(new uint8_t[cn]);
    dst = addr(probe.get());
  }
  uint8_t const* src = place(store, wire, at, dst, want) + at;
  uint64_t const allocations = g_allocations;
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> h(new uint8_t[hn]);
    std::memcpy(h.get(), v.header.data(), hn);
    std::unique_ptr<uint8_t[]> out(new uint8_t[v.message.size()]);
    std::memcpy(out.get(), src, v.message.size());
    std::unique_ptr<uint8_t[]> c(new uint8_t[cn]);
    std::memcpy(c.get(), v.call_process_id->data(), cn);
    benchmark::DoNotOptimize(h.get());
    benchmark::DoNotOptimize(out.get());
    benchmark::DoNotOptimize(c.get());
  }
  count_allocations(state, allocations);
  state.counters["dst_src_mod4k"] = static_cast<double>(mod4k(dst, addr(src)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

// As a receiver decodes: into one kept result, whose header and message
// buffers serve the next PDU (no allocation once they have grown), at
// placement p from the kept message buffer, which stays where it is.
void decode_kept(benchmark::State& state)
{
  auto v = make_indication(static_cast<size_t>(state.range(0)));
  auto want = static_cast<size_t>(state.range(1));
  std::vector<uint8_t> wire;
  (void)e2ap::encode(v, wire);
  size_t at = message_offset(wire, v.message);
  e2ap::decode_result d;
  e2ap::decode(wire, d);
  uintptr_t dst = addr(std::get<e2ap::ric_indication>(d.msg).message.data());
  std::vector<uint8_t> store(wire.size() + 4096);
  std::span<const uint8_t> placed(place(store, wire, at, dst, want), wire.size());
  e2ap::decode(placed, d);
  if (d.status != e2ap::decode_status::ok || !(std::get<e2ap::ric_indication>(d.msg) == v)) {
    state.SkipWithError("decode failed");
    return;
  }
  uint64_t const allocations = g_allocations;
  for (auto _ : state) {
    e2ap::decode(placed, d);
    benchmark::DoNotOptimize(d.status);
    benchmark::DoNotOptimize(std::get_if<e2ap::ric_indication>(&d.msg));
  }
  count_allocations(state, allocations);
  dst = addr(std::get<e2ap::ric_indication>(d.msg).message.data());
  state.counters["dst_src_mod4k"] = static_cast<double>(mod4k(dst, addr(placed.data() + at)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

BENCHMARK(encode)->Arg(64)->Arg(1024);
BENCHMARK(decode_kept)->ArgsProduct({{64, 1024}, {40, 2048}});
BENCHMARK(encode_floor)->Arg(64)->Arg(1024);
BENCHMARK(decode)->ArgsProduct({{64, 1024}, {40, 2048}});
BENCHMARK(decode_floor)->ArgsProduct({{64, 1024}, {40, 2048}});
BENCHMARK(decode_floor_owned)->ArgsProduct({{64, 1024}, {40, 2048}});

}  // namespace

BENCHMARK_MAIN();
