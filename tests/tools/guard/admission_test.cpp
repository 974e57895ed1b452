// Who may be which node: the certificate's CN, the allow-list and the live
// connection, and allow-list files as an operator writes them (or not).

#include "guard/admission.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tools/support/deploy_support.h"

namespace {

using pkt_guard::admit;
using pkt_guard::allow_list;
using pkt_guard::verdict;

TEST(Admission, ClaimsAgainstProofListAndLiveness)
{
  deploy::scratch dir;
  std::string const path = dir.path("allow");
  // The text packs the forms a hand-written list may take: a comment line, an id with blanks
  // around it, an empty line and a line ending in CR LF. Two ids must come out of it. The unnamed
  // stream closes at the end of this statement, so the file is complete before load opens it.
  std::ofstream(path) << "# nodes of site A\n  gnb-001-01-1 \n\ngnb-001-01-2\r\n";
  allow_list list;
  std::string err;
  ASSERT_TRUE(list.load(path, &err)) << err;
  ASSERT_EQ(list.size(), 2u);

  struct row {
    char const* name;
    char const* id;
    bool tls;
    char const* cn;
    bool live;
    bool use_list;
    // The mismatch row with live set fixes the order of two checks: the certificate is judged
    // before the live connection, so a peer with another node's certificate isn't told that the id
    // is in use.
    verdict want;
  };
  row const rows[] = {
      {"plain, free id", "gnb-001-01-7", false, "", false, false, verdict::admitted},
      {"plain, id held by a live connection", "gnb-001-01-7", false, "", true, false, verdict::already_live},
      {"TLS, the certificate's own id", "gnb-001-01-1", true, "gnb-001-01-1", false, true, verdict::admitted},
      {"TLS, another node's certificate", "gnb-001-01-1", true, "gnb-001-01-2", false, true,
       verdict::certificate_mismatch},
      {"TLS, a certificate with a longer CN", "gnb-001-01-1", true, "gnb-001-01-10", false, false,
       verdict::certificate_mismatch},
      {"TLS, a mismatch is told before liveness", "gnb-001-01-1", true, "gnb-001-01-2", true, true,
       verdict::certificate_mismatch},
      {"TLS, own id while the owner is live", "gnb-001-01-1", true, "gnb-001-01-1", true, true, verdict::already_live},
      {"listed id, plain", "gnb-001-01-2", false, "", false, true, verdict::admitted},
      {"unlisted id, plain", "gnb-001-01-3", false, "", false, true, verdict::not_allowed},
      {"unlisted id, its own certificate", "gnb-001-01-3", true, "gnb-001-01-3", false, true, verdict::not_allowed},
  };
  for (row const& r : rows) {
    SCOPED_TRACE(r.name);
    // A null list switches the list check off: gnb-001-01-7 isn't in the file, yet the first row
    // admits it.
    EXPECT_EQ(admit({r.id, r.tls, r.cn}, r.live, r.use_list ? &list : nullptr), r.want);
  }
}

TEST(Admission, AllowListFilesThatAreRefused)
{
  deploy::scratch dir;
  struct row {
    char const* name;
    std::string text;
    char const* error;
  };
  row const rows[] = {
      {"an id with a space inside", "gnb-001-01-1\ngnb 2\n", ":2: not a node id"},
      {"an id of 65 characters", std::string(65, 'a') + "\n", ":1: not a node id"},
      {"a control character", "gnb\x01\n", ":1: not a node id"},
      {"an endless line", std::string(100000, 'a'), ":1: line too long"},
      {"too many ids", "a\nb\nc\nd\n", "more than 3 ids"},
  };
  for (row const& r : rows) {
    SCOPED_TRACE(r.name);
    std::string const path = dir.path("list");
    // The rows share one path, so each write must drop the text of the row before.
    std::ofstream(path, std::ios::trunc) << r.text;
    allow_list list;
    std::string err;
    // The limit of 3 ids is for the last row, whose four ids exceed it by one.
    EXPECT_FALSE(list.load(path, &err, 3));
    EXPECT_NE(err.find(r.error), std::string::npos) << err;
    EXPECT_EQ(list.size(), 0u);
  }
  allow_list list;
  std::string err;
  EXPECT_FALSE(list.load(dir.path("missing"), &err));
}

}  // namespace
