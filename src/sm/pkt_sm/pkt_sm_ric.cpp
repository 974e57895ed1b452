/*
 * Implements the controller side of the packet-statistics model as a table of callbacks that
 * make_pkt_sm_ric fills in. Outgoing calls turn a period name or a control request into encoded
 * buffers, while incoming indications are decoded into a typed record. That record owns its bearer
 * array until the host passes it to free_ind_data_pkt_sm_ric. Rejected input and unsupported calls
 * are reported on standard error and, where there is a result, answered with an empty or
 * end-marked one.
 */
#include "sm/pkt_sm/pkt_sm_ric.h"

#include <stdlib.h>
#include <string.h>

#include "sm/pkt_sm/dec/pkt_dec_plain.h"
#include "sm/pkt_sm/enc/pkt_enc_plain.h"
#include "sm/pkt_sm/pkt_sm_diag.h"
#include "sm/pkt_sm/pkt_sm_id.h"
#include "util/sm_check.h"

namespace {

// The face has to stay the first member: the host only holds a pointer to base, and
// free_pkt_sm_ric casts it back to the whole block.
struct sm_pkt_ric_t {
  sm_ric_t base;
  pkt_enc_plain_t enc;
};
static_assert(offsetof(sm_pkt_ric_t, base) == 0);

// Reporting-period names, tried in order. Each is shorter than the 10
// characters compared, so only an exact, case-sensitive match counts.
struct period {
  char const* name;
  uint32_t ms;
};
constexpr period kPeriods[] = {{"1_ms", 1}, {"2_ms", 2}, {"5_ms", 5}, {"10_ms", 10}};
// The limit must cover the longest name and its terminator, so that trailing characters are
// noticed. "10_ms" takes 6 bytes; the input "1_msx" fails against "1_ms" at the fifth character,
// where x meets the terminator.
constexpr size_t kPeriodCmpLen = 10;
static_assert(sizeof("10_ms") <= kPeriodCmpLen);

// The end marker tells the host that there is no data, and free_ind_data_pkt_sm_ric returns early
// on it.
sm_ag_if_rd_ind_t rejected_indication()
{
  sm_ag_if_rd_ind_t rd = {};
  rd.type = SM_AGENT_IF_READ_V0_END;
  return rd;
}

}  // namespace

// Expects cmd to be a period name as text. "5_ms" sets et.ms to 5, which is then encoded as the
// event trigger; an unknown name yields a NULL trigger of length 0.
extern "C" sm_subs_data_t on_subscription_pkt_sm_ric(sm_ric_t const* sm_ric, void* cmd)
{
  SM_CHECK(sm_ric != NULL);
  SM_CHECK(cmd != NULL);

  sm_subs_data_t subs = {};
  pkt_sub_data_t sub = {};
  bool found = false;
  for (period const& p : kPeriods) {
    if (strncmp(static_cast<char const*>(cmd), p.name, kPeriodCmpLen) == 0) {
      sub.et.ms = p.ms;
      found = true;
      break;
    }
  }
  if (!found) {
    pkt_sm_diag::say(__func__, "Invalid input");
    return subs;
  }

  byte_array_t const ba = pkt_enc_event_trigger_plain(&sub.et);
  subs.event_trigger = ba.buf;
  subs.len_et = ba.len;
  return subs;
}

extern "C" sm_ag_if_rd_ind_t on_indication_pkt_sm_ric(sm_ric_t const* sm_ric, sm_ind_data_t const* data)
{
  SM_CHECK(sm_ric != NULL);
  SM_CHECK(data != NULL);

  sm_ag_if_rd_ind_t rd = {};
  // Set up front for the success path only. Rejections return a fresh record instead of rd, so a
  // released rb never reaches the host under this type.
  rd.type = PKT_STATS_V0;

  char const* why = nullptr;
  // The message first: it is the only part that allocates, and everything
  // after it releases it again on rejection.
  if (!pkt_try_dec_ind_msg_plain(data->len_msg, data->ind_msg, &rd.pkt.msg, &why)) {
    pkt_sm_diag::say(__func__, why);
    return rejected_indication();
  }
  if (!pkt_try_dec_ind_hdr_plain(data->len_hdr, data->ind_hdr, &rd.pkt.hdr, &why)) {
    pkt_sm_diag::say(__func__, why);
    free_pkt_ind_msg(&rd.pkt.msg);
    return rejected_indication();
  }
  // Either a pointer or a length alone is enough to reject. The agent face sends nullptr and 0, so
  // its indications pass.
  if (data->call_process_id != nullptr || data->len_cpid != 0) {
    pkt_sm_diag::say(__func__, "not implemented");
    free_pkt_ind_msg(&rd.pkt.msg);
    return rejected_indication();
  }
  rd.pkt.proc_id = nullptr;
  return rd;
}

extern "C" sm_ctrl_req_data_t ric_on_control_req_pkt_sm_ric(sm_ric_t const* sm_ric, void* ctrl)
{
  SM_CHECK(sm_ric != NULL);
  SM_CHECK(ctrl != NULL);
  // The void pointer carries no type to check, so the caller must pass a pkt_ctrl_req_data_t. It
  // is only read here and stays with the caller.
  auto const* req = static_cast<pkt_ctrl_req_data_t const*>(ctrl);

  byte_array_t const hdr = pkt_enc_ctrl_hdr_plain(&req->hdr);
  byte_array_t const msg = pkt_enc_ctrl_msg_plain(&req->msg);

  sm_ctrl_req_data_t out = {};
  out.ctrl_hdr = hdr.buf;
  out.len_hdr = hdr.len;
  out.ctrl_msg = msg.buf;
  out.len_msg = msg.len;
  return out;
}

extern "C" sm_ag_if_ans_ctrl_t ric_on_control_out_pkt_sm_ric(sm_ric_t const* sm_ric, sm_ctrl_out_data_t const* out)
{
  SM_CHECK(sm_ric != NULL);
  SM_CHECK(out != NULL);
  pkt_sm_diag::say(__func__, "Not implemented");
  sm_ag_if_ans_ctrl_t ans = {};
  // The marker sets this reply apart from a real answer, since the call itself has no way to
  // return an error.
  ans.type = SM_AGENT_IF_CTRL_ANS_V0_END;
  return ans;
}

extern "C" sm_ag_if_rd_e2setup_t ric_on_e2_setup_pkt_sm_ric(sm_ric_t const* sm_ric, sm_e2_setup_data_t const* setup)
{
  SM_CHECK(sm_ric != NULL);
  (void)setup;
  pkt_sm_diag::say(__func__, "Not implemented");
  sm_ag_if_rd_e2setup_t ans = {};
  ans.type = SM_AGENT_IF_E2_SETUP_ANS_V0_END;
  return ans;
}

extern "C" sm_ag_if_rd_rsu_t on_ric_service_update_pkt_sm_ric(sm_ric_t const* sm_ric,
                                                              sm_ric_service_update_data_t const* data)
{
  SM_CHECK(sm_ric != NULL);
  SM_CHECK(data != NULL);
  pkt_sm_diag::say(__func__, "Not implemented");
  sm_ag_if_rd_rsu_t ans = {};
  ans.type = SM_AGENT_IF_RIC_SERV_UPDATE_CTRL_ANS_V0_END;
  return ans;
}

// Frees what the decoded record owns, not the record msg points to. The type is looked at first
// because it tells whether pkt was filled.
extern "C" void free_ind_data_pkt_sm_ric(void* msg)
{
  SM_CHECK(msg != NULL);
  auto* rd_ind = static_cast<sm_ag_if_rd_ind_t*>(msg);
  // A rejected indication holds nothing: accepting it lets a host release
  // every result the same way.
  if (rd_ind->type == SM_AGENT_IF_READ_V0_END) return;
  SM_CHECK(rd_ind->type == PKT_STATS_V0);
  free_pkt_ind_hdr(&rd_ind->pkt.hdr);
  free_pkt_ind_msg(&rd_ind->pkt.msg);
  // proc_id is always NULL in what this face decodes.
}

extern "C" void free_subs_data_pkt_sm_ric(void* msg)
{
  SM_CHECK(msg != NULL);
  pkt_sm_diag::say(__func__, "Not implemented");
}

extern "C" void free_ctrl_out_data_pkt_sm_ric(void* msg)
{
  SM_CHECK(msg != NULL);
  pkt_sm_diag::say(__func__, "Not implemented");
}

extern "C" void free_ctrl_req_data_pkt_sm_ric(void* msg)
{
  SM_CHECK(msg != NULL);
  pkt_sm_diag::say(__func__, "Not implemented");
}

extern "C" void free_e2_setup_pkt_sm_ric(void* msg)
{
  SM_CHECK(msg != NULL);
  pkt_sm_diag::say(__func__, "Not implemented");
}

extern "C" void free_ric_service_update_pkt_sm_ric(void* msg)
{
  SM_CHECK(msg != NULL);
  pkt_sm_diag::say(__func__, "Not implemented");
}

extern "C" void free_pkt_sm_ric(sm_ric_t* sm_ric)
{
  SM_CHECK(sm_ric != NULL);
  // Face and encoder share one calloc block, so a single free releases both. The pointer must come
  // from make_pkt_sm_ric.
  free(reinterpret_cast<sm_pkt_ric_t*>(sm_ric));
}

extern "C" uint16_t id_sm_pkt_ric(sm_ric_t const* sm_ric)
{
  SM_CHECK(sm_ric != NULL);
  return sm_ric->ran_func_id;
}

// Returns one zero-filled block that the caller owns until it is passed to free_sm.
extern "C" sm_ric_t* make_pkt_sm_ric(void)
{
  auto* sm = static_cast<sm_pkt_ric_t*>(calloc(1, sizeof(sm_pkt_ric_t)));
  SM_CHECK_MSG(sm != NULL, "Memory exhausted");

  uint16_t const id = SM_PKT_ID;
  // Writes the id through its byte offset instead of by assignment. Exactly sizeof(id), two bytes,
  // are copied, so the field must stay a uint16_t.
  memcpy(reinterpret_cast<uint8_t*>(&sm->base) + offsetof(sm_ric_t, ran_func_id), &id, sizeof(id));

  sm->base.free_sm = free_pkt_sm_ric;

  sm->base.alloc.free_subs_data_msg = free_subs_data_pkt_sm_ric;
  sm->base.alloc.free_ind_data = free_ind_data_pkt_sm_ric;
  sm->base.alloc.free_ctrl_out_data = free_ctrl_out_data_pkt_sm_ric;
  sm->base.alloc.free_ctrl_req_data = free_ctrl_req_data_pkt_sm_ric;
  sm->base.alloc.free_e2_setup = free_e2_setup_pkt_sm_ric;
  sm->base.alloc.free_ric_service_update = free_ric_service_update_pkt_sm_ric;

  sm->base.proc.on_subscription = on_subscription_pkt_sm_ric;
  sm->base.proc.on_indication = on_indication_pkt_sm_ric;
  sm->base.proc.on_control_req = ric_on_control_req_pkt_sm_ric;
  sm->base.proc.on_control_out = ric_on_control_out_pkt_sm_ric;
  sm->base.proc.on_e2_setup = ric_on_e2_setup_pkt_sm_ric;
  sm->base.proc.on_ric_service_update = on_ric_service_update_pkt_sm_ric;

  sm->base.handle = nullptr;

  // The strict comparison reserves a byte for the terminator, which the copy below leaves out and
  // the zero fill supplies. "PKT_STATS_V0" has 12 characters, so the field needs at least 13
  // bytes.
  SM_CHECK(strlen(SM_PKT_STR) < sizeof( sm->base.ran_func_name));
  memcpy(sm->base.ran_func_name, SM_PKT_STR, strlen(SM_PKT_STR));

  return &sm->base;
}
