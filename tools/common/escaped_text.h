#ifndef PKT_SM_COMMON_ESCAPED_TEXT_H
#define PKT_SM_COMMON_ESCAPED_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace pkt_common {

// Outside text as a log or error line may carry it, so that it can neither
// forge lines nor drive the operator's terminal: printable ASCII as it is, a
// backslash doubled, every other byte as \xNN; at most max input bytes, then
// "...".
inline std::string escaped_text(std::string_view s, size_t max = 64)
{
  static char const hex[] = "0123456789abcdef";
  std::string out;
  size_t const n = s.size() < max ? s.size() : max;
  out.reserve(n + 8);
  for (size_t i = 0; i < n; ++i) {
    unsigned char const c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (n < s.size()) out += "...";
  return out;
}

}  // namespace pkt_common

#endif
