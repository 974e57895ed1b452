/*
 * Checks that RAN function records are copied, compared, ordered and freed without source and copy
 * sharing a buffer. make_rf builds the sources on the heap, and the tests release source and copy
 * separately, so a block shared by both would be freed twice. Equality also looks at rev, def and
 * oid, while the order depends on the id alone. The last test provokes contract violations and one
 * failed allocation in death tests, whose statements run in a child process.
 */
#include "lib/ap/e2ap_types/common/e2ap_ran_function.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/alloc_hook.h"
#include "support/death.h"

namespace {

// A record built the way producers build it: heap buffers throughout.
ran_function_t make_rf(uint16_t id, uint16_t rev, char const* def, char const* oid)
{
  ran_function_t rf = {};
  rf.id = id;
  rf.rev = rev;
  rf.def = cp_str_to_ba(def);
  // A null text leaves oid null, while "" gives an oid record of length 0. The tests need both
  // states, because they must compare as unequal.
  if (oid != nullptr) {
    rf.oid = static_cast<byte_array_t*>(calloc(1, sizeof(byte_array_t)));
    *rf.oid = cp_str_to_ba(oid);
  }
  return rf;
}

TEST(RanFunction, CopyIsDeepAndEqual)
{
  // The oid text has 23 characters and its stored length is 23, so the terminator is not counted.
  ran_function_t src = make_rf(149, 1, "E2SM-PKT", "0.0.0.0.0.0.0.0.1.149.0");
  ran_function_t cp = cp_ran_function(&src);
  EXPECT_TRUE(eq_ran_function(&src, &cp));
  EXPECT_TRUE(eq_ran_function_wrapper(&src, &cp));
  EXPECT_EQ(cmp_ran_function(&src, &cp), 0);
  EXPECT_NE(cp.def.buf, src.def.buf);
  ASSERT_NE(cp.oid, nullptr);
  EXPECT_NE(cp.oid, src.oid);
  EXPECT_NE(cp.oid->buf, src.oid->buf);

  // Four blocks per record with an oid: def, oid record, oid buffer.
  alloc_hook::reset();
  free_ran_function(&cp);
  EXPECT_EQ(alloc_hook::snapshot().frees, 3u);
  EXPECT_EQ(src.oid->len, 23u);  // source intact
  free_ran_function_wrapper(&src);
}

TEST(RanFunction, CopyKeepsOidAbsentOrEmpty)
{
  ran_function_t none = make_rf(1, 1, "x", nullptr);
  ran_function_t cp = cp_ran_function(&none);
  EXPECT_EQ(cp.oid, nullptr);
  free_ran_function(&cp);

  ran_function_t empty = make_rf(1, 1, "x", "");
  // Reusing cp leaks nothing, because its earlier buffers were released above.
  cp = cp_ran_function(&empty);
  ASSERT_NE(cp.oid, nullptr);
  EXPECT_EQ(cp.oid->len, 0u);
  EXPECT_TRUE(eq_ran_function(&empty, &cp));
  EXPECT_FALSE(eq_ran_function(&none, &empty));
  free_ran_function(&cp);
  free_ran_function(&none);
  free_ran_function(&empty);
}

TEST(RanFunction, EqualityAndOrder)
{
  ran_function_t a = make_rf(149, 1, "d", "o");
  ran_function_t rev = make_rf(149, 2, "d", "o");
  ran_function_t def = make_rf(149, 1, "e", "o");
  ran_function_t oid = make_rf(149, 1, "d", "p");
  ran_function_t no_oid = make_rf(149, 1, "d", nullptr);
  ran_function_t b = make_rf(150, 1, "d", "o");
  ran_function_t top = make_rf(65535, 1, "d", "o");
  ran_function_t zero = make_rf(0, 1, "d", "o");

  // Each of these differs from a in one field (rev 2, def "e", oid "p", or no oid), so a failure
  // points at the field that equality missed.
  for (ran_function_t const* other : {&rev, &def, &oid, &no_oid}) {
    EXPECT_FALSE(eq_ran_function(&a, other));
    EXPECT_EQ(cmp_ran_function(&a, other), 0);  // the order looks at id only
  }
  EXPECT_EQ(cmp_ran_function(&a, &b), -1);
  EXPECT_EQ(cmp_ran_function(&b, &a), 1);
  // Read as a signed 16-bit value, 65535 would be -1 and sort below 0.
  EXPECT_EQ(cmp_ran_function(&top, &zero), 1);  // unsigned
  // Two null pointers count as equal in both functions. With just one null, equality answers
  // false, but the order stops the process, as the death test below shows.
  EXPECT_EQ(cmp_ran_function(nullptr, nullptr), 0);
  EXPECT_TRUE(eq_ran_function(nullptr, nullptr));
  EXPECT_FALSE(eq_ran_function(&a, nullptr));
  EXPECT_FALSE(eq_ran_function(nullptr, &a));

  for (ran_function_t* r : {&a, &rev, &def, &oid, &no_oid, &b, &top, &zero}) free_ran_function(r);
}

TEST(RanFunctionDeathTest, Contracts)
{
  ran_function_t a = {};
  EXPECT_DEATH(cp_ran_function(nullptr), test_support::assertion_re("src != NULL"));
  EXPECT_DEATH(free_ran_function(nullptr), test_support::assertion_re("src != NULL"));
  EXPECT_DEATH(free_ran_function_wrapper(nullptr), test_support::assertion_re("a != NULL"));
  EXPECT_DEATH(eq_ran_function_wrapper(nullptr, &a), test_support::assertion_re("a_v != NULL"));
  EXPECT_DEATH(eq_ran_function_wrapper(&a, nullptr), test_support::assertion_re("b_v != NULL"));
  EXPECT_DEATH(cmp_ran_function(nullptr, &a), test_support::assertion_re("m0 != NULL"));
  EXPECT_DEATH(cmp_ran_function(&a, nullptr), test_support::assertion_re("m1 != NULL"));

  // Only the child process arms the failure and aborts, so src stays intact in the parent, which
  // still has to free it.
  ran_function_t src = make_rf(1, 1, "d", "o");
  EXPECT_DEATH(
      {
        alloc_hook::fail_nth(2);  // def copy first, then the oid record
        cp_ran_function(&src);
      },
      test_support::assertion_re("dst.oid != NULL && \"Memory exhausted\""));
  free_ran_function(&src);
}

}  // namespace
