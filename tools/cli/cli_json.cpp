#include "cli_json.h"

#include <stdio.h>

namespace pkt_cli {

namespace {

// Deep enough for any record of the tool (three levels) with room to spare;
// a bound at all keeps a hostile "[[[[..." from exhausting the stack.
constexpr int kMaxDepth = 64;

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0 when the
// bytes there are not one (stray continuation, overlong form, surrogate,
// beyond U+10FFFF, truncated).
size_t utf8_sequence(std::string_view s, size_t i, uint32_t* cp)
{
  auto const b0 = static_cast<uint8_t>(s[i]);
  size_t n = 0;
  uint32_t min = 0;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
    *cp = b0 & 0x1Fu;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
    *cp = b0 & 0x0Fu;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
    *cp = b0 & 0x07u;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto const b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b & 0x3Fu);
  }
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return n;
}

void append_utf8(std::string* out, uint32_t cp)
{
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_value(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Recursive descent over the text. The first fault stops it: err_ is set
// once and every caller returns false up the stack.
class parser {
 public:
  parser(std::string_view text, std::string* err) : text_(text), err_(err) {}

  bool document(json_value_t* out)
  {
    skip_ws();
    if (!value(out, 0)) return false;
    skip_ws();
    if (pos_ != text_.size()) return fail("unexpected text after the value");
    return true;
  }

 private:
  bool fail(char const* what) { return fail_at(pos_, what); }

  bool fail_at(size_t at, char const* what)
  {
    char line[160];
    snprintf(line, sizeof(line), "JSON syntax error at offset %zu: %s", at, what);
    *err_ = line;
    return false;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_ws()
  {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  bool value(json_value_t* out, int depth)
  {
    if (at_end()) return fail("unexpected end of text, expected a value");
    out->offset = pos_;
    char const c = peek();
    if (c == '{' || c == '[') {
      if (depth >= kMaxDepth) return fail("nested too deeply");
      return c == '{' ? object(out, depth + 1) : array(out, depth + 1);
    }
    if (c == '"') {
      out->kind = json_kind_e::STRING;
      return string(&out->str);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return integer(out);
    return fail("expected an object, array, string or integer");
  }

  bool object(json_value_t* out, int depth)
  {
    out->kind = json_kind_e::OBJECT;
    ++pos_;  // '{'
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (at_end() || peek() != '"') return fail("expected a member name in double quotes");
      out->key_offsets.push_back(pos_);
      out->keys.emplace_back();
      if (!string(&out->keys.back())) return false;
      skip_ws();
      if (at_end() || peek() != ':') return fail("expected ':' after the member name");
      ++pos_;
      skip_ws();
      out->items.emplace_back();
      if (!value(&out->items.back(), depth)) return false;
      skip_ws();
      if (at_end()) return fail("unexpected end of text, expected ',' or '}'");
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return fail("expected ',' or '}'");
      ++pos_;
    }
  }

  bool array(json_value_t* out, int depth)
  {
    out->kind = json_kind_e::ARRAY;
    ++pos_;  // '['
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      out->items.emplace_back();
      if (!value(&out->items.back(), depth)) return false;
      skip_ws();
      if (at_end()) return fail("unexpected end of text, expected ',' or ']'");
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return fail("expected ',' or ']'");
      ++pos_;
    }
  }

  // Four hex digits of a \u escape, pos_ on the first.
  bool hex4(uint32_t* cp)
  {
    if (text_.size() - pos_ < 4) return fail("incomplete \\u escape");
    *cp = 0;
    for (int k = 0; k < 4; ++k) {
      int const v = hex_value(text_[pos_]);
      if (v < 0) return fail("bad hex digit in \\u escape");
      *cp = (*cp << 4) | static_cast<uint32_t>(v);
      ++pos_;
    }
    return true;
  }

  bool escape(std::string* out)
  {
    size_t const start = pos_;  // the backslash
    ++pos_;
    if (at_end()) return fail("unexpected end of text in a string");
    char const c = peek();
    ++pos_;
    switch (c) {
      case '"': out->push_back('"'); return true;
      case '\\': out->push_back('\\'); return true;
      case '/': out->push_back('/'); return true;
      case 'b': out->push_back('\b'); return true;
      case 'f': out->push_back('\f'); return true;
      case 'n': out->push_back('\n'); return true;
      case 'r': out->push_back('\r'); return true;
      case 't': out->push_back('\t'); return true;
      case 'u': break;
      default: return fail_at(start, "unknown escape in a string");
    }
    uint32_t cp = 0;
    if (!hex4(&cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(start, "unpaired surrogate in a \\u escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate is only half a code point: its low half must follow.
      uint32_t lo = 0;
      if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
        return fail_at(start, "unpaired surrogate in a \\u escape");
      pos_ += 2;
      if (!hex4(&lo)) return false;
      if (lo < 0xDC00 || lo > 0xDFFF) return fail_at(start, "unpaired surrogate in a \\u escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  bool string(std::string* out)
  {
    ++pos_;  // opening quote
    for (;;) {
      if (at_end()) return fail("unterminated string");
      auto const c = static_cast<uint8_t>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (c < 0x20) {
        return fail("control character in a string (escape it)");
      } else {
        uint32_t cp = 0;
        size_t const n = utf8_sequence(text_, pos_, &cp);
        if (n == 0) return fail("text is not valid UTF-8");
        out->append(text_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  bool integer(json_value_t* out)
  {
    out->kind = json_kind_e::INTEGER;
    if (peek() == '-') {
      out->negative = true;
      ++pos_;
    }
    if (at_end() || peek() < '0' || peek() > '9') return fail("expected a digit");
    if (peek() == '0' && pos_ + 1 < text_.size() && text_[pos_ + 1] >= '0' && text_[pos_ + 1] <= '9')
      return fail("leading zeros are not allowed");
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      auto const d = static_cast<uint64_t>(peek() - '0');
      if (out->magnitude > (UINT64_MAX - d) / 10) out->too_big = true;
      out->magnitude = out->magnitude * 10 + d;
      ++pos_;
    }
    if (!at_end() && (peek() == '.' || peek() == 'e' || peek() == 'E'))
      return fail("only integers are accepted");
    return true;
  }

  std::string_view text_;
  std::string* err_;
  size_t pos_ = 0;
};

}  // namespace

bool parse_json(std::string_view text, json_value_t* out, std::string* err)
{
  *out = json_value_t{};
  return parser(text, err).document(out);
}

void append_json_string(std::string* out, std::string_view bytes)
{
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape_u00 = [out](uint32_t v) {
    char const e[] = {'\\', 'u', '0', '0', kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
    out->append(e, sizeof(e));
  };
  out->push_back('"');
  size_t i = 0;
  while (i < bytes.size()) {
    auto const c = static_cast<uint8_t>(bytes[i]);
    switch (c) {
      case '"': out->append("\\\""); ++i; continue;
      case '\\': out->append("\\\\"); ++i; continue;
      case '\n': out->append("\\n"); ++i; continue;
      case '\r': out->append("\\r"); ++i; continue;
      case '\t': out->append("\\t"); ++i; continue;
      case '\b': out->append("\\b"); ++i; continue;
      case '\f': out->append("\\f"); ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      escape_u00(c);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t const n = utf8_sequence(bytes, i, &cp);
    if (n == 0) {
      escape_u00(c);  // not UTF-8: the byte read as Latin-1
      ++i;
    } else if (cp >= 0x80 && cp <= 0x9F) {
      escape_u00(cp);  // C1 controls: terminals act on them too
      i += n;
    } else {
      out->append(bytes.substr(i, n));
      i += n;
    }
  }
  out->push_back('"');
}

std::string json_quote(std::string_view bytes)
{
  std::string s;
  append_json_string(&s, bytes);
  return s;
}

}  // namespace pkt_cli
