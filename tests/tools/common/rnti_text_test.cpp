// The RNTI's text form: written one way, read in either.

#include "common/rnti_text.h"

#include <gtest/gtest.h>

namespace {

TEST(RntiText, WrittenInHexReadInHexOrDecimal)
{
  EXPECT_EQ(pkt_common::rnti_text(0x4601), "0x4601");
  EXPECT_EQ(pkt_common::rnti_text(7), "0x0007");
  EXPECT_EQ(pkt_common::rnti_text(0xffff), "0xffff");
  // Four digits are the least width, not a limit: a larger value is written out in full rather
  // than cut.
  EXPECT_EQ(pkt_common::rnti_text(0x123456), "0x123456");
  // The long run of zeros before a 1 must be refused although its value would fit.
  struct {
    char const* text;
    bool ok;
    uint32_t v;
  } const cases[] = {
      {"0x4601", true, 0x4601},
      {"0X4601", true, 0x4601},
      {"0x4a0F", true, 0x4a0f},
      {"17921", true, 17921},
      {"0", true, 0},
      {"0x0", true, 0},
      {"0xffffffff", true, UINT32_MAX},
      {"4294967295", true, UINT32_MAX},
      {"4294967296", false, 0},
      {"0x100000000", false, 0},
      {"0x", false, 0},
      {"", false, 0},
      {"4601h", false, 0},
      {"0x46 01", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {"1a", false, 0},
      {"0x-1", false, 0},
      {"00000000000001", false, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    // The start value is one that no row expects, so a refused text that still wrote to v would
    // show.
    uint32_t v = 12345;
    EXPECT_EQ(pkt_common::parse_rnti(c.text, &v), c.ok);
    EXPECT_EQ(v, c.ok ? c.v : 12345u);
    if (c.ok) {
      // Whichever form was read, the written form must lead back to the same number: 17921 goes
      // out as 0x4601 and returns as 17921.
      uint32_t back = 0;
      ASSERT_TRUE(pkt_common::parse_rnti(pkt_common::rnti_text(v), &back));
      EXPECT_EQ(back, v);
    }
  }
}

}  // namespace
