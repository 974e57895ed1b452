#ifndef PKT_PLAIN_LAYOUT_H
#define PKT_PLAIN_LAYOUT_H

// Internal to the plain codec (C++ only): the wire layout as checked facts,
// and the block mover shared by the indication-message encoder and decoder.
//
// Every message is the packed little-endian image of its record. On this
// platform the in-memory records already are that image, so the tables below
// are asserted against the records themselves and a record moves as a block.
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

static_assert(std::endian::native == std::endian::little, "the plain encoding is the little-endian image");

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
  return kRbRows[31].offset == 124 && kRbRows[31].width == 1 && kRbRows[32].offset == 125 &&
         kRbRows[32].width == 1;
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

// Exact length of an indication message with n bearers; cannot overflow 64
// bits since n < 2^32.
constexpr uint64_t ind_msg_len(uint64_t n)
{
  return kIndMsgMinLen + kRbLen * n;
}

// Moves n 128-byte records between two byte images that may sit at any
// address. With zero_reserved the two reserved bytes of every record are
// written as zero, so no stale heap or stack bytes travel to a peer.
//
// Why not one memcpy: glibc copies large blocks with `rep movsb`, which on
// current x86 cores runs many times slower when the destination lies a few
// bytes above the source modulo 4 KiB. Large bearer arrays and output blocks
// both come from mmap (page-aligned plus the same header), so the encoder's
// destination (block + 4) lands exactly there. A loop of 16-byte unaligned
// loads and stores has no such cliff and is as fast as the copy everywhere
// else; it also applies the reserved-byte mask for free.
inline void move_rb_records(uint8_t* dst, uint8_t const* src, size_t n, bool zero_reserved)
{
  typedef uint8_t v16 __attribute__((vector_size(16)));
  v16 mask;
  memset(&mask, 0xff, sizeof(mask));
  if (zero_reserved) {
    mask[14] = 0;
    mask[15] = 0;
  }
  for (size_t i = 0; i < n; ++i) {
    uint8_t const* s = src + i * kRbLen;
    uint8_t* d = dst + i * kRbLen;
    v16 c0, c1, c2, c3, c4, c5, c6, c7;
    memcpy(&c0, s + 0, 16);
    memcpy(&c1, s + 16, 16);
    memcpy(&c2, s + 32, 16);
    memcpy(&c3, s + 48, 16);
    memcpy(&c4, s + 64, 16);
    memcpy(&c5, s + 80, 16);
    memcpy(&c6, s + 96, 16);
    memcpy(&c7, s + 112, 16);
    c7 &= mask;
    memcpy(d + 0, &c0, 16);
    memcpy(d + 16, &c1, 16);
    memcpy(d + 32, &c2, 16);
    memcpy(d + 48, &c3, 16);
    memcpy(d + 64, &c4, 16);
    memcpy(d + 80, &c5, 16);
    memcpy(d + 96, &c6, 16);
    memcpy(d + 112, &c7, 16);
  }
}

}  // namespace pkt_plain

#endif
