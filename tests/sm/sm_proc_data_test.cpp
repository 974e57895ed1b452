#include "sm/sm_proc_data.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/alloc_hook.h"
#include "support/death.h"

namespace {

uint8_t* block(size_t n) { return static_cast<uint8_t*>(malloc(n)); }

TEST(ProcData, ReleasesEveryPresentBufferAndSkipsEmptyOnes)
{
  alloc_hook::reset();
  // The action definition is absent, so this record accounts for a single allocation.
  sm_subs_data_t subs = {7, block(4), 4, nullptr, 0};
  free_sm_subs_data(&subs);

  sm_ind_data_t ind = {block(4), 4, block(12), 12, nullptr, 0};
  free_sm_ind_data(&ind);

  sm_ctrl_req_data_t req = {block(4), 4, block(2004), 2004};
  free_sm_ctrl_req_data(&req);

  sm_ctrl_out_data_t out = {nullptr, 0};
  free_sm_ctrl_out_data(&out);

  sm_ric_service_update_data_t rsu = {block(3), 3};
  free_sm_ric_service_update(&rsu);

  sm_e2_setup_data_t setup = {};
  setup.ran_fun_def = block(12);
  setup.len_rfd = 12;
  setup.rf.def = cp_str_to_ba("E2SM-PKT");
  // The oid is a heap struct that points to its own heap buffer, so releasing it takes two frees,
  // the buffer before the struct.
  setup.rf.oid = static_cast<byte_array_t*>(calloc(1, sizeof(byte_array_t)));
  *setup.rf.oid = cp_str_to_ba("0.0.0.0.0.0.0.0.1.149.0");
  free_sm_e2_setup(&setup);

  auto const c = alloc_hook::snapshot();
  EXPECT_EQ(c.frees, c.allocs);
  // One term per record that owns memory, 10 in all; the empty control outcome adds nothing. The
  // four for the setup are the definition, the name, the oid struct and the oid's bytes. An exact
  // total also rules out a match of two zero counts.
  EXPECT_EQ(c.allocs, 1u + 2u + 2u + 1u + 4u);
}

TEST(ProcData, CtrlOutWithBufferButNoLengthIsReleasedNotLeaked)
{
  alloc_hook::reset();
  // Control outcomes differ from the other records: a buffer with length 0 is accepted here and
  // freed, where the others stop the process.
  sm_ctrl_out_data_t out = {block(4), 0};
  free_sm_ctrl_out_data(&out);
  EXPECT_EQ(alloc_hook::snapshot().frees, 1u);
}

TEST(ProcDataDeathTest, NullRecordsAndBrokenPairs)
{
  EXPECT_DEATH(free_sm_subs_data(nullptr), test_support::assertion_re("data != NULL"));
  EXPECT_DEATH(free_sm_ind_data(nullptr), test_support::assertion_re("data != NULL"));
  EXPECT_DEATH(free_sm_ctrl_req_data(nullptr), test_support::assertion_re("data != NULL"));
  EXPECT_DEATH(free_sm_ctrl_out_data(nullptr), test_support::assertion_re("data != NULL"));
  EXPECT_DEATH(free_sm_e2_setup(nullptr), test_support::assertion_re("data != NULL"));
  EXPECT_DEATH(free_sm_ric_service_update(nullptr), test_support::assertion_re("data != NULL"));

  // A present buffer with length 0, one field at a time (the buffer is
  // static: the process stops before anything could free it).
  static uint8_t b[4];
  sm_subs_data_t subs_ad = {0, nullptr, 0, b, 0};
  sm_subs_data_t subs_et = {0, b, 0, nullptr, 0};
  sm_ind_data_t ind_hdr = {b, 0, nullptr, 0, nullptr, 0};
  sm_ind_data_t ind_msg = {nullptr, 0, b, 0, nullptr, 0};
  sm_ind_data_t ind_cpid = {nullptr, 0, nullptr, 0, b, 0};
  sm_ctrl_req_data_t req_hdr = {b, 0, nullptr, 0};
  sm_ctrl_req_data_t req_msg = {nullptr, 0, b, 0};
  // The broken pair for this record is the reverse one, a length without a buffer.
  sm_ctrl_out_data_t out = {nullptr, 4};
  sm_ric_service_update_data_t rsu = {b, 0};
  sm_e2_setup_data_t setup = {};
  setup.ran_fun_def = b;
  // Each record has one bad pair and leaves its other buffers null, so the condition text points
  // to the field under test.
  EXPECT_DEATH(free_sm_subs_data(&subs_ad), test_support::assertion_re("data->len_ad != 0"));
  EXPECT_DEATH(free_sm_subs_data(&subs_et), test_support::assertion_re("data->len_et != 0"));
  EXPECT_DEATH(free_sm_ind_data(&ind_hdr), test_support::assertion_re("data->len_hdr != 0"));
  EXPECT_DEATH(free_sm_ind_data(&ind_msg), test_support::assertion_re("data->len_msg != 0"));
  EXPECT_DEATH(free_sm_ind_data(&ind_cpid), test_support::assertion_re("data->len_cpid != 0"));
  EXPECT_DEATH(free_sm_ctrl_req_data(&req_hdr), test_support::assertion_re("data->len_hdr != 0"));
  EXPECT_DEATH(free_sm_ctrl_req_data(&req_msg), test_support::assertion_re("data->len_msg != 0"));
  EXPECT_DEATH(free_sm_ctrl_out_data(&out), test_support::assertion_re("data->ctrl_out != NULL"));
  EXPECT_DEATH(free_sm_ric_service_update(&rsu), test_support::assertion_re("data->len_rfd != 0"));
  EXPECT_DEATH(free_sm_e2_setup(&setup), test_support::assertion_re("data->len_rfd != 0"));
}

}  // namespace
