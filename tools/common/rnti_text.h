#ifndef PKT_SM_RNTI_TEXT_H
#define PKT_SM_RNTI_TEXT_H

// The one text form of an RNTI in everything the deployment shows or writes
// (live view, page, report, CSV, plot, metrics labels): "0x4601", lowercase
// hex, at least four digits. 3GPP gives RNTI values and ranges in hex
// (SI-RNTI 0xffff, P-RNTI 0xfffe) and RAN software logs them so; an operator
// pastes them from there. Input takes that form and plain decimal alike.

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace pkt_common {

inline std::string rnti_text(uint32_t rnti)
{
  char b[16];
  snprintf(b, sizeof(b), "0x%04" PRIx32, rnti);
  return b;
}

// "0x4601" or "0X4601" (1 to 8 hex digits) or "17921" (decimal, 1 to 10
// digits), within 32 bits; nothing else, no sign or space.
inline bool parse_rnti(std::string_view s, uint32_t* out)
{
  uint64_t v = 0;
  bool const hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) s.remove_prefix(2);
  if (s.empty() || s.size() > (hex ? 8u : 10u)) return false;
  for (char c : s) {
    unsigned d = 0;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (hex && c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    v = v * (hex ? 16 : 10) + d;
  }
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace pkt_common

#endif
