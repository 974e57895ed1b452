#include "sm/pkt_sm/pkt_sm_agent.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sm/agent_if/read/sm_ag_if_rd.h"
#include "sm/agent_if/write/sm_ag_if_wr.h"
#include "sm/pkt_sm/dec/pkt_dec_plain.h"
#include "sm/pkt_sm/enc/pkt_enc_plain.h"
#include "sm/pkt_sm/pkt_sm_diag.h"
#include "sm/pkt_sm/pkt_sm_id.h"
#include "util/alg_ds/alg/defer.h"
#include "util/sm_check.h"

namespace {

// The concrete object: the face first, so that a face pointer is an object
// pointer, then the (stateless) encoder.
struct sm_pkt_agent_t {
  sm_agent_t base;
  pkt_enc_plain_t enc;
};
static_assert(offsetof(sm_pkt_agent_t, base) == 0);

}  // namespace

extern "C" subscribe_timer_t on_subscription_pkt_sm_ag(sm_agent_t const* sm_agent, sm_subs_data_t const* data)
{
  SM_CHECK(sm_agent != NULL);
  SM_CHECK(data != NULL);

  subscribe_timer_t timer = {};
  pkt_event_trigger_t et = {};
  char const* why = nullptr;
  if (!pkt_try_dec_event_trigger_plain(data->len_et, data->event_trigger, &et, &why)) {
    pkt_sm_diag::say(__func__, why);
    timer.type = END_SUB_DATA_ENUM;
    return timer;
  }
  // Widened without sign: a period of 2^32 - 1 ms stays positive.
  timer.ms = static_cast<int64_t>(uint64_t{et.ms});
  timer.type = KPM_V3_0_SUB_DATA_ENUM;
  return timer;
}

extern "C" sm_ind_data_t on_indication_pkt_sm_ag(sm_agent_t const* sm_agent, void* act_def)
{
  SM_CHECK(sm_agent != NULL);
  SM_CHECK(act_def == NULL && "Action Definition data not needed for this SM");
  SM_CHECK(sm_agent->io.read_ind != NULL);

  sm_ind_data_t ans = {};

  // The header is fixed before the RAN is read: whatever the RAN writes into
  // data.hdr is not sent.
  pkt_ind_hdr_t const hdr = {0};
  byte_array_t const ba_hdr = pkt_enc_ind_hdr_plain(&hdr);
  ans.ind_hdr = ba_hdr.buf;
  ans.len_hdr = ba_hdr.len;

  // The RAN hands over what it stores here (rb, proc_id); it is released on
  // every way out, newest registration first: proc_id, msg, hdr.
  pkt_ind_data_t data = {};
  sm_agent->io.read_ind(&data);
  defer({ free_pkt_ind_hdr(&data.hdr); });
  defer({ free_pkt_ind_msg(&data.msg); });
  defer({ free_pkt_call_proc_id(data.proc_id); });

  byte_array_t const ba_msg = pkt_enc_ind_msg_plain(&data.msg);
  ans.ind_msg = ba_msg.buf;
  ans.len_msg = ba_msg.len;

  ans.call_process_id = nullptr;
  ans.len_cpid = 0;
  return ans;
}

extern "C" sm_ctrl_out_data_t on_control_pkt_sm_ag(sm_agent_t const* sm_agent, sm_ctrl_req_data_t const* data)
{
  SM_CHECK(sm_agent != NULL);
  SM_CHECK(data != NULL);

  sm_ctrl_out_data_t const empty = {nullptr, 0};

  char const* why = nullptr;
  pkt_ctrl_hdr_t hdr = {};
  if (!pkt_try_dec_ctrl_hdr_plain(data->len_hdr, data->ctrl_hdr, &hdr, &why)) {
    pkt_sm_diag::say(__func__, why);
    return empty;
  }
  pkt_ctrl_msg_t msg = {};
  if (!pkt_try_dec_ctrl_msg_plain(data->len_msg, data->ctrl_msg, &msg, &why)) {
    pkt_sm_diag::say(__func__, why);
    return empty;
  }
  // The text must end within its field, or the copy below would run past it.
  void const* const nul = memchr(msg.pkt, '\0', sizeof(msg.pkt));
  if (nul == nullptr) {
    pkt_sm_diag::say(__func__, "control text without terminator");
    return empty;
  }

  SM_CHECK(sm_agent->io.write_ctrl != NULL);
  // hdr.dummy stays 0 whatever header was sent; the bytes after the text's
  // terminator stay zero as well.
  pkt_ctrl_req_data_t req = {};
  req.msg.action = msg.action;
  size_t const text_len = static_cast<size_t>(static_cast<char const*>(nul) - msg.pkt) + 1;
  memcpy(req.msg.pkt, msg.pkt, text_len);
  (void)sm_agent->io.write_ctrl(&req);

  fputs("on_control called \n", stdout);
  return empty;
}

extern "C" sm_e2_setup_data_t on_e2_setup_pkt_sm_ag(sm_agent_t const* sm_agent)
{
  SM_CHECK(sm_agent != NULL);

  sm_e2_setup_data_t setup = {};

  // The definition is the model name without its terminator.
  size_t const n = strlen(sm_agent->ran_func_name);
  setup.ran_fun_def = static_cast<uint8_t*>(calloc(n, 1));
  SM_CHECK(setup.ran_fun_def != NULL);
  memcpy(setup.ran_fun_def, sm_agent->ran_func_name, n);
  setup.len_rfd = n;

  setup.rf.def = cp_str_to_ba(SM_PKT_SHORT_NAME);
  setup.rf.id = SM_PKT_ID;
  setup.rf.rev = SM_PKT_REV;

  setup.rf.oid = static_cast<byte_array_t*>(calloc(1, sizeof(byte_array_t)));
  SM_CHECK(setup.rf.oid != NULL && "Memory exhausted");
  *setup.rf.oid = cp_str_to_ba(SM_PKT_OID);
  return setup;
}

extern "C" sm_ric_service_update_data_t on_ric_service_update_pkt_sm_ag(sm_agent_t const* sm_agent)
{
  SM_CHECK(sm_agent != NULL);
  pkt_sm_diag::say(__func__, "Not implemented");
  return sm_ric_service_update_data_t{};
}

extern "C" void free_pkt_sm_ag(sm_agent_t* sm_agent)
{
  SM_CHECK(sm_agent != NULL);
  free(reinterpret_cast<sm_pkt_agent_t*>(sm_agent));
}

extern "C" uint16_t id_pkt_sm_agent(sm_agent_t const* sm_agent)
{
  SM_CHECK(sm_agent != NULL);
  return sm_agent->ran_func_id;
}

extern "C" sm_agent_t* make_pkt_sm_agent(sm_io_ag_ran_t io)
{
  // Zero-filled: every slot not set below is NULL, and the name's terminator
  // comes from here.
  auto* sm = static_cast<sm_pkt_agent_t*>(calloc(1, sizeof(sm_pkt_agent_t)));
  SM_CHECK_MSG(sm != NULL, "Memory exhausted!!!");

  // ran_func_id is const for everyone else; the constructor is its only writer.
  uint16_t const id = SM_PKT_ID;
  memcpy(reinterpret_cast<uint8_t*>(&sm->base) + offsetof(sm_agent_t, ran_func_id), &id, sizeof(id));

  sm->base.io.read_ind = io.read_ind_tbl[PKT_STATS_V0];
  sm->base.io.read_setup = io.read_setup_tbl[PKT_AGENT_IF_E2_SETUP_ANS_V0];
  sm->base.io.read_rsu = nullptr;
  sm->base.io.write_ctrl = io.write_ctrl_tbl[PKT_CTRL_REQ_V0];
  sm->base.io.write_subs = io.write_subs_tbl[PKT_SUBS_V0];

  sm->base.free_sm = free_pkt_sm_ag;
  sm->base.free_act_def = nullptr;

  sm->base.proc.on_subscription = on_subscription_pkt_sm_ag;
  sm->base.proc.on_indication = on_indication_pkt_sm_ag;
  sm->base.proc.on_control = on_control_pkt_sm_ag;
  sm->base.proc.on_e2_setup = on_e2_setup_pkt_sm_ag;
  sm->base.proc.on_ric_service_update = on_ric_service_update_pkt_sm_ag;

  sm->base.handle = nullptr;

  SM_CHECK(strlen(SM_PKT_STR) < sizeof( sm->base.ran_func_name));
  memcpy(sm->base.ran_func_name, SM_PKT_STR, strlen(SM_PKT_STR));

  return &sm->base;
}
