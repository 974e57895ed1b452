#ifndef PKT_CLI_JSON_H
#define PKT_CLI_JSON_H

// The JSON the command-line tool reads and writes (C++ only, tool-side).
//
// Reading goes through nlohmann/json's SAX interface against a fixed schema:
// each value is checked and stored into its record field the moment the
// parser reports it, and the first value that does not fit the schema stops
// the parse. No document tree is ever built, so memory stays proportional to
// the records read (bounded by the caller's bearer limit), not to the text.
// Only what the records can hold is accepted: objects, arrays of bearer
// objects, strings and integers; true, false, null, fractions and exponents
// are refused, so that a value the codec cannot carry is never rounded or
// dropped. Every fault is one line naming its byte offset in the text.

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sm/pkt_sm/ie/pkt_data_ie.h"

namespace pkt_cli {

// What a member's value must be, and so how dst is read.
enum class slot_e {
  U8,       // dst: uint8_t*
  U16,      // dst: uint16_t*
  U32,      // dst: uint32_t*
  I64,      // dst: int64_t*
  STRING,   // dst: std::string*, UTF-8 with escapes resolved (may hold NUL)
  BEARERS,  // dst: bearer_list_t*; the value is a list of bearer objects
  END,
};

// One member of an object. given and offset are set by the reader.
struct field_t {
  char const* name;
  slot_e type;
  void* dst;
  bool given = false;
  size_t offset = 0;  // of the member's value in the text
};

// Bearer records as read, with the two reserved bytes of each (the
// "reserved" member, little-endian as on the wire; zero when left out),
// which the record itself cannot hold. Fields left out stay zero.
struct bearer_list_t {
  std::vector<pkt_radio_bearer_stats_t> rbs;
  std::vector<uint16_t> reserved;  // parallel to rbs
  size_t max = 0;                  // more bearers than this are refused
};

// The member name of the reserved bytes, shared by reader and printer.
inline constexpr char kReservedMember[] = "reserved";

// Reads text as one object whose members are fields; each member must name
// one of them, once. context starts every error line ("event trigger").
// Fields without a member keep what they hold. On failure returns false with
// *err set; the fields then hold whatever was read before the fault.
bool read_json_object(std::string_view text, std::string const& context, std::span<field_t> fields, std::string* err);

// Reads text as one list of bearer objects into *out (cleared first).
bool read_json_bearers(std::string_view text, bearer_list_t* out, std::string* err);

// Reads text as one JSON integer of the given type (U8..I64): the grammar of
// the command line's numeric flags, so that flags and files agree.
bool read_json_int(std::string_view text, slot_e type, void* dst, std::string* err);

// True when bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF): what a JSON string can carry as it is.
bool is_utf8(std::string_view bytes);

// Appends utf8, which must satisfy is_utf8, as a quoted JSON string. Control
// characters are escaped; when the text holds DEL or a C1 control, every
// non-ASCII character is escaped too, so that neither a terminal nor a
// line-based reader can be steered by text that came off the wire.
void append_json_string(std::string* out, std::string_view utf8);

// Quotes untrusted bytes for an error line: printable ASCII as it is, '"'
// and '\' escaped, every other byte as \xNN. Never yields a second line or a
// terminal control sequence, whatever the input.
std::string quote(std::string_view bytes);

}  // namespace pkt_cli

#endif
