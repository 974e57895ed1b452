#include "sm/pkt_sm/dec/pkt_dec_plain.h"

#include <stdlib.h>
#include <string.h>

#include "sm/pkt_sm/enc/pkt_plain_layout.h"
#include "util/sm_check.h"

using namespace pkt_plain;

namespace {

// The rejection texts double as the condition texts of the trusted forms.
constexpr char kEvTrShort[] = "len >= sizeof(pkt_event_trigger_t)";
constexpr char kIndHdrLenWrong[] = "len == sizeof(pkt_ind_hdr_t)";
constexpr char kCtrlHdrLenWrong[] = "len == sizeof(pkt_ctrl_hdr_t)";
constexpr char kCtrlMsgLenWrong[] = "len == sizeof(pkt_ctrl_msg_t)";
constexpr char kIndMsgShort[] = "Less bytes than the case where there are not active Radio bearers!";
constexpr char kIndMsgLayout[] = "Mismatch of data layout";

bool reject(char const** why, char const* reason)
{
  if (why != nullptr) *why = reason;
  return false;
}

template <typename T>
T decode_trusted(bool (*try_dec)(size_t, uint8_t const*, T*, char const**), size_t len, uint8_t const* bytes,
                 char const* func)
{
  T out = {};
  char const* why = nullptr;
  if (!try_dec(len, bytes, &out, &why)) sm_check_fail(why, __FILE__, __LINE__, func, "input rejected");
  return out;
}

}  // namespace

extern "C" size_t next_pow2(size_t x)
{
  x -= 1;
  x |= x >> 1;
  x |= x >> 2;
  x |= x >> 4;
  x |= x >> 8;
  x |= x >> 16;
  x |= x >> 32;
  return x + 1;
}

// --- Event trigger ------------------------------------------------------------

extern "C" bool pkt_try_dec_event_trigger_plain(size_t len, uint8_t const* ev_tr, pkt_event_trigger_t* out,
                                                char const** why)
{
  SM_CHECK(out != NULL);
  if (len < sizeof(pkt_event_trigger_t)) return reject(why, kEvTrShort);
  SM_CHECK(ev_tr != NULL);
  memcpy(&out->ms, ev_tr, sizeof(out->ms));
  return true;
}

extern "C" pkt_event_trigger_t pkt_dec_event_trigger_plain(size_t len, uint8_t const* ev_tr)
{
  return decode_trusted(pkt_try_dec_event_trigger_plain, len, ev_tr, __func__);
}

// --- Indication header --------------------------------------------------------

extern "C" bool pkt_try_dec_ind_hdr_plain(size_t len, uint8_t const* ind_hdr, pkt_ind_hdr_t* out, char const** why)
{
  SM_CHECK(out != NULL);
  if (len != sizeof(pkt_ind_hdr_t)) return reject(why, kIndHdrLenWrong);
  SM_CHECK(ind_hdr != NULL);
  memcpy(&out->dummy, ind_hdr, sizeof(out->dummy));
  return true;
}

extern "C" pkt_ind_hdr_t pkt_dec_ind_hdr_plain(size_t len, uint8_t const* ind_hdr)
{
  return decode_trusted(pkt_try_dec_ind_hdr_plain, len, ind_hdr, __func__);
}

// --- Indication message -------------------------------------------------------

extern "C" bool pkt_try_dec_ind_msg_plain(size_t len, uint8_t const* ind_msg, pkt_ind_msg_t* out, char const** why)
{
  SM_CHECK(out != NULL);
  // The minimum test, next_pow2(len) >= 16, is exactly 9 <= len <= 2^63 (the
  // wrap of next_pow2 turns away everything above); one compare instead of
  // its chain of shifts. Nothing is read before it.
  if (len - 9 > (size_t{1} << 63) - 9) return reject(why, kIndMsgShort);
  SM_CHECK(ind_msg != NULL);

  uint32_t n = 0;
  memcpy(&n, ind_msg, sizeof(n));
  // The layout test comes before any allocation, so a forged n can neither
  // make us allocate nor read past len; it also turns away 9..11 bytes.
  if (len != ind_msg_len(n)) return reject(why, kIndMsgLayout);

  pkt_ind_msg_t msg = {};
  msg.len = n;
  if (n > 0) {
    // No zero fill: every byte of the array, padding included, is overwritten.
    msg.rb = static_cast<pkt_radio_bearer_stats_t*>(malloc(size_t{n} * sizeof(pkt_radio_bearer_stats_t)));
    SM_CHECK_MSG(msg.rb != NULL, "memory exhausted");
    move_rb_records(reinterpret_cast<uint8_t*>(msg.rb), ind_msg + sizeof(n), n, false);
  }
  memcpy(&msg.tstamp, ind_msg + sizeof(n) + kRbLen * n, sizeof(msg.tstamp));
  *out = msg;
  return true;
}

extern "C" pkt_ind_msg_t pkt_dec_ind_msg_plain(size_t len, uint8_t const* ind_msg)
{
  return decode_trusted(pkt_try_dec_ind_msg_plain, len, ind_msg, __func__);
}

// --- Control header -----------------------------------------------------------

extern "C" bool pkt_try_dec_ctrl_hdr_plain(size_t len, uint8_t const* ctrl_hdr, pkt_ctrl_hdr_t* out,
                                           char const** why)
{
  SM_CHECK(out != NULL);
  if (len != sizeof(pkt_ctrl_hdr_t)) return reject(why, kCtrlHdrLenWrong);
  SM_CHECK(ctrl_hdr != NULL);
  memcpy(&out->dummy, ctrl_hdr, sizeof(out->dummy));
  return true;
}

extern "C" pkt_ctrl_hdr_t pkt_dec_ctrl_hdr_plain(size_t len, uint8_t const* ctrl_hdr)
{
  return decode_trusted(pkt_try_dec_ctrl_hdr_plain, len, ctrl_hdr, __func__);
}

// --- Control message ----------------------------------------------------------

extern "C" bool pkt_try_dec_ctrl_msg_plain(size_t len, uint8_t const* ctrl_msg, pkt_ctrl_msg_t* out,
                                           char const** why)
{
  SM_CHECK(out != NULL);
  if (len != sizeof(pkt_ctrl_msg_t)) return reject(why, kCtrlMsgLenWrong);
  SM_CHECK(ctrl_msg != NULL);
  memcpy(out, ctrl_msg, sizeof(pkt_ctrl_msg_t));
  return true;
}

extern "C" pkt_ctrl_msg_t pkt_dec_ctrl_msg_plain(size_t len, uint8_t const* ctrl_msg)
{
  return decode_trusted(pkt_try_dec_ctrl_msg_plain, len, ctrl_msg, __func__);
}

// --- Not supported ------------------------------------------------------------

extern "C" pkt_action_def_t pkt_dec_action_def_plain(size_t len, uint8_t const* action_def)
{
  (void)len;
  (void)action_def;
  SM_NOT_IMPLEMENTED();
}

extern "C" pkt_call_proc_id_t pkt_dec_call_proc_id_plain(size_t len, uint8_t const* call_proc_id)
{
  (void)len;
  (void)call_proc_id;
  SM_NOT_IMPLEMENTED();
}

extern "C" pkt_ctrl_out_t pkt_dec_ctrl_out_plain(size_t len, uint8_t const* ctrl_out)
{
  (void)len;
  (void)ctrl_out;
  SM_NOT_IMPLEMENTED();
}

extern "C" pkt_func_def_t pkt_dec_func_def_plain(size_t len, uint8_t const* func_def)
{
  (void)len;
  (void)func_def;
  SM_NOT_IMPLEMENTED();
}
