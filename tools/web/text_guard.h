#ifndef PKT_SM_WEB_TEXT_GUARD_H
#define PKT_SM_WEB_TEXT_GUARD_H

// The rule for client text at the HTTP face's boundary: what may reach a
// JSON answer must be well-formed UTF-8 (the face refuses the rest with 400
// before anything is built from it). What reaches a log line goes through
// pkt_common::escaped_text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pkt_web {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF,
// no truncated sequence.
inline bool valid_utf8(std::string_view s)
{
  size_t i = 0;
  while (i < s.size()) {
    unsigned const c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    unsigned lo = 0x80, hi = 0xbf;  // the bounds of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned const b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace pkt_web

#endif
