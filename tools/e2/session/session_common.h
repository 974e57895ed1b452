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
#include <vector>

#include "e2ap/e2ap_codec.h"
#include "e2ap/e2ap_msg.h"

namespace e2sess {

// A deadline far enough away to mean "none".
inline constexpr int64_t no_deadline = std::numeric_limits<int64_t>::max();

// How many answers a session gives to a peer's protocol faults (each one an
// ErrorIndication or a Failure) before it asks to close: a peer that keeps
// sending what it should not costs bounded work.
inline constexpr unsigned default_max_protocol_errors = 3;

}  // namespace e2sess

#endif
