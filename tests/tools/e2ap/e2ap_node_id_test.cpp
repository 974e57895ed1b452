/*
 * Tests the conversion between a global E2 node id and its one canonical text, and the PLMN text
 * forms used inside it. Valid ids go out through node_id_text and back through parse_node_id and
 * must match at both ends. Near misses of the text must not parse, and ids that have no text form
 * must give an empty string.
 */
#include "e2ap_node_id.h"

#include <gtest/gtest.h>

namespace {

using namespace e2ap;

// The type keeps its default, which the expected "gnb-" prefix relies on.
global_e2node_id gnb(plmn_id p, uint32_t v, uint8_t bits)
{
  global_e2node_id n;
  n.gnb = {p, v, bits};
  return n;
}

global_e2node_id other(node_type t, plmn_id p, uint32_t v, uint8_t bits)
{
  global_e2node_id n;
  n.type = t;
  if (t == node_type::en_gnb) {
    n.gnb = {p, v, bits};
  } else {
    n.enb = enb_id{p, v, bits};
  }
  return n;
}

// Digits are packed low nibble first, with f filling the missing third MNC digit: 208-93 becomes
// 02 f8 39. A three-digit MNC puts its last digit in place of the f, so 310-410 is 13 00 14.
const plmn_id k00101{{0x00, 0xf1, 0x10}};
const plmn_id k20893{{0x02, 0xf8, 0x39}};
const plmn_id k310410{{0x13, 0x00, 0x14}};

TEST(E2apNodeId, CanonicalTextRoundTripsBothWays)
{
  // A gNB length of 32 bits is left out of the text, so 3584 stands alone, while 22 bits gives
  // "1.22". The eNB rows all show their length.
  struct {
    global_e2node_id id;
    char const* text;
  } t[] = {
      {gnb(k00101, 3584, 32), "gnb-001-01-3584"},
      {gnb(k20893, 1, 22), "gnb-208-93-1.22"},
      {gnb(k310410, 0xffffffff, 32), "gnb-310-410-4294967295"},
      {gnb(k00101, 0, 32), "gnb-001-01-0"},
      {gnb(k00101, (1u << 31) - 1, 31), "gnb-001-01-2147483647.31"},
      {gnb(k00101, (1u << 22) - 1, 22), "gnb-001-01-4194303.22"},
      {other(node_type::en_gnb, k00101, 3584, 32), "engnb-001-01-3584"},
      {other(node_type::en_gnb, k20893, 5, 25), "engnb-208-93-5.25"},
      {other(node_type::enb, k00101, 703710, 20), "enb-001-01-703710.20"},
      {other(node_type::enb, k00101, (1u << 28) - 1, 28), "enb-001-01-268435455.28"},
      {other(node_type::enb, k310410, 0, 18), "enb-310-410-0.18"},
      {other(node_type::ng_enb, k00101, 7, 21), "ngenb-001-01-7.21"},
  };
  for (auto const& c : t) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(node_id_text(c.id), c.text);
    auto back = parse_node_id(c.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == c.id);
  }
}

TEST(E2apNodeId, OnlyTheCanonicalTextParses)
{
  // Each string breaks the form in some way: a spelled-out default (.32), a leading zero (01), a
  // length outside the type's choices (.21 for a gNB), or a value one too large, as 4194304 is
  // 2^22 and needs 23 bits.
  for (char const* s : {"",
                        "gnb-",
                        "gnb-001-01",
                        "gnb-001-01-",
                        "GNB-001-01-1",
                        "enb-001-01-1",
                        "gnb-00101-1",
                        "gnb-001-1-1",
                        "gnb-001-0101-1",
                        "gnb-01-01-1",
                        "gnb-001-01-01",
                        "gnb-001-01-+1",
                        "gnb-001-01-1.32",
                        "gnb-001-01-1.21",
                        "gnb-001-01-1.022",
                        "gnb-001-01-4194304.22",
                        "gnb-001-01-4294967296",
                        "gnb-001-01-1.",
                        "gnb-001-01-1 ",
                        " gnb-001-01-1",
                        "gnb-001-01-1.22.22",
                        "gnb-0a1-01-1",
                        "gnb-001-01-99999999999",
                        "enb-001-01-1",
                        "enb-001-01-1.22",
                        "ngenb-001-01-1.28",
                        "enb-001-01-1048576.20",
                        "engnb-001-01-1.21",
                        "xgnb-001-01-1"}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(parse_node_id(s).has_value());
  }
}

TEST(E2apNodeId, IdsWithoutATextFormGiveNone)
{
  // Only the gnb member is filled here, so switching the type to enb leaves no eNB id to print.
  global_e2node_id enb = gnb(k00101, 1, 32);
  enb.type = node_type::enb;
  // In the PLMN cases 0x0a holds a nibble above 9, and 0xe1 has e where only a digit or the filler
  // f may stand.
  for (global_e2node_id const& id :
       {enb, other(node_type::ng_enb, k00101, 1, 28), other(node_type::enb, k00101, 1, 19),
        other(node_type::enb, k00101, 1u << 20, 20), gnb(plmn_id{{0x0a, 0xf1, 0x10}}, 1, 32),
        gnb(plmn_id{{0x00, 0xe1, 0x10}}, 1, 32), gnb(k00101, 1u << 22, 22), gnb(k00101, 1, 21), gnb(k00101, 1, 33)}) {
    EXPECT_EQ(node_id_text(id), "");
  }
}

TEST(E2apNodeId, PlmnTextForms)
{
  // The hyphen is optional on input, but the text written back has it. Rows without a PLMN must
  // fail to parse, so their canonical text is not compared.
  struct {
    char const* text;
    std::optional<plmn_id> plmn;
    char const* canonical;
  } t[] = {
      {"001-01", k00101, "001-01"},
      {"00101", k00101, "001-01"},
      {"208-93", k20893, "208-93"},
      {"20893", k20893, "208-93"},
      {"310-410", k310410, "310-410"},
      {"310410", k310410, "310-410"},
      {"001-1", {}, ""},
      {"0010", {}, ""},
      {"0010101", {}, ""},
      {"001-0101", {}, ""},
      {"00a-01", {}, ""},
      {"001_01", {}, ""},
      {"", {}, ""},
  };
  for (auto const& c : t) {
    SCOPED_TRACE(c.text);
    auto p = parse_plmn(c.text);
    EXPECT_EQ(p.has_value(), c.plmn.has_value());
    if (p && c.plmn) {
      EXPECT_TRUE(*p == *c.plmn);
      EXPECT_EQ(plmn_text(*p), c.canonical);
    }
  }
}

}  // namespace
