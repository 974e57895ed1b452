#include "ric/ric_view.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace {

using namespace ric;

live_snapshot nodes(size_t n, std::string const& prefix = "gnb-001-01-")
{
  live_snapshot s;
  for (size_t i = 0; i < n; ++i) {
    node_view v;
    v.node_id = prefix + std::to_string(3584 + i);
    v.status = i == 1 ? node_status::down : node_status::up;
    v.bearers = 8;
    v.dl_mbps = 100.0 + static_cast<double>(i);
    for (uint32_t b = 0; b < 3; ++b) {
      bearer_view bv;
      bv.rnti = 0x4601 + b;
      bv.rbid = 1;
      bv.dl_mbps = static_cast<double>(b);
      v.bearer_list.push_back(bv);
    }
    s.nodes.push_back(v);
  }
  return s;
}

// The frame as the terminal shows it: row -> text, read from the cursor
// positions and the clear-to-end-of-line marks the renderer writes.
std::map<int, std::string> screen(std::string const& frame)
{
  std::map<int, std::string> rows;
  std::regex const line("\x1b\\[(\\d+);1H([^\x1b]*)\x1b\\[K");
  for (auto it = std::sregex_iterator(frame.begin(), frame.end(), line); it != std::sregex_iterator(); ++it)
    rows[std::stoi((*it)[1])] = (*it)[2];
  return rows;
}

size_t columns(std::string const& s)
{
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80 ? 1 : 0;  // UTF-8 lead bytes
  return n;
}

TEST(RicView, TheTableFitsTheTerminalAndKeepsItsHeader)
{
  pkt_store::store_counters sc;
  sc.samples_stored = 123456;
  sc.samples_queued = 78;
  sc.samples_dropped = 9;
  view_header h;
  h.listen = "127.0.0.1:36421";
  h.nodes_up = 2;
  h.nodes_known = 3;
  struct {
    char const* name;
    view_geometry g;
    size_t n;
    bool more;  // "+N more" expected
    bool top;   // the busiest bearers expected
  } const cases[] = {
      {"roomy", {50, 160, 0}, 3, false, true},
      {"80 x 24 with a log region", {24, 80, 6}, 3, false, true},
      {"many nodes on a short screen", {20, 100, 5}, 40, true, false},
      {"narrow", {12, 40, 0}, 10, true, false},
      {"tiny", {6, 20, 0}, 5, true, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const f = render_view(h, nodes(c.n), sc, true, c.g);
    auto const rows = screen(f);
    ASSERT_FALSE(rows.empty());
    EXPECT_LE(rows.rbegin()->first, c.g.view_rows()) << "a line below the table's rows";
    for (auto const& [r, text] : rows)
      EXPECT_LE(columns(text), static_cast<size_t>(c.g.cols)) << "row " << r << ": " << text;
    // The store's account is the first row, whatever the size.
    EXPECT_EQ(rows.at(1).rfind("stored 123456", 0), 0u) << rows.at(1);
    bool more = false, top = false;
    for (auto const& [r, text] : rows) {
      more = more || text.find(" more nodes") != std::string::npos;
      top = top || text.find("bearers by throughput") != std::string::npos;
    }
    EXPECT_EQ(more, c.more);
    EXPECT_EQ(top, c.top);
    EXPECT_EQ(f.find('\n'), std::string::npos) << "placed by cursor, never scrolled";
  }
}

TEST(RicView, CutNamesEndInAnEllipsisAndNodesUpComeFirst)
{
  view_header h;
  auto snap = nodes(3, "a-very-long-node-name-that-does-not-fit-");
  std::string const f = render_view(h, snap, {}, true, {30, 160, 0});
  auto const rows = screen(f);
  EXPECT_NE(rows.at(5).find("a-very-long-node-name-t\xe2\x80\xa6 up"), std::string::npos) << rows.at(5);
  // The node that is down comes after those up.
  EXPECT_NE(rows.at(7).find(" down"), std::string::npos) << rows.at(7);
}

// A node that is down shows what it left (stored, drops), not the rates,
// bearers and buffers of its last connection, and none of its bearers is
// among the busiest.
TEST(RicView, ANodeDownShowsNoLiveFigures)
{
  view_header h;
  auto snap = nodes(3);
  snap.nodes[1].txbuf_bytes = 8 << 20;
  snap.nodes[1].stored = 4242;
  std::string const f = render_view(h, snap, {}, true, {40, 160, 0});
  auto const rows = screen(f);
  std::string down_row;
  size_t top_rows_of_down = 0, top_rows = 0;
  bool in_top = false;
  for (auto const& [r, text] : rows) {
    if (text.find("bearers by throughput") != std::string::npos) in_top = true;
    if (!in_top && text.rfind("gnb-001-01-3585", 0) == 0) down_row = text;
    if (in_top && text.find("0x46") != std::string::npos) {
      ++top_rows;
      top_rows_of_down += text.rfind("gnb-001-01-3585", 0) == 0 ? 1 : 0;
    }
  }
  ASSERT_NE(down_row, "") << f;
  std::istringstream words(down_row);
  std::vector<std::string> w;
  for (std::string x; words >> x;) w.push_back(x);
  // node state DL UL drops bearers ind/s stored txbuf rxbuf
  EXPECT_EQ(w, (std::vector<std::string>{"gnb-001-01-3585", "down", "-", "-", "0", "-", "-", "4242", "-", "-"}));
  EXPECT_EQ(top_rows, 6u) << "the two nodes up, three bearers each";
  EXPECT_EQ(top_rows_of_down, 0u);
}

TEST(RicView, PlainLinesWhenNotATerminal)
{
  std::string const f = render_view(view_header{}, nodes(3), {}, false);
  std::istringstream in(f);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) {
    EXPECT_EQ(line.rfind("pkt-sm-ric: ", 0), 0u) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    ++n;
  }
  EXPECT_EQ(n, 3u) << "the header and the two nodes up";

  // Many nodes: the busiest twenty, then one line for the rest.
  std::string const many = render_view(view_header{}, nodes(1000), {}, false);
  std::vector<std::string> lines;
  std::istringstream all(many);
  while (std::getline(all, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_NE(lines[1].find("node=gnb-001-01-4583 "), std::string::npos) << "the busiest first: " << lines[1];
  EXPECT_NE(lines[20].find("node=gnb-001-01-4564 "), std::string::npos) << lines[20];
  EXPECT_EQ(lines[21], "pkt-sm-ric:   +979 more nodes up, less busy");
}

}  // namespace
