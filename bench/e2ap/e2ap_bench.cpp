// The RICindication the RIC decodes for every report and the agent encodes,
// carrying a PKT message of n bearers (12 + 128 n octets), against the floor
// no codec can beat: one allocation and one memcpy of the message.
//
//   encode/<n>        e2ap::encode into a fresh vector (the PDU's one
//                     allocation is the encoder's)
//   encode_floor/<n>  new[] of the PDU's size and a memcpy of the message
//   decode/<n>        e2ap::decode of the PDU, message copied into its vector
//   decode_floor/<n>  new[] of the message's size and a memcpy of it
//
// At 1,024 bearers the message (131,084 octets) is fragmented at all three
// levels (the OCTET STRING, the IE value and the PDU value), so the figure
// includes the fragment walks.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "e2ap_codec.h"

namespace {

e2ap::ric_indication make_indication(size_t bearers) {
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

void encode(benchmark::State& state) {
  e2ap::pdu p = make_indication(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> check;
  if (!e2ap::encode(p, check)) {
    state.SkipWithError("encode failed");
    return;
  }
  for (auto _ : state) {
    std::vector<uint8_t> out;
    bool ok = e2ap::encode(p, out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * check.size()));
}

// Where the message's first octets sit in the PDU: the floors copy to and
// from the same offsets, so that both sides meet the same alignment.
size_t message_offset(const std::vector<uint8_t>& wire, const std::vector<uint8_t>& message) {
  auto at = std::search(wire.begin(), wire.end(), message.begin(), message.begin() + 64);
  return static_cast<size_t>(at - wire.begin());
}

void encode_floor(benchmark::State& state) {
  auto v = make_indication(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> check;
  (void)e2ap::encode(v, check);
  size_t at = message_offset(check, v.message);
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[check.size()]);
    std::memcpy(out.get() + at, v.message.data(), v.message.size());
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * check.size()));
}

void decode(benchmark::State& state) {
  auto v = make_indication(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> wire;
  (void)e2ap::encode(v, wire);
  auto r = e2ap::decode(wire);
  if (r.status != e2ap::decode_status::ok || !(std::get<e2ap::ric_indication>(r.msg) == v)) {
    state.SkipWithError("decode failed");
    return;
  }
  for (auto _ : state) {
    auto d = e2ap::decode(wire);
    benchmark::DoNotOptimize(d.status);
    benchmark::DoNotOptimize(std::get_if<e2ap::ric_indication>(&d.msg));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

void decode_floor(benchmark::State& state) {
  auto v = make_indication(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> wire;
  (void)e2ap::encode(v, wire);
  const uint8_t* src = wire.data() + message_offset(wire, v.message);
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[v.message.size()]);
    std::memcpy(out.get(), src, v.message.size());
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

BENCHMARK(encode)->Arg(64)->Arg(1024);
BENCHMARK(encode_floor)->Arg(64)->Arg(1024);
BENCHMARK(decode)->Arg(64)->Arg(1024);
BENCHMARK(decode_floor)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
