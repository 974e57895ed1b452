/*
 * Checks the byte-array helpers for exact allocation sizes, deep copies, equality rules, release
 * and aborts. The tests that count allocations reset the hook just before the call and take the
 * snapshot right after it, ahead of any gtest check. The death tests arm a failing allocation
 * inside the statement expected to abort.
 */
#include "util/byte_array.h"

#include <gtest/gtest.h>
#include <string.h>

#include "support/alloc_hook.h"
#include "support/death.h"

namespace {

TEST(ByteArray, StrToBaCopiesCharactersWithoutTerminatorIntoAnExactBlock)
{
  alloc_hook::reset();
  byte_array_t ba = cp_str_to_ba("E2SM-PKT");
  auto const c = alloc_hook::snapshot();
  // A copied terminator would show here as 9.
  ASSERT_EQ(ba.len, 8u);
  EXPECT_EQ(memcmp(ba.buf, "E2SM-PKT", 8), 0);
  ASSERT_EQ(c.allocs, 1u);
  EXPECT_EQ(c.sizes[0], 8u);
  free_byte_array(ba);

  byte_array_t empty = cp_str_to_ba("");
  EXPECT_EQ(empty.len, 0u);
  free_byte_array(empty);
}

TEST(ByteArray, CopyIsDeepExactAndEqual)
{
  // The zeros catch a copy that treats the data as a string, which would stop at index 0.
  uint8_t bytes[] = {0, 1, 2, 0, 255};
  byte_array_t src = {sizeof(bytes), bytes};

  alloc_hook::reset();
  byte_array_t cp = copy_byte_array(src);
  auto const c = alloc_hook::snapshot();
  ASSERT_EQ(c.allocs, 1u);
  EXPECT_EQ(c.sizes[0], sizeof(bytes));
  EXPECT_NE(cp.buf, src.buf);
  EXPECT_TRUE(eq_byte_array(&cp, &src));
  cp.buf[0] = 9;
  EXPECT_EQ(bytes[0], 0);
  free_byte_array(cp);

  byte_array_t const none = {0, nullptr};
  byte_array_t cp0 = copy_byte_array(none);
  EXPECT_EQ(cp0.len, 0u);
  free_byte_array(cp0);
}

TEST(ByteArray, EqualityRules)
{
  uint8_t a[] = {1, 2, 3, 4};
  uint8_t b[] = {1, 2, 3, 4};
  uint8_t c[] = {1, 2, 3, 5};
  // prefix shares a's buffer, so equal pointers with lengths 3 and 4 must still compare unequal.
  byte_array_t const ba = {4, a}, bb = {4, b}, bc = {4, c}, prefix = {3, a};
  byte_array_t const empty_null = {0, nullptr}, empty_other = {0, c};

  struct {
    char const* name;
    byte_array_t const* m0;
    byte_array_t const* m1;
    bool eq;
  } const cases[] = {
      {"both null", nullptr, nullptr, true},
      {"null and empty", nullptr, &empty_null, false},
      {"empty and null", &empty_null, nullptr, false},
      {"same pointer", &ba, &ba, true},
      {"same bytes, other buffer", &ba, &bb, true},
      {"last byte differs", &ba, &bc, false},
      {"prefix of the other", &prefix, &ba, false},
      {"two empties, different buffers", &empty_null, &empty_other, true},
  };
  for (auto const& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(eq_byte_array(t.m0, t.m1), t.eq);
  }
}

TEST(ByteArray, FreeAcceptsNullBuffer)
{
  free_byte_array(byte_array_t{0, nullptr});
  // Release must go by the pointer alone, whatever len says.
  free_byte_array(byte_array_t{7, nullptr});
}

TEST(ByteArrayDeathTest, ContractAndExhaustion)
{
  EXPECT_DEATH(cp_str_to_ba(nullptr), test_support::assertion_re("str != NULL"));
  // gtest runs the statement in a child process, so the armed failure does not carry over into
  // later tests.
  EXPECT_DEATH(
      {
        alloc_hook::fail_nth(1);
        cp_str_to_ba("abc");
      },
      test_support::assertion_re("dst.buf != NULL && \"Memory exhausted\""));
  static uint8_t x[3];
  byte_array_t const three = {sizeof(x), x};
  EXPECT_DEATH(
      {
        alloc_hook::fail_nth(1);
        copy_byte_array(three);
      },
      "Memory exhausted");
}

}  // namespace
