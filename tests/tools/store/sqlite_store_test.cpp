// The SQLite store through its interface, judged by what a second connection
// finds in the database file.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "store/sample_schema.h"
#include "store/sample_store.h"
#include "support/death.h"
#include "support/rb_fill.h"

namespace {

using pkt_store::open_store;
using pkt_store::sample_store;
using pkt_store::store_options;

int64_t now_ms()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A scratch directory, removed with everything in it.
class scratch_dir {
 public:
  scratch_dir()
  {
    std::string tmpl = testing::TempDir() + "pkt_store_XXXXXX";
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~scratch_dir() { std::filesystem::remove_all(path_); }
  scratch_dir(scratch_dir const&) = delete;
  scratch_dir& operator=(scratch_dir const&) = delete;
  std::string file(char const* name) const { return path_ + "/" + name; }
  std::string const& path() const { return path_; }

 private:
  std::string path_;
};

// A read-only second connection to the database file.
class db_reader {
 public:
  explicit db_reader(std::string const& path)
  {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
  }
  ~db_reader() { sqlite3_close_v2(db_); }
  db_reader(db_reader const&) = delete;
  db_reader& operator=(db_reader const&) = delete;

  // Every row of the query, each column as text ("NULL" for null).
  std::vector<std::vector<std::string>> rows(std::string const& sql) const
  {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
    while (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        auto const* t = reinterpret_cast<char const*>(sqlite3_column_text(s, i));
        row.emplace_back(t != nullptr ? t : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(s);
    return out;
  }
  int64_t scalar(std::string const& sql) const
  {
    auto const r = rows(sql);
    return r.empty() || r[0].empty() ? -1 : std::stoll(r[0][0]);
  }

 private:
  sqlite3* db_ = nullptr;
};

// An indication of n distinct bearers (see distinct_rb), owned by the object.
struct indication {
  indication(uint32_t n, int64_t tstamp, uint32_t first = 0)
  {
    for (uint32_t r = 0; r < n; ++r) rb.push_back(test_support::distinct_rb(first + r));
    msg.rb = rb.empty() ? nullptr : rb.data();
    msg.len = n;
    msg.tstamp = tstamp;
  }
  std::vector<pkt_radio_bearer_stats_t> rb;
  pkt_ind_msg_t msg{};
};

pkt_store::node_info node(char const* id, char const* address)
{
  return {id, 149, "E2SM-PKT", address};
}

// Polls until pred holds; false after 10 s.
bool eventually(std::function<bool()> const& pred)
{
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

std::unique_ptr<sample_store> open_ok(store_options const& opt)
{
  std::string err;
  auto st = open_store(opt, &err);
  EXPECT_NE(st, nullptr) << err;
  return st;
}

// Every bearer field of every stored row equals what was appended: the rows
// are looked up by (node, rnti, rbid) and compared column by column.
void expect_rows_match(db_reader const& db, char const* node_id, std::vector<pkt_radio_bearer_stats_t> const& rbs,
                       int64_t tstamp)
{
  std::string cols = "tstamp, rnti, rbid, mode";
#define TS_COL(f) cols += ", " #f;
  PKT_SAMPLE_COUNTERS(TS_COL)
#undef TS_COL
  for (auto const& rb : rbs) {
    auto const got = db.rows("SELECT " + cols + " FROM samples WHERE node_id = '" + node_id +
                             "' AND rnti = " + std::to_string(rb.rnti) + " AND rbid = " + std::to_string(rb.rbid));
    ASSERT_EQ(got.size(), 1u) << node_id << " rnti " << rb.rnti;
    std::vector<std::string> want = {std::to_string(tstamp), std::to_string(rb.rnti), std::to_string(rb.rbid),
                                     std::to_string(rb.mode)};
#define TS_VAL(f) want.push_back(std::to_string(rb.f));
    PKT_SAMPLE_COUNTERS(TS_VAL)
#undef TS_VAL
    EXPECT_EQ(got[0], want) << node_id << " rnti " << rb.rnti;
  }
}

TEST(SqliteStoreTest, RowsAndNodesAcrossTwoRuns)
{
  scratch_dir dir;
  store_options opt;
  opt.db_path = dir.file("stats.db");
  int64_t const t0 = now_ms();
  indication const a1(3, t0 + 1, 0), b1(2, t0 + 2, 10), a2(3, t0 + 50, 20);
  {
    auto st = open_ok(opt);
    ASSERT_NE(st, nullptr);
    st->node_up(node("gnb-a", "127.0.0.1:4000"), t0);
    st->node_up(node("gnb-b", "127.0.0.1:4001"), t0 + 1);
    EXPECT_EQ(st->append("gnb-a", a1.msg, t0 + 5), 3u);
    EXPECT_EQ(st->append("gnb-b", b1.msg, t0 + 6), 2u);
    st->node_down("gnb-b", t0 + 7);
    st->flush();

    // Everything accepted is committed and visible to another connection
    // while the store is still open.
    auto const c = st->counters();
    EXPECT_EQ(c.samples_stored, 5u);
    EXPECT_EQ(c.samples_queued, 0u);
    EXPECT_EQ(c.samples_dropped, 0u);
    EXPECT_FALSE(c.failed);
    ASSERT_EQ(c.nodes.size(), 2u);
    db_reader db(opt.db_path);
    EXPECT_EQ(db.rows("PRAGMA journal_mode"), (std::vector<std::vector<std::string>>{{"wal"}}));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM samples"), 5);
    EXPECT_EQ(db.rows("SELECT node_id, connected FROM nodes ORDER BY node_id"),
              (std::vector<std::vector<std::string>>{{"gnb-a", "1"}, {"gnb-b", "0"}}));
    st->close();
  }
  {
    // The second run: gnb-a comes back later from another address.
    auto st = open_ok(opt);
    ASSERT_NE(st, nullptr);
    st->node_up(node("gnb-a", "127.0.0.1:5000"), t0 + 40);
    EXPECT_EQ(st->append("gnb-a", a2.msg, t0 + 60), 3u);
    st->close();
  }
  db_reader db(opt.db_path);
  expect_rows_match(db, "gnb-a", a1.rb, t0 + 1);
  expect_rows_match(db, "gnb-b", b1.rb, t0 + 2);
  expect_rows_match(db, "gnb-a", a2.rb, t0 + 50);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM samples"), 8);
  EXPECT_EQ(db.rows("SELECT node_id, ran_function_id, short_name, address, first_seen_ms - " + std::to_string(t0) +
                    ", last_seen_ms - " + std::to_string(t0) + ", connected, drops FROM nodes ORDER BY node_id"),
            (std::vector<std::vector<std::string>>{{"gnb-a", "149", "E2SM-PKT", "127.0.0.1:5000", "0", "60", "0", "0"},
                                                   {"gnb-b", "149", "E2SM-PKT", "127.0.0.1:4001", "1", "7", "0", "0"}}));
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'samples'"),
            (std::vector<std::vector<std::string>>{{"samples_node_bearer_time"}}));
  EXPECT_EQ(db.rows("SELECT group_concat(name) FROM pragma_index_info('samples_node_bearer_time')"),
            (std::vector<std::vector<std::string>>{{"node_id,rnti,rbid,tstamp"}}));
}

TEST(SqliteStoreTest, CommitsByCountAndByTime)
{
  struct {
    char const* name;
    size_t batch_rows;
    int batch_ms;
    unsigned appends;  // of one row each
    uint64_t stored_without_flush, batches_without_flush;
  } const cases[] = {
      // 25 rows in batches of 10: two batches commit by count, five rows
      // wait for a deadline a minute away.
      {"by count", 10, 60000, 25, 20, 2},
      // Far below the count: one batch committed by time.
      {"by time", 100000, 20, 5, 5, 1},
  };
  for (auto const& tc : cases) {
    SCOPED_TRACE(tc.name);
    scratch_dir dir;
    store_options opt;
    opt.db_path = dir.file("stats.db");
    opt.batch_rows = tc.batch_rows;
    opt.batch_ms = tc.batch_ms;
    auto st = open_ok(opt);
    ASSERT_NE(st, nullptr);
    for (unsigned i = 0; i < tc.appends; ++i) {
      indication const ind(1, now_ms(), i);
      ASSERT_EQ(st->append("gnb", ind.msg, now_ms()), 1u);
    }
    EXPECT_TRUE(eventually([&] { return st->counters().samples_stored == tc.stored_without_flush; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing more is committed early
    auto c = st->counters();
    EXPECT_EQ(c.samples_stored, tc.stored_without_flush);
    EXPECT_EQ(c.batches, tc.batches_without_flush);
    EXPECT_EQ(c.samples_queued, tc.appends - tc.stored_without_flush);
    st->flush();
    c = st->counters();
    EXPECT_EQ(c.samples_stored, tc.appends);
    EXPECT_EQ(c.samples_queued, 0u);
    st->close();
    EXPECT_EQ(db_reader(opt.db_path).scalar("SELECT count(*) FROM samples"), tc.appends);
  }
}

TEST(SqliteStoreTest, FullQueueDropsAreCountedPerNodeAndStored)
{
  scratch_dir dir;
  store_options opt;
  opt.db_path = dir.file("stats.db");
  opt.queue_rows = 10;
  opt.batch_rows = 4;
  opt.batch_ms = 0;
  auto st = open_ok(opt);
  ASSERT_NE(st, nullptr);
  st->node_up(node("gnb-a", "127.0.0.1:1"), 1);
  st->node_up(node("gnb-b", "127.0.0.1:2"), 1);
  st->flush();

  // A second connection holds the write lock, so the writer stalls on its
  // first batch: at most one batch plus the queue is accepted.
  sqlite3* locker = nullptr;
  ASSERT_EQ(sqlite3_open(opt.db_path.c_str(), &locker), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  uint64_t accepted[2] = {0, 0};
  uint64_t offered[2] = {0, 0};
  char const* const ids[2] = {"gnb-a", "gnb-b"};
  for (uint32_t i = 0; i < 60; ++i) {
    unsigned const k = i % 2;
    uint32_t const n = 1 + k;  // gnb-a sends 1 bearer, gnb-b 2
    indication const ind(n, now_ms(), i * 2);
    size_t const got = st->append(ids[k], ind.msg, now_ms());
    EXPECT_TRUE(got == 0 || got == n) << "an indication is taken whole or not at all";
    accepted[k] += got;
    offered[k] += n;
  }
  EXPECT_LE(accepted[0] + accepted[1], opt.queue_rows + opt.batch_rows + 1);
  auto c = st->counters();
  ASSERT_EQ(c.nodes.size(), 2u);
  for (unsigned k = 0; k < 2; ++k) {
    EXPECT_EQ(c.nodes[k].node_id, ids[k]);
    EXPECT_EQ(c.nodes[k].samples_dropped, offered[k] - accepted[k]);
  }
  EXPECT_GT(c.samples_dropped, 0u);
  EXPECT_EQ(c.samples_dropped, offered[0] + offered[1] - accepted[0] - accepted[1]);

  ASSERT_EQ(sqlite3_exec(locker, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(locker);
  st->close();
  db_reader db(opt.db_path);
  for (unsigned k = 0; k < 2; ++k) {
    std::string const where = std::string(" WHERE node_id = '") + ids[k] + "'";
    EXPECT_EQ(db.scalar("SELECT count(*) FROM samples" + where), static_cast<int64_t>(accepted[k]));
    EXPECT_EQ(db.scalar("SELECT drops FROM nodes" + where), static_cast<int64_t>(offered[k] - accepted[k]));
  }
}

TEST(SqliteStoreTest, UnopenableDatabaseIsOneLine)
{
  scratch_dir dir;
  std::ofstream(dir.file("garbage.db")) << std::string(8192, 'x');
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("other.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE samples(node_id TEXT, tstamp INTEGER)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  struct {
    char const* name;
    std::string path;
    bool create_schema;
  } const cases[] = {
      {"missing directory", dir.file("no/such/dir/stats.db"), true},
      {"a directory", dir.path(), true},
      {"not a database", dir.file("garbage.db"), true},
      {"tables absent, not to be created", dir.file("empty.db"), false},
      {"a samples table of another shape", dir.file("other.db"), true},
  };
  for (auto const& tc : cases) {
    SCOPED_TRACE(tc.name);
    store_options opt;
    opt.db_path = tc.path;
    opt.create_schema = tc.create_schema;
    std::string err;
    EXPECT_EQ(open_store(opt, &err), nullptr);
    EXPECT_NE(err.find("'" + tc.path + "'"), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << err;
  }
  store_options opt;
  opt.db_path = dir.file("sizes.db");
  opt.queue_rows = 0;
  std::string err;
  EXPECT_EQ(open_store(opt, &err), nullptr);
  EXPECT_FALSE(err.empty());
}

// Every connection opened while registered gets a small page cap, so the
// database fills up after a few hundred rows.
int cap_pages(sqlite3* db, char const**, void const*)
{
  return sqlite3_exec(db, "PRAGMA max_page_count = 40", nullptr, nullptr, nullptr);
}

TEST(SqliteStoreTest, DiskFullStopsRecordingAndCountsDrops)
{
  scratch_dir dir;
  store_options opt;
  opt.db_path = dir.file("stats.db");
  opt.batch_rows = 50;
  auto* const hook = reinterpret_cast<void (*)()>(&cap_pages);
  ASSERT_EQ(sqlite3_auto_extension(hook), SQLITE_OK);
  std::string err;
  auto st = open_store(opt, &err);
  sqlite3_cancel_auto_extension(hook);
  ASSERT_NE(st, nullptr) << err;
  st->node_up(node("gnb", "127.0.0.1:1"), 1);

  testing::internal::CaptureStderr();
  uint64_t offered = 0;
  uint64_t accepted = 0;
  for (uint32_t i = 0; i < 200; ++i) {
    indication const ind(10, now_ms(), i * 10);
    accepted += st->append("gnb", ind.msg, now_ms());
    offered += 10;
    if (i % 20 == 19) st->flush();
  }
  st->flush();
  auto const c = st->counters();
  // Recording stopped, and every row is accounted for: committed or dropped.
  EXPECT_TRUE(c.failed);
  EXPECT_NE(c.error.find("full"), std::string::npos) << c.error;
  EXPECT_GT(c.samples_stored, 0u);
  EXPECT_GT(c.samples_dropped, 0u);
  EXPECT_EQ(c.samples_stored + c.samples_dropped, offered);
  EXPECT_EQ(c.samples_queued, 0u);
  EXPECT_LT(accepted, offered);
  // The store goes on taking calls.
  indication const late(1, now_ms());
  EXPECT_EQ(st->append("gnb", late.msg, now_ms()), 0u);
  st->node_down("gnb", now_ms());
  st->close();
  std::string const out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("recording stopped"), std::string::npos) << out;

  EXPECT_EQ(db_reader(opt.db_path).scalar("SELECT count(*) FROM samples"), static_cast<int64_t>(c.samples_stored));
}

TEST(SqliteStoreTest, LatencyPercentilesFromTheRanTimeStamp)
{
  scratch_dir dir;
  store_options opt;
  opt.db_path = dir.file("stats.db");
  auto st = open_ok(opt);
  ASSERT_NE(st, nullptr);
  // 90 rows stamped a second ago, 10 a minute ago: the median is about a
  // second, the 99th percentile about a minute.
  int64_t const t = now_ms();
  indication const recent(90, t - 1000), old(10, t - 60000, 100);
  st->append("gnb", recent.msg, t);
  st->append("gnb", old.msg, t);
  st->flush();
  int64_t const waited = now_ms() - t;
  auto const c = st->counters();
  // The histogram is within 1/64 of the value; the commit took `waited`.
  EXPECT_GE(c.latency_p50_ms, 1000 * (1 - 1.0 / 64));
  EXPECT_LE(c.latency_p50_ms, (1000 + static_cast<double>(waited) + 1) * (1 + 1.0 / 64));
  EXPECT_GE(c.latency_p99_ms, 60000 * (1 - 1.0 / 64));
  EXPECT_LE(c.latency_p99_ms, (60000 + static_cast<double>(waited) + 1) * (1 + 1.0 / 64));
  st->close();
}

TEST(SqliteStoreDeathTest, CallsAfterCloseStop)
{
  scratch_dir dir;
  store_options opt;
  opt.db_path = dir.file("stats.db");
  auto st = open_ok(opt);
  ASSERT_NE(st, nullptr);
  st->close();
  st->close();  // a second close is harmless, as is the destructor's
  indication const ind(1, 0);
  EXPECT_DEATH(st->append("gnb", ind.msg, 0), test_support::assertion_re("!closed_"));
}

}  // namespace
