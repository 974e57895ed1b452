#ifndef PKT_CLI_MSG_H
#define PKT_CLI_MSG_H

// The five wire messages as the command-line tool sees them (C++ only,
// tool-side): bytes in through the library's try-decoders, bytes out through
// its encoders, and the JSON and table forms of each record in between.
//
// Nothing here may reach one of the library's contract checks: the
// try-decoders are the only judges of wire bytes, and every record handed to
// an encoder is complete and in range, which this unit checks first. So a
// malformed input always ends as a false return with one line in *err, and
// never as a stop of the process.

#include <stdint.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli_json.h"

namespace pkt_cli {

enum class msg_kind_e { EVENT_TRIGGER, IND_HDR, IND_MSG, CTRL_HDR, CTRL_MSG, END };

// The command-line names: event-trigger, ind-hdr, ind-msg, ctrl-hdr, ctrl-msg.
// Returns END for any other name.
msg_kind_e msg_kind_from_name(std::string_view name);
char const* msg_kind_name(msg_kind_e kind);

enum class render_e { JSON, TABLE, END };

// Decodes wire with the library's try-decoder for kind and renders the record
// into *out (ending in a newline). A control message whose text has no
// terminator in its 2000 bytes is refused here, since nothing could print it.
bool decode_msg(msg_kind_e kind, std::span<uint8_t const> wire, render_e render, std::string* out,
                std::string* err);

// Builds the record of kind from JSON of the shape decode_msg prints (every
// member optional, zero when left out) and encodes it into *wire.
bool encode_msg_from_json(msg_kind_e kind, json_value_t const& doc, std::vector<uint8_t>* wire, std::string* err);

// The record fields as given on the command line, unparsed; a flag left out
// is nullopt. bearers_json is the text of the --bearers file, already read.
struct encode_flags_t {
  std::optional<std::string> period;
  std::optional<std::string> ms;
  std::optional<std::string> dummy;
  std::optional<std::string> action;
  std::optional<std::string> text;
  std::optional<std::string> tstamp;
  std::optional<std::string> bearers_json;
};

// Builds the record of kind from flags and encodes it into *wire. The event
// trigger needs exactly one of period and ms (the caller checks that and
// which flags belong to which kind); every other field left out is zero.
bool encode_msg_from_flags(msg_kind_e kind, encode_flags_t const& flags, std::vector<uint8_t>* wire,
                           std::string* err);

}  // namespace pkt_cli

#endif
