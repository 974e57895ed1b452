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
  store_le(ba.buf, event_trigger->ms);
  return ba;
}

extern "C" byte_array_t pkt_enc_ind_hdr_plain(pkt_ind_hdr_t const* ind_hdr)
{
  SM_CHECK(ind_hdr != NULL);
  byte_array_t ba = {kFixedLen, static_cast<uint8_t*>(malloc(kFixedLen))};
  SM_CHECK_MSG(ba.buf != NULL, "memory exhausted");
  store_le(ba.buf, ind_hdr->dummy);
  return ba;
}

extern "C" byte_array_t pkt_enc_ind_msg_plain(pkt_ind_msg_t const* ind_msg)
{
  SM_CHECK(ind_msg != NULL);
  SM_CHECK(ind_msg->len == 0 || ind_msg->rb != NULL);

  // Only a 32-bit host can be asked for a message longer than SIZE_MAX, and
  // only with an rb claiming more records than its address space holds: a
  // block that cannot be had.
  uint64_t const wire_len = ind_msg_len(ind_msg->len);
  SM_CHECK_MSG(fits_size_t(wire_len), "Memory exhausted");
  size_t const sz = static_cast<size_t>(wire_len);
  byte_array_t ba = {sz, static_cast<uint8_t*>(malloc(sz))};
  SM_CHECK_MSG(ba.buf != NULL, "Memory exhausted");

  size_t pos = 0;
  store_le(ba.buf + pos, ind_msg->len);
  pos += sizeof(ind_msg->len);
  move_rb_records(ba.buf + pos, reinterpret_cast<uint8_t const*>(ind_msg->rb), ind_msg->len, true);
  pos += kRbLen * ind_msg->len;
  store_le(ba.buf + pos, ind_msg->tstamp);
  pos += sizeof(ind_msg->tstamp);

  SM_CHECK_MSG(pos == sz, "Mismatch of data layout");
  return ba;
}

extern "C" byte_array_t pkt_enc_ctrl_hdr_plain(pkt_ctrl_hdr_t const* ctrl_hdr)
{
  SM_CHECK(ctrl_hdr != NULL);
  byte_array_t ba = {kFixedLen, static_cast<uint8_t*>(malloc(kFixedLen))};
  SM_CHECK_MSG(ba.buf != NULL, "Memory exhausted");
  store_le(ba.buf, ctrl_hdr->dummy);
  return ba;
}

extern "C" byte_array_t pkt_enc_ctrl_msg_plain(pkt_ctrl_msg_t const* ctrl_msg)
{
  SM_CHECK(ctrl_msg != NULL);
  byte_array_t ba = {kCtrlMsgLen, static_cast<uint8_t*>(malloc(kCtrlMsgLen))};
  SM_CHECK_MSG(ba.buf != NULL, "Memory exhausted");
  // The action, then the whole text field as it is. On a little-endian host
  // the record is its own wire image and goes as one copy.
  if constexpr (kHostIsWire) {
    memcpy(ba.buf, ctrl_msg, kCtrlMsgLen);
  } else {
    store_le(ba.buf, ctrl_msg->action);
    memcpy(ba.buf + offsetof(pkt_ctrl_msg_t, pkt), ctrl_msg->pkt, sizeof(ctrl_msg->pkt));
  }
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
