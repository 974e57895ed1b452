#ifndef PKT_SM_E2AP_CODEC_H
#define PKT_SM_E2AP_CODEC_H

/*
 * E2AP-PDU in aligned PER, both ways.
 *
 * encode() appends one PDU to the caller's vector, so a caller can put a
 * length prefix in front and encode straight behind it. IEs go out in the
 * order of the ASN.1 IE sets.
 *
 * decode() treats its input as hostile: it reads nothing past the span,
 * asserts nothing about it, accepts IEs in any order, and says what went
 * wrong in a form the caller can answer (an ErrorIndication or the
 * procedure's Failure with CriticalityDiagnostics). It allocates the
 * decoded message's own vectors and strings, and keeps two small scratch
 * lists per thread; on failure nothing of the input is kept. Both functions
 * may run on several threads at once.
 */

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "e2ap_msg.h"

namespace e2ap {

// Appends the aligned-PER encoding of `p` to `out` and returns true. When a
// field is out of its range (a 21-bit gNB-ID, a RAN function id over 4095, an
// empty action list, ...) it returns false and leaves `out` as it was.
[[nodiscard]] bool encode(pdu const& p, std::vector<uint8_t>& out);

enum class decode_status : uint8_t {
  // `msg` holds the message. `ies` lists unknown IEs of criticality ignore
  // or notify that were skipped (answer the notify ones with an
  // ErrorIndication if wanted).
  ok,
  // Not an E2AP PDU we can read at all: truncated, an extension alternative
  // of the PDU choice, a bad length, trailing garbage inside an open type.
  // Answer with ErrorIndication and `suggested_cause`.
  undecodable,
  // A known message with a problem in an IE whose criticality is reject: an
  // unknown IE, a missing mandatory one, a duplicate, a value out of range or
  // not decodable. `ies` lists them; procedure_code, kind, criticality and
  // request_id/transaction_id (when read) say where. Answer with the
  // procedure's Failure or an ErrorIndication carrying diagnostics().
  ie_error,
  // The PDU frame is fine but the procedure code or message kind is not one
  // this codec handles. procedure_code/kind/criticality are filled.
  unknown_message,
};

struct decode_result {
  decode_status status = decode_status::undecodable;
  pdu msg;  // meaningful only when status is ok
  uint8_t procedure_code = 0;
  message_kind kind = message_kind::initiating;
  criticality procedure_criticality = criticality::reject;
  std::optional<ric_request_id> request_id;
  std::optional<uint8_t> transaction_id;
  std::vector<ie_diagnostic> ies;
  // What an ErrorIndication answering this result should carry.
  cause suggested_cause{cause_kind::protocol, cause_protocol::transfer_syntax_error};
  // Octets of `in` this PDU occupied (the rest would be the next PDU of a
  // stream); 0 unless the frame up to the end of the value was readable.
  size_t consumed = 0;
};

// Decodes exactly one PDU from the front of `in`. Octets after it are not
// read (see decode_result::consumed); a caller that frames PDUs itself
// should check consumed == in.size().
decode_result decode(std::span<const uint8_t> in);
// The same into res, reusing its storage: a receiver that keeps one result
// for its stream of PDUs allocates nothing per indication once the header
// and message buffers have grown to what its peers send.
void decode(std::span<const uint8_t> in, decode_result& res);

// One line for a log: "RICindication", "RICsubscriptionRequest: IE 5
// missing", "procedure 16 (initiating) not handled", "undecodable PDU".
std::string describe(decode_result const& r);

// CriticalityDiagnostics describing a failed decode (procedure code,
// triggering message, procedure criticality, request id and the IE list).
criticality_diagnostics diagnostics(decode_result const& r);

}  // namespace e2ap

#endif
