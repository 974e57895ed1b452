#include "sm/pkt_sm/enc/pkt_enc_plain.h"

#include <stdlib.h>
#include <string.h>

#include "sm/pkt_sm/enc/pkt_plain_layout.h"
#include "util/sm_check.h"

using namespace pkt_plain;

extern "C" byte_array_t pkt_enc_event_trigger_plain(pkt_event_trigger_t const* event_trigger)
{
  SM_CHECK(event_trigger != NULL);
  byte_array_t ba = {kFixedLen, static_cast<uint8_t*>(malloc(kFixedLen))};
  SM_CHECK_MSG(ba.buf != NULL, "Memory exhausted");
  memcpy(ba.buf, &event_trigger->ms, kFixedLen);
  return ba;
}

extern "C" byte_array_t pkt_enc_ind_hdr_plain(pkt_ind_hdr_t const* ind_hdr)
{
  SM_CHECK(ind_hdr != NULL);
  byte_array_t ba = {kFixedLen, static_cast<uint8_t*>(malloc(kFixedLen))};
  SM_CHECK_MSG(ba.buf != NULL, "memory exhausted");
  memcpy(ba.buf, &ind_hdr->dummy, kFixedLen);
  return ba;
}

extern "C" byte_array_t pkt_enc_ind_msg_plain(pkt_ind_msg_t const* ind_msg)
{
  SM_CHECK(ind_msg != NULL);
  SM_CHECK(ind_msg->len == 0 || ind_msg->rb != NULL);

  size_t const sz = ind_msg_len(ind_msg->len);
  byte_array_t ba = {sz, static_cast<uint8_t*>(malloc(sz))};
  SM_CHECK_MSG(ba.buf != NULL, "Memory exhausted");

  size_t pos = 0;
  memcpy(ba.buf + pos, &ind_msg->len, sizeof(ind_msg->len));
  pos += sizeof(ind_msg->len);
  move_rb_records(ba.buf + pos, reinterpret_cast<uint8_t const*>(ind_msg->rb), ind_msg->len, true);
  pos += kRbLen * ind_msg->len;
  memcpy(ba.buf + pos, &ind_msg->tstamp, sizeof(ind_msg->tstamp));
  pos += sizeof(ind_msg->tstamp);

  SM_CHECK_MSG(pos == sz, "Mismatch of data layout");
  return ba;
}

extern "C" byte_array_t pkt_enc_ctrl_hdr_plain(pkt_ctrl_hdr_t const* ctrl_hdr)
{
  SM_CHECK(ctrl_hdr != NULL);
  byte_array_t ba = {kFixedLen, static_cast<uint8_t*>(malloc(kFixedLen))};
  SM_CHECK_MSG(ba.buf != NULL, "Memory exhausted");
  memcpy(ba.buf, &ctrl_hdr->dummy, kFixedLen);
  return ba;
}

extern "C" byte_array_t pkt_enc_ctrl_msg_plain(pkt_ctrl_msg_t const* ctrl_msg)
{
  SM_CHECK(ctrl_msg != NULL);
  byte_array_t ba = {kCtrlMsgLen, static_cast<uint8_t*>(malloc(kCtrlMsgLen))};
  SM_CHECK_MSG(ba.buf != NULL, "Memory exhausted");
  // The record is its own wire image: action, then the whole text field.
  memcpy(ba.buf, ctrl_msg, kCtrlMsgLen);
  return ba;
}

extern "C" byte_array_t pkt_enc_action_def_plain(pkt_action_def_t const* action_def)
{
  SM_CHECK(action_def != NULL);
  SM_NOT_IMPLEMENTED();
}

extern "C" byte_array_t pkt_enc_call_proc_id_plain(pkt_call_proc_id_t const* call_proc_id)
{
  SM_CHECK(call_proc_id != NULL);
  SM_NOT_IMPLEMENTED();
}

extern "C" byte_array_t pkt_enc_ctrl_out_plain(pkt_ctrl_out_t const* ctrl)
{
  SM_CHECK(ctrl != NULL);
  SM_NOT_IMPLEMENTED();
}

extern "C" byte_array_t pkt_enc_func_def_plain(pkt_func_def_t const* func)
{
  SM_CHECK(func != NULL);
  SM_NOT_IMPLEMENTED();
}
