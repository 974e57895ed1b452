/*
 * Tests the aligned PER primitives below the E2AP codec, mostly by writing a value, comparing the
 * exact octets and reading it back. It covers octet string lengths and fragments, constrained
 * numbers, printable strings, small numbers and a reader that runs over several segments.
 * Truncated and out-of-range encodings must be refused, which a reader reports through a false
 * result or through ok().
 */
#include "e2ap_per.h"

#include <gtest/gtest.h>

#include "tools/e2ap/e2ap_test_util.h"

namespace {

using namespace e2ap;
using e2ap_test::cat;
using e2ap_test::hex;

std::vector<uint8_t> filled(size_t n, uint8_t seed)
{
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
  return b;
}

// Octet strings: the length forms and the fragments, both ways.
TEST(E2apPer, OctetStringLengthsAndFragments)
{
  // Up to 127 the length is a single octet. Up to 16383 it takes two, with the top bits set to 10,
  // so 140 (0x8c) is written 80 8c.
  struct {
    size_t n;
    std::vector<uint8_t> head;  // expected encoding, content elided
  } t[] = {
      {0, hex("00")}, {4, hex("04")}, {127, hex("7f")}, {128, hex("80 80")}, {140, hex("80 8c")}, {16383, hex("bf ff")},
  };
  for (auto const& c : t) {
    SCOPED_TRACE(c.n);
    auto content = filled(c.n, 1);
    std::vector<uint8_t> out;
    per::writer(out).octet_string(content);
    EXPECT_EQ(out, cat({c.head, content}));
    EXPECT_EQ(per::octet_string_size(c.n), out.size());
  }
  // Fragmented: header, 16K blocks, then the final ordinary length.
  struct {
    size_t n;
    // The header is 0xc0 plus the number of 16K units, at most 4. So 100000 is 65536, 32768 and a
    // rest of 1696, whose length reads 86 a0. An exact multiple of 16K still ends with a zero
    // length.
    std::vector<std::pair<uint8_t, size_t>> frags;  // header octet, block size
    std::vector<uint8_t> tail_len;
  } f[] = {
      {16384, {{0xc1, 16384}}, hex("00")},
      {16385, {{0xc1, 16384}}, hex("01")},
      {20000, {{0xc1, 16384}}, hex("8e 20")},
      {32768, {{0xc2, 32768}}, hex("00")},
      {65536, {{0xc4, 65536}}, hex("00")},
      {100000, {{0xc4, 65536}, {0xc2, 32768}}, hex("86 a0")},
      {131084, {{0xc4, 65536}, {0xc4, 65536}}, hex("0c")},
  };
  for (auto const& c : f) {
    SCOPED_TRACE(c.n);
    auto content = filled(c.n, 3);
    std::vector<uint8_t> want;
    size_t at = 0;
    for (auto [h, size] : c.frags) {
      want.push_back(h);
      want.insert(want.end(), content.begin() + static_cast<std::ptrdiff_t>(at),
                  content.begin() + static_cast<std::ptrdiff_t>(at + size));
      at += size;
    }
    want.insert(want.end(), c.tail_len.begin(), c.tail_len.end());
    want.insert(want.end(), content.begin() + static_cast<std::ptrdiff_t>(at), content.end());
    std::vector<uint8_t> out;
    per::writer(out).octet_string(content);
    EXPECT_TRUE(out == want);
    EXPECT_EQ(per::octet_string_size(c.n), out.size());
    std::vector<uint8_t> back;
    per::reader r(out);
    ASSERT_TRUE(r.octet_string(back));
    EXPECT_TRUE(back == content);
    EXPECT_EQ(r.position(), out.size());
    // Cut anywhere near a header: refused.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{16384}, size_t{16385}, size_t{16386}, out.size() - 1}) {
      // The shortest encoding here has 16386 octets, so a cut at 16386 would leave it whole and
      // has to be skipped.
      if (cut >= out.size()) continue;
      per::reader rc(std::span(out.data(), cut));
      EXPECT_FALSE(rc.octet_string(back)) << cut;
    }
  }
}

TEST(E2apPer, ConstrainedWholeNumbers)
{
  struct {
    char const* name;
    uint64_t value, range;
    unsigned lead_bits;  // bits written before, to show alignment
    // Large ranges carry an octet count first. Values below 2^36 need one to five octets, so the
    // count less one takes 3 bits: 256 needs two octets and gives 001, padding, then 01 00.
    std::vector<uint8_t> bytes;
  } t[] = {
      {"range 1 writes nothing", 0, 1, 0, hex("")},
      {"range 2, one bit", 1, 2, 0, hex("80")},
      {"range 11 (gNB-ID length), 4 bits", 10, 11, 0, hex("a0")},
      {"range 255, 8 bits unaligned", 254, 255, 1, hex("7f 00")},
      {"range 256, one aligned octet", 5, 256, 1, hex("00 05")},
      {"range 4096, two aligned octets", 149, 4096, 3, hex("00 00 95")},
      {"range 65536", 65535, 65536, 0, hex("ff ff")},
      {"range 2^36, value 5", 5, uint64_t{1} << 36, 0, hex("00 05")},
      {"range 2^36, value 256", 256, uint64_t{1} << 36, 0, hex("20 01 00")},
      {"range 2^36, largest", (uint64_t{1} << 36) - 1, uint64_t{1} << 36, 0, hex("80 0f ff ff ff ff")},
  };
  for (auto const& c : t) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out;
    per::writer w(out);
    w.bits(0, c.lead_bits);
    w.constrained(c.value, c.range);
    EXPECT_EQ(out, c.bytes);
    per::reader r(out);
    r.bits(c.lead_bits);
    EXPECT_EQ(r.constrained(c.range), c.value);
    EXPECT_TRUE(r.ok());
  }
  // Out of range or over-long encodings are refused.
  for (auto [bytes, range] :
       {std::pair{hex("b0"), uint64_t{11}}, std::pair{hex("10 00"), uint64_t{4096}},
        std::pair{hex("a0 01 02 03 04 05 06"), uint64_t{1} << 36},
        std::pair{hex("90 10 00 00 00 00"), uint64_t{1} << 36}, std::pair{hex(""), uint64_t{2}}}) {
    // In turn: 11 in a range of 11, 4096 in a range of 4096, a count of six octets where five is
    // the limit, the value 2^36 itself, and no input.
    per::reader r(bytes);
    r.constrained(range);
    EXPECT_FALSE(r.ok());
  }
}

TEST(E2apPer, PrintableStringForms)
{
  std::vector<uint8_t> out;
  per::writer w(out);
  w.bits(0, 3);
  w.printable("amf1", 150);
  EXPECT_EQ(out, hex("00 30 61 6d 66 31"));  // 3 lead bits, ext 0, len-1 in 8 bits, aligned chars
  out.clear();
  per::writer w2(out);
  w2.printable("1.3", 1000);
  EXPECT_EQ(out, hex("00 00 02 31 2e 33"));  // ext 0 + pad, len-1 in two aligned octets
  std::string s;
  per::reader r(out);
  ASSERT_TRUE(r.printable(s, 1000));
  EXPECT_EQ(s, "1.3");
  // These set the extension bit, contain a zero character, stop one character short, and announce
  // 0x3e8 + 1 = 1001 characters against a limit of 1000.
  for (auto bad : {hex("80 00 02 31 2e 33"), hex("00 00 02 31 2e 00"), hex("00 00 02 31 2e"), hex("00 03 e8")}) {
    per::reader rb(bad);
    EXPECT_FALSE(rb.printable(s, 1000));
  }
}

TEST(E2apPer, SmallNumbersAndOpenTypes)
{
  std::vector<uint8_t> out;
  per::writer w(out);
  w.small_number(5);
  w.small_number(70);
  EXPECT_EQ(out, hex("0b 01 46"));  // 0 000101, then 1 + aligned length 1 + octet
  per::reader r(out);
  EXPECT_EQ(r.small_number(), 5u);
  EXPECT_EQ(r.small_number(), 70u);
  EXPECT_TRUE(r.ok());
  // An empty value still takes one octet.
  std::vector<uint8_t> empty;
  per::writer we(empty);
  we.finish_pdu();
  EXPECT_EQ(empty, hex("00"));
}

// A reader over several segments (an open type's fragments) reads fields
// that straddle them as if the bytes were contiguous.
TEST(E2apPer, ReaderAcrossSegments)
{
  auto whole = hex("ab cd ef 01 23 45 67 89");
  // The splits at 0 and at the full size leave one segment empty, which the reader must step over.
  for (size_t split = 0; split <= whole.size(); ++split) {
    SCOPED_TRACE(split);
    std::span<const uint8_t> all(whole);
    std::span<const uint8_t> parts[] = {all.first(split), all.subspan(split)};
    per::reader r(parts);
    EXPECT_EQ(r.bits(4), 0xau);
    EXPECT_EQ(r.bits(16), 0xbcdeu);
    std::vector<uint8_t> copy(4);
    EXPECT_TRUE(r.copy(copy.data(), 4));
    EXPECT_EQ(copy, hex("01 23 45 67"));
    EXPECT_EQ(r.bits(8), 0x89u);
    EXPECT_TRUE(r.finished());
    // Reading past the end gives zero bits and clears ok(), so a caller must check it before
    // trusting a value.
    EXPECT_EQ(r.bits(1), 0u);
    EXPECT_FALSE(r.ok());
  }
}

}  // namespace
