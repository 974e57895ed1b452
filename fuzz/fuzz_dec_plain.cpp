// The five decoders of the plain codec, through the form the procedures use
// for peer bytes. Input: one selector byte, then the message. The selector's
// low seven bits pick the decoder (modulo five); its top bit asks the decoder
// for no reason, the other path of every rejection.
//
// Oracle: a decoder accepts exactly the lengths of its message kind; on
// acceptance every field holds the bytes at its offset; on rejection the
// output is untouched, the reason is the one for that length, and nothing was
// allocated. Nothing outlives the input either way.

#include <string.h>

#include "sm/pkt_sm/dec/pkt_dec_plain.h"
#include "support/fuzz_support.h"

namespace {

constexpr char kEvTrShort[] = "len >= sizeof(pkt_event_trigger_t)";
constexpr char kIndHdrLen[] = "len == sizeof(pkt_ind_hdr_t)";
constexpr char kCtrlHdrLen[] = "len == sizeof(pkt_ctrl_hdr_t)";
constexpr char kCtrlMsgLen[] = "len == sizeof(pkt_ctrl_msg_t)";
constexpr char kIndMsgShort[] = "Less bytes than the case where there are not active Radio bearers!";
constexpr char kIndMsgLayout[] = "Mismatch of data layout";

// The bytes of a bearer record that carry fields; 126 and 127 are reserved.
constexpr size_t kRbFieldBytes = 126;

struct verdict {
  char const** why_slot;  // what the decoder was handed: &why or NULL
  char const* why;
};

void require_rejected_for(verdict const& v, char const* reason)
{
  if (v.why_slot != nullptr) FUZZ_REQUIRE(v.why != nullptr && strcmp(v.why, reason) == 0);
}

// The three 4-byte messages are one uint32 each (the codec pins their size).
template <typename T>
void fixed4(bool (*dec)(size_t, uint8_t const*, T*, char const**), size_t len, uint8_t const* bytes, verdict& v,
            char const* reason, bool at_least)
{
  static_assert(sizeof(T) == 4);
  T out;
  fuzz::fill_canary(&out);
  bool const ok = dec(len, bytes, &out, v.why_slot);
  FUZZ_REQUIRE(ok == (at_least ? len >= 4 : len == 4));
  if (ok) {
    uint32_t got;
    memcpy(&got, &out, sizeof(got));
    FUZZ_REQUIRE(got == fuzz::le32(bytes));
  } else {
    FUZZ_REQUIRE(fuzz::is_canary(&out));
    require_rejected_for(v, reason);
  }
}

void ind_msg(size_t len, uint8_t const* bytes, verdict& v)
{
  uint64_t const allocs = fuzz::allocations();
  pkt_ind_msg_t out;
  fuzz::fill_canary(&out);
  bool const ok = pkt_try_dec_ind_msg_plain(len, bytes, &out, v.why_slot);

  uint32_t const n = len >= 4 ? fuzz::le32(bytes) : 0;
  bool const want = len >= 12 && len == 12 + 128 * uint64_t{n};
  FUZZ_REQUIRE(ok == want);
  if (!ok) {
    FUZZ_REQUIRE(fuzz::is_canary(&out));
    FUZZ_REQUIRE(fuzz::allocations() == allocs);
    require_rejected_for(v, len < 9 ? kIndMsgShort : kIndMsgLayout);
    return;
  }
  FUZZ_REQUIRE(out.len == n);
  FUZZ_REQUIRE(out.tstamp == fuzz::le64(bytes + 4 + 128 * size_t{n}));
  FUZZ_REQUIRE(fuzz::allocations() == allocs + (n > 0 ? 1 : 0));
  if (n == 0) {
    FUZZ_REQUIRE(out.rb == nullptr);
  } else {
    FUZZ_REQUIRE(out.rb != nullptr);
    for (uint32_t i = 0; i < n; ++i) {
      FUZZ_REQUIRE(memcmp(&out.rb[i], bytes + 4 + 128 * size_t{i}, kRbFieldBytes) == 0);
    }
  }
  free_pkt_ind_msg(&out);
}

void ctrl_msg(size_t len, uint8_t const* bytes, verdict& v)
{
  pkt_ctrl_msg_t out;
  fuzz::fill_canary(&out);
  bool const ok = pkt_try_dec_ctrl_msg_plain(len, bytes, &out, v.why_slot);
  FUZZ_REQUIRE(ok == (len == 2004));
  if (ok) {
    // The text travels as it is, terminated or not: bounding it is the
    // agent face's business, not the decoder's.
    FUZZ_REQUIRE(out.action == fuzz::le32(bytes));
    FUZZ_REQUIRE(memcmp(out.pkt, bytes + 4, sizeof(out.pkt)) == 0);
  } else {
    FUZZ_REQUIRE(fuzz::is_canary(&out));
    require_rejected_for(v, kCtrlMsgLen);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  fuzz::quiet_library_stdio();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  fuzz::fields in(data, size);
  uint8_t const sel = in.byte();
  std::vector<uint8_t> msg = in.rest();
  size_t const len = msg.size();
  uint8_t const* const bytes = fuzz::buf_or_null(msg);

  verdict v = {nullptr, nullptr};
  if ((sel & 0x80) == 0) v.why_slot = &v.why;

  uint64_t const live = fuzz::live_blocks();
  uint64_t const allocs = fuzz::allocations();
  switch ((sel & 0x7f) % 5) {
    case 0: fixed4(pkt_try_dec_event_trigger_plain, len, bytes, v, kEvTrShort, true); break;
    case 1: fixed4(pkt_try_dec_ind_hdr_plain, len, bytes, v, kIndHdrLen, false); break;
    case 2: ind_msg(len, bytes, v); break;
    case 3: fixed4(pkt_try_dec_ctrl_hdr_plain, len, bytes, v, kCtrlHdrLen, false); break;
    default: ctrl_msg(len, bytes, v); break;
  }
  if ((sel & 0x7f) % 5 != 2) FUZZ_REQUIRE(fuzz::allocations() == allocs);
  FUZZ_REQUIRE(fuzz::live_blocks() == live);
  // Decoders never write to their input.
  FUZZ_REQUIRE(len == 0 || memcmp(bytes, data + 1, len) == 0);
  return 0;
}
