/*
 * Converts between hex text and bytes, keeping no state between calls. parse_hex walks the text
 * once, group by group, and the two printers look up each half of a byte in a digit table.
 * looks_like_hex filters out foreign characters, then runs parse_hex itself, so detection and
 * parsing cannot disagree.
 */
#include "cli_hex.h"

#include <stdio.h>

namespace pkt_cli {

namespace {

constexpr size_t kBytesPerLine = 16;

// looks_like_hex passes arbitrary bytes as char, which may be negative; isspace would be undefined
// for those and depends on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int hex_value(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool fail(std::string* err, char const* what, size_t at)
{
  char line[96];
  snprintf(line, sizeof(line), "%s at offset %zu", what, at);
  *err = line;
  return false;
}

}  // namespace

bool parse_hex(std::string_view text, std::vector<uint8_t>* out, std::string* err)
{
  out->clear();
  out->reserve(text.size() / 2);
  size_t i = 0;
  while (i < text.size()) {
    if (is_space(text[i])) {
      ++i;
      continue;
    }
    // Kept so that prefix and digit-count faults point at the group's start, while a bad digit
    // reports its own offset.
    size_t const group = i;
    if (text.size() - i >= 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      i += 2;
      // Without this check a bare 0x would pass as zero digits, an even count, and vanish
      // silently.
      if (i == text.size() || is_space(text[i])) return fail(err, "0x without hex digits", group);
    }
    size_t const digits = i;
    for (; i < text.size() && !is_space(text[i]); ++i) {
      if (hex_value(text[i]) >= 0) continue;
      // The digit itself goes into the line only when it is plain printable
      // ASCII: whatever else the input holds must not reach the terminal.
      auto const c = static_cast<unsigned char>(text[i]);
      char line[96];
      if (c > 0x20 && c < 0x7F)
        snprintf(line, sizeof(line), "bad hex digit '%c' at offset %zu", c, i);
      else
        snprintf(line, sizeof(line), "bad hex digit (byte 0x%02X) at offset %zu", c, i);
      *err = line;
      return false;
    }
    // Bytes are stored only once the whole group has passed, so "0A 0B0" fails at offset 3 and
    // leaves just 0A in *out.
    if ((i - digits) % 2 != 0) return fail(err, "odd number of hex digits in the group", group);
    for (size_t k = digits; k < i; k += 2)
      out->push_back(static_cast<uint8_t>(hex_value(text[k]) << 4 | hex_value(text[k + 1])));
  }
  return true;
}

void format_hex(std::span<uint8_t const> bytes, text_out* out)
{
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string line;
  for (size_t i = 0; i < bytes.size(); ++i) {
    line.push_back(kHex[bytes[i] >> 4]);
    line.push_back(kHex[bytes[i] & 0xF]);
    // The last byte also closes its line: 17 bytes give a line of 16 and a line of one.
    bool const line_end = (i + 1) % kBytesPerLine == 0 || i + 1 == bytes.size();
    line.push_back(line_end ? '\n' : ' ');
    if (line_end) {
      out->put(line);
      line.clear();
    }
  }
}

std::string hex_compact(std::span<uint8_t const> bytes)
{
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 0xF]);
  }
  return s;
}

bool looks_like_hex(std::span<uint8_t const> bytes)
{
  // A cheap pass first: raw bytes fail it at once, without the parse's
  // buffer of half the input.
  for (uint8_t b : bytes)
    if (!is_space(static_cast<char>(b)) && hex_value(static_cast<char>(b)) < 0 && b != 'x' && b != 'X') return false;
  std::vector<uint8_t> parsed;
  std::string ignored;
  std::string_view const text(reinterpret_cast<char const*>(bytes.data()), bytes.size());
  // parse_hex accepts empty or all-blank text, hence the check for at least one byte.
  return parse_hex(text, &parsed, &ignored) && !parsed.empty();
}

bool starts_with_bom(std::span<uint8_t const> bytes)
{
  return bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF;
}

}  // namespace pkt_cli
