// Every reader answers the same questions the same way over the same rows,
// recorded through the store's own writer: the nodes, a node's bearers, a
// bearer's series with its window, limit and offset (what replay's chunks
// and the page's cut rely on), and node ids that are data, never query text.

#include "store/sample_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "store/sample_store.h"
#ifdef PKT_SM_HAVE_CLICKHOUSE
#include "support/clickhouse_server.h"
#endif

namespace {

namespace fs = std::filesystem;

// A node id that is a quote, a backslash and an injection attempt at once.
std::string const kOddId = "gnb-'\\x' OR '1'='1";

struct sample {
  std::string node;
  uint32_t rnti;
  uint8_t rbid;
  int64_t tstamp;
  uint32_t txpdu_bytes;
};

// gnb-a 1/1 at 10, 20, 20 (twice under one stamp), 30, 40; gnb-a 2/1 at 15;
// the odd node's 7/3 at 5.
std::vector<sample> const kSamples = {
    {"gnb-a", 1, 1, 10, 100}, {"gnb-a", 2, 1, 15, 7},   {"gnb-a", 1, 1, 20, 200}, {"gnb-a", 1, 1, 20, 201},
    {"gnb-a", 1, 1, 30, 300}, {"gnb-a", 1, 1, 40, 400}, {kOddId, 7, 3, 5, 50},
};

void record(pkt_store::store_options const& opt)
{
  std::string err;
  auto st = pkt_store::open_store(opt, &err);
  ASSERT_NE(st, nullptr) << err;
  st->node_up({"gnb-a", 149, "E2SM-PKT", "127.0.0.1:1"}, 1);
  st->node_up({kOddId, 149, "E2SM-PKT", "127.0.0.1:2"}, 1);
  st->node_up({"gnb-idle", 149, "E2SM-PKT", "127.0.0.1:3"}, 1);
  for (sample const& s : kSamples) {
    pkt_radio_bearer_stats_t rb{};
    rb.rnti = s.rnti;
    rb.rbid = s.rbid;
    rb.mode = 2;
    rb.txpdu_bytes = s.txpdu_bytes;
    rb.rxsdu_dd_bytes = s.txpdu_bytes + 1;  // the last counter
    pkt_ind_msg_t msg{&rb, 1, s.tstamp};
    ASSERT_EQ(st->append(s.node, e2sm::rows_of(msg), s.tstamp), 1u);
  }
  st->node_down("gnb-idle", 2);
  st->close();
}

// Column indexes of a series row (tstamp, then the record's fields).
constexpr int kTx = 2, kLast = 30, kRnti = 31, kMode = 32, kRbid = 33;

class SampleReader : public testing::TestWithParam<char const*> {
 protected:
  void SetUp() override
  {
    pkt_store::store_options opt;
    std::string const kind = GetParam();
    if (kind == "sqlite") {
      std::string tmpl = testing::TempDir() + "pkt_reader_XXXXXX";
      ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
      dir_ = tmpl;
      opt.db_path = dir_ + "/stats.db";
    } else {
#ifndef PKT_SM_HAVE_CLICKHOUSE
      GTEST_SKIP() << "this build has no ClickHouse store";
#else
      if (!pkt_test::clickhouse_installed()) GTEST_SKIP() << pkt_test::k_no_clickhouse;
      ch_ = std::make_unique<pkt_test::clickhouse_server>();
      ASSERT_TRUE(ch_->started());
      opt.url = ch_->url("reader");
#endif
    }
    record(opt);
    ropt_.url = opt.url;
    ropt_.db_path = opt.db_path;
    std::string err;
    reader_ = pkt_store::open_reader(ropt_, &err);
    ASSERT_NE(reader_, nullptr) << err;
  }
  void TearDown() override
  {
    reader_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::vector<pkt_store::series_row> series(pkt_store::series_query const& q)
  {
    std::vector<pkt_store::series_row> out;
    std::string err;
    EXPECT_TRUE(reader_->series(
        q,
        [&](pkt_store::series_row const& r) {
          out.push_back(r);
          return true;
        },
        &err))
        << err;
    return out;
  }

  std::string dir_;
#ifdef PKT_SM_HAVE_CLICKHOUSE
  std::unique_ptr<pkt_test::clickhouse_server> ch_;
#endif
  pkt_store::reader_options ropt_;
  std::unique_ptr<pkt_store::sample_reader> reader_;
};

TEST_P(SampleReader, NodesAndBearersAsRecorded)
{
  std::string err;
  std::vector<pkt_store::stored_node> nodes;
  ASSERT_TRUE(reader_->nodes(&nodes, &err)) << err;
  std::map<std::string, pkt_store::stored_node> by_id;
  for (auto const& n : nodes) by_id[n.node_id] = n;
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id[kOddId].address, "127.0.0.1:2");
  EXPECT_FALSE(by_id["gnb-idle"].connected);
  EXPECT_EQ(by_id["gnb-idle"].drops, 0u);

  for (auto [id, want] :
       {std::pair{std::string("gnb-a"), true}, std::pair{kOddId, true}, std::pair{std::string("gnb-idle"), true},
        std::pair{std::string("gnb-b"), false}, std::pair{std::string("gnb-' OR '1'='1"), false}}) {
    bool known = !want;
    ASSERT_TRUE(reader_->knows_node(id, &known, &err)) << err;
    EXPECT_EQ(known, want) << id;
  }

  std::vector<std::tuple<int64_t, int64_t, int64_t>> got;
  ASSERT_TRUE(reader_->bearers(
      "gnb-a",
      [&](pkt_store::stored_bearer const& b) {
        EXPECT_EQ(b.not_integer, 0u);
        got.emplace_back(b.rnti, b.rbid, b.first_tstamp);
        return true;
      },
      &err))
      << err;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::tuple<int64_t, int64_t, int64_t>>{{1, 1, 10}, {2, 1, 15}}));
  size_t none = 0;
  ASSERT_TRUE(reader_->bearers(
      "gnb-' OR '1'='1", [&](pkt_store::stored_bearer const&) { return ++none, true; }, &err));
  EXPECT_EQ(none, 0u) << "a node id is data, not query text";
}

TEST_P(SampleReader, ASeriesHonoursItsWindowLimitAndOffset)
{
  struct tc {
    char const* name;
    int64_t from, to;
    uint64_t limit, offset;
    std::vector<uint32_t> tx;  // txpdu_bytes of the rows answered, in order
  };
  tc const cases[] = {
      {"the whole bearer", INT64_MIN, INT64_MAX, UINT64_MAX, 0, {100, 200, 201, 300, 400}},
      {"a window, both ends inclusive", 20, 30, UINT64_MAX, 0, {200, 201, 300}},
      {"a limit keeps the earliest", INT64_MIN, INT64_MAX, 2, 0, {100, 200}},
      {"an offset inside one stamp", 20, INT64_MAX, 2, 1, {}},
      {"an empty window", 31, 39, UINT64_MAX, 0, {}},
  };
  for (tc const& c : cases) {
    SCOPED_TRACE(c.name);
    pkt_store::series_query q;
    q.node = "gnb-a", q.rnti = 1, q.rbid = 1, q.from_ms = c.from, q.to_ms = c.to, q.limit = c.limit,
    q.offset = c.offset;
    auto const rows = series(q);
    std::vector<uint32_t> tx;
    for (auto const& r : rows) {
      tx.push_back(static_cast<uint32_t>(r.v[kTx]));
      EXPECT_EQ(r.not_integer, 0u);
      EXPECT_EQ(r.v[kLast], r.v[kTx] + 1);
      EXPECT_EQ(r.v[kRnti], 1);
      EXPECT_EQ(r.v[kMode], 2);
      EXPECT_EQ(r.v[kRbid], 1);
    }
    // Rows of one stamp may come in either order; the stamps may not.
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_LE(rows[i - 1].v[0], rows[i].v[0]);
    if (c.offset > 0) {
      // Past one of the two rows at 20, whichever the store answers first.
      ASSERT_EQ(tx.size(), 2u);
      EXPECT_TRUE(tx[0] == 200 || tx[0] == 201) << tx[0];
      EXPECT_EQ(tx[1], 300u);
      continue;
    }
    std::vector<uint32_t> want = c.tx;
    std::sort(tx.begin(), tx.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(tx, want);
  }
  pkt_store::series_query q;
  q.node = kOddId, q.rnti = 7, q.rbid = 3;
  auto const odd = series(q);
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].v[kTx], 50);
  q.node = "gnb-' OR '1'='1";
  EXPECT_TRUE(series(q).empty());
}

TEST_P(SampleReader, AScanKeepsEachBearersRowsInTimeOrder)
{
  for (std::vector<std::string> const& nodes : {std::vector<std::string>{}, std::vector<std::string>{"gnb-a"}}) {
    std::map<std::tuple<std::string, int64_t, int64_t>, std::vector<int64_t>> stamps;
    size_t rows = 0;
    std::string err;
    ASSERT_TRUE(reader_->scan(
        nodes,
        [&](pkt_store::scan_row const& r) {
          stamps[{std::string(r.node_id), r.rnti, r.rbid}].push_back(r.tstamp);
          EXPECT_EQ(r.rx_ms, r.tstamp);
          ++rows;
        },
        &err))
        << err;
    EXPECT_EQ(rows, nodes.empty() ? kSamples.size() : kSamples.size() - 1);
    EXPECT_EQ(stamps.count({kOddId, 7, 3}), nodes.empty() ? 1u : 0u);
    for (auto const& [key, ts] : stamps) EXPECT_TRUE(std::is_sorted(ts.begin(), ts.end()));
    EXPECT_EQ(stamps[std::make_tuple(std::string("gnb-a"), int64_t{1}, int64_t{1})].size(), 5u);
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, SampleReader, testing::Values("sqlite", "clickhouse"),
                         [](auto const& p) { return std::string(p.param); });

// What cannot be read is one line naming the store, and nothing is created.
TEST(SampleReaderOpen, AMissingFileOrUnknownSchemeIsOneLine)
{
  std::string const missing = testing::TempDir() + "pkt_reader_missing.db";
  unlink(missing.c_str());
  struct tc {
    pkt_store::reader_options opt;
    char const* says;
  };
  pkt_store::reader_options a, b;
  a.db_path = missing;
  b.url = "postgres://user:secret@host/db";
  for (auto const& [opt, says] : {tc{a, "pkt_reader_missing.db"}, tc{b, "unknown store scheme 'postgres'"}}) {
    std::string err;
    EXPECT_EQ(pkt_store::open_reader(opt, &err), nullptr);
    EXPECT_NE(err.find(says), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    EXPECT_EQ(err.find("secret"), std::string::npos) << "a URL's credentials are never echoed";
  }
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
