/*
 * Drives the plain decoders with valid, truncated, oversized and empty input and checks the
 * result, the reason given for a rejection and the heap use. Indication messages are little-endian
 * and must be exactly 12 + 128 * n bytes long, n being the count in their first four bytes, and
 * the tables are built around that rule. Input is laid out first, then the allocation counters are
 * reset, the decoder runs, and the counters are read, so that the counts belong to the decoder
 * alone. The pkt_try_dec_ forms report rejection by returning false, while the pkt_dec_ forms stop
 * the process and are therefore run inside death tests.
 */
#include "sm/pkt_sm/dec/pkt_dec_plain.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "sm/pkt_sm/enc/pkt_enc_plain.h"
#include "support/alloc_hook.h"
#include "support/death.h"
#include "support/rb_fill.h"

namespace {

// Input bytes that end exactly where their heap block ends, so that a read
// past len is caught by the address sanitizer, and that start at an odd
// address, since nothing in the wire form is aligned.
struct exact_bytes {
  // The block is one byte larger than the input. malloc returns an aligned, hence even, address,
  // so block + 1 is odd, and buf + len is exactly the end of the block. For an empty vector buf is
  // non-null but has no readable byte behind it.
  explicit exact_bytes(std::vector<uint8_t> const& v) : len(v.size())
  {
    block = static_cast<uint8_t*>(malloc(len + 1));
    buf = block + 1;
    std::copy(v.begin(), v.end(), buf);
  }
  ~exact_bytes() { free(block); }
  // Copying is disabled because two objects holding the same block would both free it.
  exact_bytes(exact_bytes const&) = delete;
  exact_bytes& operator=(exact_bytes const&) = delete;
  size_t len;
  // The pointer malloc returned; free must get this one, since buf points inside the block.
  uint8_t* block;
  uint8_t* buf;
};

// Builds total bytes that start with n in little-endian order, for example 0, 0, 0, 2 for n =
// 2^25. The other bytes are non-zero filler. A total below 4 holds only the low bytes of the
// count, which the second loop condition keeps in bounds.
std::vector<uint8_t> msg_with_count(uint32_t n, size_t total)
{
  std::vector<uint8_t> v(total, 0x5A);
  for (size_t i = 0; i < 4 && i < total; ++i) v[i] = static_cast<uint8_t>(n >> (8 * i));
  return v;
}

// The highest power of two a size_t holds: 2^63, or 2^31 on a 32-bit host.
constexpr size_t kTopBit = SIZE_MAX / 2 + 1;

// A power of two maps to itself and other values round up, so 9 gives 16. Above the top bit no
// larger power fits in size_t, and the result is 0.
TEST(NextPow2, Table)
{
  struct {
    size_t x, want;
  } const cases[] = {
      {0, 0},
      {1, 1},
      {2, 2},
      {3, 4},
      {8, 8},
      {9, 16},
      {16, 16},
      {17, 32},
      {kTopBit / 2 + 1, kTopBit},
      {kTopBit, kTopBit},
      {kTopBit + 1, 0},
      {~size_t{0}, 0},
  };
  for (auto const& t : cases) {
    SCOPED_TRACE(t.x);
    EXPECT_EQ(next_pow2(t.x), t.want);
  }
}

TEST(PktDecPlain, MinimumTestAgreesWithNextPow2)
{
  // The decoder's minimum test is next_pow2(len) >= 16. The bytes behind the
  // count are never read for a length that cannot match it, so four bytes of
  // input stand for any length here.
  uint8_t const count_zero[4] = {};
  for (size_t len :
       {size_t{0}, size_t{8}, size_t{9}, size_t{16}, size_t{17}, kTopBit - 1, kTopBit, kTopBit + 1, ~size_t{0}}) {
    SCOPED_TRACE(len);
    pkt_ind_msg_t out;
    char const* why = nullptr;
    EXPECT_FALSE(pkt_try_dec_ind_msg_plain(len, count_zero, &out, &why));
    // 8 stays 8 and fails the minimum, 9 becomes 16 and passes. kTopBit + 1 and the largest size_t
    // become 0, so these huge lengths are reported as too short. Lengths that pass still mismatch,
    // because a count of zero demands exactly 12 bytes and 12 is not in the list.
    bool const passes_minimum = next_pow2(len) >= 16;
    EXPECT_STREQ(why, passes_minimum ? "Mismatch of data layout"
                                     : "Less bytes than the case where there are not active Radio bearers!");
  }
}

TEST(PktDecPlain, FixedMessages)
{
  pkt_event_trigger_t et = {};
  // The 0xFF tail would show up in ms if the decoder took more than the first four bytes.
  uint8_t const ten[] = {0x0A, 0, 0, 0, 0xFF, 0xFF};
  ASSERT_TRUE(pkt_try_dec_event_trigger_plain(4, ten, &et, nullptr));
  EXPECT_EQ(et.ms, 10u);
  ASSERT_TRUE(pkt_try_dec_event_trigger_plain(6, ten, &et, nullptr));  // extra bytes ignored
  EXPECT_EQ(et.ms, 10u);
  EXPECT_EQ(pkt_dec_event_trigger_plain(4, ten).ms, 10u);

  uint8_t const four[] = {1, 2, 3, 4};
  pkt_ind_hdr_t ih = {};
  ASSERT_TRUE(pkt_try_dec_ind_hdr_plain(4, four, &ih, nullptr));
  EXPECT_EQ(ih.dummy, 0x04030201u);
  pkt_ctrl_hdr_t ch = {};
  ASSERT_TRUE(pkt_try_dec_ctrl_hdr_plain(4, four, &ch, nullptr));
  EXPECT_EQ(ch.dummy, 0x04030201u);

  // Control text without any terminator decodes unchanged; bounding it is
  // the consumer's business. Bytes after a terminator arrive as sent.
  std::vector<uint8_t> cm(2004, 'x');
  // The action is little-endian and the vector is filled with 'x', so its three upper bytes must
  // be cleared to give 7. The remaining 2000 bytes are the text.
  cm[0] = 7;
  cm[1] = cm[2] = cm[3] = 0;
  pkt_ctrl_msg_t out = {};
  ASSERT_TRUE(pkt_try_dec_ctrl_msg_plain(cm.size(), cm.data(), &out, nullptr));
  EXPECT_EQ(out.action, 7u);
  // Compared by length, because this text has no terminator for a string compare to stop at.
  EXPECT_EQ(memcmp(out.pkt, cm.data() + 4, 2000), 0);
  // Offset 7 is text index 3, after the four action bytes, so the string now ends after three
  // characters. The check of the last text byte then shows that copying did not stop at the
  // terminator.
  cm[7] = 0;
  ASSERT_TRUE(pkt_try_dec_ctrl_msg_plain(cm.size(), cm.data(), &out, nullptr));
  EXPECT_STREQ(out.pkt, "xxx");
  EXPECT_EQ(out.pkt[1999], 'x');
}

TEST(PktDecPlain, RejectedInputAllocatesNothingAndReadsNothingPastLen)
{
  // The wrapping rows work because 128 * 2^25 is 2^32, which is 0 in 32 bits: n = 3 * 2^25 + 2
  // leaves 256, plus 12 is 268. The row with 2^25 - 1 is the largest count that does not wrap,
  // needing 2^32 - 116 bytes. The 268-byte row with n = 1 has the length of two bearers.
  struct {
    char const* name;
    std::vector<uint8_t> bytes;
    char const* why;
  } cases[] = {
      {"ind msg, 12 bytes with n = 1", msg_with_count(1, 12), "Mismatch of data layout"},
      {"ind msg, 141 bytes with n = 1", msg_with_count(1, 141), "Mismatch of data layout"},
      {"ind msg, n = 2^32 - 1, short", msg_with_count(0xFFFFFFFFu, 140), "Mismatch of data layout"},
      {"ind msg, 268 bytes with n = 1", msg_with_count(1, 268), "Mismatch of data layout"},
      // Counts from 2^25 on, whose 12 + 128 * n wraps a 32-bit size_t onto
      // these short lengths: a wrapped compare would accept them and then
      // allocate n * 128 bytes that wrapped the same way.
      {"ind msg, 12 bytes with n = 2^25", msg_with_count(1u << 25, 12), "Mismatch of data layout"},
      {"ind msg, 140 bytes with n = 2^25 + 1", msg_with_count((1u << 25) + 1, 140), "Mismatch of data layout"},
      {"ind msg, 268 bytes with n = 3 * 2^25 + 2", msg_with_count((3u << 25) + 2, 268), "Mismatch of data layout"},
      {"ind msg, 12 bytes with n = 2^32 - 2^25", msg_with_count(0u - (1u << 25), 12), "Mismatch of data layout"},
      {"ind msg, 140 bytes with n = 2^25 - 1", msg_with_count((1u << 25) - 1, 140), "Mismatch of data layout"},
  };
  std::vector<std::pair<std::vector<uint8_t>, char const*>> short_msgs;
  // Lengths 0 to 8 fail the minimum test. 9 to 11 round up to 16 and pass it, then fail against
  // the 12 bytes that a count of zero needs.
  for (size_t len = 0; len <= 11; ++len)
    short_msgs.emplace_back(
        msg_with_count(0, len),
        len <= 8 ? "Less bytes than the case where there are not active Radio bearers!" : "Mismatch of data layout");

  auto expect_rejected_msg = [](std::vector<uint8_t> const& v, char const* want) {
    exact_bytes in(v);
    // The 99s are marker values: a decoder that wrote its output before rejecting would change
    // len.
    pkt_ind_msg_t out = {nullptr, 99, 99};
    char const* why = nullptr;
    // Reset comes after the input block is allocated, otherwise that malloc would be counted as
    // the decoder's.
    alloc_hook::reset();
    EXPECT_FALSE(pkt_try_dec_ind_msg_plain(in.len, in.buf, &out, &why));
    EXPECT_EQ(alloc_hook::snapshot().allocs, 0u);
    EXPECT_STREQ(why, want);
    EXPECT_EQ(out.len, 99u);  // untouched
  };
  for (auto const& t : cases) {
    SCOPED_TRACE(t.name);
    expect_rejected_msg(t.bytes, t.why);
  }
  for (auto const& [v, why] : short_msgs) {
    SCOPED_TRACE(v.size());
    expect_rejected_msg(v, why);
  }

  // Lambdas without captures convert to plain function pointers, which gives decoders with
  // different output types one signature. The event trigger has only short rows since it accepts
  // extra bytes; the others are tried one byte below and one byte above their exact size.
  struct {
    char const* name;
    size_t len;
    bool (*dec)(size_t, uint8_t const*);
  } const fixed[] = {
      {"event trigger, 3", 3,
       [](size_t l, uint8_t const* b) {
         pkt_event_trigger_t o;
         return pkt_try_dec_event_trigger_plain(l, b, &o, nullptr);
       }},
      {"event trigger, 0", 0,
       [](size_t l, uint8_t const* b) {
         pkt_event_trigger_t o;
         return pkt_try_dec_event_trigger_plain(l, b, &o, nullptr);
       }},
      {"ind hdr, 3", 3,
       [](size_t l, uint8_t const* b) {
         pkt_ind_hdr_t o;
         return pkt_try_dec_ind_hdr_plain(l, b, &o, nullptr);
       }},
      {"ind hdr, 5", 5,
       [](size_t l, uint8_t const* b) {
         pkt_ind_hdr_t o;
         return pkt_try_dec_ind_hdr_plain(l, b, &o, nullptr);
       }},
      {"ctrl hdr, 3", 3,
       [](size_t l, uint8_t const* b) {
         pkt_ctrl_hdr_t o;
         return pkt_try_dec_ctrl_hdr_plain(l, b, &o, nullptr);
       }},
      {"ctrl hdr, 5", 5,
       [](size_t l, uint8_t const* b) {
         pkt_ctrl_hdr_t o;
         return pkt_try_dec_ctrl_hdr_plain(l, b, &o, nullptr);
       }},
      {"ctrl msg, 2003", 2003,
       [](size_t l, uint8_t const* b) {
         pkt_ctrl_msg_t o;
         return pkt_try_dec_ctrl_msg_plain(l, b, &o, nullptr);
       }},
      {"ctrl msg, 2005", 2005,
       [](size_t l, uint8_t const* b) {
         pkt_ctrl_msg_t o;
         return pkt_try_dec_ctrl_msg_plain(l, b, &o, nullptr);
       }},
  };
  for (auto const& t : fixed) {
    SCOPED_TRACE(t.name);
    exact_bytes in(std::vector<uint8_t>(t.len, 1));
    alloc_hook::reset();
    EXPECT_FALSE(t.dec(in.len, in.buf));
    EXPECT_EQ(alloc_hook::snapshot().allocs, 0u);
  }

  char const* why = nullptr;
  pkt_ind_hdr_t h;
  EXPECT_FALSE(pkt_try_dec_ind_hdr_plain(5, reinterpret_cast<uint8_t const*>("12345"), &h, &why));
  // For a header the reason is the text of the failed length condition.
  EXPECT_STREQ(why, "len == sizeof(pkt_ind_hdr_t)");
}

TEST(PktDecPlain, EmptyInputIsRejectedWithOrWithoutABuffer)
{
  // A peer's empty octet string may come as a NULL buffer: no decoder may
  // take it for a contract violation.
  struct {
    char const* name;
    bool (*dec)(size_t, uint8_t const*);
  } const decoders[] = {
      {"event trigger",
       [](size_t l, uint8_t const* b) {
         pkt_event_trigger_t o;
         return pkt_try_dec_event_trigger_plain(l, b, &o, nullptr);
       }},
      {"ind hdr",
       [](size_t l, uint8_t const* b) {
         pkt_ind_hdr_t o;
         return pkt_try_dec_ind_hdr_plain(l, b, &o, nullptr);
       }},
      {"ind msg",
       [](size_t l, uint8_t const* b) {
         pkt_ind_msg_t o;
         return pkt_try_dec_ind_msg_plain(l, b, &o, nullptr);
       }},
      {"ctrl hdr",
       [](size_t l, uint8_t const* b) {
         pkt_ctrl_hdr_t o;
         return pkt_try_dec_ctrl_hdr_plain(l, b, &o, nullptr);
       }},
      {"ctrl msg",
       [](size_t l, uint8_t const* b) {
         pkt_ctrl_msg_t o;
         return pkt_try_dec_ctrl_msg_plain(l, b, &o, nullptr);
       }},
  };
  exact_bytes empty(std::vector<uint8_t>{});
  for (auto const& t : decoders) {
    // The casts give both list elements the same pointer type, which the braced list needs for its
    // type to be deduced.
    for (uint8_t const* buf : {static_cast<uint8_t const*>(nullptr), static_cast<uint8_t const*>(empty.buf)}) {
      SCOPED_TRACE(testing::Message() << t.name << (buf == nullptr ? ", NULL" : ", buffer"));
      alloc_hook::reset();
      EXPECT_FALSE(t.dec(0, buf));
      EXPECT_EQ(alloc_hook::snapshot().allocs, 0u);
    }
  }
}

// Two bearers encode to 12 + 256 = 268 bytes, so lengths 0 to 267 are tried. The prefix of 140
// bytes has the right size for one bearer, but its count still says 2.
TEST(PktDecPlain, EveryTruncatedPrefixOfAValidMessageIsRejected)
{
  pkt_ind_msg_t m = test_support::make_msg(2, 3, test_support::distinct_rb);
  byte_array_t ba = pkt_enc_ind_msg_plain(&m);
  for (size_t len = 0; len < ba.len; ++len) {
    exact_bytes in(std::vector<uint8_t>(ba.buf, ba.buf + len));
    pkt_ind_msg_t out;
    EXPECT_FALSE(pkt_try_dec_ind_msg_plain(in.len, in.buf, &out, nullptr)) << len;
  }
  free_byte_array(ba);
  free_pkt_ind_msg(&m);
}

TEST(PktDecPlain, ZeroBearersDecodeWithoutAllocation)
{
  // A count of zero followed by the 64-bit timestamp, -2 in little-endian two's complement.
  exact_bytes in(std::vector<uint8_t>{0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  pkt_ind_msg_t out;
  alloc_hook::reset();
  ASSERT_TRUE(pkt_try_dec_ind_msg_plain(in.len, in.buf, &out, nullptr));
  EXPECT_EQ(alloc_hook::snapshot().allocs, 0u);
  EXPECT_EQ(out.len, 0u);
  EXPECT_EQ(out.rb, nullptr);
  EXPECT_EQ(out.tstamp, -2);
}

TEST(PktDecPlain, RoundTripOfRandomMessages)
{
  // The fixed seed makes each run produce the same messages, so a failure can be repeated.
  std::mt19937_64 rng(20261221);
  for (int iter = 0; iter < 200; ++iter) {
    // The first eight rounds use n = 0 to 7, so the empty message is covered whatever the
    // generator yields; later rounds draw 0 to 299.
    uint32_t const n = static_cast<uint32_t>(iter < 8 ? iter : rng() % 300);
    int64_t const ts = static_cast<int64_t>(rng());
    pkt_ind_msg_t m = test_support::make_msg(n, ts, [&](uint32_t) { return test_support::random_rb(rng); });
    byte_array_t ba = pkt_enc_ind_msg_plain(&m);

    exact_bytes in(std::vector<uint8_t>(ba.buf, ba.buf + ba.len));
    pkt_ind_msg_t out;
    alloc_hook::reset();
    ASSERT_TRUE(pkt_try_dec_ind_msg_plain(in.len, in.buf, &out, nullptr));
    auto const c = alloc_hook::snapshot();
    ASSERT_EQ(c.allocs, n == 0 ? 0u : 1u);
    // With no bearers nothing is allocated, so there is no first size to look at. Otherwise the
    // single block must be exactly 128 bytes per bearer.
    if (n != 0) {
      EXPECT_EQ(c.sizes[0], 128 * size_t{n});
    }
    EXPECT_TRUE(eq_pkt_ind_msg(&m, &out)) << "n=" << n;

    // Re-encoding gives the same bytes: the reserved bytes were zero already.
    byte_array_t again = pkt_enc_ind_msg_plain(&out);
    EXPECT_TRUE(eq_byte_array(&ba, &again));
    free_byte_array(again);
    free_byte_array(ba);
    // The decoded message has its own bearer array, separate from that of m, so both are released.
    free_pkt_ind_msg(&out);
    free_pkt_ind_msg(&m);
  }
}

TEST(PktDecPlainDeathTest, TrustedFormsStopOnRejectionAndUnsupportedOnes)
{
  // Eight zero bytes serve for every call, as each one is expected to stop before it needs more
  // input.
  uint8_t const b[8] = {};
  EXPECT_DEATH(pkt_dec_ind_hdr_plain(3, b), test_support::assertion_re("len == sizeof(pkt_ind_hdr_t)"));
  EXPECT_DEATH(pkt_dec_ctrl_hdr_plain(5, b), test_support::assertion_re("len == sizeof(pkt_ctrl_hdr_t)"));
  EXPECT_DEATH(pkt_dec_ctrl_msg_plain(8, b), test_support::assertion_re("len == sizeof(pkt_ctrl_msg_t)"));
  EXPECT_DEATH(pkt_dec_ind_msg_plain(8, b), "Less bytes than the case where there are not active Radio bearers!");
  EXPECT_DEATH(pkt_dec_event_trigger_plain(2, b), "input rejected");
  EXPECT_DEATH(pkt_dec_action_def_plain(4, b), "Not implemented");
  EXPECT_DEATH(pkt_dec_call_proc_id_plain(4, b), "Not implemented");
  EXPECT_DEATH(pkt_dec_ctrl_out_plain(4, b), "Not implemented");
  EXPECT_DEATH(pkt_dec_func_def_plain(4, b), "Not implemented");

  // 140 is 12 + 128 * 1, so the input passes the length check and decoding gets as far as
  // allocating the bearer array. The vector is built before the failure is armed, which leaves the
  // decoder's allocation as the first one to fail.
  std::vector<uint8_t> one = msg_with_count(1, 140);
  EXPECT_DEATH(
      {
        alloc_hook::fail_nth(1);
        pkt_ind_msg_t o;
        if (pkt_try_dec_ind_msg_plain(one.size(), one.data(), &o, nullptr)) free_pkt_ind_msg(&o);
      },
      "memory exhausted");
}

}  // namespace
