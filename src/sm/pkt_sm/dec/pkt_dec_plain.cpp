#include "sm/pkt_sm/dec/pkt_dec_plain.h"

#include <limits.h>
#include <stdint.h>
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
  // Smear the highest set bit of x - 1 into every bit below it: shifts by
  // 1, 2, 4, ... up to half the width of size_t, whatever that width is.
  x -= 1;
  for (unsigned shift = 1; shift < sizeof(size_t) * CHAR_BIT; shift *= 2) x |= x >> shift;
  return x + 1;
}

// --- Event trigger ------------------------------------------------------------

extern "C" bool pkt_try_dec_event_trigger_plain(size_t len, uint8_t const* ev_tr, pkt_event_trigger_t* out,
                                                char const** why)
{
  SM_CHECK(out != NULL);
  if (len < sizeof(pkt_event_trigger_t)) return reject(why, kEvTrShort);
  SM_CHECK(ev_tr != NULL);
  out->ms = load_le<uint32_t>(ev_tr);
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
  out->dummy = load_le<uint32_t>(ind_hdr);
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
  // The minimum test, next_pow2(len) >= 16, is exactly 9 <= len <= kTopBit,
  // the highest power of two a size_t holds (2^63, or 2^31 on a 32-bit host):
  // the wrap of next_pow2 turns away everything above. One compare instead of
  // its chain of shifts; len = 0 wraps to above the bound. Nothing is read
  // before it.
  constexpr size_t kTopBit = SIZE_MAX / 2 + 1;
  if (len - 9 > kTopBit - 9) return reject(why, kIndMsgShort);
  SM_CHECK(ind_msg != NULL);

  uint32_t const n = load_le<uint32_t>(ind_msg);
  // The layout test comes before any allocation, so a forged n can neither
  // make us allocate nor read past len; it also turns away 9..11 bytes. It
  // compares in 64 bits: on a 32-bit host a count from 2^25 on gives a
  // message longer than any len, which must not wrap into a match.
  if (uint64_t{len} != ind_msg_len(n)) return reject(why, kIndMsgLayout);

  pkt_ind_msg_t msg = {};
  msg.len = n;
  if (n > 0) {
    // No zero fill: every byte of the array, padding included, is overwritten.
    // n * 128 < len, so the size cannot wrap, on 32 bits either.
    msg.rb = static_cast<pkt_radio_bearer_stats_t*>(malloc(size_t{n} * sizeof(pkt_radio_bearer_stats_t)));
    SM_CHECK_MSG(msg.rb != NULL, "memory exhausted");
    move_rb_records(reinterpret_cast<uint8_t*>(msg.rb), ind_msg + sizeof(n), n, false);
  }
  msg.tstamp = load_le<int64_t>(ind_msg + sizeof(n) + kRbLen * n);
  *out = msg;
  return true;
}

extern "C" pkt_ind_msg_t pkt_dec_ind_msg_plain(size_t len, uint8_t const* ind_msg)
{
  return decode_trusted(pkt_try_dec_ind_msg_plain, len, ind_msg, __func__);
}

// --- Control header -----------------------------------------------------------

extern "C" bool pkt_try_dec_ctrl_hdr_plain(size_t len, uint8_t const* ctrl_hdr, pkt_ctrl_hdr_t* out, char const** why)
{
  SM_CHECK(out != NULL);
  if (len != sizeof(pkt_ctrl_hdr_t)) return reject(why, kCtrlHdrLenWrong);
  SM_CHECK(ctrl_hdr != NULL);
  out->dummy = load_le<uint32_t>(ctrl_hdr);
  return true;
}

extern "C" pkt_ctrl_hdr_t pkt_dec_ctrl_hdr_plain(size_t len, uint8_t const* ctrl_hdr)
{
  return decode_trusted(pkt_try_dec_ctrl_hdr_plain, len, ctrl_hdr, __func__);
}

// --- Control message ----------------------------------------------------------

extern "C" bool pkt_try_dec_ctrl_msg_plain(size_t len, uint8_t const* ctrl_msg, pkt_ctrl_msg_t* out, char const** why)
{
  SM_CHECK(out != NULL);
  if (len != sizeof(pkt_ctrl_msg_t)) return reject(why, kCtrlMsgLenWrong);
  SM_CHECK(ctrl_msg != NULL);
  if constexpr (kHostIsWire) {
    memcpy(out, ctrl_msg, sizeof(pkt_ctrl_msg_t));
  } else {
    out->action = load_le<uint32_t>(ctrl_msg);
    memcpy(out->pkt, ctrl_msg + offsetof(pkt_ctrl_msg_t, pkt), sizeof(out->pkt));
  }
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
