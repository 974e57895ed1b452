#ifndef PKT_SM_E2_SESSION_COMMON_H
#define PKT_SM_E2_SESSION_COMMON_H

/*
 * What both E2 sessions share. The sessions never touch a socket, a clock
 * or a log: the host passes the time in, encodes the messages a session
 * lists (e2ap::encode), writes them, and prints the events' text lines
 * (rate-limited as it sees fit). Every session call appends to the output
 * record it is given, so a host can reuse one record (clear() between
 * calls) or gather several calls into one write.
 */

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "e2ap/e2ap_codec.h"
#include "e2ap/e2ap_msg.h"

namespace e2sess {

// A deadline far enough away to mean "none".
inline constexpr int64_t no_deadline = std::numeric_limits<int64_t>::max();

// How many ErrorIndications a session sends for a peer's protocol faults
// before it asks to close: a peer that keeps sending what it should not
// costs bounded work. Failures of a procedure (a subscription refused, a
// control failed) are ordinary answers and do not count.
inline constexpr unsigned default_max_protocol_errors = 3;

// "ricRequest/request-id-unknown", "protocol/transfer-syntax-error", ...:
// the names E2AP gives, for log lines. Values past the known names print
// as their number.
std::string cause_text(e2ap::cause const& c);

// "1001/7": requestor and instance id.
std::string request_text(e2ap::ric_request_id const& r);

// The parts of a message that name what it is about, whichever message it
// is: the RIC request id, the RAN function id and the transaction id, when
// the message has them.
std::optional<e2ap::ric_request_id> request_of(e2ap::pdu const& p);
std::optional<uint16_t> ran_function_of(e2ap::pdu const& p);
std::optional<uint8_t> transaction_of(e2ap::pdu const& p);

// The ErrorIndication answering `about` (a message the receiver could not
// take): the cause, the request id, RAN function and transaction id of
// `about` when it has them, and CriticalityDiagnostics naming its procedure
// and kind.
e2ap::error_indication error_indication_about(e2ap::pdu const& about, e2ap::cause c);

// The ErrorIndication answering a decode result other than ok: the given
// cause, what the codec read of the request and transaction ids, and its
// CriticalityDiagnostics when it reports IE problems.
e2ap::error_indication error_indication_for(e2ap::decode_result const& r, e2ap::cause c);

// The cause an answer to a decode result should carry: the codec's for
// undecodable input and IE problems; for a message the codec does not
// handle, abstract-syntax-error-reject or -ignore-and-notify after the
// procedure's criticality.
e2ap::cause cause_for(e2ap::decode_result const& r);

// For a decoded message in which the codec skipped IEs of criticality
// notify: the ErrorIndication that reports them
// (abstract-syntax-error-ignore-and-notify); the message itself is served
// as usual. nullopt when there is nothing to report.
std::optional<e2ap::error_indication> notify_report(e2ap::decode_result const& r);

// What a decode result left unanswered was, for the log line: "an
// undecodable ErrorIndication" or "a message of procedure N (criticality
// ignore)".
std::string unanswered_text(e2ap::decode_result const& r);

// The unsuccessful outcome answering a request that decoded with IE
// problems (status ie_error, an initiating message of a class-1 procedure):
// its Failure (or, for a modification required, its Refuse) with the cause
// and the CriticalityDiagnostics, repeating the request or transaction id
// the codec read and `ran_function` where the message has one. nullopt when
// the procedure has no such message or the id it repeats was not read: an
// ErrorIndication answers then. The caller checks the procedure is one its
// peer may start.
std::optional<e2ap::pdu> failure_answer(e2ap::decode_result const& r, e2ap::cause c, uint16_t ran_function);

// Whether a decode result should be answered at all: never an
// ErrorIndication (E2AP answers none), never a message of unknown procedure
// whose criticality is ignore.
bool answer_decode_failure(e2ap::decode_result const& r);

}  // namespace e2sess

#endif
