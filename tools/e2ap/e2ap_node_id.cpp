#include "e2ap_node_id.h"

#include <cstdint>

namespace e2ap {

namespace {

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

uint8_t digit(char c) { return static_cast<uint8_t>(c - '0'); }

// A decimal without sign or leading zero ("0" itself allowed), at most max.
bool parse_decimal(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty() || s.size() > 10 || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + digit(c);
  if (v > max) return false;
  out = v;
  return true;
}

plmn_id make_plmn(std::string_view mcc, std::string_view mnc) {
  uint8_t mnc3 = mnc.size() == 3 ? digit(mnc[2]) : 0xf;
  return {{static_cast<uint8_t>(digit(mcc[1]) << 4 | digit(mcc[0])), static_cast<uint8_t>(mnc3 << 4 | digit(mcc[2])),
           static_cast<uint8_t>(digit(mnc[1]) << 4 | digit(mnc[0]))}};
}

}  // namespace

bool plmn_digits(const plmn_id& p, std::string& mcc, std::string& mnc) {
  const auto& o = p.octets;
  auto lo = [](uint8_t b) { return static_cast<unsigned>(b & 15u); };
  auto hi = [](uint8_t b) { return static_cast<unsigned>(b >> 4u); };
  unsigned d[6] = {lo(o[0]), hi(o[0]), lo(o[1]), lo(o[2]), hi(o[2]), hi(o[1])};
  for (int i = 0; i < 5; ++i) {
    if (d[i] > 9) return false;
  }
  if (d[5] > 9 && d[5] != 15) return false;
  mcc.clear();
  mnc.clear();
  for (int i = 0; i < 3; ++i) mcc.push_back(static_cast<char>('0' + d[i]));
  for (int i = 3; i < 6; ++i) {
    if (d[i] != 15) mnc.push_back(static_cast<char>('0' + d[i]));
  }
  return true;
}

std::string plmn_text(const plmn_id& p) {
  std::string mcc, mnc;
  if (!plmn_digits(p, mcc, mnc)) return {};
  // Appends, not operator+: GCC 12 at -O3 warns falsely on chained
  // concatenation of short strings.
  std::string s;
  s.reserve(8);
  s.append(mcc).append(1, '-').append(mnc);
  return s;
}

std::optional<plmn_id> parse_plmn(std::string_view text) {
  std::string_view mcc, mnc;
  if (text.size() >= 6 && text[3] == '-') {
    mcc = text.substr(0, 3);
    mnc = text.substr(4);
  } else if (text.size() == 5 || text.size() == 6) {
    mcc = text.substr(0, 3);
    mnc = text.substr(3);
  } else {
    return std::nullopt;
  }
  if (!all_digits(mcc) || !all_digits(mnc) || (mnc.size() != 2 && mnc.size() != 3)) return std::nullopt;
  return make_plmn(mcc, mnc);
}

std::string node_id_text(const global_e2node_id& id) {
  if (id.type != node_type::gnb || id.gnb.bits < 22 || id.gnb.bits > 32) return {};
  if (id.gnb.bits < 32 && (id.gnb.value >> id.gnb.bits) != 0) return {};
  std::string plmn = plmn_text(id.gnb.plmn);
  if (plmn.empty()) return {};
  std::string s;
  s.reserve(32);
  s.append("gnb-").append(plmn).append(1, '-').append(std::to_string(id.gnb.value));
  if (id.gnb.bits != 32) s.append(1, '.').append(std::to_string(id.gnb.bits));
  return s;
}

std::optional<global_e2node_id> parse_node_id(std::string_view text) {
  if (text.substr(0, 4) != "gnb-") return std::nullopt;
  text.remove_prefix(4);
  // MCC-MNC-ID[.LEN]: the PLMN ends at the second dash.
  size_t dash = text.find('-', 4);
  if (dash == std::string_view::npos) return std::nullopt;
  auto plmn = parse_plmn(text.substr(0, dash));
  if (!plmn || text[3] != '-') return std::nullopt;
  std::string_view rest = text.substr(dash + 1);
  uint64_t bits = 32;
  size_t dot = rest.find('.');
  if (dot != std::string_view::npos) {
    // ".32" is not canonical: a 32-bit id carries no suffix.
    if (!parse_decimal(rest.substr(dot + 1), 31, bits) || bits < 22) return std::nullopt;
    rest = rest.substr(0, dot);
  }
  uint64_t value = 0;
  if (!parse_decimal(rest, (uint64_t{1} << bits) - 1, value)) return std::nullopt;
  global_e2node_id id;
  id.gnb = {*plmn, static_cast<uint32_t>(value), static_cast<uint8_t>(bits)};
  return id;
}

}  // namespace e2ap
