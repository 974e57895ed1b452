// Replay of a recorded node from a database made here with plain SQL: the
// rows come back as they were recorded, grouped into the indications that
// carried them, read in chunks of bounded size.

#include "replay.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using pkt_sim::replay;
using pkt_sim::replay_indication;

#define COUNTER_COLUMN_(t, f) ", " #f " INTEGER"
// The columns a recording has, plus one the replay does not know.
std::string const kCreate =
    "CREATE TABLE samples(node_id TEXT NOT NULL, tstamp INTEGER NOT NULL, rx_ms INTEGER" PKT_RADIO_BEARER_STATS_FIELDS(
        COUNTER_COLUMN_) ")";
#undef COUNTER_COLUMN_

class ReplayTest : public testing::Test {
 protected:
  void SetUp() override
  {
    std::string tmpl = testing::TempDir() + "pkt_replay_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    db_ = dir_ + "/rec.db";
  }
  void TearDown() override
  {
    unlink(db_.c_str());
    rmdir(dir_.c_str());
  }

  void exec(std::string const& sql)
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "") << "\n" << sql;
    sqlite3_free(msg);
    sqlite3_close(db);
  }

  std::string dir_, db_;
};

// One row of node at ts: every counter is base plus its position, so a
// column read into the wrong field shows. rnti, mode and rbid are fields of
// the record too; they go in once, as keys.
std::string insert(char const* node, int64_t ts, uint32_t rnti, uint32_t rbid, uint64_t base)
{
  std::string cols = "node_id, tstamp, rx_ms, rnti, rbid, mode", vals;
  char head[200];
  snprintf(head, sizeof(head), "'%s', %lld, 0, %u, %u, 2", node, static_cast<long long>(ts), rnti, rbid);
  vals = head;
  uint64_t k = 0;
#define COUNTER_VALUE_(t, f)                                                                 \
  if (std::string(#f) != "rnti" && std::string(#f) != "mode" && std::string(#f) != "rbid") { \
    cols += ", " #f;                                                                         \
    vals += ", " + std::to_string((base + k++) & 0xffffffffu);                               \
  }
  PKT_RADIO_BEARER_STATS_FIELDS(COUNTER_VALUE_)
#undef COUNTER_VALUE_
  return "INSERT INTO samples(" + cols + ") VALUES (" + vals + ");";
}

struct bearer_sum {
  uint64_t rows = 0, txpdu_bytes = 0, rxsdu_dd_bytes = 0, txpdu_pkts = 0;
};

TEST_F(ReplayTest, ReproducesTheRecordedRowsInAnyChunkSize)
{
  // Node "a": three bearers at 10 ms for 50 indications, a counter near the
  // top of its range; at 2000 two indications share the millisecond; one
  // bearer leaves at 1300. Node "b" is interleaved and must not show.
  std::string sql = kCreate + ";BEGIN;";
  std::map<std::pair<uint32_t, uint8_t>, bearer_sum> want;
  uint64_t rows = 0, indications = 0;
  auto add = [&](char const* node, int64_t ts, uint32_t rnti, uint32_t rbid, uint64_t base) {
    sql += insert(node, ts, rnti, rbid, base);
    if (std::string(node) != "a") return;
    bearer_sum& s = want[{rnti, static_cast<uint8_t>(rbid)}];
    s.rows++;
    s.txpdu_bytes += (base + 1) & 0xffffffffu;
    s.txpdu_pkts += base & 0xffffffffu;
    s.rxsdu_dd_bytes += (base + 29) & 0xffffffffu;
    ++rows;
  };
  for (int64_t i = 0; i < 50; ++i) {
    int64_t const ts = 1000 + 10 * i;
    for (uint32_t b = 1; b <= 3; ++b)
      if (b != 3 || ts < 1300) add("a", ts, 0x4601, b, 0xfffffff0ull + static_cast<uint64_t>(i) * 7 + b);
    add("b", ts, 0x4601, 1, 5);
    ++indications;
  }
  for (uint64_t twice : {100u, 200u}) {
    add("a", 2000, 0x4602, 1, twice);
    add("a", 2000, 0x4602, 2, twice);
    ++indications;
  }
  sql += "COMMIT;";
  exec(sql);

  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    std::string err;
    auto r = replay::open(db_, "a", &err, chunk);
    ASSERT_NE(r, nullptr) << err;
    std::map<std::pair<uint32_t, uint8_t>, bearer_sum> got;
    replay_indication ind;
    uint64_t n = 0;
    int64_t last = INT64_MIN;
    while (r->next(&ind)) {
      ++n;
      EXPECT_GE(ind.tstamp, last) << "in the order of the stamps";
      last = ind.tstamp;
      for (auto const& rb : ind.rb) {
        bearer_sum& s = got[{rb.rnti, rb.rbid}];
        s.rows++;
        s.txpdu_bytes += rb.txpdu_bytes;
        s.txpdu_pkts += rb.txpdu_pkts;
        s.rxsdu_dd_bytes += rb.rxsdu_dd_bytes;
        EXPECT_EQ(rb.mode, 2);
      }
    }
    EXPECT_EQ(r->error(), "");
    EXPECT_EQ(n, indications);
    EXPECT_EQ(r->rows_read(), rows);
    ASSERT_EQ(got.size(), want.size());
    for (auto const& [key, s] : want) {
      SCOPED_TRACE("bearer " + std::to_string(key.first) + "/" + std::to_string(key.second));
      EXPECT_EQ(got[key].rows, s.rows);
      EXPECT_EQ(got[key].txpdu_bytes, s.txpdu_bytes);
      EXPECT_EQ(got[key].txpdu_pkts, s.txpdu_pkts);
      EXPECT_EQ(got[key].rxsdu_dd_bytes, s.rxsdu_dd_bytes);
    }
    EXPECT_LE(r->largest_chunk(), chunk) << "a bearer's rows come in bounded chunks";
  }
}

TEST_F(ReplayTest, RefusesWhatIsNotARecordingInOneLine)
{
  struct bad {
    char const* name;
    std::string sql;  // run on a fresh file; empty: no file at all
    char const* node;
    char const* says;
  };
  bad const cases[] = {
      {"no file", "", "a", "No such file"},
      {"not a recording", "CREATE TABLE other(x);", "a", "not a recorded database"},
      {"a column missing", "CREATE TABLE samples(node_id, tstamp, rnti);", "a", "not a recorded database"},
      {"node never recorded", kCreate + ";" + insert("a", 1, 1, 1, 1), "b", "no samples of node 'b'"},
      {"node id is data, not SQL", kCreate + ";" + insert("a", 1, 1, 1, 1), "a' OR '1'='1", "no samples of node"},
      {"text in a counter", kCreate + ";" + insert("a", 1, 1, 1, 1) + "UPDATE samples SET txpdu_bytes = 'x';", "a",
       "column txpdu_bytes"},
      {"counter beyond 32 bits",
       kCreate + ";" + insert("a", 1, 1, 1, 1) + "UPDATE samples SET rxpdu_pkts = 4294967296;", "a",
       "column rxpdu_pkts"},
      {"negative rbid", kCreate + ";" + insert("a", 1, 1, 1, 1) + "UPDATE samples SET rbid = -1;", "a", "column rbid"},
      {"stamp as text", kCreate + ";" + insert("a", 1, 1, 1, 1) + "UPDATE samples SET tstamp = 'noon';", "a",
       "integer tstamp"},
  };
  for (bad const& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(db_.c_str());
    if (!c.sql.empty()) exec(c.sql);
    std::string err;
    auto r = replay::open(db_, c.node, &err);
    EXPECT_EQ(r, nullptr);
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), std::string::npos);
    EXPECT_EQ(err.rfind("replay " + db_ + ": ", 0), 0u) << err;
  }
  EXPECT_NE(access(db_.c_str(), F_OK), -1);
  unlink(db_.c_str());
  std::string err;
  EXPECT_EQ(replay::open(db_, "a", &err), nullptr);
  EXPECT_EQ(access(db_.c_str(), F_OK), -1) << "a missing file is not created";
}

TEST(ReplayPace, DueTimes)
{
  struct pace {
    int64_t start, first, ts;
    double speed;
    int64_t due;
  };
  pace const cases[] = {
      {5000, 100, 100, 1, 5000},
      {5000, 100, 110, 1, 5010},
      {5000, 100, 1100, 10, 5100},
      {5000, 100, 1100, 0.5, 7000},
      {0, INT64_MIN, INT64_MAX, 1, INT64_MAX},  // a hostile span saturates
      {0, INT64_MAX, INT64_MIN, 1, INT64_MIN},
  };
  for (pace const& c : cases) {
    SCOPED_TRACE(std::to_string(c.ts) + " at x" + std::to_string(c.speed));
    EXPECT_EQ(pkt_sim::replay_due_ms(c.start, c.first, c.ts, c.speed), c.due);
  }
}

}  // namespace

namespace {

TEST_F(ReplayTest, SenderPacesAndStampsFromItsAnchor)
{
  // Three indications 10 ms apart, the last two 1 ms apart.
  exec(kCreate + ";" + insert("a", 5000, 1, 1, 10) + insert("a", 5010, 1, 1, 20) + insert("a", 5011, 1, 1, 30));
  struct pace {
    double speed;
    int64_t due[3];
  };
  pace const cases[] = {{1, {100, 110, 111}}, {10, {100, 101, 101}}, {0.5, {100, 120, 122}}};
  for (pace const& c : cases) {
    SCOPED_TRACE(c.speed);
    std::string err;
    auto r = replay::open(db_, "a", &err);
    ASSERT_NE(r, nullptr) << err;
    pkt_sim::replay_sender s(std::move(r), c.speed);
    s.start(100, 777000);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(s.pending());
      EXPECT_EQ(s.due_ms(), c.due[i]);
      pkt_ind_data_t ind{};
      s.fill(&ind);
      ASSERT_EQ(ind.msg.len, 1u);
      EXPECT_EQ(ind.msg.rb[0].txpdu_pkts, 10u * static_cast<uint32_t>(i + 1));
      EXPECT_EQ(ind.msg.tstamp, int64_t{777000} + (i == 0 ? 0 : i == 1 ? 10 : 11)) << "recorded distances kept";
      free(ind.msg.rb);
    }
    EXPECT_FALSE(s.pending());
    EXPECT_EQ(s.sent(), 3u);
    pkt_ind_data_t none{};
    s.fill(&none);
    EXPECT_EQ(none.msg.rb, nullptr) << "nothing after the end";
  }
  // A later start (after a reconnect) anchors the rest at the new time.
  std::string err;
  pkt_sim::replay_sender s(replay::open(db_, "a", &err), 1);
  s.start(0, 0);
  pkt_ind_data_t ind{};
  s.fill(&ind);
  free(ind.msg.rb);
  s.start(9000, 123456);
  EXPECT_EQ(s.due_ms(), 9000);
  s.fill(&ind);
  EXPECT_EQ(ind.msg.tstamp, 123456);
  free(ind.msg.rb);
}

}  // namespace
