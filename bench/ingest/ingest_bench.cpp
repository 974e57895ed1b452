// Ingest into SQLite: the raw insert floor beside the store behind its
// interface, on the same schema, batch size and kind of rows.
//
//   floor/sqlite/k:K/b:B  one thread, one prepared statement, one transaction
//                         per batch_rows rows; nothing else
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
// Both report rows per second (items_per_second) over wall-clock time, as
// the store does its work on a thread of its own. The database files go to
// $PKT_BENCH_DB_DIR (default $TMPDIR, else /tmp): put it on the disk the RIC
// would use.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "store/sample_schema.h"
#include "store/sample_store.h"
#include "store/sqlite_tuning.h"

namespace {

constexpr unsigned kMaxNodes = 8;
constexpr size_t kBatchRows = pkt_store::store_options{}.batch_rows;
constexpr size_t kIterRows = 10 * kBatchRows;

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

std::string const kNodeIds[kMaxNodes] = {"gnb-0", "gnb-1", "gnb-2", "gnb-3", "gnb-4", "gnb-5", "gnb-6", "gnb-7"};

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

#define PKT_COL_NAME_(f) ", " #f
#define PKT_COL_PARAM_(f) ", ?"
constexpr char kInsertSql[] = "INSERT INTO samples(node_id, tstamp, rnti, rbid, mode" PKT_SAMPLE_COUNTERS(
    PKT_COL_NAME_) ") VALUES(?, ?, ?, ?, ?" PKT_SAMPLE_COUNTERS(PKT_COL_PARAM_) ")";
#undef PKT_COL_NAME_
#undef PKT_COL_PARAM_

void floor_sqlite(benchmark::State& state)
{
  unsigned const nodes = static_cast<unsigned>(state.range(0));
  uint32_t const bearers = static_cast<uint32_t>(state.range(1));
  std::string const dir = scratch_dir();
  std::string const path = dir + "/floor.db";
  sqlite3* db = nullptr;
  sqlite3_stmt* ins = nullptr;
  if (dir.empty() || !create_schema(path) || sqlite3_open_v2(path.c_str(), &db, pkt_store::kSqliteOpenFlags, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, pkt_store::kSqlitePragmas, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, kInsertSql, -1, &ins, nullptr) != SQLITE_OK) {
    state.SkipWithError("cannot set up the database");
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
    return;
  }
  traffic tr(nodes, bearers);
  unsigned node = 0;
  uint32_t next = 0;  // next bearer of the current indication
  int64_t tstamp = now_ms();
  bool ok = true;
  for (auto _ : state) {
   for (size_t b = 0; b < kIterRows / kBatchRows && ok; ++b) {
    ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (size_t i = 0; i < kBatchRows && ok; ++i) {
      if (next == 0) {
        tr.tick(node);
        sqlite3_bind_text(ins, 1, kNodeIds[node].data(), static_cast<int>(kNodeIds[node].size()), SQLITE_STATIC);
        sqlite3_bind_int64(ins, 2, tstamp);
      }
      pkt_radio_bearer_stats_t const& rb = tr.rb[node][next];
      pkt_store::bind_sample_bearer(ins, rb);
      ok = sqlite3_step(ins) == SQLITE_DONE;
      sqlite3_reset(ins);
      if (++next == bearers) {
        next = 0;
        if (++node == nodes) {
          node = 0;
          ++tstamp;
        }
      }
    }
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
   }
    if (!ok) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kIterRows));
  sqlite3_finalize(ins);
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
      rows += static_cast<int64_t>(st->append(kNodeIds[node], msg, msg.tstamp));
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
  std::filesystem::remove_all(dir);
}

// The shapes of the end-to-end runs (bench/ingest/e2e.py): below the floor,
// above it, far above it.
void shapes(benchmark::internal::Benchmark* b)
{
  b->ArgNames({"k", "b"})->Args({2, 16})->Args({2, 128})->Args({4, 256});
  b->Iterations(1000000 / kIterRows)->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(floor_sqlite)->Name("floor/sqlite")->Apply(shapes);
BENCHMARK(store_sqlite)->Name("store/sqlite")->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();
