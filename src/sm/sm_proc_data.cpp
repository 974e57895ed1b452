#include "sm/sm_proc_data.h"

#include <stdlib.h>

#include "util/sm_check.h"

// A present buffer with length 0 breaks the pairing rule: the producer and the
// receiver disagree about the record, which is a programming error. An absent
// buffer is skipped whatever its length. The checks stay macros at each site
// so that the diagnostic names the field.

extern "C" void free_sm_subs_data(sm_subs_data_t* data)
{
  SM_CHECK(data != NULL);
  if (data->action_def != nullptr) {
    SM_CHECK(data->len_ad != 0);
    free(data->action_def);
  }
  if (data->event_trigger != nullptr) {
    SM_CHECK(data->len_et != 0);
    free(data->event_trigger);
  }
}

extern "C" void free_sm_ind_data(sm_ind_data_t* data)
{
  SM_CHECK(data != NULL);
  if (data->ind_hdr != nullptr) {
    SM_CHECK(data->len_hdr != 0);
    free(data->ind_hdr);
  }
  if (data->ind_msg != nullptr) {
    SM_CHECK(data->len_msg != 0);
    free(data->ind_msg);
  }
  if (data->call_process_id != nullptr) {
    SM_CHECK(data->len_cpid != 0);
    free(data->call_process_id);
  }
}

extern "C" void free_sm_ctrl_req_data(sm_ctrl_req_data_t* data)
{
  SM_CHECK(data != NULL);
  if (data->ctrl_hdr != nullptr) {
    SM_CHECK(data->len_hdr != 0);
    free(data->ctrl_hdr);
  }
  if (data->ctrl_msg != nullptr) {
    SM_CHECK(data->len_msg != 0);
    free(data->ctrl_msg);
  }
}

extern "C" void free_sm_ctrl_out_data(sm_ctrl_out_data_t* data)
{
  SM_CHECK(data != NULL);
  // Here the length decides: a length without a buffer is the violation.
  if (data->len_out != 0) SM_CHECK(data->ctrl_out != NULL);
  // A buffer that came with length 0 is released as well: looking only at the
  // length would leak it.
  free(data->ctrl_out);
}

extern "C" void free_sm_e2_setup(sm_e2_setup_data_t* data)
{
  SM_CHECK(data != NULL);
  if (data->ran_fun_def != nullptr) {
    SM_CHECK(data->len_rfd != 0);
    free(data->ran_fun_def);
  }
  free_ran_function(&data->rf);
}

extern "C" void free_sm_ric_service_update(sm_ric_service_update_data_t* data)
{
  SM_CHECK(data != NULL);
  if (data->ran_fun_def != nullptr) {
    SM_CHECK(data->len_rfd != 0);
    free(data->ran_fun_def);
  }
}
