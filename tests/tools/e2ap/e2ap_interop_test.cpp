// PDUs that another implementation's encoder produced (../shared/e2ap-interop
// beside the source tree: srsRAN Project's ASN.1 library and E2 unit tests),
// each judged on its second line: `ok` (decodes, re-encodes byte for byte),
// `ok reencode=differs (why)` (decodes; a correct encoder writes other
// bytes), or `ie_error (why)` (refused). The directory is part of the test
// data: a tree without it fails here rather than passing on nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2ap_codec.h"
#include "tools/e2ap/e2ap_interop_util.h"
#include "tools/e2ap/e2ap_test_util.h"

namespace {

using namespace e2ap;

TEST(E2apInterop, EveryForeignPduMeetsItsJudgedOutcome)
{
  std::vector<e2ap_test::interop_pdu> pdus;
  std::string err;
  ASSERT_TRUE(e2ap_test::load_interop(pdus, err)) << err;
  ASSERT_GE(pdus.size(), 30u) << "fewer PDUs than the set holds: " << e2ap_test::interop_dir();
  size_t ok = 0, differs = 0, refused = 0;
  for (auto const& p : pdus) {
    SCOPED_TRACE(p.file + ": " + p.expect);
    ASSERT_FALSE(p.wire.empty());
    auto r = decode(p.wire);
    if (p.expect.rfind("ie_error", 0) == 0) {
      EXPECT_EQ(r.status, decode_status::ie_error) << describe(r);
      EXPECT_EQ(r.consumed, p.wire.size());
      ++refused;
      continue;
    }
    ASSERT_EQ(r.status, decode_status::ok) << describe(r);
    EXPECT_EQ(r.consumed, p.wire.size());
    bytes again;
    ASSERT_TRUE(encode(r.msg, again)) << describe(r);
    if (p.expect == "ok") {
      EXPECT_EQ(e2ap_test::to_hex(again), e2ap_test::to_hex(p.wire));
      EXPECT_TRUE(r.ies.empty()) << describe(r);
      ++ok;
    } else {
      ASSERT_EQ(p.expect.rfind("ok reencode=differs", 0), 0u) << "an outcome this test does not know";
      EXPECT_NE(again, p.wire);
      // What we write instead reads back as the same message.
      auto back = decode(again);
      ASSERT_EQ(back.status, decode_status::ok);
      EXPECT_TRUE(back.msg == r.msg);
      ++differs;
    }
  }
  RecordProperty("ok", static_cast<int>(ok));
  RecordProperty("differs", static_cast<int>(differs));
  RecordProperty("refused", static_cast<int>(refused));
}

}  // namespace
