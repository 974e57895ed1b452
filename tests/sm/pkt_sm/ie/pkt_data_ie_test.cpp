/*
 * Pins down how the packet records are compared, copied and released. Messages built by make_msg
 * are changed one field at a time to test equality, and copies are changed to show that they share
 * no storage with their source. Calls placed between alloc_hook::reset and snapshot have their
 * allocations and releases counted. The death tests cover null arguments, failed allocations and
 * the operations that abort as not implemented.
 */
#include "sm/pkt_sm/ie/pkt_data_ie.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/alloc_hook.h"
#include "support/death.h"
#include "support/rb_fill.h"

namespace {

using test_support::distinct_rb;
using test_support::make_msg;

TEST(IndMsg, EqualityIsFieldByFieldAndIgnoresPointersAndPadding)
{
  pkt_ind_msg_t a = make_msg(3, 7, distinct_rb);
  pkt_ind_msg_t b = make_msg(3, 7, distinct_rb);
  // Bytes 126 and 127 come after the last field. A memcmp over whole records would see them
  // change; the comparison by fields must not.
  memset(reinterpret_cast<uint8_t*>(&b.rb[1]) + 126, 0x00, 2);  // padding only
  EXPECT_TRUE(eq_pkt_ind_msg(&a, &b));

  // Flipping the lowest bit and flipping it back leaves exactly one difference for each check. The
  // first and last fields, in the first and last records, mark both ends of the comparison.
  b.rb[2].rbid ^= 1;  // the last compared field
  EXPECT_FALSE(eq_pkt_ind_msg(&a, &b));
  b.rb[2].rbid ^= 1;
  b.rb[0].txpdu_pkts ^= 1;  // the first
  EXPECT_FALSE(eq_pkt_ind_msg(&a, &b));
  b.rb[0].txpdu_pkts ^= 1;
  b.tstamp = 8;
  EXPECT_FALSE(eq_pkt_ind_msg(&a, &b));

  // Left uninitialised on purpose of the check: with len 0 the elements must not be read, and a
  // null and a non-null rb count as equal. Only the timestamp still decides.
  pkt_radio_bearer_stats_t junk[1];
  pkt_ind_msg_t e0 = {nullptr, 0, 5};
  pkt_ind_msg_t e1 = {junk, 0, 5};
  pkt_ind_msg_t e2 = {nullptr, 0, 6};
  EXPECT_TRUE(eq_pkt_ind_msg(&e0, &e1));
  EXPECT_FALSE(eq_pkt_ind_msg(&e0, &e2));
  free_pkt_ind_msg(&a);
  free_pkt_ind_msg(&b);
}

TEST(IndMsg, CopyIsDeepWithOneAllocation)
{
  pkt_ind_msg_t src = make_msg(3, -9, distinct_rb);
  alloc_hook::reset();
  pkt_ind_msg_t cp = cp_pkt_ind_msg(&src);
  auto const c = alloc_hook::snapshot();
  // Stops the test here if the count is wrong, because sizes[0] describes the copy only when it
  // made an allocation.
  ASSERT_EQ(c.allocs, 1u);
  EXPECT_EQ(c.sizes[0], 3 * sizeof(pkt_radio_bearer_stats_t));
  EXPECT_NE(cp.rb, src.rb);
  EXPECT_TRUE(eq_pkt_ind_msg(&src, &cp));
  cp.rb[1].rnti = 1;
  // distinct_rb(1) yields the same values again, so it serves as the reference for a source record
  // that the write to the copy must not have reached.
  EXPECT_EQ(src.rb[1].rnti, distinct_rb(1).rnti);
  free_pkt_ind_msg(&cp);
  free_pkt_ind_msg(&src);

  // An empty message may carry a non-null rb. The copy must hold null instead of this pointer, and
  // the release must leave it alone, since junk lives on the stack.
  pkt_radio_bearer_stats_t junk[1];
  pkt_ind_msg_t empty = {junk, 0, 1};
  alloc_hook::reset();
  pkt_ind_msg_t cp0 = cp_pkt_ind_msg(&empty);
  EXPECT_EQ(cp0.rb, nullptr);
  EXPECT_EQ(cp0.tstamp, 1);
  EXPECT_EQ(alloc_hook::snapshot().allocs, 0u);
  free_pkt_ind_msg(&empty);  // len 0: releases nothing, whatever rb holds
  EXPECT_EQ(alloc_hook::snapshot().frees, 0u);
}

TEST(CallProcId, NullAwareEqualityAndSelfRelease)
{
  pkt_call_proc_id_t x = {3}, y = {3}, z = {4};
  // Two nulls are equal and one null is unequal to a record, whereas eq_pkt_ind_msg aborts on
  // null. The id is optional in an indication, which is why null is a legal value here.
  EXPECT_TRUE(eq_pkt_call_proc_id(nullptr, nullptr));
  EXPECT_FALSE(eq_pkt_call_proc_id(nullptr, &x));
  EXPECT_FALSE(eq_pkt_call_proc_id(&x, nullptr));
  EXPECT_TRUE(eq_pkt_call_proc_id(&x, &y));
  EXPECT_FALSE(eq_pkt_call_proc_id(&x, &z));
  EXPECT_EQ(cp_pkt_call_proc_id(&z).dummy, 4u);
  free_pkt_call_proc_id(nullptr);
}

TEST(IndHdr, CopyEqualAndReleaseNothing)
{
  pkt_ind_hdr_t h = {5}, g = {6};
  EXPECT_EQ(cp_pkt_ind_hdr(&h).dummy, 5u);
  EXPECT_FALSE(eq_pkt_ind_hdr(&h, &g));
  alloc_hook::reset();
  free_pkt_ind_hdr(&h);
  EXPECT_EQ(alloc_hook::snapshot().frees, 0u);
}

TEST(IndData, CopyOwnsItsOwnArrayAndObject)
{
  pkt_ind_data_t src = {};
  src.hdr.dummy = 2;
  src.msg = make_msg(2, 11, distinct_rb);
  pkt_ind_data_t cp = cp_pkt_ind_data(&src);
  EXPECT_EQ(cp.proc_id, nullptr);
  EXPECT_EQ(cp.hdr.dummy, 2u);
  EXPECT_TRUE(eq_pkt_ind_msg(&src.msg, &cp.msg));
  // Releases the first copy completely, so cp can be assigned again below without losing its
  // array.
  free_pkt_ind_data(&cp);

  // Has to come from malloc, because free_pkt_ind_data releases it together with the bearer array
  // at the end.
  src.proc_id = static_cast<pkt_call_proc_id_t*>(malloc(sizeof(pkt_call_proc_id_t)));
  src.proc_id->dummy = 77;
  cp = cp_pkt_ind_data(&src);
  ASSERT_NE(cp.proc_id, nullptr);
  EXPECT_NE(cp.proc_id, src.proc_id);
  EXPECT_EQ(cp.proc_id->dummy, 77u);
  EXPECT_NE(cp.msg.rb, src.msg.rb);

  alloc_hook::reset();
  free_pkt_ind_data(&cp);
  // One release for the bearer array and one for the call process id; the header is held by value.
  EXPECT_EQ(alloc_hook::snapshot().frees, 2u);
  free_pkt_ind_data(&src);
}

TEST(PktDataIeDeathTest, NullRecords)
{
  EXPECT_DEATH(free_pkt_ind_msg(nullptr), test_support::assertion_re("src != NULL"));
  EXPECT_DEATH(cp_pkt_ind_msg(nullptr), test_support::assertion_re("src != NULL"));
  EXPECT_DEATH(eq_pkt_ind_msg(nullptr, nullptr), test_support::assertion_re("m0 != NULL"));
  // A valid first argument gets past the m0 check, so the abort must come from m1.
  pkt_ind_msg_t m = {};
  EXPECT_DEATH(eq_pkt_ind_msg(&m, nullptr), test_support::assertion_re("m1 != NULL"));
  EXPECT_DEATH(eq_pkt_ind_hdr(nullptr, nullptr), test_support::assertion_re("m0 != 0"));
  pkt_ind_hdr_t h = {};
  EXPECT_DEATH(eq_pkt_ind_hdr(&h, nullptr), test_support::assertion_re("m1 != 0"));
  EXPECT_DEATH(free_pkt_ind_data(nullptr), test_support::assertion_re("ind != NULL"));
  EXPECT_DEATH(cp_pkt_ind_data(nullptr), test_support::assertion_re("src != NULL"));
  // A non-zero len demands an array. The same null rb with len 0 is accepted.
  pkt_ind_msg_t broken = {nullptr, 2, 0};
  EXPECT_DEATH(free_pkt_ind_msg(&broken), test_support::assertion_re("src->rb != NULL"));
}

TEST(PktDataIeDeathTest, ExhaustionInCopies)
{
  pkt_ind_msg_t m = make_msg(1, 0, distinct_rb);
  EXPECT_DEATH(
      {
        alloc_hook::fail_nth(1);
        cp_pkt_ind_msg(&m);
      },
      "memory exhausted");
  pkt_call_proc_id_t id = {1};
  // Borrows the array of m and the address of a local id, so d itself must not go through
  // free_pkt_ind_data; only m is released below.
  pkt_ind_data_t d = {{0}, m, &id};
  EXPECT_DEATH(
      {
        alloc_hook::fail_nth(2);  // the array first, then the call process id
        cp_pkt_ind_data(&d);
      },
      "Memory exhausted");
  free_pkt_ind_msg(&m);
}

TEST(PktDataIeDeathTest, UnsupportedOperationsSayNotImplemented)
{
  pkt_event_trigger_t et = {};
  pkt_action_def_t ad = {};
  pkt_ctrl_hdr_t ch = {};
  pkt_ctrl_msg_t cm = {};
  pkt_ctrl_out_t co = {};
  pkt_func_def_t fd = {};
  char const* const re = "Not implemented";
  // The arguments are valid, so the pointer checks pass and the abort comes from the operation
  // itself.
  EXPECT_DEATH(free_pkt_event_trigger(&et), re);
  EXPECT_DEATH(cp_pkt_event_trigger(&et), re);
  EXPECT_DEATH(eq_pkt_event_trigger(&et, &et), re);
  EXPECT_DEATH(free_pkt_action_def(&ad), re);
  EXPECT_DEATH(cp_pkt_action_def(&ad), re);
  EXPECT_DEATH(eq_pkt_action_def(&ad, &ad), re);
  EXPECT_DEATH(free_pkt_ctrl_hdr(&ch), re);
  EXPECT_DEATH(cp_pkt_ctrl_hdr(&ch), re);
  EXPECT_DEATH(eq_pkt_ctrl_hdr(&ch, &ch), re);
  EXPECT_DEATH(free_pkt_ctrl_msg(&cm), re);
  EXPECT_DEATH(cp_pkt_ctrl_msg(&cm), re);
  EXPECT_DEATH(eq_pkt_ctrl_msg(&cm, &cm), re);
  EXPECT_DEATH(free_pkt_ctrl_out(&co), re);
  EXPECT_DEATH(cp_pkt_ctrl_out(&co), re);
  EXPECT_DEATH(eq_pkt_ctrl_out(&co, &co), re);
  EXPECT_DEATH(free_pkt_func_def(&fd), re);
  EXPECT_DEATH(cp_pkt_func_def(&fd), re);
  EXPECT_DEATH(eq_pkt_func_def(&fd, &fd), re);
  // The pointer preconditions come first.
  EXPECT_DEATH(free_pkt_event_trigger(nullptr), test_support::assertion_re("src != NULL"));
  EXPECT_DEATH(eq_pkt_func_def(&fd, nullptr), test_support::assertion_re("m1 != NULL"));
}

}  // namespace
