// Ingest into SQLite: the raw insert floor beside the store behind its
// interface, on the same schema, batch size and kind of rows, and the floor
// of the schema recorded before it.
//
//   legacy/sqlite/k:K/b:B the earlier schema (bearer-first index, one row per
//                         statement, 4 KiB pages), one thread, one
//                         transaction per batch_rows rows; nothing else
//   floor/sqlite/k:K/b:B  the same with this store's schema, settings and
//                         statement (sqlite_tuning.h)
//   store/sqlite/k:K/b:B  indications of B bearers appended from one thread
//                         (the RIC's network thread), committed by the
//                         store's writer, then a flush
//
// Rows come from K nodes of B bearers each, as K agents of B bearers would
// send them: the index takes K x B distinct keys, and how many index pages a
// batch rewrites depends on that. An iteration is kIterRows rows; each run
// starts from an empty database and grows it to 1,000,000 rows, about what
// an overloaded end-to-end run stores, since insert cost grows with the
// index.
//
// All report rows per second (items_per_second) over wall-clock time, as
// the store does its work on a thread of its own, and bytes_per_row, the
// file and its WAL after the run. The database files go to
// $PKT_BENCH_DB_DIR (default $TMPDIR, else /tmp): put it on the disk the RIC
// would use.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "store/sample_schema.h"
#include "store/sample_store.h"
#include "store/sqlite_rows_vtab.h"
#include "store/sqlite_tuning.h"

namespace {

constexpr unsigned kMaxNodes = 64;
size_t const kBatchRows = pkt_store::store_options{}.batch_rows;
size_t const kIterRows = 10 * kBatchRows;

std::string scratch_dir()
{
  char const* d = getenv("PKT_BENCH_DB_DIR");
  if (d == nullptr || *d == '\0') d = getenv("TMPDIR");
  std::string tmpl = std::string(d != nullptr && *d != '\0' ? d : "/tmp") + "/pkt_ingest_XXXXXX";
  return mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}

int64_t now_ms()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The rows an agent host sends: per node, B bearers (4 per UE) whose
// cumulative counters grow with every indication.
struct traffic {
  traffic(unsigned nodes, uint32_t bearers) : rb(nodes, std::vector<pkt_radio_bearer_stats_t>(bearers))
  {
    for (auto& node : rb)
      for (uint32_t b = 0; b < bearers; ++b) {
        node[b] = {};
        node[b].rnti = 0x4601 + b / 4;
        node[b].rbid = static_cast<uint8_t>(1 + b % 4);
        node[b].mode = 1;
      }
  }
  // Advances one node by one indication.
  void tick(unsigned node)
  {
    for (auto& r : rb[node]) {
      r.txpdu_bytes += 1250 + (r.rnti & 0xff);
      r.txpdu_pkts += 1;
      r.rxpdu_bytes += 250;
      r.rxpdu_pkts += 1;
      r.txsdu_bytes = r.txpdu_bytes;
      r.rxsdu_bytes = r.rxpdu_bytes;
      r.txbuf_occ_bytes = (r.txpdu_bytes * 7) % 200000;
      r.txpdu_wt_ms = r.txpdu_pkts % 30;
    }
  }
  std::vector<std::vector<pkt_radio_bearer_stats_t>> rb;
};

// Node ids in the canonical text form the RIC records.
std::vector<std::string> const kNodeIds = [] {
  std::vector<std::string> v;
  for (unsigned k = 0; k < kMaxNodes; ++k) {
    char id[32];
    snprintf(id, sizeof id, "gnb-%03u-01-3584", k);
    v.emplace_back(id);
  }
  return v;
}();

// The schema recorded before this one, kept here as the baseline: a rowid
// table indexed bearer first, one row per statement, 4 KiB pages.
#define PKT_COL_DECL_(f) ", " #f " INTEGER NOT NULL"
#define PKT_COL_NAME_(f) ", " #f
#define PKT_COL_PARAM_(f) ", ?"
constexpr char kLegacyCreate[] =
    "CREATE TABLE samples(node_id TEXT NOT NULL, tstamp INTEGER NOT NULL, rnti INTEGER NOT NULL, "
    "rbid INTEGER NOT NULL, mode INTEGER NOT NULL" PKT_SAMPLE_COUNTERS(PKT_COL_DECL_) ");"
    "CREATE INDEX samples_node_bearer_time ON samples(node_id, rnti, rbid, tstamp);";
constexpr char kLegacyInsert[] = "INSERT INTO samples(node_id, tstamp, rnti, rbid, mode" PKT_SAMPLE_COUNTERS(
    PKT_COL_NAME_) ") VALUES(?, ?, ?, ?, ?" PKT_SAMPLE_COUNTERS(PKT_COL_PARAM_) ")";
constexpr char kLegacyPragmas[] =
    "PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=10000; PRAGMA journal_size_limit=67108864; "
    "PRAGMA cache_size=-65536";
#undef PKT_COL_DECL_
#undef PKT_COL_NAME_
#undef PKT_COL_PARAM_

// Creates the store's tables in a fresh database; false on failure.
bool create_schema(std::string const& path)
{
  pkt_store::store_options opt;
  opt.db_path = path;
  std::string err;
  auto st = pkt_store::open_store(opt, &err);
  if (st == nullptr) return false;
  st->close();
  return true;
}

// The database's bytes on disk (file and WAL) per row.
double bytes_per_row(std::string const& path, int64_t rows)
{
  std::error_code ec;
  double bytes = 0;
  for (char const* suffix : {"", "-wal"}) {
    auto const n = std::filesystem::file_size(path + suffix, ec);
    if (!ec) bytes += static_cast<double>(n);
  }
  return rows > 0 ? bytes / static_cast<double>(rows) : 0;
}

// The raw insert floor: one thread, one transaction per batch, nothing
// else. legacy: the earlier schema one row per statement; new: this
// store's schema and statement, one per indication.
template <bool legacy>
void floor_sqlite(benchmark::State& state)
{
  unsigned const nodes = static_cast<unsigned>(state.range(0));
  uint32_t const bearers = static_cast<uint32_t>(state.range(1));
  std::string const dir = scratch_dir();
  std::string const path = dir + "/floor.db";
  sqlite3* db = nullptr;
  sqlite3_stmt* many = nullptr;
  sqlite3_stmt* one = nullptr;
  pkt_store::sqlite_process_setup();
  bool const made = !dir.empty() && (legacy || create_schema(path));
  std::string const many_sql = pkt_store::sample_insert_select_sql();
  std::string const one_sql = legacy ? std::string(kLegacyInsert) : pkt_store::sample_insert_sql(1);
  if (!made || sqlite3_open_v2(path.c_str(), &db, pkt_store::kSqliteOpenFlags, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, legacy ? kLegacyPragmas : pkt_store::sqlite_pragmas(16384).c_str(), nullptr, nullptr, nullptr) !=
          SQLITE_OK ||
      (legacy && sqlite3_exec(db, kLegacyCreate, nullptr, nullptr, nullptr) != SQLITE_OK) ||
      (!legacy && (pkt_store::register_rows_vtab(db) != SQLITE_OK ||
                   sqlite3_prepare_v2(db, many_sql.c_str(), -1, &many, nullptr) != SQLITE_OK)) ||
      sqlite3_prepare_v2(db, one_sql.c_str(), -1, &one, nullptr) != SQLITE_OK) {
    state.SkipWithError("cannot set up the database");
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
    return;
  }
  traffic tr(nodes, bearers);
  unsigned node = 0;
  int64_t tstamp = now_ms();
  bool ok = true;
  auto bind_shared = [&](sqlite3_stmt* s) {
    sqlite3_bind_text(s, 1, kNodeIds[node].data(), static_cast<int>(kNodeIds[node].size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, tstamp);
    if (!legacy) sqlite3_bind_int64(s, 3, tstamp);
  };
  for (auto _ : state) {
    for (size_t b = 0; b < kIterRows / kBatchRows && ok; ++b) {
      ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
      // Whole indications per batch, as the store writes them.
      for (size_t rows = 0; rows < kBatchRows && ok; rows += bearers) {
        tr.tick(node);
        auto const& rb = tr.rb[node];
        uint32_t i = 0;
        if (!legacy) {
          bind_shared(many);
          sqlite3_bind_pointer(many, 4, const_cast<pkt_radio_bearer_stats_t*>(rb.data()),
                               pkt_store::k_rows_pointer_type, nullptr);
          sqlite3_bind_int64(many, 5, bearers);
          ok = sqlite3_step(many) == SQLITE_DONE;
          sqlite3_reset(many);
          i = bearers;
        }
        bind_shared(one);
        for (; i < bearers && ok; ++i) {
          if (legacy) {
            int col = 3;
            sqlite3_bind_int64(one, col++, rb[i].rnti);
            sqlite3_bind_int64(one, col++, rb[i].rbid);
            sqlite3_bind_int64(one, col++, rb[i].mode);
#define PKT_BIND_(f) sqlite3_bind_int64(one, col++, rb[i].f);
            PKT_SAMPLE_COUNTERS(PKT_BIND_)
#undef PKT_BIND_
          } else {
            pkt_store::bind_sample_bearer(one, 0, rb[i]);
          }
          ok = sqlite3_step(one) == SQLITE_DONE;
          sqlite3_reset(one);
        }
        if (++node == nodes) {
          node = 0;
          ++tstamp;
        }
      }
      ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    if (!ok) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
  }
  int64_t const rows = static_cast<int64_t>(state.iterations() * kIterRows);
  state.SetItemsProcessed(rows);
  sqlite3_finalize(many);
  sqlite3_finalize(one);
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  state.counters["bytes_per_row"] = bytes_per_row(path, rows);
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
}

void store_sqlite(benchmark::State& state)
{
  unsigned const nodes = static_cast<unsigned>(state.range(0));
  uint32_t const bearers = static_cast<uint32_t>(state.range(1));
  std::string const dir = scratch_dir();
  pkt_store::store_options opt;
  opt.db_path = dir + "/store.db";
  std::string err;
  auto st = dir.empty() ? nullptr : pkt_store::open_store(opt, &err);
  if (st == nullptr) {
    state.SkipWithError(err.c_str());
    std::filesystem::remove_all(dir);
    return;
  }
  for (unsigned k = 0; k < nodes; ++k) st->node_up({kNodeIds[k], 149, "E2SM-PKT", "127.0.0.1:1"}, now_ms());
  traffic tr(nodes, bearers);
  unsigned node = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    for (size_t n = 0; n < kIterRows; n += bearers) {
      tr.tick(node);
      pkt_ind_msg_t const msg{tr.rb[node].data(), bearers, now_ms()};
      rows += static_cast<int64_t>(st->append(kNodeIds[node], e2sm::rows_of(msg), msg.tstamp));
      node = (node + 1) % nodes;
    }
    st->flush();
  }
  auto const c = st->counters();
  if (c.samples_dropped != 0 || c.failed) state.SkipWithError("the store dropped rows");
  state.SetItemsProcessed(rows);
  state.counters["latency_p50_ms"] = c.latency_p50_ms;
  state.counters["latency_p99_ms"] = c.latency_p99_ms;
  st->close();
  state.counters["bytes_per_row"] = bytes_per_row(opt.db_path, rows);
  std::filesystem::remove_all(dir);
}

// 32, 1,024 and 8,192 bearers in all (K x B), and 4,096 from 64 nodes: many
// agents of a few UEs each; the first two are also shapes of end-to-end runs
// (bench/ingest/e2e.py).
void shapes(benchmark::internal::Benchmark* b)
{
  b->ArgNames({"k", "b"})->Args({2, 16})->Args({4, 256})->Args({8, 1024})->Args({64, 64});
  b->Iterations(1000000 / kIterRows)->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(floor_sqlite<true>)->Name("legacy/sqlite")->Apply(shapes);
BENCHMARK(floor_sqlite<false>)->Name("floor/sqlite")->Apply(shapes);
BENCHMARK(store_sqlite)->Name("store/sqlite")->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();
