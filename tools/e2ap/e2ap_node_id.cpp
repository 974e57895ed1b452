/*
 * Converts global node ids and PLMNs between their binary form and one canonical text. Both
 * directions pick a row of kForms, by type or by prefix, and apply the same length rules, so they
 * agree on what is valid. Formatting unpacks the PLMN through plmn_digits; parsing packs it
 * through make_plmn. Bad input gives an empty string or nullopt.
 */
#include "e2ap_node_id.h"

#include <cstdint>

namespace e2ap {

namespace {

// True for an empty string, so callers test the length themselves.
bool all_digits(std::string_view s)
{
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

uint8_t digit(char c) { return static_cast<uint8_t>(c - '0'); }

// A decimal without sign or leading zero ("0" itself allowed), at most max.
bool parse_decimal(std::string_view s, uint64_t max, uint64_t& out)
{
  // Ten digits are enough for 4294967295 and keep the sum below from overflowing 64 bits.
  if (s.empty() || s.size() > 10 || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + digit(c);
  if (v > max) return false;
  out = v;
  return true;
}

// Needs three MCC and two or three MNC digits, already checked: 310-410 packs to 13 00 14, and
// 001-01 to 00 f1 10, where f fills the absent third MNC digit.
plmn_id make_plmn(std::string_view mcc, std::string_view mnc)
{
  uint8_t mnc3 = mnc.size() == 3 ? digit(mnc[2]) : 0xf;
  return {{static_cast<uint8_t>(digit(mcc[1]) << 4 | digit(mcc[0])), static_cast<uint8_t>(mnc3 << 4 | digit(mcc[2])),
           static_cast<uint8_t>(digit(mnc[1]) << 4 | digit(mnc[0]))}};
}

}  // namespace

bool plmn_digits(plmn_id const& p, std::string& mcc, std::string& mnc)
{
  auto const& o = p.octets;
  auto lo = [](uint8_t b) { return static_cast<unsigned>(b & 15u); };
  auto hi = [](uint8_t b) { return static_cast<unsigned>(b >> 4u); };
  // Reading order: three MCC digits, then the MNC, whose third digit sits in the high half of the
  // middle octet and so comes last.
  unsigned d[6] = {lo(o[0]), hi(o[0]), lo(o[1]), lo(o[2]), hi(o[2]), hi(o[1])};
  for (int i = 0; i < 5; ++i) {
    if (d[i] > 9) return false;
  }
  if (d[5] > 9 && d[5] != 15) return false;
  mcc.clear();
  mnc.clear();
  for (int i = 0; i < 3; ++i) mcc.push_back(static_cast<char>('0' + d[i]));
  for (int i = 3; i < 6; ++i) {
    // Only d[5] can still be 15 here; that filler marks a two-digit MNC.
    if (d[i] != 15) mnc.push_back(static_cast<char>('0' + d[i]));
  }
  return true;
}

std::string plmn_text(plmn_id const& p)
{
  std::string mcc, mnc;
  if (!plmn_digits(p, mcc, mnc)) return {};
  // Appends, not operator+: GCC 12 at -O3 warns falsely on chained
  // concatenation of short strings.
  std::string s;
  s.reserve(8);
  s.append(mcc).append(1, '-').append(mnc);
  return s;
}

std::optional<plmn_id> parse_plmn(std::string_view text)
{
  std::string_view mcc, mnc;
  // Tested before the undashed form because "001-01" also has six characters.
  if (text.size() >= 6 && text[3] == '-') {
    mcc = text.substr(0, 3);
    mnc = text.substr(4);
  } else if (text.size() == 5 || text.size() == 6) {
    mcc = text.substr(0, 3);
    mnc = text.substr(3);
  } else {
    return std::nullopt;
  }
  // The MCC is three characters by construction, but the MNC may have any length here.
  if (!all_digits(mcc) || !all_digits(mnc) || (mnc.size() != 2 && mnc.size() != 3)) return std::nullopt;
  return make_plmn(mcc, mnc);
}

namespace {

// The prefix of each node type's text, and the lengths its id may have.
struct form {
  node_type type;
  char const* prefix;
  bool gnb_like;  // a gNB-ID (22..32 bits, ".LEN" unless 32) or an eNB-ID (".LEN" always)
};
constexpr form kForms[] = {
    {node_type::gnb, "gnb-", true},
    {node_type::en_gnb, "engnb-", true},
    {node_type::ng_enb, "ngenb-", false},
    {node_type::enb, "enb-", false},
};

bool enb_bits_ok(node_type t, unsigned bits)
{
  return bits == 20 || bits == 18 || bits == 21 || (t == node_type::enb && bits == 28);
}

}  // namespace

std::string node_id_text(global_e2node_id const& id)
{
  form const* f = nullptr;
  for (form const& c : kForms) {
    if (c.type == id.type) f = &c;
  }
  if (f == nullptr) return {};
  plmn_id plmn;
  uint32_t value;
  unsigned bits;
  if (f->gnb_like) {
    plmn = id.gnb.plmn, value = id.gnb.value, bits = id.gnb.bits;
    if (bits < 22 || bits > 32) return {};
  } else {
    if (!id.enb) return {};
    plmn = id.enb->plmn, value = id.enb->value, bits = id.enb->bits;
    if (!enb_bits_ok(id.type, bits)) return {};
  }
  // Shifting a 32-bit value by 32 is undefined, hence the guard. With 22 bits, 4194304 is refused.
  if (bits < 32 && (value >> bits) != 0) return {};
  std::string p = plmn_text(plmn);
  if (p.empty()) return {};
  std::string s;
  s.reserve(40);
  s.append(f->prefix).append(p).append(1, '-').append(std::to_string(value));
  if (bits != 32) s.append(1, '.').append(std::to_string(bits));
  return s;
}

std::optional<global_e2node_id> parse_node_id(std::string_view text)
{
  form const* f = nullptr;
  for (form const& c : kForms) {
    // No prefix begins another, so at most one row matches.
    if (text.substr(0, std::string_view(c.prefix).size()) == c.prefix) f = &c;
  }
  if (f == nullptr) return std::nullopt;
  text.remove_prefix(std::string_view(f->prefix).size());
  // MCC-MNC-ID[.LEN]: the PLMN ends at the second dash.
  if (text.size() < 4 || text[3] != '-') return std::nullopt;
  // Starts after the first dash: in "001-01-3584" it finds index 6, leaving "3584" as the id.
  size_t dash = text.find('-', 4);
  if (dash == std::string_view::npos) return std::nullopt;
  auto plmn = parse_plmn(text.substr(0, dash));
  if (!plmn) return std::nullopt;
  std::string_view rest = text.substr(dash + 1);
  uint64_t bits = 32;
  size_t dot = rest.find('.');
  if (dot != std::string_view::npos) {
    // ".32" is not canonical: a 32-bit id carries no suffix.
    if (!parse_decimal(rest.substr(dot + 1), 31, bits)) return std::nullopt;
    rest = rest.substr(0, dot);
  }
  // Without a suffix bits is still 32, which no eNB form allows, so those must carry one.
  if (f->gnb_like ? bits < 22 : !enb_bits_ok(f->type, static_cast<unsigned>(bits))) return std::nullopt;
  uint64_t value = 0;
  // The length has to be known first, as it sets the largest value: 4194303 for 22 bits.
  if (!parse_decimal(rest, (uint64_t{1} << bits) - 1, value)) return std::nullopt;
  global_e2node_id id;
  id.type = f->type;
  if (f->gnb_like) {
    id.gnb = {*plmn, static_cast<uint32_t>(value), static_cast<uint8_t>(bits)};
  } else {
    id.enb = enb_id{*plmn, static_cast<uint32_t>(value), static_cast<uint8_t>(bits)};
  }
  return id;
}

}  // namespace e2ap
