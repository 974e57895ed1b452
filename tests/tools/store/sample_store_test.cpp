// Every store through the one interface, against the same table of cases:
// SQLite on a scratch file, ClickHouse on a server of the test's own
// (SKIPPED without clickhouse-server). What a case checks is what a reader
// of the store finds, and the store's own counters.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/sample_schema.h"
#include "store/sample_store.h"
#include "tools/store/store_fixture.h"
#ifdef PKT_SM_HAVE_CLICKHOUSE
#include "support/clickhouse_server.h"
#endif

namespace {

using pkt_store::store_options;
using store_test::now_ms;
using store_test::rows_t;
using indication = store_test::seeded_indication;

// A store kind: how to open it, read what it holds, and break it.
class store_kind {
 public:
  virtual ~store_kind() = default;
  virtual store_options options(std::string const& name) = 0;
  // Rows of a query naming tables as {samples} and {nodes}, as text.
  virtual rows_t rows(std::string const& name, std::string sql) = 0;
  // Takes the samples table away under the store.
  virtual void drop_samples(std::string const& name) = 0;
  // Makes writes fail in a way a retry mends (SQLite: another connection
  // holds the write lock; ClickHouse: the server is down), and mends it.
  virtual void break_writes(std::string const& name) = 0;
  virtual void mend_writes() = 0;
};

class sqlite_kind final : public store_kind {
 public:
  store_options options(std::string const& name) override
  {
    store_options o;
    o.db_path = file(name);
    return o;
  }
  rows_t rows(std::string const& name, std::string sql) override
  {
    for (auto [from, to] : {std::pair{"{samples}", "samples"}, std::pair{"{nodes}", "nodes"}})
      for (size_t at; (at = sql.find(from)) != std::string::npos;) sql.replace(at, strlen(from), to);
    return store_test::db_reader(file(name), 10000).rows(sql);
  }
  void drop_samples(std::string const& name) override
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file(name).c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    EXPECT_EQ(sqlite3_exec(db, "DROP TABLE samples", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  void break_writes(std::string const& name) override
  {
    ASSERT_EQ(sqlite3_open(file(name).c_str(), &locker_), SQLITE_OK);
    sqlite3_busy_timeout(locker_, 10000);
    EXPECT_EQ(sqlite3_exec(locker_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void mend_writes() override
  {
    EXPECT_EQ(sqlite3_exec(locker_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(locker_);
    locker_ = nullptr;
  }

 private:
  std::string file(std::string const& name) const { return dir_.file(name + ".db"); }

  store_test::scratch_dir dir_{"pkt_conf_"};
  sqlite3* locker_ = nullptr;
};

#ifdef PKT_SM_HAVE_CLICKHOUSE
class clickhouse_kind final : public store_kind {
 public:
  store_options options(std::string const& name) override
  {
    store_options o;
    o.url = server().url(name);
    o.writers = 2;
    return o;
  }
  rows_t rows(std::string const& name, std::string sql) override
  {
    for (auto [from, to] : {std::pair{"{samples}", ".samples"}, std::pair{"{nodes}", ".nodes FINAL"}})
      for (size_t at; (at = sql.find(from)) != std::string::npos;) sql.replace(at, strlen(from), name + to);
    rows_t out;
    std::istringstream in(server().value(sql + " FORMAT TSV"));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> row;
      std::istringstream cells(line);
      for (std::string c; std::getline(cells, c, '\t');) row.push_back(c);
      out.push_back(std::move(row));
    }
    return out;
  }
  void drop_samples(std::string const& name) override { server().value("DROP TABLE " + name + ".samples"); }
  void break_writes(std::string const&) override { server().stop(); }
  void mend_writes() override { EXPECT_TRUE(server().start()); }

  static pkt_test::clickhouse_server& server()
  {
    static pkt_test::clickhouse_server s;  // stopped when the test program ends
    return s;
  }
};
#endif

class SampleStore : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override
  {
    if (GetParam() == "sqlite") {
      kind_ = std::make_unique<sqlite_kind>();
      return;
    }
#ifdef PKT_SM_HAVE_CLICKHOUSE
    if (!pkt_test::clickhouse_installed()) GTEST_SKIP() << pkt_test::k_no_clickhouse;
    ASSERT_TRUE(clickhouse_kind::server().started());
    kind_ = std::make_unique<clickhouse_kind>();
#else
    GTEST_SKIP() << "this build has no ClickHouse store";
#endif
  }
  // A database name of the test's own.
  std::string name() const
  {
    std::string n = testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : n)
      if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return "t_" + n;
  }
  std::unique_ptr<pkt_store::sample_store> open(store_options const& o)
  {
    std::string err;
    auto s = pkt_store::open_store(o, &err);
    EXPECT_NE(s, nullptr) << err;
    return s;
  }
  std::unique_ptr<store_kind> kind_;
};

// Every column of a row, rx_ms the RIC's clock beside the RAN's tstamp.
TEST_P(SampleStore, EveryColumnOfARowIncludingRxMs)
{
  auto o = kind_->options(name());
  auto st = open(o);
  ASSERT_NE(st, nullptr);
  int64_t const t0 = now_ms();
  st->node_up({"gnb-001-01-3584", 149, "E2SM-PKT", "127.0.0.1:7"}, t0);
  indication const ind(8, 5, t0 - 3);
  ASSERT_EQ(st->append("gnb-001-01-3584", ind.rows(), t0 + 4), 8u);
  st->close();

  std::string cols;
#define PKT_COL_(f) cols += std::string(", ") + #f;
  PKT_SAMPLE_COUNTERS(PKT_COL_)
#undef PKT_COL_
  std::vector<std::string> want = {"gnb-001-01-3584", std::to_string(t0 - 3), std::to_string(t0 + 4), "101", "2", "2"};
  for (uint32_t i = 0; i < 30; ++i) want.push_back(std::to_string(5000 + 64 * 5 + i));
  EXPECT_EQ(kind_->rows(name(), "SELECT node_id, tstamp, rx_ms, rnti, rbid, mode" + cols +
                                    " FROM {samples} WHERE rnti = 101 AND rbid = 2"),
            rows_t{want});
  EXPECT_EQ(kind_->rows(name(), "SELECT count(*) FROM {samples}"), (rows_t{{"8"}}));
  EXPECT_EQ(kind_->rows(name(), "SELECT node_id, ran_function_id, short_name, address, connected, drops FROM {nodes}"),
            (rows_t{{"gnb-001-01-3584", "149", "E2SM-PKT", "127.0.0.1:7", "0", "0"}}));
}

// A batch is written at batch_rows rows, or batch_ms after its first row.
TEST_P(SampleStore, BatchesByCountAndByTime)
{
  struct {
    char const* name;
    size_t batch_rows;
    int batch_ms;
    unsigned appends;  // of one row each
    uint64_t stored_early;
  } const cases[] = {
      {"by count: 25 rows in batches of 10, the rest waits a minute", 10, 60000, 25, 20},
      {"by time: far below the count", 100000, 20, 5, 5},
  };
  for (auto const& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto o = kind_->options(name() + std::to_string(tc.batch_rows));
    o.batch_rows = tc.batch_rows;
    o.batch_ms = tc.batch_ms;
    auto st = open(o);
    ASSERT_NE(st, nullptr);
    for (unsigned i = 0; i < tc.appends; ++i) {
      indication const ind(1, i, now_ms());
      ASSERT_EQ(st->append("gnb", ind.rows(), now_ms()), 1u);
    }
    bool reached = false;
    for (int i = 0; i < 1000 && !reached; ++i) {
      reached = st->counters().samples_stored == tc.stored_early;
      if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(reached);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing more is written early
    EXPECT_EQ(st->counters().samples_stored, tc.stored_early);
    EXPECT_EQ(st->counters().samples_queued, tc.appends - tc.stored_early);
    st->flush();
    EXPECT_EQ(st->counters().samples_stored, tc.appends);
    st->close();
  }
}

// With the queue full, the busy node drops its own rows; the quiet one
// loses nothing. Nothing is written before the flush (the batch is larger
// than the queue and a minute away), so what is refused is exactly what
// exceeds each node's half of the queue.
TEST_P(SampleStore, AFullQueueDropsTheBusyNodesRowsNotTheQuietOnes)
{
  auto o = kind_->options(name());
  o.queue_rows = 100;
  o.batch_rows = 1000;
  o.batch_ms = 60000;
  auto st = open(o);
  ASSERT_NE(st, nullptr);
  st->node_up({"busy", 149, "E2SM-PKT", "127.0.0.1:1"}, 1);
  st->node_up({"quiet", 149, "E2SM-PKT", "127.0.0.1:2"}, 1);
  uint64_t busy = 0, quiet = 0;
  for (uint32_t k = 0; k < 20; ++k) {
    indication const big(10, k, now_ms()), small(1, k, now_ms());
    busy += st->append("busy", big.rows(), now_ms());
    if (k % 4 == 0) quiet += st->append("quiet", small.rows(), now_ms());
  }
  EXPECT_EQ(busy, 50u);  // its share: half of the queue
  EXPECT_EQ(quiet, 5u);
  auto c = st->counters();
  EXPECT_EQ(c.dropped_over_share, 150u);
  EXPECT_EQ(c.samples_dropped, 150u);
  st->flush();
  st->close();
  c = st->counters();
  EXPECT_EQ(c.samples_stored, 55u);
  EXPECT_EQ(kind_->rows(name(), "SELECT node_id, count(*) FROM {samples} GROUP BY node_id ORDER BY node_id"),
            (rows_t{{"busy", "50"}, {"quiet", "5"}}));
  EXPECT_EQ(kind_->rows(name(), "SELECT node_id, drops FROM {nodes} ORDER BY node_id"),
            (rows_t{{"busy", "150"}, {"quiet", "0"}}));
}

// A table taken away under the store is no outage: recording stops, the
// rows are counted as dropped by that cause, close still ends.
TEST_P(SampleStore, APermanentFailureStopsRecordingAndCountsTheRows)
{
  auto o = kind_->options(name());
  o.batch_ms = 10;
  auto st = open(o);
  ASSERT_NE(st, nullptr);
  st->node_up({"gnb", 149, "E2SM-PKT", "127.0.0.1:1"}, 1);
  st->flush();
  kind_->drop_samples(name());
  testing::internal::CaptureStderr();
  indication const ind(4, 1, now_ms());
  ASSERT_EQ(st->append("gnb", ind.rows(), now_ms()), 4u);
  st->flush();
  auto const c = st->counters();
  st->close();
  std::string const err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(c.failed) << err;
  EXPECT_EQ(c.dropped_store_failed, 4u);
  EXPECT_EQ(c.samples_queued, 0u);
  EXPECT_NE(err.find("recording stopped"), std::string::npos) << err;
}

// A failure a retry mends: the rows wait (nothing failed, nothing dropped)
// and are written once, when it mends; one line each way.
TEST_P(SampleStore, ARetryableFailureIsRetriedUntilItMends)
{
  auto o = kind_->options(name());
  o.batch_ms = 10;
  auto st = open(o);
  ASSERT_NE(st, nullptr);
  st->node_up({"gnb", 149, "E2SM-PKT", "127.0.0.1:1"}, 1);
  st->flush();
  testing::internal::CaptureStderr();
  kind_->break_writes(name());
  indication const ind(8, 1, now_ms());
  ASSERT_EQ(st->append("gnb", ind.rows(), now_ms()), 8u);
  bool retrying = false;
  for (int i = 0; i < 1000 && !retrying; ++i) {
    retrying = st->counters().retrying;
    if (!retrying) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(retrying);
  auto c = st->counters();
  EXPECT_FALSE(c.failed) << c.error;
  EXPECT_EQ(c.samples_stored, 0u);
  EXPECT_EQ(c.samples_queued, 8u);
  kind_->mend_writes();
  st->flush();
  c = st->counters();
  st->close();
  std::string const err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.samples_stored, 8u);
  EXPECT_EQ(c.samples_dropped, 0u);
  EXPECT_NE(err.find("holding the rows and retrying"), std::string::npos) << err;
  EXPECT_NE(err.find("recording again"), std::string::npos) << err;
  EXPECT_EQ(kind_->rows(name(), "SELECT count(*) FROM {samples}"), (rows_t{{"8"}}));
}

// Writes that keep failing past the stop deadline: close returns soon after
// it, and what it could not write is counted by that cause, in one line.
TEST_P(SampleStore, TheStopDeadlineBoundsClose)
{
  auto o = kind_->options(name());
  o.batch_ms = 10;
  o.stop_deadline_ms = 300;
  auto st = open(o);
  ASSERT_NE(st, nullptr);
  st->node_up({"gnb", 149, "E2SM-PKT", "127.0.0.1:1"}, 1);
  st->flush();
  kind_->break_writes(name());
  indication const ind(8, 1, now_ms());
  ASSERT_EQ(st->append("gnb", ind.rows(), now_ms()), 8u);
  testing::internal::CaptureStderr();
  auto const t = std::chrono::steady_clock::now();
  st->close();
  auto const took = std::chrono::steady_clock::now() - t;
  std::string const err = testing::internal::GetCapturedStderr();
  kind_->mend_writes();
  // The deadline, one busy timeout or transfer, and room for a loaded machine.
  EXPECT_LT(took, std::chrono::milliseconds(o.stop_deadline_ms + 250 + 3000));
  auto const c = st->counters();
  EXPECT_EQ(c.dropped_stop_deadline, 8u);
  EXPECT_EQ(c.samples_queued, 0u);
  EXPECT_NE(err.find("8 rows counted as dropped"), std::string::npos) << err;
}

// Commit latency is the RIC's commit time minus the RAN's stamp; a stamp
// more than an hour off the RIC's clock is counted apart, never a figure.
TEST_P(SampleStore, LatencyIgnoresImplausibleStamps)
{
  auto o = kind_->options(name());
  auto st = open(o);
  ASSERT_NE(st, nullptr);
  int64_t const t = now_ms();
  indication const recent(90, 1, t - 1000), wild(10, 2, t - 48 * 3600 * 1000);
  st->append("gnb", recent.rows(), t);
  st->append("gnb", wild.rows(), t);
  st->flush();
  int64_t const waited = now_ms() - t;
  auto const c = st->counters();
  EXPECT_EQ(c.latency_ignored, 10u);
  EXPECT_GE(c.latency_p99_ms, 1000 * (1 - 1.0 / 64));
  EXPECT_LE(c.latency_p99_ms, (1000 + static_cast<double>(waited) + 1) * (1 + 1.0 / 64));
  st->close();
}

INSTANTIATE_TEST_SUITE_P(Stores, SampleStore, testing::Values("sqlite", "clickhouse"),
                         [](auto const& p) { return p.param; });

}  // namespace
