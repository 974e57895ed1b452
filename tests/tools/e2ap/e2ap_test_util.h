#ifndef PKT_SM_TESTS_E2AP_TEST_UTIL_H
#define PKT_SM_TESTS_E2AP_TEST_UTIL_H

// Helpers the E2AP tests share: hex text to octets and back, and an IE
// picked out of a PDU's octets.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace e2ap_test {

// "00 1d a0" -> {0x00, 0x1d, 0xa0}; spaces and '|' are ignored, and '"..."'
// inserts the characters between the quotes as octets.
inline std::vector<uint8_t> hex(std::string_view s)
{
  std::vector<uint8_t> out;
  int nibble = -1;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      size_t end = s.find('"', i + 1);
      out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                 s.begin() + static_cast<std::ptrdiff_t>(end));
      i = end;
      continue;
    }
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
  std::vector<uint8_t> out;
  for (auto const& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::string to_hex(std::vector<uint8_t> const& b)
{
  static char const* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    if (!s.empty()) s += ' ';
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// The value octets of the first IE `id` of an unfragmented PDU; empty when
// the PDU has none.
inline std::vector<uint8_t> ie_value(std::vector<uint8_t> const& p, uint16_t id)
{
  size_t at = 3;
  auto len = [&]() {
    size_t n = p.at(at++);
    if (n & 0x80) n = ((n & 0x3f) << 8) | p.at(at++);
    return n;
  };
  len();
  size_t count = size_t{p.at(at + 1)} << 8 | p.at(at + 2);
  at += 3;
  for (size_t i = 0; i < count; ++i) {
    auto got = static_cast<uint16_t>(p.at(at) << 8 | p.at(at + 1));
    at += 3;
    size_t n = len();
    if (got == id)
      return std::vector<uint8_t>(p.begin() + static_cast<std::ptrdiff_t>(at),
                                  p.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return {};
}

}  // namespace e2ap_test

#endif
