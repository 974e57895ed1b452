#ifndef PKT_PLAIN_LAYOUT_H
#define PKT_PLAIN_LAYOUT_H

// Internal to the plain codec (C++ only): the wire layout as checked facts,
// and the block mover shared by the indication-message encoder and decoder.
//
// Every message is the packed little-endian image of its record, on every
// host. The records' in-memory layout is asserted below to be the wire layout
// field for field, so only the byte order can differ: on a little-endian host
// a record is its own image and moves as a block; on a big-endian host the
// same entry points store and load every multi-byte field little-endian. The
// choice is made at compile time.
//
// Event trigger, indication header, control header: 4 bytes.
//   0  4  ms / dummy              uint32
// Control message: 2004 bytes.
//   0  4     action               uint32
//   4  2000  pkt                  NUL-terminated text; bytes after it travel as they are
// Indication message: 12 + 128*n bytes.
//   0        4      len           uint32 n
//   4        128*n  rb            record i at 4 + 128*i
//   4+128*n  8      tstamp        int64, never 8-aligned on the wire
// Radio-bearer record: 128 bytes.
//   0..116   4 each the 30 counters, txpdu_pkts .. rxsdu_dd_bytes
//   120      4      rnti
//   124      1      mode
//   125      1      rbid
//   126      2      reserved: written as zero, ignored when read

#include <bit>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "sm/pkt_sm/ie/pkt_data_ie.h"

namespace pkt_plain {

inline constexpr bool kHostIsWire = std::endian::native == std::endian::little;
static_assert(kHostIsWire || std::endian::native == std::endian::big, "a host of mixed byte order");

inline constexpr size_t kFixedLen = 4;
inline constexpr size_t kCtrlMsgLen = 2004;
inline constexpr size_t kRbLen = 128;
inline constexpr size_t kIndMsgMinLen = 12;  // len + tstamp, no bearer
inline constexpr size_t kRbReservedOff = 126;

static_assert(sizeof(pkt_event_trigger_t) == kFixedLen);
static_assert(sizeof(pkt_ind_hdr_t) == kFixedLen);
static_assert(sizeof(pkt_ctrl_hdr_t) == kFixedLen);
static_assert(sizeof(pkt_ctrl_msg_t) == kCtrlMsgLen);
static_assert(offsetof(pkt_ctrl_msg_t, action) == 0);
static_assert(offsetof(pkt_ctrl_msg_t, pkt) == 4);
static_assert(sizeof(pkt_radio_bearer_stats_t) == kRbLen);

// Each row of the radio-bearer table: the 31 uint32 fields back to back from
// offset 0, then the two octets.
namespace detail {
struct rb_row {
  size_t offset;
  size_t width;
};
#define PKT_RB_ROW(type, name) rb_row{offsetof(pkt_radio_bearer_stats_t, name), sizeof(type)},
inline constexpr rb_row kRbRows[] = {PKT_RADIO_BEARER_STATS_FIELDS(PKT_RB_ROW)};
#undef PKT_RB_ROW
constexpr bool rows_match_wire_table()
{
  size_t const n = sizeof(kRbRows) / sizeof(kRbRows[0]);
  if (n != 33) return false;
  for (size_t i = 0; i < 31; ++i) {
    if (kRbRows[i].offset != 4 * i || kRbRows[i].width != 4) return false;
  }
  return kRbRows[31].offset == 124 && kRbRows[31].width == 1 && kRbRows[32].offset == 125 && kRbRows[32].width == 1;
}
}  // namespace detail
static_assert(detail::rows_match_wire_table(), "radio-bearer record differs from its wire table");
static_assert(offsetof(pkt_radio_bearer_stats_t, txbuf_occ_bytes) == 40);
static_assert(offsetof(pkt_radio_bearer_stats_t, txbuf_occ_pkts) == 44);
static_assert(offsetof(pkt_radio_bearer_stats_t, rxbuf_occ_bytes) == 88);
static_assert(offsetof(pkt_radio_bearer_stats_t, rxbuf_occ_pkts) == 92);
static_assert(offsetof(pkt_radio_bearer_stats_t, rnti) == 120);
static_assert(offsetof(pkt_radio_bearer_stats_t, mode) == 124);
static_assert(offsetof(pkt_radio_bearer_stats_t, rbid) == 125);

// Exact length of an indication message with n bearers, in 64 bits whatever
// the width of size_t: it cannot overflow there since n < 2^32, while on a
// 32-bit host it exceeds SIZE_MAX from n = 2^25 on.
constexpr uint64_t ind_msg_len(uint64_t n) { return kIndMsgMinLen + kRbLen * n; }

// Whether a 64-bit length can be the length of a block on this host.
constexpr bool fits_size_t(uint64_t len)
{
  if constexpr (SIZE_MAX >= UINT64_MAX) {
    return true;
  } else {
    return len <= SIZE_MAX;
  }
}

// Fields as they travel: little-endian at any address. On a little-endian
// host these are plain copies and compile to what a memcpy of the field did.
template <typename T>
inline T byte_swapped_on_big_endian(T v)
{
  static_assert(sizeof(T) == 4 || sizeof(T) == 8);
  if constexpr (kHostIsWire) {
    return v;
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(v)));
  } else {
    return static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(v)));
  }
}

template <typename T>
inline void store_le(uint8_t* dst, T v)
{
  v = byte_swapped_on_big_endian(v);
  memcpy(dst, &v, sizeof(v));
}

template <typename T>
inline T load_le(uint8_t const* src)
{
  T v;
  memcpy(&v, src, sizeof(v));
  return byte_swapped_on_big_endian(v);
}

// Moves n 128-byte records between two byte images that may sit at any
// address, one in memory and one on the wire (either way round). With
// zero_reserved the two reserved bytes of every record are written as zero,
// so no stale heap or stack bytes travel to a peer. What follows is about the
// little-endian hosts, where the two images are the same bytes.
//
// How fast a copy runs depends on where its two blocks sit relative to each
// other modulo 4 KiB, which the allocator decides: bearer arrays and output
// blocks of 128 KiB and more come from mmap at page + 16, and the records
// start 4 bytes into a message, so from about 1000 bearers up the encoder's
// destination lies exactly 4 bytes above its source; on the heap, an array
// with its output block right behind it puts it 128 * n + 20 bytes above.
//  - memcpy is the fastest mover while the records fit in L1 (libc picks
//    `rep movsb` or the widest vector unit at run time, which a baseline
//    x86-64 build of this library cannot), except when `rep movs` meets a
//    destination less than 32 bytes above its source modulo 4 KiB: it then
//    takes its stores for overlaps with the loads that follow, 20 to 60
//    times slower below 16 bytes, 2 to 4 times below 32 (AMD Zen 4, glibc
//    2.36). glibc uses it from kRepMovsMin bytes up; kNearAhead leaves a
//    margin over the 32 bytes.
//  - In that near window, up to kInCacheLen, the block goes as memcpy calls
//    of kPieceLen bytes, below where glibc turns to `rep movsb`: its vector
//    loops are not disturbed by the placement.
//  - Past kInCacheLen the copy runs at the speed of the caches beneath L1,
//    and a loop of 16-byte loads and aligned 16-byte stores keeps up with
//    memcpy wherever the blocks sit. It also clears the reserved bytes in
//    passing, where memcpy needs a second touch of every record (a 2-byte
//    store, about 20% of a bare copy), so the encoder takes it there too.
// The choice is address arithmetic on each call, not a probe of the CPU: the
// library has no start-up code.
inline constexpr uintptr_t kAliasPeriod = 4096;
inline constexpr uintptr_t kNearAhead = 64;
inline constexpr size_t kRepMovsMin = 2048;  // glibc's lowest default threshold
inline constexpr size_t kPieceLen = 1024;
inline constexpr size_t kInCacheLen = 16 * 1024;
static_assert(kPieceLen < kRepMovsMin && kPieceLen % kRbLen == 0);

namespace detail {
typedef uint8_t v16 __attribute__((vector_size(16)));

inline void copy16(uint8_t* dst, uint8_t const* src)
{
  v16 c;
  memcpy(&c, src, 16);
  memcpy(dst, &c, 16);
}

// The loop of the last case above. Stores start at the first 16-byte boundary
// of dst (a store that straddles a cache line costs two); from there on every
// 128-byte block sees the reserved bytes at the same place, so the masks are
// the record's own, rotated by head, and computed in registers.
inline void move_rb_records_by_vector(uint8_t* dst, uint8_t const* src, size_t n, bool zero_reserved)
{
  size_t const bytes = n * kRbLen;  // n > 0, so at least one record
  size_t const head = (0 - reinterpret_cast<uintptr_t>(dst)) & 15;

  v16 keep[8];
  v16 const lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  for (size_t j = 0; j < 8; ++j) {
    // Offset within its record of every byte of store j; 127 masks mod 128.
    v16 const at = (lane + static_cast<uint8_t>(head + 16 * j)) & 127;
    keep[j] = zero_reserved ? reinterpret_cast<v16>(at < kRbReservedOff) : ~v16{};
  }

  copy16(dst, src);  // bytes before the first boundary; no reserved byte among them
  size_t const blocks = (bytes - head) / kRbLen;
  uint8_t const* s = src + head;
  uint8_t* d = dst + head;
  for (size_t i = 0; i < blocks; ++i, s += kRbLen, d += kRbLen) {
    v16 c0, c1, c2, c3, c4, c5, c6, c7;
    memcpy(&c0, s + 0, 16);
    memcpy(&c1, s + 16, 16);
    memcpy(&c2, s + 32, 16);
    memcpy(&c3, s + 48, 16);
    memcpy(&c4, s + 64, 16);
    memcpy(&c5, s + 80, 16);
    memcpy(&c6, s + 96, 16);
    memcpy(&c7, s + 112, 16);
    c0 &= keep[0];
    c1 &= keep[1];
    c2 &= keep[2];
    c3 &= keep[3];
    c4 &= keep[4];
    c5 &= keep[5];
    c6 &= keep[6];
    c7 &= keep[7];
    memcpy(d + 0, &c0, 16);
    memcpy(d + 16, &c1, 16);
    memcpy(d + 32, &c2, 16);
    memcpy(d + 48, &c3, 16);
    memcpy(d + 64, &c4, 16);
    memcpy(d + 80, &c5, 16);
    memcpy(d + 96, &c6, 16);
    memcpy(d + 112, &c7, 16);
  }

  // What is left is shorter than a record and holds only the last record's
  // reserved bytes: plain pieces, the last one ending at the end, then those
  // two bytes.
  size_t off = head + blocks * kRbLen;
  for (; off + 16 <= bytes; off += 16) copy16(dst + off, src + off);
  if (off < bytes) copy16(dst + bytes - 16, src + bytes - 16);
  if (zero_reserved) memset(dst + bytes - 2, 0, 2);
}

// The big-endian host's mover: every uint32 row of the record table swapped
// on its way, the octets copied, the reserved bytes zeroed or copied. The
// swap is its own inverse, so the encoder and the decoder share it.
inline void move_rb_records_swapping(uint8_t* dst, uint8_t const* src, size_t n, bool zero_reserved)
{
  for (size_t i = 0; i < n; ++i, src += kRbLen, dst += kRbLen) {
    for (rb_row const& row : kRbRows) {
      if (row.width == 4) {
        uint32_t v;
        memcpy(&v, src + row.offset, 4);
        v = __builtin_bswap32(v);
        memcpy(dst + row.offset, &v, 4);
      } else {
        dst[row.offset] = src[row.offset];
      }
    }
    if (zero_reserved) {
      memset(dst + kRbReservedOff, 0, kRbLen - kRbReservedOff);
    } else {
      memcpy(dst + kRbReservedOff, src + kRbReservedOff, kRbLen - kRbReservedOff);
    }
  }
}
}  // namespace detail

inline void move_rb_records(uint8_t* dst, uint8_t const* src, size_t n, bool zero_reserved)
{
  if (n == 0) return;  // src may be NULL then, which memcpy must not see
  if constexpr (!kHostIsWire) {
    detail::move_rb_records_swapping(dst, src, n, zero_reserved);
    return;
  }
  size_t const bytes = n * kRbLen;
  uintptr_t const ahead = (reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src)) % kAliasPeriod;
  bool const near = bytes >= kRepMovsMin && ahead < kNearAhead;
  if (bytes > kInCacheLen && (near || zero_reserved)) {
    detail::move_rb_records_by_vector(dst, src, n, zero_reserved);
    return;
  }
  if (near) {
    for (size_t off = 0; off < bytes; off += kPieceLen) {
      size_t len = bytes - off < kPieceLen ? bytes - off : kPieceLen;
      // Keeps the compiler from expanding a copy of known bounds inline (as
      // `rep movsq`, the very instruction this path avoids): libc's memcpy it is.
      __asm__("" : "+r"(len));
      memcpy(dst + off, src + off, len);
    }
  } else {
    memcpy(dst, src, bytes);
  }
  if (zero_reserved) {
    for (size_t i = 0; i < n; ++i) memset(dst + i * kRbLen + kRbReservedOff, 0, 2);
  }
}

}  // namespace pkt_plain

#endif
