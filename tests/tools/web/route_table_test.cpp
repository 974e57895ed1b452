#include "web/routes/route.h"

#include <gtest/gtest.h>

namespace {

using namespace pkt_web;

// Which route a path finds and what it captures: node ids keep their
// slashes, the series splits at the last "/bearers/", and what fits no
// endpoint falls to the page's files (404 there, 405 for other methods).
TEST(RouteTable, EachPathFindsItsRouteAndCaptures)
{
  struct {
    char const* path;
    handler done;
    char const* cap0;
    char const* cap1;
  } const cases[] = {
      {"/", page::file, "/", ""},
      {"/app.js", page::file, "/app.js", ""},
      {"/events", events::open, "", ""},
      {"/events/", page::file, "/events/", ""},
      {"/metrics", metrics::page, "", ""},
      {"/api/nodes", nodes::list, "", ""},
      {"/api/nodes/", page::file, "/api/nodes/", ""},
      {"/api/nodes/gnb-a/bearers", nodes::bearers, "gnb-a", ""},
      {"/api/nodes/a/b/bearers", nodes::bearers, "a/b", ""},
      {"/api/nodes//bearers", page::file, "/api/nodes//bearers", ""},
      {"/api/nodes/gnb-a/control", control::send, "gnb-a", ""},
      {"/api/nodes/a/bearers/control", control::send, "a/bearers", ""},
      {"/api/nodes/a/control/bearers", nodes::bearers, "a/control", ""},
      {"/api/nodes//control", page::file, "/api/nodes//control", ""},
      {"/api/nodes/gnb-a/bearers/0x4601/1/series", series::read, "gnb-a", "0x4601/1"},
      {"/api/nodes/a/bearers/b/bearers/7/1/series", series::read, "a/bearers/b", "7/1"},
      {"/api/nodes//bearers/7/1/series", series::read, "", "7/1"},
      {"/api/nodes/a/bearers//series", series::read, "a", ""},
      {"/api/nodes/a/series", page::file, "/api/nodes/a/series", ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.path);
    std::string_view cap[2];
    route const* r = match_route(c.path, cap);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->done, c.done);
    EXPECT_EQ(cap[0], c.cap0);
    EXPECT_EQ(cap[1], c.cap1);
  }
}

// One line per endpoint (a pattern listed twice would leave its second
// handler unreachable), and the catch-all last.
TEST(RouteTable, ListsEachEndpointOnceAndEndsInTheCatchAll)
{
  auto const t = route_table();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back().pattern, "{path}");
  for (size_t i = 0; i < t.size(); ++i)
    for (size_t j = i + 1; j < t.size(); ++j) EXPECT_NE(t[i].pattern, t[j].pattern);
}

}  // namespace
