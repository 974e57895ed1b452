#include "sm/pkt_sm/enc/pkt_enc_plain.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "support/alloc_hook.h"
#include "support/death.h"
#include "support/rb_fill.h"

namespace {

using test_support::distinct_rb;

// Takes over the buffer: it is copied and then freed here, so a caller must not free or read ba
// afterwards.
std::vector<uint8_t> bytes_of(byte_array_t ba)
{
  std::vector<uint8_t> v(ba.buf, ba.buf + ba.len);
  free_byte_array(ba);
  return v;
}

// Works by shifting, so the result does not depend on the host's byte order: x = 0x04030201 with
// width 4 gives 1, 2, 3, 4. The vector must already reach off + width, since operator[] does not
// check.
void put_le(std::vector<uint8_t>& v, size_t off, uint64_t x, size_t width)
{
  for (size_t i = 0; i < width; ++i) v[off + i] = static_cast<uint8_t>(x >> (8 * i));
}

// The expected image built from the offset table, independently of the
// encoder's block copy.
std::vector<uint8_t> expected_ind_msg(pkt_ind_msg_t const& m)
{
  // The 12 bytes are the 4-byte length and the 8-byte timestamp. The 0xEE fill stays visible in
  // any byte the code below does not write, which would then differ from the encoder's output.
  std::vector<uint8_t> v(12 + 128 * size_t{m.len}, 0xEE);
  put_le(v, 0, m.len, 4);
  for (size_t i = 0; i < m.len; ++i) {
    size_t const base = 4 + 128 * i;
    pkt_radio_bearer_stats_t const& rb = m.rb[i];
    size_t off = base;
// Expands once per table entry: it writes the field at off and steps off by the field's width. The
// check after the table ties the sum of the widths to 126, where the two reserved bytes begin.
#define EXP_FIELD(type, name)            \
  put_le(v, off, rb.name, sizeof(type)); \
  off += sizeof(type);
    PKT_RADIO_BEARER_STATS_FIELDS(EXP_FIELD)
#undef EXP_FIELD
    EXPECT_EQ(off, base + 126);
    v[base + 126] = 0;
    v[base + 127] = 0;
  }
  // The cast keeps the two's complement bits of a negative timestamp, so -1 would come out as
  // eight 0xFF bytes.
  put_le(v, 4 + 128 * size_t{m.len}, static_cast<uint64_t>(m.tstamp), 8);
  return v;
}

TEST(PktEncPlain, FixedMessages)
{
  pkt_event_trigger_t et = {10};
  EXPECT_EQ(bytes_of(pkt_enc_event_trigger_plain(&et)), (std::vector<uint8_t>{0x0A, 0, 0, 0}));
  pkt_ind_hdr_t ih = {0};
  EXPECT_EQ(bytes_of(pkt_enc_ind_hdr_plain(&ih)), (std::vector<uint8_t>{0, 0, 0, 0}));
  pkt_ctrl_hdr_t ch = {0x04030201};
  EXPECT_EQ(bytes_of(pkt_enc_ctrl_hdr_plain(&ch)), (std::vector<uint8_t>{1, 2, 3, 4}));

  pkt_ctrl_msg_t cm = {};
  cm.action = 7;
  strcpy(cm.pkt, "abc");
  cm.pkt[1999] = 'z';  // after the terminator: travels unchanged
  // 4 bytes of action and 2000 of text. Text index i lands at 4 + i, so the 'z' at index 1999 is
  // the last byte, 2003.
  std::vector<uint8_t> expected(2004, 0);
  expected[0] = 7;
  expected[4] = 'a';
  expected[5] = 'b';
  expected[6] = 'c';
  expected[2003] = 'z';
  EXPECT_EQ(bytes_of(pkt_enc_ctrl_msg_plain(&cm)), expected);
}

TEST(PktEncPlain, IndicationMessagesAtEveryOffset)
{
  // With len 0 a null rb is valid, and the image is just the zero length followed by the
  // timestamp.
  pkt_ind_msg_t zero = {nullptr, 0, 1};
  EXPECT_EQ(bytes_of(pkt_enc_ind_msg_plain(&zero)), (std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));

  for (uint32_t n : {1u, 2u, 5u}) {
    SCOPED_TRACE(n);
    // A negative timestamp sets the upper bytes of the 64-bit field, so an encoder that cut it to
    // 32 bits would fail here.
    pkt_ind_msg_t m = test_support::make_msg(n, -1234567890123LL, distinct_rb);
    std::vector<uint8_t> got = bytes_of(pkt_enc_ind_msg_plain(&m));
    ASSERT_EQ(got.size(), 12 + 128 * size_t{n});
    EXPECT_EQ(got, expected_ind_msg(m));
    free_pkt_ind_msg(&m);
  }

  // Spot checks of the one-bearer image against the byte positions a peer reads.
  pkt_ind_msg_t one = test_support::make_msg(1, 0x0102030405060708, distinct_rb);
  std::vector<uint8_t> b = bytes_of(pkt_enc_ind_msg_plain(&one));
  EXPECT_EQ(b.size(), 140u);
  // The record starts at byte 4, after the length, so rnti sits at 120 within the record. The
  // timestamp follows at 4 + 128 = 132, lowest byte first.
  uint32_t const rnti = b[124] | uint32_t{b[125]} << 8 | uint32_t{b[126]} << 16 | uint32_t{b[127]} << 24;
  EXPECT_EQ(rnti, one.rb[0].rnti);
  EXPECT_EQ(b[128], one.rb[0].mode);
  EXPECT_EQ(b[129], one.rb[0].rbid);
  EXPECT_EQ(b[130], 0);  // padding held 0xAB
  EXPECT_EQ(b[131], 0);
  EXPECT_EQ(b[132], 0x08);
  EXPECT_EQ(b[139], 0x01);
  free_pkt_ind_msg(&one);
}

TEST(PktEncPlain, OneExactAllocationPerEncoder)
{
  pkt_ind_msg_t m = test_support::make_msg(3, 5, distinct_rb);
  pkt_event_trigger_t et = {1};
  pkt_ind_hdr_t ih = {};
  pkt_ctrl_hdr_t ch = {};
  pkt_ctrl_msg_t cm = {};
  struct {
    char const* name;
    byte_array_t (*encode)(void const*);
    void const* rec;
    size_t len;
  } const cases[] = {
      {"event trigger",
       [](void const* r) { return pkt_enc_event_trigger_plain(static_cast<pkt_event_trigger_t const*>(r)); }, &et, 4},
      {"ind hdr", [](void const* r) { return pkt_enc_ind_hdr_plain(static_cast<pkt_ind_hdr_t const*>(r)); }, &ih, 4},
      {"ind msg", [](void const* r) { return pkt_enc_ind_msg_plain(static_cast<pkt_ind_msg_t const*>(r)); }, &m, 396},
      {"ctrl hdr", [](void const* r) { return pkt_enc_ctrl_hdr_plain(static_cast<pkt_ctrl_hdr_t const*>(r)); }, &ch, 4},
      {"ctrl msg", [](void const* r) { return pkt_enc_ctrl_msg_plain(static_cast<pkt_ctrl_msg_t const*>(r)); }, &cm,
       2004},
  };
  for (auto const& t : cases) {
    SCOPED_TRACE(t.name);
    alloc_hook::reset();
    byte_array_t ba = t.encode(t.rec);
    auto const c = alloc_hook::snapshot();
    ASSERT_EQ(c.allocs, 1u);
    EXPECT_EQ(c.sizes[0], t.len);
    EXPECT_EQ(ba.len, t.len);
    free_byte_array(ba);
  }
  free_pkt_ind_msg(&m);
}

TEST(PktEncPlainDeathTest, NullRecordsExhaustionAndUnsupported)
{
  EXPECT_DEATH(pkt_enc_event_trigger_plain(nullptr), test_support::assertion_re("event_trigger != NULL"));
  EXPECT_DEATH(pkt_enc_ind_hdr_plain(nullptr), test_support::assertion_re("ind_hdr != NULL"));
  EXPECT_DEATH(pkt_enc_ind_msg_plain(nullptr), test_support::assertion_re("ind_msg != NULL"));
  EXPECT_DEATH(pkt_enc_ctrl_hdr_plain(nullptr), test_support::assertion_re("ctrl_hdr != NULL"));
  EXPECT_DEATH(pkt_enc_ctrl_msg_plain(nullptr), test_support::assertion_re("ctrl_msg != NULL"));

  pkt_ind_hdr_t ih = {};
  pkt_ind_msg_t im = {};
  EXPECT_DEATH(
      {
        alloc_hook::fail_nth(1);
        pkt_enc_ind_hdr_plain(&ih);
      },
      "memory exhausted");
  // Even an empty message needs its 12-byte block, so the first allocation is reached. The match
  // is case-sensitive, and this encoder's text begins with a capital, unlike the header encoder's.
  EXPECT_DEATH(
      {
        alloc_hook::fail_nth(1);
        pkt_enc_ind_msg_plain(&im);
      },
      "Memory exhausted");
  // A 32-bit host has no block for 2^25 bearers or more (12 + 128 * n is past
  // SIZE_MAX): the encoder stops before it allocates a wrapped size or reads
  // rb, which here holds one record.
  if (SIZE_MAX == UINT32_MAX) {
    pkt_radio_bearer_stats_t rb = {};
    // 128 * 2^25 is exactly 2^32, so a 32-bit sum would wrap to 12, the size of an empty message.
    pkt_ind_msg_t huge = {&rb, 1u << 25, 0};
    EXPECT_DEATH(pkt_enc_ind_msg_plain(&huge), "Memory exhausted");
  }

  pkt_action_def_t ad = {};
  pkt_call_proc_id_t cp = {};
  pkt_ctrl_out_t co = {};
  pkt_func_def_t fd = {};
  EXPECT_DEATH(pkt_enc_action_def_plain(&ad), "Not implemented");
  EXPECT_DEATH(pkt_enc_call_proc_id_plain(&cp), "Not implemented");
  EXPECT_DEATH(pkt_enc_ctrl_out_plain(&co), "Not implemented");
  EXPECT_DEATH(pkt_enc_func_def_plain(&fd), "Not implemented");
}

}  // namespace
