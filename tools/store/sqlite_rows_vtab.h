#ifndef PKT_SM_SQLITE_ROWS_VTAB_H
#define PKT_SM_SQLITE_ROWS_VTAB_H

// pkt_rows(ptr, n): a table-valued function over an array of decoded bearer
// records in memory, so that one indication goes into samples as one
// INSERT ... SELECT ... FROM pkt_rows(?, ?) instead of one bind per column
// per row. Only the writer's connection registers it, and the pointer only
// travels through sqlite3_bind_pointer under its own type name: SQL text
// (a reader's query, a crafted string) cannot hand it an address.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "sample_schema.h"

namespace pkt_store {

inline constexpr char k_rows_pointer_type[] = "pkt_radio_bearer_stats";

namespace rows_vtab {

struct cursor {
  sqlite3_vtab_cursor base;  // first: SQLite sees this
  pkt_radio_bearer_stats_t const* rb;
  sqlite3_int64 n;
  sqlite3_int64 i;
};

#define PKT_VT_OFFSET_(f) offsetof(pkt_radio_bearer_stats_t, f),
inline constexpr size_t k_counter_offsets[] = {PKT_SAMPLE_COUNTERS(PKT_VT_OFFSET_)};
#undef PKT_VT_OFFSET_
inline constexpr int k_counters = static_cast<int>(sizeof k_counter_offsets / sizeof k_counter_offsets[0]);
inline constexpr int k_col_ptr = 3 + k_counters;
inline constexpr int k_col_n = k_col_ptr + 1;

inline int connect(sqlite3* db, void*, int, char const* const*, sqlite3_vtab** out, char**)
{
#define PKT_VT_COL_(f) ", " #f
  int const rc = sqlite3_declare_vtab(
      db, "CREATE TABLE x(rnti, rbid, mode" PKT_SAMPLE_COUNTERS(PKT_VT_COL_) ", ptr HIDDEN, n HIDDEN)");
#undef PKT_VT_COL_
  if (rc != SQLITE_OK) return rc;
  auto* v = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (v == nullptr) return SQLITE_NOMEM;
  memset(v, 0, sizeof *v);
  *out = v;
  return SQLITE_OK;
}

inline int disconnect(sqlite3_vtab* v)
{
  sqlite3_free(v);
  return SQLITE_OK;
}

// Both hidden arguments are required, by equality.
inline int best_index(sqlite3_vtab*, sqlite3_index_info* info)
{
  int ptr = -1, n = -1;
  for (int i = 0; i < info->nConstraint; ++i) {
    auto const& c = info->aConstraint[i];
    if (!c.usable || c.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
    if (c.iColumn == k_col_ptr) ptr = i;
    if (c.iColumn == k_col_n) n = i;
  }
  if (ptr < 0 || n < 0) return SQLITE_CONSTRAINT;
  info->aConstraintUsage[ptr].argvIndex = 1;
  info->aConstraintUsage[ptr].omit = 1;
  info->aConstraintUsage[n].argvIndex = 2;
  info->aConstraintUsage[n].omit = 1;
  info->estimatedCost = 1;
  info->estimatedRows = 1000;
  return SQLITE_OK;
}

inline int open(sqlite3_vtab*, sqlite3_vtab_cursor** out)
{
  auto* c = static_cast<cursor*>(sqlite3_malloc(sizeof(cursor)));
  if (c == nullptr) return SQLITE_NOMEM;
  memset(c, 0, sizeof *c);
  *out = &c->base;
  return SQLITE_OK;
}

inline int close(sqlite3_vtab_cursor* c)
{
  sqlite3_free(c);
  return SQLITE_OK;
}

inline int filter(sqlite3_vtab_cursor* base, int, char const*, int argc, sqlite3_value** argv)
{
  auto* c = reinterpret_cast<cursor*>(base);
  c->rb = argc == 2 ? static_cast<pkt_radio_bearer_stats_t const*>(sqlite3_value_pointer(argv[0], k_rows_pointer_type))
                    : nullptr;
  c->n = c->rb != nullptr ? sqlite3_value_int64(argv[1]) : 0;
  if (c->n < 0) c->n = 0;
  c->i = 0;
  return SQLITE_OK;
}

inline int next(sqlite3_vtab_cursor* base)
{
  ++reinterpret_cast<cursor*>(base)->i;
  return SQLITE_OK;
}

inline int eof(sqlite3_vtab_cursor* base)
{
  auto* c = reinterpret_cast<cursor*>(base);
  return c->i >= c->n;
}

inline int column(sqlite3_vtab_cursor* base, sqlite3_context* ctx, int col)
{
  auto* c = reinterpret_cast<cursor*>(base);
  pkt_radio_bearer_stats_t const& rb = c->rb[c->i];
  if (col == 0) {
    sqlite3_result_int64(ctx, rb.rnti);
  } else if (col == 1) {
    sqlite3_result_int64(ctx, rb.rbid);
  } else if (col == 2) {
    sqlite3_result_int64(ctx, rb.mode);
  } else if (col < k_col_ptr) {
    uint32_t v;
    memcpy(&v, reinterpret_cast<unsigned char const*>(&rb) + k_counter_offsets[col - 3], sizeof v);
    sqlite3_result_int64(ctx, v);
  } else {
    sqlite3_result_null(ctx);
  }
  return SQLITE_OK;
}

inline int rowid(sqlite3_vtab_cursor* base, sqlite3_int64* out)
{
  *out = reinterpret_cast<cursor*>(base)->i;
  return SQLITE_OK;
}

// No xCreate: eponymous only, it cannot be made a table of the file.
inline sqlite3_module const k_module = {
    .iVersion = 0,
    .xCreate = nullptr,
    .xConnect = connect,
    .xBestIndex = best_index,
    .xDisconnect = disconnect,
    .xDestroy = disconnect,
    .xOpen = open,
    .xClose = close,
    .xFilter = filter,
    .xNext = next,
    .xEof = eof,
    .xColumn = column,
    .xRowid = rowid,
    .xUpdate = nullptr,
    .xBegin = nullptr,
    .xSync = nullptr,
    .xCommit = nullptr,
    .xRollback = nullptr,
    .xFindFunction = nullptr,
    .xRename = nullptr,
    .xSavepoint = nullptr,
    .xRelease = nullptr,
    .xRollbackTo = nullptr,
    .xShadowName = nullptr,
};

}  // namespace rows_vtab

// Registers pkt_rows on the writer's connection.
inline int register_rows_vtab(sqlite3* db)
{
  return sqlite3_create_module(db, "pkt_rows", &rows_vtab::k_module, nullptr);
}

// One indication's rows: ?1 node_id, ?2 tstamp, ?3 rx_ms, then
// sqlite3_bind_pointer(?4, rows, k_rows_pointer_type) and ?5 their count.
inline std::string sample_insert_select_sql()
{
#define PKT_COL_NAME_(f) ", " #f
  return "INSERT OR FAIL INTO samples(node_id, tstamp, rx_ms, rnti, rbid, mode" PKT_SAMPLE_COUNTERS(
      PKT_COL_NAME_) ") SELECT ?1, ?2, ?3, rnti, rbid, mode" PKT_SAMPLE_COUNTERS(PKT_COL_NAME_) " FROM pkt_rows(?4, "
                                                                                                "?5)";
#undef PKT_COL_NAME_
}

}  // namespace pkt_store

#endif
