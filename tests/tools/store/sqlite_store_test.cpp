// The SQLite store through its interface, judged by what a second connection
// finds in the database file.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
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
#include "tools/store/store_fixture.h"

namespace {

using pkt_store::open_store;
using pkt_store::sample_store;
using pkt_store::store_options;

using store_test::db_reader;
using store_test::now_ms;
using store_test::scratch_dir;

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
  e2sm::bearer_rows rows() const { return e2sm::rows_of(msg); }
};

pkt_store::node_info node(char const* id, char const* address) { return {id, 149, "E2SM-PKT", address}; }

size_t count_substr(std::string const& s, std::string const& needle)
{
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

// Polls until pred holds; false after 10 s.
bool eventually(std::function<bool()> const& pred)
{
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, for a condition that came true during the final sleep.
  return pred();
}

// A helper that returns a value cannot use ASSERT, so a failed open is recorded here and null is
// returned. Callers follow with ASSERT_NE to stop before they use the pointer.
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
  // The column list and the wanted values below are both expanded from PKT_SAMPLE_COUNTERS, so
  // they agree in order, and a counter added to that list is compared without a change here.
  std::string cols = "tstamp, rnti, rbid, mode";
#define TS_COL(f) cols += ", " #f;
  PKT_SAMPLE_COUNTERS(TS_COL)
#undef TS_COL
  for (auto const& rb : rbs) {
    auto const got = db.rows("SELECT " + cols + " FROM samples WHERE node_id = '" + node_id +
                             "' AND rnti = " + std::to_string(rb.rnti) + " AND rbid = " + std::to_string(rb.rbid));
    // Exactly one row is required, so a lost row and a row written twice both fail. The ASSERT
    // leaves only this helper; the calling test goes on.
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
    EXPECT_EQ(st->append("gnb-a", a1.rows(), t0 + 5), 3u);
    EXPECT_EQ(st->append("gnb-b", b1.rows(), t0 + 6), 2u);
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
    EXPECT_EQ(st->append("gnb-a", a2.rows(), t0 + 60), 3u);
    st->close();
  }
  db_reader db(opt.db_path);
  expect_rows_match(db, "gnb-a", a1.rb, t0 + 1);
  expect_rows_match(db, "gnb-b", b1.rb, t0 + 2);
  expect_rows_match(db, "gnb-a", a2.rb, t0 + 50);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM samples"), 8);
  EXPECT_EQ(
      db.rows("SELECT node_id, ran_function_id, short_name, address, first_seen_ms - " + std::to_string(t0) +
              ", last_seen_ms - " + std::to_string(t0) + ", connected, drops FROM nodes ORDER BY node_id"),
      (std::vector<std::vector<std::string>>{{"gnb-a", "149", "E2SM-PKT", "127.0.0.1:5000", "0", "60", "0", "0"},
                                             {"gnb-b", "149", "E2SM-PKT", "127.0.0.1:4001", "1", "7", "0", "0"}}));
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'samples'"),
            (std::vector<std::vector<std::string>>{{"samples_node_time"}}));
  EXPECT_EQ(db.rows("SELECT group_concat(name) FROM pragma_index_info('samples_node_time')"),
            (std::vector<std::vector<std::string>>{{"node_id,tstamp,rnti,rbid"}}));
  // rx_ms is the RIC's clock at arrival, beside the RAN's tstamp.
  EXPECT_EQ(db.rows("SELECT DISTINCT tstamp - " + std::to_string(t0) + ", rx_ms - " + std::to_string(t0) +
                    " FROM samples ORDER BY tstamp"),
            (std::vector<std::vector<std::string>>{{"1", "5"}, {"2", "6"}, {"50", "60"}}));
}

// The file under a running store: removed (alone, or with its -wal and
// -shm), it is made again at its path with every row; replaced by another
// file, recording stops. Either way the counters tell what is in a file.
TEST(SqliteStoreTest, AFileRemovedOrReplacedUnderTheStoreIsNoticed)
{
  struct {
    char const* name;
    bool with_wal;      // the -wal and -shm go too
    bool replace;       // another database takes the path
    bool idle = false;  // a later run that writes nothing, not even a node's state
  } const cases[] = {
      {"the database file removed", false, false},
      {"the database, its -wal and -shm removed", true, false},
      {"another database renamed onto the path", false, true},
      {"the database removed under a run that writes nothing", false, false, true},
  };
  for (auto const& tc : cases) {
    SCOPED_TRACE(tc.name);
    scratch_dir dir;
    store_options opt;
    opt.db_path = dir.file("stats.db");
    opt.batch_ms = 5;
    auto st = open_ok(opt);
    ASSERT_NE(st, nullptr);
    int64_t const t0 = now_ms();
    st->node_up(node("gnb-a", "127.0.0.1:4000"), t0);
    for (int i = 0; i < 10; ++i) {
      indication const ind(4, t0 + i, 0);
      ASSERT_EQ(st->append("gnb-a", ind.rows(), t0 + i), 4u);
    }
    st->flush();
    if (tc.idle) {
      st->close();
      st = open_ok(opt);
      ASSERT_NE(st, nullptr);
    }
    if (tc.replace) {
      std::string const other = dir.file("other.db");
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE theirs(x)", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
      ASSERT_EQ(rename(other.c_str(), opt.db_path.c_str()), 0);
    } else {
      ASSERT_EQ(unlink(opt.db_path.c_str()), 0);
      if (tc.with_wal) {
        unlink((opt.db_path + "-wal").c_str());
        unlink((opt.db_path + "-shm").c_str());
      }
    }
    testing::internal::CaptureStderr();
    for (int i = 10; i < 20 && !tc.idle; ++i) {
      indication const ind(4, t0 + i, 0);
      st->append("gnb-a", ind.rows(), t0 + i);
      st->flush();
    }
    st->close();
    std::string const log = testing::internal::GetCapturedStderr();
    auto const c = st->counters();
    uint64_t const rows = tc.idle ? 40 : 80;
    db_reader db(opt.db_path);
    if (tc.replace) {
      EXPECT_TRUE(c.failed);
      EXPECT_NE(c.error.find("no longer the one this RIC opened"), std::string::npos) << c.error;
      EXPECT_EQ(c.samples_stored, 40u);
      EXPECT_EQ(c.samples_dropped, 40u);
      EXPECT_EQ(db.rows("SELECT name FROM sqlite_master"), (std::vector<std::vector<std::string>>{{"theirs"}}))
          << "the other file is left alone";
    } else {
      EXPECT_FALSE(c.failed) << c.error;
      EXPECT_EQ(count_substr(log, "was removed under the RIC"), 1u) << log;
      EXPECT_EQ(c.samples_stored, tc.idle ? 0u : rows);
      EXPECT_EQ(db.scalar("SELECT count(*) FROM samples"), static_cast<int64_t>(rows));
      EXPECT_EQ(db.scalar("SELECT samples FROM nodes WHERE node_id = 'gnb-a'"), static_cast<int64_t>(rows));
      EXPECT_EQ(db.scalar("SELECT connected FROM nodes WHERE node_id = 'gnb-a'"), 0);
      EXPECT_FALSE(std::filesystem::exists(opt.db_path + ".recreating"));
    }
  }
}

// The WAL stays within its bound in bytes while rows pour in (16 KiB pages:
// the bound in pages alone let it reach 40 MiB), and after a clean close
// every row is in the main file, though a reader still has it open.
TEST(SqliteStoreTest, TheWalIsBoundedInBytesAndEmptyAfterClose)
{
  scratch_dir dir;
  store_options opt;
  opt.db_path = dir.file("stats.db");
  auto st = open_ok(opt);
  ASSERT_NE(st, nullptr);
  auto reader = std::make_unique<db_reader>(opt.db_path);
  std::string const wal = opt.db_path + "-wal";
  auto wal_bytes = [&] {
    struct stat s {};
    return stat(wal.c_str(), &s) == 0 ? static_cast<long long>(s.st_size) : 0LL;
  };
  int64_t const t0 = now_ms();
  long long peak = 0;
  // 240,000 rows, about 24 MB of table and index.
  for (int i = 0; i < 240; ++i) {
    indication const ind(1000, t0 + i, 0);
    ASSERT_EQ(st->append("gnb-a", ind.rows(), t0 + i), 1000u);
    if (i % 10 == 9) {
      st->flush();
      peak = std::max(peak, wal_bytes());
    }
  }
  st->close();
  EXPECT_LT(peak, 12ll << 20) << "the WAL reached " << peak << " bytes";
  EXPECT_EQ(wal_bytes(), 0);
  // The main file alone holds every row.
  std::filesystem::copy_file(opt.db_path, dir.file("main-only.db"));
  reader.reset();
  EXPECT_EQ(db_reader(dir.file("main-only.db")).scalar("SELECT count(*) FROM samples"), 240000);
}

// A node left connected = 1 by a RIC that did not stop cleanly is marked
// disconnected when the file is opened again, whether or not it comes back.
TEST(SqliteStoreTest, ANodeLeftConnectedByACrashIsDisconnectedAtOpen)
{
  scratch_dir dir;
  store_options opt;
  opt.db_path = dir.file("stats.db");
  {
    auto st = open_ok(opt);
    ASSERT_NE(st, nullptr);
    st->node_up(node("gnb-gone", "127.0.0.1:4000"), now_ms());
    st->close();
  }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(opt.db_path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE nodes SET connected = 1", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto st = open_ok(opt);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(db_reader(opt.db_path).scalar("SELECT connected FROM nodes WHERE node_id = 'gnb-gone'"), 0);
  st->node_up(node("gnb-new", "127.0.0.1:4001"), now_ms());
  st->close();
  EXPECT_EQ(db_reader(opt.db_path).rows("SELECT node_id, connected FROM nodes ORDER BY node_id"),
            (std::vector<std::vector<std::string>>{{"gnb-gone", "0"}, {"gnb-new", "0"}}));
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
      ASSERT_EQ(st->append("gnb", ind.rows(), now_ms()), 1u);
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
  sqlite3_busy_timeout(locker, 10000);  // the store may be writing a moment
  ASSERT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  uint64_t accepted[2] = {0, 0};
  uint64_t offered[2] = {0, 0};
  char const* const ids[2] = {"gnb-a", "gnb-b"};
  for (uint32_t i = 0; i < 60; ++i) {
    unsigned const k = i % 2;
    uint32_t const n = 1 + k;  // gnb-a sends 1 bearer, gnb-b 2
    indication const ind(n, now_ms(), i * 2);
    size_t const got = st->append(ids[k], ind.rows(), now_ms());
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
  // The temporary stream closes at the end of the statement, so the bytes are on file before a
  // store opens it. SQLite reads the header only on first use, so such a file is refused after the
  // open call itself.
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
    // The path must appear in quotes and the message must hold no newline, so that it fits in a
    // log as one line that names the file.
    EXPECT_NE(err.find("'" + tc.path + "'"), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << err;
  }
  store_options opt;
  opt.db_path = dir.file("sizes.db");
  // The path is usable here, so the refusal comes from the queue size alone.
  opt.queue_rows = 0;
  std::string err;
  EXPECT_EQ(open_store(opt, &err), nullptr);
  EXPECT_FALSE(err.empty());
}

// A VFS over the default one whose writes fail with SQLITE_FULL while
// g_disk_full is set: a disk that fills up, then has room again.
std::atomic<bool> g_disk_full{false};
// SQLite keeps pointers to this and to g_full_io, so they are globals that outlast every open file
// and the registration.
sqlite3_vfs g_full_vfs;
sqlite3_io_methods g_full_io;
sqlite3_io_methods const* g_real_io = nullptr;

struct full_file {
  sqlite3_file base;  // first: SQLite sees this
  // Allocated apart from this struct, because the size of the real file object is known only at
  // run time, from szOsFile.
  sqlite3_file* real;
};

int full_write(sqlite3_file* f, void const* p, int n, sqlite3_int64 off)
{
  if (g_disk_full.load()) return SQLITE_FULL;
  auto* ff = reinterpret_cast<full_file*>(f);
  return ff->real->pMethods->xWrite(ff->real, p, n, off);
}

// Every other method forwards to the real file.
#define FWD(name, sig, args)                    \
  int full_##name sig                           \
  {                                             \
    auto* ff = reinterpret_cast<full_file*>(f); \
    return ff->real->pMethods->x##name args;    \
  }
FWD(Read, (sqlite3_file * f, void* p, int n, sqlite3_int64 off), (ff->real, p, n, off))
FWD(Truncate, (sqlite3_file * f, sqlite3_int64 size), (ff->real, size))
FWD(Sync, (sqlite3_file * f, int flags), (ff->real, flags))
FWD(FileSize, (sqlite3_file * f, sqlite3_int64* size), (ff->real, size))
FWD(Lock, (sqlite3_file * f, int l), (ff->real, l))
FWD(Unlock, (sqlite3_file * f, int l), (ff->real, l))
FWD(CheckReservedLock, (sqlite3_file * f, int* out), (ff->real, out))
FWD(FileControl, (sqlite3_file * f, int op, void* arg), (ff->real, op, arg))
FWD(SectorSize, (sqlite3_file * f), (ff->real))
FWD(DeviceCharacteristics, (sqlite3_file * f), (ff->real))
FWD(ShmMap, (sqlite3_file * f, int pg, int sz, int ext, void volatile** pp), (ff->real, pg, sz, ext, pp))
FWD(ShmLock, (sqlite3_file * f, int off, int n, int flags), (ff->real, off, n, flags))
FWD(ShmUnmap, (sqlite3_file * f, int del), (ff->real, del))
#undef FWD
void full_ShmBarrier(sqlite3_file* f)
{
  auto* ff = reinterpret_cast<full_file*>(f);
  ff->real->pMethods->xShmBarrier(ff->real);
}
int full_close(sqlite3_file* f)
{
  auto* ff = reinterpret_cast<full_file*>(f);
  int const rc = ff->real->pMethods != nullptr ? ff->real->pMethods->xClose(ff->real) : SQLITE_OK;
  sqlite3_free(ff->real);
  return rc;
}

int full_open(sqlite3_vfs* vfs, char const* name, sqlite3_file* f, int flags, int* out_flags)
{
  auto* real_vfs = static_cast<sqlite3_vfs*>(vfs->pAppData);
  auto* ff = reinterpret_cast<full_file*>(f);
  ff->real = static_cast<sqlite3_file*>(sqlite3_malloc(real_vfs->szOsFile));
  if (ff->real == nullptr) return SQLITE_NOMEM;
  // Zeroed so that pMethods reads as null if the real open fails before setting it.
  memset(ff->real, 0, static_cast<size_t>(real_vfs->szOsFile));
  int const rc = real_vfs->xOpen(real_vfs, name, ff->real, flags, out_flags);
  if (rc != SQLITE_OK || ff->real->pMethods == nullptr) {
    sqlite3_free(ff->real);
    // Null pMethods tells SQLite there is nothing to close, so full_close is not run on the object
    // just freed.
    f->pMethods = nullptr;
    return rc;
  }
  g_real_io = ff->real->pMethods;
  // One table serves every file opened through the shim and is filled again at each open. The
  // forwarders do not depend on it for the real methods; they go through each file's own
  // real->pMethods.
  g_full_io = *g_real_io;
  g_full_io.xClose = full_close;
  g_full_io.xRead = full_Read;
  g_full_io.xWrite = full_write;
  g_full_io.xTruncate = full_Truncate;
  g_full_io.xSync = full_Sync;
  g_full_io.xFileSize = full_FileSize;
  g_full_io.xLock = full_Lock;
  g_full_io.xUnlock = full_Unlock;
  g_full_io.xCheckReservedLock = full_CheckReservedLock;
  g_full_io.xFileControl = full_FileControl;
  g_full_io.xSectorSize = full_SectorSize;
  g_full_io.xDeviceCharacteristics = full_DeviceCharacteristics;
  g_full_io.xShmMap = full_ShmMap;
  g_full_io.xShmLock = full_ShmLock;
  g_full_io.xShmBarrier = full_ShmBarrier;
  g_full_io.xShmUnmap = full_ShmUnmap;
  // Version 2 includes the shared-memory methods that WAL needs. Version 3 adds xFetch and
  // xUnfetch, which are not wrapped and would be handed a full_file in place of the real one. A
  // real version of 3 becomes 2, and 1 stays 1.
  g_full_io.iVersion = std::min(g_real_io->iVersion, 2);
  f->pMethods = &g_full_io;
  return SQLITE_OK;
}

// Registers the shim as the default VFS for its lifetime.
class full_disk_vfs {
 public:
  full_disk_vfs()
  {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    // Starts as a copy, so that everything but opening, such as deleting files or checking access,
    // stays with the real VFS.
    g_full_vfs = *real;
    g_full_vfs.zName = "pkt-test-full";
    g_full_vfs.pAppData = real;
    // SQLite allocates this many bytes for each file it opens, so it must cover the whole
    // full_file.
    g_full_vfs.szOsFile = static_cast<int>(sizeof(full_file));
    g_full_vfs.xOpen = full_open;
    // The 1 makes it the default, which a store that names no VFS picks up. The object must
    // therefore exist before the store opens its file.
    EXPECT_EQ(sqlite3_vfs_register(&g_full_vfs, 1), SQLITE_OK);
  }
  ~full_disk_vfs()
  {
    // Cleared so that a test that ends early does not leave writes failing for the next one to use
    // the shim.
    g_disk_full = false;
    sqlite3_vfs_unregister(&g_full_vfs);
  }
  full_disk_vfs(full_disk_vfs const&) = delete;
  full_disk_vfs& operator=(full_disk_vfs const&) = delete;
};

// The disk fills up, then has room again: the batch is retried, nothing is
// lost or written twice, and the log says when recording stopped and
// resumed, one line each.
TEST(SqliteStoreTest, DiskFullThenSpaceAgainResumes)
{
  scratch_dir dir;
  full_disk_vfs vfs;
  store_options opt;
  opt.db_path = dir.file("stats.db");
  opt.batch_rows = 50;
  opt.batch_ms = 0;
  auto st = open_ok(opt);
  ASSERT_NE(st, nullptr);
  st->node_up(node("gnb", "127.0.0.1:1"), 1);
  indication const before(10, now_ms(), 0);
  ASSERT_EQ(st->append("gnb", before.rows(), now_ms()), 10u);
  st->flush();

  testing::internal::CaptureStderr();
  g_disk_full = true;
  uint64_t accepted = 0;
  for (uint32_t i = 1; i <= 20; ++i) {
    indication const ind(10, now_ms(), i * 10);
    accepted += st->append("gnb", ind.rows(), now_ms());
  }
  EXPECT_EQ(accepted, 200u);
  EXPECT_TRUE(eventually([&] { return st->counters().retrying; }));
  auto c = st->counters();
  EXPECT_FALSE(c.failed) << c.error;
  EXPECT_EQ(c.samples_stored, 10u);
  g_disk_full = false;
  st->flush();
  c = st->counters();
  EXPECT_FALSE(c.retrying);
  EXPECT_EQ(c.samples_stored, 210u);
  EXPECT_EQ(c.samples_dropped, 0u);
  st->close();
  std::string const out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_NE(out.find("cannot write"), std::string::npos) << out;
  EXPECT_NE(out.find("recording again"), std::string::npos) << out;

  db_reader db(opt.db_path);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM samples"), 210);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM (SELECT 1 FROM samples GROUP BY tstamp, rnti, rbid HAVING count(*) > 1)"),
            0);
}

// Another connection holds the write lock past the stop deadline: close
// returns soon after the deadline, and what it could not write is counted.
TEST(SqliteStoreTest, WriteLockHeldPastTheStopDeadline)
{
  scratch_dir dir;
  store_options opt;
  opt.db_path = dir.file("stats.db");
  opt.batch_ms = 0;
  opt.stop_deadline_ms = 300;
  auto st = open_ok(opt);
  ASSERT_NE(st, nullptr);
  st->node_up(node("gnb", "127.0.0.1:1"), 1);
  st->flush();
  sqlite3* locker = nullptr;
  ASSERT_EQ(sqlite3_open(opt.db_path.c_str(), &locker), SQLITE_OK);
  sqlite3_busy_timeout(locker, 10000);  // the store may be writing a moment
  ASSERT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  indication const ind(8, now_ms());
  ASSERT_EQ(st->append("gnb", ind.rows(), now_ms()), 8u);
  EXPECT_TRUE(eventually([&] { return st->counters().retrying; }));
  EXPECT_FALSE(st->counters().failed);

  testing::internal::CaptureStderr();
  auto const t = std::chrono::steady_clock::now();
  st->close();
  auto const took = std::chrono::steady_clock::now() - t;
  std::string const out = testing::internal::GetCapturedStderr();
  // The deadline, one busy timeout, and room for a loaded machine.
  EXPECT_LT(took, std::chrono::milliseconds(opt.stop_deadline_ms + 250 + 2000));
  auto const c = st->counters();
  EXPECT_EQ(c.dropped_stop_deadline, 8u);
  EXPECT_EQ(c.samples_dropped, 8u);
  EXPECT_EQ(c.samples_queued, 0u);
  EXPECT_NE(out.find("8 rows counted as dropped"), std::string::npos) << out;
  ASSERT_EQ(sqlite3_exec(locker, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(locker);
  EXPECT_EQ(db_reader(opt.db_path).scalar("SELECT count(*) FROM samples"), 0);
}

// A table dropped under the store is not something a retry mends: recording
// stops, with one line, and every row is accounted for.
TEST(SqliteStoreTest, APermanentFailureStopsRecording)
{
  scratch_dir dir;
  store_options opt;
  opt.db_path = dir.file("stats.db");
  opt.batch_ms = 0;
  auto st = open_ok(opt);
  ASSERT_NE(st, nullptr);
  st->node_up(node("gnb", "127.0.0.1:1"), 1);
  st->flush();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(opt.db_path.c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 10000);
  ASSERT_EQ(sqlite3_exec(other, "DROP TABLE samples", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  testing::internal::CaptureStderr();
  indication const ind(8, now_ms());
  ASSERT_EQ(st->append("gnb", ind.rows(), now_ms()), 8u);
  st->flush();
  auto c = st->counters();
  EXPECT_TRUE(c.failed);
  EXPECT_NE(c.error.find("samples"), std::string::npos) << c.error;
  EXPECT_EQ(c.dropped_store_failed, 8u);
  EXPECT_EQ(st->append("gnb", ind.rows(), now_ms()), 0u);
  st->close();
  c = st->counters();
  EXPECT_EQ(c.dropped_store_failed, 16u);
  std::string const out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("recording stopped"), std::string::npos) << out;
}

// A file of the earlier schema (no rx_ms, a bearer-first index) is migrated
// when opened, its rows kept with rx_ms 0; one it cannot take is refused
// with one line saying what to do.
TEST(SqliteStoreTest, EarlierSchemaIsMigratedOrRefused)
{
  std::string earlier =
      "CREATE TABLE nodes(node_id TEXT PRIMARY KEY NOT NULL, ran_function_id INTEGER NOT NULL DEFAULT 0, "
      "short_name TEXT NOT NULL DEFAULT '', address TEXT NOT NULL DEFAULT '', first_seen_ms INTEGER NOT NULL, "
      "last_seen_ms INTEGER NOT NULL, connected INTEGER NOT NULL DEFAULT 0, drops INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE samples(node_id TEXT NOT NULL, tstamp INTEGER NOT NULL, rnti INTEGER NOT NULL, "
      "rbid INTEGER NOT NULL, mode INTEGER NOT NULL";
#define TS_DECL(f) earlier += ", " #f " INTEGER NOT NULL";
  PKT_SAMPLE_COUNTERS(TS_DECL)
#undef TS_DECL
  earlier +=
      ");CREATE INDEX samples_node_bearer_time ON samples(node_id, rnti, rbid, tstamp);"
      "INSERT INTO nodes VALUES('old', 149, 'E2SM-PKT', '127.0.0.1:1', 5, 6, 0, 3);";
  std::string old_row = "INSERT INTO samples VALUES('old', 1000, 7, 1, 0";
  for (int i = 0; i < 30; ++i) old_row += ", " + std::to_string(i);
  earlier += old_row + ");";

  // Enough rows that the migration's statements run long enough to be
  // interrupted.
  std::string many = earlier +
                     "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 20000) "
                     "INSERT INTO samples SELECT 'old', 2000 + i, 7, 1, 0";
  for (int i = 0; i < 30; ++i) many += ", i";
  many += " FROM c;";
  struct {
    char const* name;
    std::string setup;
    bool create_schema;
    char const* error;  // nullptr: opens and migrates
    bool stop = false;  // a stop signal is pending all along
  } const cases[] = {
      {"earlier schema, migrated", earlier, true, nullptr},
      {"earlier schema, schema changes not allowed", earlier, false, "earlier schema (no rx_ms)"},
      {"a later schema", "CREATE TABLE x(a); PRAGMA user_version = 9;", true, "schema version 9"},
      {"earlier schema, a stop signal during the migration", many, true, "stopped by a signal", true},
  };
  for (auto const& tc : cases) {
    SCOPED_TRACE(tc.name);
    scratch_dir dir;
    store_options opt;
    opt.db_path = dir.file("stats.db");
    opt.create_schema = tc.create_schema;
    if (tc.stop) opt.stop_requested = [] { return true; };
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(opt.db_path.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, tc.setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      sqlite3_close(db);
    }
    testing::internal::CaptureStderr();
    std::string err;
    auto st = open_store(opt, &err);
    std::string const out = testing::internal::GetCapturedStderr();
    if (tc.error != nullptr) {
      EXPECT_EQ(st, nullptr);
      EXPECT_NE(err.find(tc.error), std::string::npos) << err;
      EXPECT_EQ(err.find('\n'), std::string::npos) << err;
      if (tc.stop) {
        // The file as it was: the earlier schema, every row.
        db_reader db(opt.db_path);
        EXPECT_EQ(db.scalar("PRAGMA user_version"), 0);
        EXPECT_EQ(db.scalar("SELECT count(*) FROM pragma_table_info('samples') WHERE name = 'rx_ms'"), 0);
        EXPECT_EQ(db.scalar("SELECT count(*) FROM samples"), 20001);
      }
      continue;
    }
    ASSERT_NE(st, nullptr) << err;
    EXPECT_NE(out.find("migrating 1 rows"), std::string::npos) << out;
    indication const ind(2, 2000);
    ASSERT_EQ(st->append("new", ind.rows(), 2001), 2u);
    st->close();
    db_reader db(opt.db_path);
    EXPECT_EQ(db.rows("SELECT node_id, tstamp, rx_ms, txpdu_bytes FROM samples ORDER BY tstamp, rnti"),
              (std::vector<std::vector<std::string>>{{"old", "1000", "0", "1"},
                                                     {"new", "2000", "2001", std::to_string(ind.rb[0].txpdu_bytes)},
                                                     {"new", "2000", "2001", std::to_string(ind.rb[1].txpdu_bytes)}}));
    EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'samples'"),
              (std::vector<std::vector<std::string>>{{"samples_node_time"}}));
    EXPECT_EQ(db.scalar("SELECT drops FROM nodes WHERE node_id = 'old'"), 3);
    // Per-node totals are kept in nodes, counted once for the old rows.
    EXPECT_EQ(db.rows("SELECT node_id, samples FROM nodes ORDER BY node_id"),
              (std::vector<std::vector<std::string>>{{"new", "2"}, {"old", "1"}}));
    EXPECT_EQ(db.scalar("PRAGMA user_version"), 2);
  }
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
  st->append("gnb", recent.rows(), t);
  st->append("gnb", old.rows(), t);
  st->flush();
  int64_t const waited = now_ms() - t;
  auto const c = st->counters();
  // The histogram is within 1/64 of the value; the commit took `waited`.
  EXPECT_GE(c.latency_p50_ms, 1000 * (1 - 1.0 / 64));
  EXPECT_LE(c.latency_p50_ms, (1000 + static_cast<double>(waited) + 1) * (1 + 1.0 / 64));
  EXPECT_GE(c.latency_p99_ms, 60000 * (1 - 1.0 / 64));
  EXPECT_LE(c.latency_p99_ms, (60000 + static_cast<double>(waited) + 1) * (1 + 1.0 / 64));
  // The fixed buckets a scraper reads count exactly: the recent rows from the
  // 2 s bound on (a second and the commit's wait), none at 0.5 s, the old ones past every
  // bound; the sum is the rows' latencies, not bucket edges.
  ASSERT_EQ(c.latency_le.size(), std::size(pkt_store::k_latency_bounds_s));
  ASSERT_LT(waited, 1000);
  for (size_t i = 0; i < c.latency_le.size(); ++i) {
    SCOPED_TRACE(pkt_store::k_latency_bounds_s[i]);
    EXPECT_EQ(c.latency_le[i], pkt_store::k_latency_bounds_s[i] <= 0.5 ? 0u
                               : pkt_store::k_latency_bounds_s[i] >= 2 ? 90u
                                                                       : c.latency_le[i]);
  }
  EXPECT_EQ(c.latency_count, 100u);
  EXPECT_GE(c.latency_sum_s, 90 * 1.0 + 10 * 60.0);
  EXPECT_LE(c.latency_sum_s, 90 * 1.0 + 10 * 60.0 + 100 * (static_cast<double>(waited) + 1) / 1000);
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
  EXPECT_DEATH(st->append("gnb", ind.rows(), 0), test_support::assertion_re("!closing_"));
}

}  // namespace
