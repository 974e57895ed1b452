// Decode, then encode again. Input: one selector byte, whose value modulo
// five picks the message kind, then the message.
//
// Oracle: whatever the decoder accepts, the encoder gives back byte for byte:
// the first 4 bytes of an event trigger (the decoder ignores the rest), the
// whole of a header or control message, and the whole of an indication
// message except the two reserved bytes that end each bearer record, which
// the encoder writes as zero. The re-encoded indication message decodes to
// an equal record. Nothing outlives the input.

#include <stdlib.h>
#include <string.h>

#include "sm/pkt_sm/dec/pkt_dec_plain.h"
#include "sm/pkt_sm/enc/pkt_enc_plain.h"
#include "support/fuzz_support.h"

namespace {

constexpr size_t kRbLen = 128;
constexpr size_t kRbReserved = 126;  // and 127

void require_same(byte_array_t enc, uint8_t const* bytes, size_t len)
{
  FUZZ_REQUIRE(enc.len == len);
  FUZZ_REQUIRE(memcmp(enc.buf, bytes, len) == 0);
  free_byte_array(enc);
}

template <typename T>
void fixed(bool (*dec)(size_t, uint8_t const*, T*, char const**), byte_array_t (*enc)(T const*), size_t len,
           uint8_t const* bytes, size_t wire_len)
{
  T rec;
  if (!dec(len, bytes, &rec, nullptr)) return;
  require_same(enc(&rec), bytes, wire_len);
}

void ind_msg(size_t len, uint8_t const* bytes)
{
  pkt_ind_msg_t first;
  if (!pkt_try_dec_ind_msg_plain(len, bytes, &first, nullptr)) return;

  byte_array_t const enc = pkt_enc_ind_msg_plain(&first);
  FUZZ_REQUIRE(enc.len == len);
  FUZZ_REQUIRE(memcmp(enc.buf, bytes, 4) == 0);
  for (uint32_t i = 0; i < first.len; ++i) {
    size_t const at = 4 + kRbLen * i;
    FUZZ_REQUIRE(memcmp(enc.buf + at, bytes + at, kRbReserved) == 0);
    FUZZ_REQUIRE(enc.buf[at + kRbReserved] == 0 && enc.buf[at + kRbReserved + 1] == 0);
  }
  size_t const ts = 4 + kRbLen * size_t{first.len};
  FUZZ_REQUIRE(memcmp(enc.buf + ts, bytes + ts, 8) == 0);

  pkt_ind_msg_t second;
  FUZZ_REQUIRE(pkt_try_dec_ind_msg_plain(enc.len, enc.buf, &second, nullptr));
  FUZZ_REQUIRE(eq_pkt_ind_msg(&first, &second));
  free_pkt_ind_msg(&second);
  free_pkt_ind_msg(&first);
  free_byte_array(enc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  fuzz::fields in(data, size);
  uint8_t const sel = in.byte();
  std::vector<uint8_t> msg = in.rest();
  size_t const len = msg.size();
  uint8_t const* const bytes = fuzz::buf_or_null(msg);

  uint64_t const live = fuzz::live_blocks();
  switch (sel % 5) {
    case 0: fixed(pkt_try_dec_event_trigger_plain, pkt_enc_event_trigger_plain, len, bytes, 4); break;
    case 1: fixed(pkt_try_dec_ind_hdr_plain, pkt_enc_ind_hdr_plain, len, bytes, 4); break;
    case 2: ind_msg(len, bytes); break;
    case 3: fixed(pkt_try_dec_ctrl_hdr_plain, pkt_enc_ctrl_hdr_plain, len, bytes, 4); break;
    default: fixed(pkt_try_dec_ctrl_msg_plain, pkt_enc_ctrl_msg_plain, len, bytes, 2004); break;
  }
  FUZZ_REQUIRE(fuzz::live_blocks() == live);
  return 0;
}
