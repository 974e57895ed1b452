#ifndef PKT_CLI_JSON_H
#define PKT_CLI_JSON_H

// The JSON the command-line tool reads and writes (C++ only, tool-side).
//
// Reading accepts exactly what the tool's records need: objects, arrays,
// strings with every JSON escape, and integers. true, false, null, fractions
// and exponents are refused, so that a value the codec cannot carry is never
// silently rounded or dropped. Every fault is reported as one line naming
// its byte offset in the text.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace pkt_cli {

enum class json_kind_e { OBJECT, ARRAY, STRING, INTEGER, END };

// A parsed value owns its children by value; the tree is released with it.
struct json_value_t {
  json_kind_e kind = json_kind_e::END;
  size_t offset = 0;  // of the value's first character, for error lines
  std::string str;    // STRING: UTF-8, escapes resolved; may hold NUL
  // INTEGER as sign and magnitude, so that all of uint64 and int64 fit.
  // too_big: the digits exceed uint64; the caller reports the range fault,
  // since only it knows the field's type.
  bool negative = false;
  bool too_big = false;
  uint64_t magnitude = 0;
  std::vector<json_value_t> items;  // ARRAY elements, or OBJECT member values
  std::vector<std::string> keys;    // OBJECT: keys[i] names items[i], in text order
  std::vector<size_t> key_offsets;  // OBJECT: where keys[i] starts
};

// Parses one value that must span the whole text (whitespace around it is
// allowed). On failure returns false with *err set to one line; *out then
// holds a partial tree that means nothing.
bool parse_json(std::string_view text, json_value_t* out, std::string* err);

// Appends bytes as a quoted JSON string. Control characters (C0, DEL, C1)
// are escaped, so that neither a terminal nor a line-based reader can be
// steered by text that came off the wire; valid UTF-8 otherwise passes as it
// is, and each byte that is not part of valid UTF-8 is written as \u00XX.
void append_json_string(std::string* out, std::string_view bytes);

// The same as a fresh string: for quoting untrusted text in error lines.
std::string json_quote(std::string_view bytes);

}  // namespace pkt_cli

#endif
