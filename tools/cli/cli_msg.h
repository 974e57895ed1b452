#ifndef PKT_CLI_MSG_H
#define PKT_CLI_MSG_H

// The five wire messages as the command-line tool sees them (C++ only,
// tool-side): bytes in through the library's try-decoders, bytes out through
// its encoders, and the JSON and table forms of each record in between.
//
// Nothing here may reach one of the library's contract checks: the
// try-decoders are the only judges of wire bytes, every record handed to an
// encoder is complete and in range, which this unit checks first, and the
// blocks the library will allocate are tried first (room_for), so that an
// exhausted heap is a line and not a stop. So a malformed input always ends
// as a false return with one line in err, never as a stop of the process.
//
// Round trips are byte-exact: for every message decode_msg accepts, the JSON
// it prints gives the same bytes back through encode_msg_from_json. What the
// records cannot hold travels in members of its own: "extra_hex" (event
// trigger bytes after the first 4, which decoders ignore), "reserved" (the
// two reserved bytes of a bearer, printed when not zero) and "pkt_hex" (the
// whole 2000-byte text field of a control message; "text" beside it is the
// readable form, printed when it is UTF-8, and "pkt_hex" wins on encode).

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli_out.h"

namespace pkt_cli {

// The largest input the tool reads (message bytes, hex text or JSON), and so
// the largest message it handles: an indication message of up to
// kMaxBearers bearers.
inline constexpr size_t kMaxInputBytes = size_t{64} << 20;
inline constexpr size_t kMaxBearers = (kMaxInputBytes - 12) / 128;

enum class msg_kind_e { EVENT_TRIGGER, IND_HDR, IND_MSG, CTRL_HDR, CTRL_MSG, END };

// The command-line names: event-trigger, ind-hdr, ind-msg, ctrl-hdr, ctrl-msg.
// Returns END for any other name.
msg_kind_e msg_kind_from_name(std::string_view name);
char const* msg_kind_name(msg_kind_e kind);

enum class render_e { JSON, TABLE, END };

// The outcome of one call beside its result: the fault (when it returns
// false) and notes about input that was accepted but is worth a look (bytes
// the decoder ignores, a period agents will not run). Each is one line.
struct diag_t {
  std::string err;
  std::vector<std::string> notes;
};

// Decodes wire with the library's try-decoder for kind and renders the record
// into *out. A control message whose text has no terminator in its 2000
// bytes is refused, as the agent face refuses it. Nothing is put into *out
// unless the message is accepted.
bool decode_msg(msg_kind_e kind, std::span<uint8_t const> wire, render_e render, text_out* out, diag_t* d);

// Builds the record of kind from JSON text of the shape decode_msg prints
// (every member optional, zero when left out) and encodes it into *wire.
bool encode_msg_from_json(msg_kind_e kind, std::string_view json, std::vector<uint8_t>* wire, diag_t* d);

// The record fields as given on the command line, unparsed; a flag left out
// is nullopt. bearers_json is the text of the --bearers file, already read.
struct encode_flags_t {
  std::optional<std::string> period;
  std::optional<std::string> ms;
  std::optional<std::string> dummy;
  std::optional<std::string> action;
  std::optional<std::string> text;
  std::optional<std::string> pkt_hex;
  std::optional<std::string> tstamp;
  std::optional<std::string> bearers_json;
};

// Builds the record of kind from flags and encodes it into *wire. The event
// trigger needs exactly one of period and ms (the caller checks that and
// which flags belong to which kind); every other field left out is zero.
// --text and --pkt-hex follow the rules of the JSON members.
bool encode_msg_from_flags(msg_kind_e kind, encode_flags_t const& flags, std::vector<uint8_t>* wire, diag_t* d);

// Tries a block of bytes, as the library is about to allocate one of that
// size, and releases it at once: false (with *err set) when the heap cannot
// give it. The library treats exhaustion as fatal; this makes the common
// case, an input too large for the machine, one line instead.
bool room_for(size_t bytes, std::string* err);

// One line when text (hex or JSON, not raw bytes) starts with a UTF-8
// byte-order mark, which neither grammar allows; empty otherwise.
std::string bom_fault(std::span<uint8_t const> text);

}  // namespace pkt_cli

#endif
