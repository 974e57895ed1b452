// One indication message, n bearers, moved every way the tree offers and two
// ways it does not, in one binary so that every ratio comes from one run:
//
//   enc|dec/plain/<placement>   pkt_enc_ind_msg_plain, pkt_try_dec_ind_msg_plain
//   enc|dec/floor/<placement>   what the message cannot cost less than: one
//                               allocation, one memcpy of the records and the
//                               scalars (decode: the length test first)
//   enc/floor_zeroed/apart      the encode floor plus the zeroing of the
//                               reserved bytes that the plain encoder owes
//   dec/floor_calloc/apart      the decode floor with a zero-filled allocation
//   enc|dec/protobuf            proto3, 33 varint fields per bearer, repeated
//   enc|dec/flatbuffers         a vector of 128-byte structs, verified on read
//   agent/face, agent/reference the whole agent indication through the face,
//                               and the floor plus what the face adds: the
//                               header block and the RAN's fresh copy of the
//                               records, which the face releases
//   ric/face, ric/reference     the RIC indication and free_ind_data, and the
//                               decode floor plus the release
//
// Each iteration produces a message (or the records) and releases it, as a
// host does. Every variant checks its result once, field by field, before it
// is timed; one that fails reports an error instead of a figure.
//
// Placement. A copy of records runs many times slower on some cores when the
// destination lies a few bytes above the source modulo 4 KiB (`rep movsb`
// cannot tell the stores from the loads that follow). Where the blocks sit is
// up to the allocator, so the plain codec and the floor run with the record
// block's destination placed relative to its source, modulo 4 KiB:
//   above4  destination 4 bytes above the source: what the encoder meets when
//           both the bearer array and its output come from mmap (page + 16,
//           and the records start 4 bytes into the message)
//   below4  destination 4 bytes below: the same for the decoder
//   apart   2 KiB apart: no interference
// The allocator is held steady (see main), so the block a variant allocates
// sits at the same address on every iteration; the harness finds it before
// timing and places the input around it. The "moved" counter is the share of
// iterations whose block was elsewhere (0 when the placement held).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pkt_peer.pb.h"
#include "pkt_peer_generated.h"
#include "sm/pkt_sm/dec/pkt_dec_plain.h"
#include "sm/pkt_sm/enc/pkt_enc_plain.h"
#include "sm/pkt_sm/ie/pkt_data_ie.h"
#include "sm/pkt_sm/pkt_sm_agent.h"
#include "sm/pkt_sm/pkt_sm_ric.h"
#include "sm/sm_proc_data.h"

namespace {

using rb_t = pkt_radio_bearer_stats_t;
constexpr size_t kRb = sizeof(rb_t);
constexpr size_t kPage = 4096;
constexpr int64_t kBearerCounts[] = {0, 1, 8, 64, 512, 4096};

static_assert(sizeof(pkt_peer_fb::Bearer) == kRb, "the FlatBuffers struct is the record's image");

size_t msg_len(size_t n) { return 12 + kRb * n; }

// --- Workload -----------------------------------------------------------------

// Each counter gets a random bit length first, so that varint sizes (1 to 5
// bytes) mix as on a live cell instead of all being 5 bytes or all 1. The two
// padding bytes hold garbage: an encoder that leaks them is caught.
std::vector<rb_t> make_records(size_t n, uint64_t seed)
{
  std::mt19937_64 rng(seed);
  auto counter = [&rng]() -> uint32_t {
    unsigned const bits = static_cast<unsigned>(rng() % 33);
    if (bits == 0) return 0;
    uint64_t const top = uint64_t{1} << (bits - 1);
    return static_cast<uint32_t>(top | (rng() & (top - 1)));
  };
  std::vector<rb_t> v(n);
  for (rb_t& r : v) {
    memset(&r, 0xA5, sizeof r);
#define PKT_BENCH_FILL(type, name) r.name = static_cast<type>(counter());
    PKT_RADIO_BEARER_STATS_FIELDS(PKT_BENCH_FILL)
#undef PKT_BENCH_FILL
    r.mode = static_cast<uint8_t>(rng());
    r.rbid = static_cast<uint8_t>(rng());
  }
  return v;
}

int64_t make_tstamp(uint64_t seed) { return 1'700'000'000'000'000 + static_cast<int64_t>(seed % 1'000'000); }

bool same_records(rb_t const* a, rb_t const* b, size_t n)
{
  for (size_t i = 0; i < n; ++i) {
#define PKT_BENCH_CMP(type, name) \
  if (a[i].name != b[i].name) return false;
    PKT_RADIO_BEARER_STATS_FIELDS(PKT_BENCH_CMP)
#undef PKT_BENCH_CMP
  }
  return true;
}

bool same_msg(pkt_ind_msg_t const& got, rb_t const* rb, size_t n, int64_t tstamp)
{
  if (got.len != n || got.tstamp != tstamp) return false;
  if (n == 0) return got.rb == nullptr;
  return got.rb != nullptr && same_records(got.rb, rb, n);
}

template <typename T>
void put_le(std::vector<uint8_t>& w, size_t off, T v)
{
  for (size_t i = 0; i < sizeof(T); ++i) w[off + i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}

// The wire image written out field by field from the declaration order and
// widths alone, reserved bytes zero: what the encoder's block moves must match.
std::vector<uint8_t> wire_image(rb_t const* rb, size_t n, int64_t tstamp)
{
  std::vector<uint8_t> w(msg_len(n), 0);
  put_le(w, 0, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) {
    size_t off = 4 + kRb * i;
#define PKT_BENCH_PUT(type, name) \
  put_le(w, off, rb[i].name);     \
  off += sizeof(type);
    PKT_RADIO_BEARER_STATS_FIELDS(PKT_BENCH_PUT)
#undef PKT_BENCH_PUT
  }
  put_le(w, 4 + kRb * n, tstamp);
  return w;
}

// Equal to the image, except that the reserved bytes count only when asked.
bool matches_image(uint8_t const* got, size_t len, std::vector<uint8_t> const& img, bool reserved_too)
{
  if (len != img.size()) return false;
  for (size_t i = 0; i < len; ++i) {
    bool const reserved = i >= 4 && i < len - 8 && (i - 4) % kRb >= 126;
    if ((reserved_too || !reserved) && got[i] != img[i]) return false;
  }
  return true;
}

// --- Placement ----------------------------------------------------------------

enum class placement { above4, below4, apart };

char const* name_of(placement p)
{
  switch (p) {
    case placement::above4: return "above4";
    case placement::below4: return "below4";
    case placement::apart: return "apart";
  }
  return "?";
}

// (destination - source) mod 4 KiB of the record block copy.
uintptr_t distance_of(placement p)
{
  switch (p) {
    case placement::above4: return 4;
    case placement::below4: return kPage - 4;
    case placement::apart: return kPage / 2;
  }
  return 0;
}

struct free_deleter {
  void operator()(void* p) const { free(p); }
};

// A page-aligned block with room for `bytes` from any offset within a page;
// at(m) is the address in it that is m modulo 4 KiB.
class placed_block {
 public:
  explicit placed_block(size_t bytes) : mem_(static_cast<uint8_t*>(aligned_alloc(kPage, round_up(bytes + kPage)))) {}
  uint8_t* at(uintptr_t mod) const { return mem_.get() + (mod % kPage); }

 private:
  static size_t round_up(size_t b) { return (b + kPage - 1) / kPage * kPage; }
  std::unique_ptr<uint8_t, free_deleter> mem_;
};

// Where the allocator will put the next block of this size: with the heap
// held steady, a block released is the block handed out next. calloc takes
// its blocks by another road (no per-thread cache), so it is asked itself.
uintptr_t next_block(size_t bytes, bool zeroed = false)
{
  size_t const b = bytes == 0 ? 1 : bytes;
  void* const p = zeroed ? calloc(1, b) : malloc(b);
  auto const a = reinterpret_cast<uintptr_t>(p);
  free(p);
  return a;
}

void report(benchmark::State& st, size_t n, int64_t moved = 0)
{
  st.counters["bearers"] = static_cast<double>(n);
  st.counters["moved"] = st.iterations() == 0 ? 0.0 : static_cast<double>(moved) / static_cast<double>(st.iterations());
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(msg_len(n)));
}

// --- The floor ----------------------------------------------------------------

// Out of line, as any codec in a library is: the floor pays the call too.
[[gnu::noinline]] byte_array_t floor_encode(pkt_ind_msg_t const* m)
{
  size_t const sz = msg_len(m->len);
  auto* b = static_cast<uint8_t*>(malloc(sz));
  if (b == nullptr) abort();
  memcpy(b, &m->len, 4);
  if (m->len > 0) memcpy(b + 4, m->rb, kRb * m->len);
  memcpy(b + 4 + kRb * m->len, &m->tstamp, 8);
  return byte_array_t{sz, b};
}

// The floor of an encoder that keeps the reserved bytes zero, as ours must:
// one more 2-byte store per record after the copy.
[[gnu::noinline]] byte_array_t floor_zeroed_encode(pkt_ind_msg_t const* m)
{
  byte_array_t const ba = floor_encode(m);
  static uint8_t const zero[2] = {0, 0};
  for (size_t i = 0; i < m->len; ++i) memcpy(ba.buf + 4 + kRb * i + 126, zero, sizeof zero);
  return ba;
}

template <bool zeroed>
[[gnu::noinline]] bool floor_decode(size_t len, uint8_t const* in, pkt_ind_msg_t* out)
{
  if (len < 12) return false;
  uint32_t n;
  memcpy(&n, in, 4);
  if (len != msg_len(n)) return false;
  pkt_ind_msg_t m = {};
  m.len = n;
  if (n > 0) {
    m.rb = static_cast<rb_t*>(zeroed ? calloc(n, kRb) : malloc(size_t{n} * kRb));
    if (m.rb == nullptr) abort();
    memcpy(m.rb, in + 4, size_t{n} * kRb);
  }
  memcpy(&m.tstamp, in + 4 + kRb * n, 8);
  *out = m;
  return true;
}

// --- The peers ----------------------------------------------------------------

// Protocol Buffers, used the fast way: one message object kept across calls
// (Clear and Parse reuse its bearer objects), serialised into an exactly
// sized block, parsed and copied out into a fresh array of records.
struct pb_codec {
  pkt_peer_pb::Indication msg;

  byte_array_t encode(pkt_ind_msg_t const* m)
  {
    msg.Clear();
    msg.mutable_rb()->Reserve(static_cast<int>(m->len));
    for (uint32_t i = 0; i < m->len; ++i) {
      rb_t const& r = m->rb[i];
      pkt_peer_pb::Bearer* b = msg.add_rb();
#define PKT_BENCH_PB_SET(type, name) b->set_##name(r.name);
      PKT_RADIO_BEARER_STATS_FIELDS(PKT_BENCH_PB_SET)
#undef PKT_BENCH_PB_SET
    }
    msg.set_tstamp(m->tstamp);
    size_t const sz = msg.ByteSizeLong();
    auto* buf = static_cast<uint8_t*>(malloc(sz == 0 ? 1 : sz));
    if (buf == nullptr) abort();
    msg.SerializeWithCachedSizesToArray(buf);
    return byte_array_t{sz, buf};
  }

  bool decode(size_t len, uint8_t const* in, pkt_ind_msg_t* out)
  {
    if (!msg.ParseFromArray(in, static_cast<int>(len))) return false;
    pkt_ind_msg_t m = {};
    m.len = static_cast<uint32_t>(msg.rb_size());
    if (m.len > 0) {
      m.rb = static_cast<rb_t*>(malloc(size_t{m.len} * kRb));
      if (m.rb == nullptr) abort();
      for (uint32_t i = 0; i < m.len; ++i) {
        pkt_peer_pb::Bearer const& b = msg.rb(static_cast<int>(i));
        rb_t& r = m.rb[i];
#define PKT_BENCH_PB_GET(type, name) r.name = static_cast<type>(b.name());
        PKT_RADIO_BEARER_STATS_FIELDS(PKT_BENCH_PB_GET)
#undef PKT_BENCH_PB_GET
      }
    }
    m.tstamp = msg.tstamp();
    *out = m;
    return true;
  }
};

// FlatBuffers at its best: the builder kept across calls, the bearer structs
// written as one block (the struct is the record's image), the finished
// buffer copied into an exactly sized block the caller owns; on the way back
// the buffer is verified and the struct vector copied out as one block.
struct fb_codec {
  flatbuffers::FlatBufferBuilder fbb{64 * 1024};

  byte_array_t encode(pkt_ind_msg_t const* m)
  {
    fbb.Clear();
    pkt_peer_fb::Bearer* dst = nullptr;
    auto const vec = fbb.CreateUninitializedVectorOfStructs<pkt_peer_fb::Bearer>(m->len, &dst);
    if (m->len > 0) memcpy(static_cast<void*>(dst), m->rb, kRb * m->len);
    fbb.Finish(pkt_peer_fb::CreateIndication(fbb, vec, m->tstamp));
    size_t const sz = fbb.GetSize();
    auto* buf = static_cast<uint8_t*>(malloc(sz));
    if (buf == nullptr) abort();
    memcpy(buf, fbb.GetBufferPointer(), sz);
    return byte_array_t{sz, buf};
  }

  static bool decode(size_t len, uint8_t const* in, pkt_ind_msg_t* out)
  {
    flatbuffers::Verifier v(in, len);
    if (!pkt_peer_fb::VerifyIndicationBuffer(v)) return false;
    auto const* ind = pkt_peer_fb::GetIndication(in);
    pkt_ind_msg_t m = {};
    auto const* vec = ind->rb();
    m.len = vec == nullptr ? 0 : vec->size();
    if (m.len > 0) {
      m.rb = static_cast<rb_t*>(malloc(size_t{m.len} * kRb));
      if (m.rb == nullptr) abort();
      memcpy(static_cast<void*>(m.rb), vec->data(), size_t{m.len} * kRb);
    }
    m.tstamp = ind->tstamp();
    *out = m;
    return true;
  }
};

// --- Codec benchmarks ---------------------------------------------------------

uint64_t seed_for(size_t n) { return 0x5eed0000u + n; }

// Encoders of our wire format: the plain encoder and the floor.
template <byte_array_t (*encode)(pkt_ind_msg_t const*), bool reserved_zero>
void bm_encode_placed(benchmark::State& st, placement where)
{
  size_t const n = static_cast<size_t>(st.range(0));
  std::vector<rb_t> const recs = make_records(n, seed_for(n));
  int64_t const ts = make_tstamp(n);

  std::vector<uint8_t> const img = wire_image(recs.data(), n, ts);
  placed_block src_mem(kRb * n);

  // Found after every other allocation of the setup: the output block's
  // records start 4 bytes in, and the source goes where the copy meets the
  // requested distance.
  uintptr_t const out = next_block(msg_len(n));
  auto* src = reinterpret_cast<rb_t*>(src_mem.at(out + 4 - distance_of(where)));
  if (n > 0) memcpy(static_cast<void*>(src), recs.data(), kRb * n);
  pkt_ind_msg_t const msg = {n > 0 ? src : nullptr, static_cast<uint32_t>(n), ts};

  {
    byte_array_t const ba = encode(&msg);
    pkt_ind_msg_t back = {};
    bool const ok = matches_image(ba.buf, ba.len, img, reserved_zero) &&
                    pkt_try_dec_ind_msg_plain(ba.len, ba.buf, &back, nullptr) && same_msg(back, recs.data(), n, ts);
    free_pkt_ind_msg(&back);
    free(ba.buf);
    if (!ok) return st.SkipWithError("encoded message differs from the records");
  }

  int64_t moved = 0;
  for (auto _ : st) {
    byte_array_t const ba = encode(&msg);
    benchmark::DoNotOptimize(ba.buf);
    moved += reinterpret_cast<uintptr_t>(ba.buf) != out;
    free(ba.buf);
  }
  report(st, n, moved);
}

byte_array_t plain_encode(pkt_ind_msg_t const* m) { return pkt_enc_ind_msg_plain(m); }

bool plain_decode(size_t len, uint8_t const* in, pkt_ind_msg_t* out)
{
  return pkt_try_dec_ind_msg_plain(len, in, out, nullptr);
}

template <bool (*decode)(size_t, uint8_t const*, pkt_ind_msg_t*), bool zeroed = false>
void bm_decode_placed(benchmark::State& st, placement where)
{
  size_t const n = static_cast<size_t>(st.range(0));
  std::vector<rb_t> const recs = make_records(n, seed_for(n));
  int64_t const ts = make_tstamp(n);
  std::vector<uint8_t> const img = wire_image(recs.data(), n, ts);

  placed_block wire_mem(img.size());

  // The records leave the wire 4 bytes in, into the block the decoder
  // allocates, found after every other allocation of the setup.
  uintptr_t const out = next_block(kRb * n, zeroed);
  uint8_t* const wire = wire_mem.at(out - 4 - distance_of(where));
  memcpy(wire, img.data(), img.size());

  {
    pkt_ind_msg_t back = {};
    bool const ok = decode(img.size(), wire, &back) && same_msg(back, recs.data(), n, ts);
    free_pkt_ind_msg(&back);
    if (!ok) return st.SkipWithError("decoded records differ from the message");
  }

  int64_t moved = 0;
  for (auto _ : st) {
    pkt_ind_msg_t m = {};
    bool const ok = decode(img.size(), wire, &m);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m.rb);
    moved += n > 0 && reinterpret_cast<uintptr_t>(m.rb) != out;
    free(m.rb);
  }
  report(st, n, moved);
}

template <typename Codec>
bool peer_round_trip(Codec& c, std::vector<rb_t> const& recs, int64_t ts)
{
  pkt_ind_msg_t const msg = {recs.empty() ? nullptr : const_cast<rb_t*>(recs.data()),
                             static_cast<uint32_t>(recs.size()), ts};
  byte_array_t const ba = c.encode(&msg);
  pkt_ind_msg_t back = {};
  bool const ok = c.decode(ba.len, ba.buf, &back) && same_msg(back, recs.data(), recs.size(), ts);
  free_pkt_ind_msg(&back);
  free(ba.buf);
  return ok;
}

template <typename Codec>
void bm_peer_encode(benchmark::State& st)
{
  size_t const n = static_cast<size_t>(st.range(0));
  std::vector<rb_t> recs = make_records(n, seed_for(n));
  int64_t const ts = make_tstamp(n);
  Codec c;
  if (!peer_round_trip(c, recs, ts)) return st.SkipWithError("peer round trip differs from the records");
  pkt_ind_msg_t const msg = {n > 0 ? recs.data() : nullptr, static_cast<uint32_t>(n), ts};
  for (auto _ : st) {
    byte_array_t const ba = c.encode(&msg);
    benchmark::DoNotOptimize(ba.buf);
    free(ba.buf);
  }
  report(st, n);
}

template <typename Codec>
void bm_peer_decode(benchmark::State& st)
{
  size_t const n = static_cast<size_t>(st.range(0));
  std::vector<rb_t> recs = make_records(n, seed_for(n));
  int64_t const ts = make_tstamp(n);
  Codec c;
  if (!peer_round_trip(c, recs, ts)) return st.SkipWithError("peer round trip differs from the records");
  pkt_ind_msg_t const msg = {n > 0 ? recs.data() : nullptr, static_cast<uint32_t>(n), ts};
  byte_array_t const wire = c.encode(&msg);
  for (auto _ : st) {
    pkt_ind_msg_t m = {};
    bool const ok = c.decode(wire.len, wire.buf, &m);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m.rb);
    free(m.rb);
  }
  free(wire.buf);
  report(st, n);
}

// --- Through the faces ---------------------------------------------------------

// What the simulated RAN reports; read_ind has no context argument.
struct ran_state {
  rb_t const* rb = nullptr;
  uint32_t len = 0;
  int64_t tstamp = 0;
};
ran_state g_ran;

// The face releases what the RAN stores, so each read hands over a fresh copy.
rb_t* ran_copy()
{
  if (g_ran.len == 0) return nullptr;
  auto* rb = static_cast<rb_t*>(malloc(size_t{g_ran.len} * kRb));
  if (rb == nullptr) abort();
  memcpy(static_cast<void*>(rb), g_ran.rb, size_t{g_ran.len} * kRb);
  return rb;
}

void read_ind(void* data)
{
  auto* d = static_cast<pkt_ind_data_t*>(data);
  d->msg.rb = ran_copy();
  d->msg.len = g_ran.len;
  d->msg.tstamp = g_ran.tstamp;
}

// The agent face's allocations, floor style: the header block, the RAN's
// copy, the message block; the RAN's copy released at the end.
sm_ind_data_t agent_reference()
{
  sm_ind_data_t ans = {};
  ans.ind_hdr = static_cast<uint8_t*>(malloc(4));
  if (ans.ind_hdr == nullptr) abort();
  memset(ans.ind_hdr, 0, 4);
  ans.len_hdr = 4;
  pkt_ind_msg_t m = {ran_copy(), g_ran.len, g_ran.tstamp};
  byte_array_t const ba = floor_encode(&m);
  ans.ind_msg = ba.buf;
  ans.len_msg = ba.len;
  free(m.rb);
  return ans;
}

sm_ind_data_t agent_face(sm_agent_t* ag) { return ag->proc.on_indication(ag, nullptr); }

// The prepared records sit 2 KiB away from the RAN copy's block, so the
// RAN's memcpy is at its best; what the face does with the copy is its own.
struct ran_setup {
  std::vector<rb_t> recs;
  placed_block mem;
  explicit ran_setup(size_t n) : recs(make_records(n, seed_for(n))), mem(kRb * n)
  {
    auto* at = reinterpret_cast<rb_t*>(mem.at(next_block(kRb * n) - kPage / 2));
    if (n > 0) memcpy(static_cast<void*>(at), recs.data(), kRb * n);
    g_ran = ran_state{at, static_cast<uint32_t>(n), make_tstamp(n)};
  }
  ~ran_setup() { g_ran = ran_state{}; }
};

bool agent_answer_ok(sm_ind_data_t const& a, std::vector<rb_t> const& recs)
{
  static uint8_t const zero[4] = {0, 0, 0, 0};
  if (a.len_hdr != 4 || memcmp(a.ind_hdr, zero, 4) != 0 || a.call_process_id != nullptr) return false;
  pkt_ind_msg_t back = {};
  bool const ok = pkt_try_dec_ind_msg_plain(a.len_msg, a.ind_msg, &back, nullptr) &&
                  same_msg(back, recs.data(), recs.size(), g_ran.tstamp);
  free_pkt_ind_msg(&back);
  return ok;
}

template <bool through_face>
void bm_agent(benchmark::State& st)
{
  size_t const n = static_cast<size_t>(st.range(0));
  ran_setup const ran(n);
  sm_io_ag_ran_t io = {};
  io.read_ind_tbl[PKT_STATS_V0] = read_ind;
  sm_agent_t* const ag = make_pkt_sm_agent(io);
  auto run = [ag] { return through_face ? agent_face(ag) : agent_reference(); };

  {
    sm_ind_data_t a = run();
    bool const ok = agent_answer_ok(a, ran.recs);
    free_sm_ind_data(&a);
    if (!ok) {
      ag->free_sm(ag);
      return st.SkipWithError("agent indication differs from the RAN's records");
    }
  }
  for (auto _ : st) {
    sm_ind_data_t a = run();
    benchmark::DoNotOptimize(a.ind_msg);
    free_sm_ind_data(&a);
  }
  ag->free_sm(ag);
  report(st, n);
}

template <bool through_face>
void bm_ric(benchmark::State& st)
{
  size_t const n = static_cast<size_t>(st.range(0));
  std::vector<rb_t> const recs = make_records(n, seed_for(n));
  int64_t const ts = make_tstamp(n);
  std::vector<uint8_t> msg = wire_image(recs.data(), n, ts);
  uint8_t hdr[4] = {0, 0, 0, 0};
  sm_ind_data_t const ind = {hdr, sizeof hdr, msg.data(), msg.size(), nullptr, 0};
  sm_ric_t* const ric = make_pkt_sm_ric();

  auto run = [&] {
    if (through_face) return ric->proc.on_indication(ric, &ind);
    sm_ag_if_rd_ind_t rd = {};
    rd.type = PKT_STATS_V0;
    if (!floor_decode<false>(ind.len_msg, ind.ind_msg, &rd.pkt.msg) || ind.len_hdr != 4) {
      rd.type = SM_AGENT_IF_READ_V0_END;
      return rd;
    }
    memcpy(&rd.pkt.hdr.dummy, ind.ind_hdr, 4);
    return rd;
  };
  auto release = [&](sm_ag_if_rd_ind_t* rd) {
    if (through_face) return ric->alloc.free_ind_data(rd);
    free(rd->pkt.msg.rb);
  };

  {
    sm_ag_if_rd_ind_t rd = run();
    bool const ok = rd.type == PKT_STATS_V0 && rd.pkt.hdr.dummy == 0 && rd.pkt.proc_id == nullptr &&
                    same_msg(rd.pkt.msg, recs.data(), n, ts);
    release(&rd);
    if (!ok) {
      ric->free_sm(ric);
      return st.SkipWithError("RIC indication differs from the agent's records");
    }
  }
  for (auto _ : st) {
    sm_ag_if_rd_ind_t rd = run();
    benchmark::DoNotOptimize(rd.pkt.msg.rb);
    release(&rd);
  }
  ric->free_sm(ric);
  report(st, n);
}

// --- Registration -------------------------------------------------------------

template <typename Fn>
void add(std::string const& name, Fn fn)
{
  auto* b = benchmark::RegisterBenchmark(name.c_str(), fn);
  for (int64_t n : kBearerCounts) b->Arg(n);
  b->ArgName("n")->Unit(benchmark::kNanosecond);
}

void register_all()
{
  placement const all[] = {placement::above4, placement::below4, placement::apart};
  for (placement p : all) {
    std::string const s = name_of(p);
    add("enc/plain/" + s, [p](benchmark::State& st) { bm_encode_placed<plain_encode, true>(st, p); });
    add("enc/floor/" + s, [p](benchmark::State& st) { bm_encode_placed<floor_encode, false>(st, p); });
    add("dec/plain/" + s, [p](benchmark::State& st) { bm_decode_placed<plain_decode>(st, p); });
    add("dec/floor/" + s, [p](benchmark::State& st) { bm_decode_placed<floor_decode<false>>(st, p); });
  }
  add("enc/floor_zeroed/apart",
      [](benchmark::State& st) { bm_encode_placed<floor_zeroed_encode, true>(st, placement::apart); });
  add("dec/floor_calloc/apart",
      [](benchmark::State& st) { bm_decode_placed<floor_decode<true>, true>(st, placement::apart); });
  add("enc/protobuf", bm_peer_encode<pb_codec>);
  add("dec/protobuf", bm_peer_decode<pb_codec>);
  add("enc/flatbuffers", bm_peer_encode<fb_codec>);
  add("dec/flatbuffers", bm_peer_decode<fb_codec>);
  add("agent/face", bm_agent<true>);
  add("agent/reference", bm_agent<false>);
  add("ric/face", bm_ric<true>);
  add("ric/reference", bm_ric<false>);
}

}  // namespace

int main(int argc, char** argv)
{
  // A steady heap: every block of this suite comes from the main arena's heap
  // (no mmap per call, whose page faults would swamp the large messages), and
  // the heap neither shrinks nor grows once warm, so a block freed is the
  // block handed out next and the placements above hold. What mmap would
  // have done to the addresses is what the above4 and below4 placements
  // reproduce.
  if (mallopt(M_MMAP_THRESHOLD, 32 << 20) != 1 || mallopt(M_TRIM_THRESHOLD, 1 << 30) != 1 ||
      mallopt(M_TOP_PAD, 64 << 20) != 1) {
    fputs("codec_bench: mallopt refused the steady-heap settings\n", stderr);
    return 1;
  }
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  google::protobuf::ShutdownProtobufLibrary();
  return 0;
}
