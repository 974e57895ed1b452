#ifndef PKT_CLI_HEX_H
#define PKT_CLI_HEX_H

// Hex text for the command-line tool (C++ only, tool-side): what a person
// pastes from a capture or a log, and what the tool prints.

#include <stdint.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli_out.h"

namespace pkt_cli {

// Reads groups of hex digits separated by whitespace; a group may start with
// 0x or 0X and must hold an even number of digits ("0A 00", "0a00",
// "0x0A 0x00" and "0x0a00" are the same two bytes). On the first fault
// returns false with *err set to one line naming the offset in the text;
// *out then holds the bytes read so far.
bool parse_hex(std::string_view text, std::vector<uint8_t>* out, std::string* err);

// Upper-case pairs separated by spaces, 16 to a line, each line ending in a
// newline; nothing for no bytes.
void format_hex(std::span<uint8_t const> bytes, text_out* out);

// Upper-case pairs without separators ("FFEE"), for JSON members.
std::string hex_compact(std::span<uint8_t const> bytes);

// True when bytes are text that parse_hex reads without fault and that holds
// at least one byte: raw message bytes are practically never that.
bool looks_like_hex(std::span<uint8_t const> bytes);

// True when bytes begin with the UTF-8 byte-order mark EF BB BF.
bool starts_with_bom(std::span<uint8_t const> bytes);

}  // namespace pkt_cli

#endif
