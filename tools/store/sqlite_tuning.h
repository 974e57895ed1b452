#ifndef PKT_SM_SQLITE_TUNING_H
#define PKT_SM_SQLITE_TUNING_H

// How the SQLite store sets up its connection; the ingest benchmark's floor
// uses the same, so that the two measure the same database.
//
// - The connection is used by one thread at a time (opened by the caller,
//   then handed to the writer), so SQLite's own per-call mutexes are skipped.
// - synchronous=NORMAL with WAL: a commit is not synced; the WAL is synced at
//   each checkpoint. A crash of the process loses nothing committed, a power
//   cut at most the transactions since the last checkpoint.
// - A checkpoint every 10000 pages (40 MiB of WAL) instead of 1000: a page of
//   the index that many batches touch is copied into the file once per
//   checkpoint, not once per batch; the WAL is cut back to 64 MiB after it.
// - 64 MiB of page cache: the index's leaf pages of a few thousand bearers
//   stay in memory.
#include <sqlite3.h>

#include "sample_schema.h"

namespace pkt_store {

inline constexpr int kSqliteOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
inline constexpr char kSqlitePragmas[] =
    "PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=10000; PRAGMA journal_size_limit=67108864; "
    "PRAGMA cache_size=-65536";

// Binds one bearer's columns of the samples insert: rnti, rbid, mode, then
// the counters, from parameter 3 on (1 and 2, node_id and tstamp, are bound
// once per indication and survive sqlite3_reset).
inline void bind_sample_bearer(sqlite3_stmt* ins, pkt_radio_bearer_stats_t const& rb)
{
  int col = 3;
  sqlite3_bind_int64(ins, col++, rb.rnti);
  sqlite3_bind_int64(ins, col++, rb.rbid);
  sqlite3_bind_int64(ins, col++, rb.mode);
#define PKT_BIND_(f) sqlite3_bind_int64(ins, col++, rb.f);
  PKT_SAMPLE_COUNTERS(PKT_BIND_)
#undef PKT_BIND_
}

}  // namespace pkt_store

#endif
