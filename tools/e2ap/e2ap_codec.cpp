#include "e2ap_codec.h"

namespace e2ap {

bool encode(const pdu&, std::vector<uint8_t>&) { return false; }
decode_result decode(std::span<const uint8_t>) { return {}; }
criticality_diagnostics diagnostics(const decode_result&) { return {}; }
procedure procedure_of(const pdu&) { return procedure::e2_setup; }
message_kind kind_of(const pdu&) { return message_kind::initiating; }
const char* message_name(const pdu&) { return ""; }

}  // namespace e2ap
