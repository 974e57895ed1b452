// The E2AP decoder the RIC and the agent run on every PDU a peer sends.
// Input: the bytes of one PDU (a stream's trailing bytes are left alone, as
// a connection would keep them for the next PDU).
//
// Oracle: the decoder reads within the input and says how much it used; a
// message it accepts encodes again, and that encoding decodes to the same
// message and encodes to the same bytes (the encoder's form is canonical;
// the peer's need not be: IE order, skipped IEs, length forms). A refused
// input leaves no message behind.

#include "e2ap_codec.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  fuzz::fields in(data, size);
  std::vector<uint8_t> const pdu = in.rest();

  e2ap::decode_result const r = e2ap::decode(pdu);
  FUZZ_REQUIRE(r.consumed <= pdu.size());
  if (r.status != e2ap::decode_status::ok) {
    FUZZ_REQUIRE(std::holds_alternative<e2ap::e2setup_request>(r.msg));
    FUZZ_REQUIRE(r.msg == e2ap::pdu{});
    if (r.status == e2ap::decode_status::ie_error) FUZZ_REQUIRE(!r.ies.empty());
    return 0;
  }
  FUZZ_REQUIRE(r.consumed > 0);
  for (auto const& ie : r.ies) FUZZ_REQUIRE(ie.crit != e2ap::criticality::reject);

  std::vector<uint8_t> once;
  FUZZ_REQUIRE(e2ap::encode(r.msg, once));
  e2ap::decode_result const again = e2ap::decode(once);
  FUZZ_REQUIRE(again.status == e2ap::decode_status::ok);
  FUZZ_REQUIRE(again.consumed == once.size());
  FUZZ_REQUIRE(again.ies.empty());
  FUZZ_REQUIRE(again.msg == r.msg);
  std::vector<uint8_t> twice;
  FUZZ_REQUIRE(e2ap::encode(again.msg, twice));
  FUZZ_REQUIRE(twice == once);
  return 0;
}
