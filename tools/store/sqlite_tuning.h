#ifndef PKT_SM_SQLITE_TUNING_H
#define PKT_SM_SQLITE_TUNING_H

// How the SQLite store sets up its connection and writes its rows; the
// ingest benchmark's floor uses the same, so that the two measure the same
// database. Chosen by bench/ingest (bench/results/ingest.md).
//
// - The connection is used by one thread at a time (opened by the caller,
//   then handed to the writer), so SQLite's own per-call mutexes are skipped;
//   so is its global memory accounting (a mutex on every allocation), turned
//   off once per process before SQLite starts.
// - 16 KiB pages for a new file (set before it switches to WAL): a batch
//   appends to few, fuller pages.
// - synchronous=NORMAL with WAL: a commit is not synced; the WAL is synced at
//   each checkpoint. A crash of the process loses nothing committed, a power
//   cut at most the transactions since the last checkpoint.
// - The WAL is bounded in bytes, not only in pages: a checkpoint once it
//   holds 8 MiB (512 pages of 16 KiB; at most 2,500 pages of a smaller
//   size), and it is cut back to 8 MiB after one. The bound in pages alone
//   (2,500 pages, 40 MiB at 16 KiB) let the WAL fill a small volume before
//   its first checkpoint. The writer truncates it at close. 64 MiB of page
//   cache.
// - Rows go in as INSERT OR FAIL of k_rows_per_insert rows at a time: one
//   statement step per 16 rows, and no statement journal (OR FAIL keeps
//   the rows before a failing one; the transaction is rolled back anyway).
#include <sqlite3.h>

#include <string>

#include "sample_schema.h"

namespace pkt_store {

inline constexpr int kSqliteOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
inline constexpr char kSqliteNewFilePragmas[] = "PRAGMA page_size=16384";
inline constexpr long long kSqliteWalBytes = 8ll << 20;
inline constexpr long long kSqliteWalMaxPages = 2500;

// The connection's pragmas for a file of page_size bytes a page.
inline std::string sqlite_pragmas(long long page_size)
{
  long long pages = kSqliteWalBytes / (page_size > 0 ? page_size : 4096);
  pages = pages < 1 ? 1 : pages > kSqliteWalMaxPages ? kSqliteWalMaxPages : pages;
  return "PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=" + std::to_string(pages) +
         "; PRAGMA journal_size_limit=" + std::to_string(kSqliteWalBytes) + "; PRAGMA cache_size=-65536";
}

// Before the first SQLite call of the process; harmless (refused) after it.
inline void sqlite_process_setup()
{
  static bool const done = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)done;
}

inline constexpr int k_rows_per_insert = 16;
// Parameters ?1 node_id, ?2 tstamp, ?3 rx_ms are shared by every row of a
// statement (they are one indication's); each row then has its own rnti,
// rbid, mode and counters.
inline constexpr int k_params_per_row = 3 + 30;

// "INSERT OR FAIL INTO samples(...) VALUES (...), ..." for rows rows.
inline std::string sample_insert_sql(int rows)
{
#define PKT_COL_NAME_(f) ", " #f
#define PKT_COL_PARAM_(f) ", ?"
  std::string sql = "INSERT OR FAIL INTO samples(node_id, tstamp, rx_ms, rnti, rbid, mode" PKT_SAMPLE_COUNTERS(
      PKT_COL_NAME_) ") VALUES";
  for (int r = 0; r < rows; ++r) {
    sql += r == 0 ? "" : ",";
    sql += r == 0 ? "(?1, ?2, ?3, ?4, ?, ?" PKT_SAMPLE_COUNTERS(PKT_COL_PARAM_) ")"
                  : "(?1, ?2, ?3, ?, ?, ?" PKT_SAMPLE_COUNTERS(PKT_COL_PARAM_) ")";
  }
#undef PKT_COL_NAME_
#undef PKT_COL_PARAM_
  return sql;
}

// Binds the row-th bearer of a sample_insert_sql statement.
inline void bind_sample_bearer(sqlite3_stmt* ins, int row, pkt_radio_bearer_stats_t const& rb)
{
  int col = 4 + row * k_params_per_row;
  sqlite3_bind_int64(ins, col++, rb.rnti);
  sqlite3_bind_int64(ins, col++, rb.rbid);
  sqlite3_bind_int64(ins, col++, rb.mode);
#define PKT_BIND_(f) sqlite3_bind_int64(ins, col++, rb.f);
  PKT_SAMPLE_COUNTERS(PKT_BIND_)
#undef PKT_BIND_
}

}  // namespace pkt_store

#endif
