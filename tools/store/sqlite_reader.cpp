// The SQLite store, read: one connection, read-only, to a file a RIC may be
// recording into (WAL), seeing what was committed before each statement.

#include <sqlite3.h>

#include "sample_reader.h"
#include "store_backends.h"

namespace pkt_store {
namespace {

// Reads nodes and samples from a recorded SQLite file and hands rows to callbacks. open() must
// succeed before any query: it sets the connection, the label used in error texts and whether
// samples has rx_ms. Most queries then go through prepare() and each(), which owns the statement,
// steps it and finalizes it, with per_node() in between when the caller may name nodes. series()
// instead keeps one prepared statement for the object's life and resets it around each use.
class sqlite_reader final : public sample_reader {
 public:
  ~sqlite_reader() override
  {
    // The statement goes before its connection, since sqlite3_close_v2 keeps a connection alive
    // while statements remain. Both calls accept null, so this also cleans up after an open() that
    // failed halfway.
    sqlite3_finalize(series_q_);
    sqlite3_close_v2(db_);
  }

  bool open(reader_options const& opt, std::string* err)
  {
    path_ = opt.db_path;
    label_ = opt.label.empty() ? "'" + path_ + "'" : opt.label;
    // SQLITE_OPEN_NOMUTEX leaves out SQLite's own locking, so two threads must not use this
    // connection at once. A failed open usually still yields a handle, which holds the message and
    // is closed by the destructor.
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      *err = "cannot open " + label_ + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
      return false;
    }
    sqlite3_busy_timeout(db_, opt.busy_timeout_ms);
    // A writer that died mid-transaction (a RIC killed while it migrated
    // or wrote) leaves a hot journal or a WAL index to rebuild, which a
    // read-only connection may not do. A read-write one that runs queries
    // only does that recovery and changes no row.
    int const probe = sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    // The probe's own result is only the primary code, SQLITE_READONLY; the extended code tells
    // the recovery cases apart and must be read before the connection is closed.
    int const why = sqlite3_extended_errcode(db_);
    if (probe != SQLITE_OK && (why == SQLITE_READONLY_ROLLBACK || why == SQLITE_READONLY_RECOVERY ||
                               why == SQLITE_READONLY_CANTINIT || why == SQLITE_READONLY_CANTLOCK)) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
      // Without SQLITE_OPEN_CREATE, a file that has gone missing since the first open is an error
      // and not a new empty database.
      if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
          sqlite3_exec(db_, "PRAGMA query_only = ON", nullptr, nullptr, nullptr) != SQLITE_OK) {
        *err = "cannot read " + label_ +
               ": a writer stopped in the middle of a transaction and the file needs its "
               "recovery, which needs write access to it and its folder: " +
               sqlite3_errmsg(db_);
        return false;
      }
      // The timeout belongs to a connection, so the second one needs it set again.
      sqlite3_busy_timeout(db_, opt.busy_timeout_ms);
    }
    if (opt.recorded_tables_only) {
      // A view (or a virtual table) can be endless: a reader that goes
      // through every row would never end.
      sqlite3_stmt* kind = nullptr;
      bool table = false;
      // sqlite_master lists a virtual table with type 'table' too, so its CREATE text has to tell
      // it apart. A view fails the first test, a virtual table the second, and a missing samples
      // gives no row; all three leave table false.
      if (sqlite3_prepare_v2(db_,
                             "SELECT type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%' FROM sqlite_master WHERE "
                             "name = 'samples'",
                             -1, &kind, nullptr) == SQLITE_OK &&
          sqlite3_step(kind) == SQLITE_ROW)
        table = sqlite3_column_int(kind, 0) == 1;
      sqlite3_finalize(kind);
      if (!table) {
        *err = "not a recorded database (its samples is not a table)";
        return false;
      }
      // Every column a series names, checked now rather than at the first read.
      if (!prepare_series(err)) return false;
    }
    // A file recorded before rx_ms existed is read as it is.
    sqlite3_stmt* s = prepare("SELECT count(*) FROM pragma_table_info('samples') WHERE name = 'rx_ms'", err);
    if (s == nullptr) return false;
    has_rx_ = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int64(s, 0) > 0;
    sqlite3_finalize(s);
    return true;
  }

  std::string name() const override { return path_; }

  bool nodes(std::vector<stored_node>* out, std::string* err) override
  {
    // A failed prepare() passes null on to each(), which returns false with *err already set. Rows
    // are appended to *out, and those read before a failure stay there.
    return each(prepare("SELECT node_id, address, connected, drops FROM nodes", err), err, [&](sqlite3_stmt* s) {
      stored_node& n = out->emplace_back();
      n.node_id = text(s, 0);
      n.address = text(s, 1);
      n.connected = sqlite3_column_int64(s, 2) != 0;
      n.drops = static_cast<uint64_t>(sqlite3_column_int64(s, 3));
      return true;
    });
  }

  bool knows_node(std::string const& node_id, bool* known, std::string* err) override
  {
    sqlite3_stmt* s = prepare("SELECT 1 FROM nodes WHERE node_id = ?1", err);
    if (s == nullptr) return false;
    sqlite3_bind_text(s, 1, node_id.data(), static_cast<int>(node_id.size()), SQLITE_TRANSIENT);
    *known = false;
    // Stopping at the first row still counts as success, so a true return with *known false means
    // the node is absent.
    return each(s, err, [&](sqlite3_stmt*) {
      *known = true;
      return false;
    });
  }

  bool scan(std::vector<std::string> const& nodes, std::function<void(scan_row const&)> const& f,
            std::string* err) override
  {
    // The literal 0 holds the place of a missing rx_ms, so the column numbers below fit both
    // schemas.
    std::string const cols = std::string("node_id, tstamp, ") + (has_rx_ ? "rx_ms" : "0") +
                             ", rnti, rbid, txpdu_bytes, rxpdu_bytes FROM samples";
    return per_node(nodes, "SELECT " + cols, err, [&](sqlite3_stmt* s) {
      scan_row r;
      // The view points into SQLite's memory, which the next step may reuse: f must copy the id to
      // keep it.
      r.node_id = std::string_view(reinterpret_cast<char const*>(sqlite3_column_text(s, 0)),
                                   static_cast<size_t>(sqlite3_column_bytes(s, 0)));
      r.tstamp = sqlite3_column_int64(s, 1);
      r.rx_ms = sqlite3_column_int64(s, 2);
      r.rnti = sqlite3_column_int64(s, 3);
      r.rbid = sqlite3_column_int64(s, 4);
      r.dl = static_cast<uint32_t>(sqlite3_column_int64(s, 5));
      r.ul = static_cast<uint32_t>(sqlite3_column_int64(s, 6));
      f(r);
      return true;
    });
  }

  bool rows(std::vector<std::string> const& nodes, std::vector<std::string>* header,
            std::function<bool(std::string_view, int64_t const*)> const& f, std::string* err) override
  {
    std::string cols = k_sample_columns;
    // k_sample_columns must contain rx_ms: if find() failed, replace() would throw.
    if (!has_rx_) cols.replace(cols.find("rx_ms"), 5, "0 AS rx_ms");
    sample_header(header);
    int64_t v[k_sample_int_columns];
    return per_node(nodes, "SELECT node_id, " + cols + " FROM samples", err, [&](sqlite3_stmt* s) {
      // Column 0 is node_id, so integer i comes from column i + 1. The array is reused for the
      // next row.
      for (int i = 0; i < k_sample_int_columns; ++i) v[i] = sqlite3_column_int64(s, i + 1);
      return f(std::string_view(reinterpret_cast<char const*>(sqlite3_column_text(s, 0)),
                                static_cast<size_t>(sqlite3_column_bytes(s, 0))),
               v);
    });
  }

  bool bearers(std::string const& node_id, std::function<bool(stored_bearer const&)> const& f,
               std::string* err) override
  {
    sqlite3_stmt* s =
        prepare("SELECT rnti, rbid, min(tstamp) FROM samples WHERE node_id = ?1 GROUP BY rnti, rbid", err);
    if (s == nullptr) return false;
    sqlite3_bind_text(s, 1, node_id.data(), static_cast<int>(node_id.size()), SQLITE_TRANSIENT);
    return each(s, err, [&](sqlite3_stmt* st) {
      stored_bearer b;
      // SQLite types each value, not the column, so a stored text or NULL is possible. Bit i marks
      // column i: a text rbid sets bit 1, value 2. The type is checked before the reads below,
      // which may convert the value.
      for (int i = 0; i < 3; ++i)
        if (sqlite3_column_type(st, i) != SQLITE_INTEGER) b.not_integer |= 1u << i;
      b.rnti = sqlite3_column_int64(st, 0);
      b.rbid = sqlite3_column_int64(st, 1);
      b.first_tstamp = sqlite3_column_int64(st, 2);
      return f(b);
    });
  }

  bool series(series_query const& q, std::function<bool(series_row const&)> const& f, std::string* err) override
  {
    if (series_q_ == nullptr && !prepare_series(err)) return false;
    sqlite3_stmt* const st = series_q_;
    // SQLite refuses to bind to a statement that is mid-run, as it would be if a callback had
    // thrown out of the last call.
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, q.node.data(), static_cast<int>(q.node.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, q.rnti);
    sqlite3_bind_int64(st, 3, q.rbid);
    sqlite3_bind_int64(st, 4, q.from_ms);
    sqlite3_bind_int64(st, 5, q.to_ms);
    // SQLite reads a negative LIMIT as none.
    sqlite3_bind_int64(st, 6, q.limit > INT64_MAX ? -1 : static_cast<sqlite3_int64>(q.limit));
    // A plain cast could turn a huge offset negative, which SQLite reads as 0, and the query would
    // return rows from the start instead of none.
    sqlite3_bind_int64(st, 7, q.offset > INT64_MAX ? INT64_MAX : static_cast<sqlite3_int64>(q.offset));
    series_row r;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      // r is reused for every row, so the mask must be cleared or marks of earlier rows would
      // remain.
      r.not_integer = 0;
      for (int i = 0; i < k_series_columns; ++i) {
        if (sqlite3_column_type(st, i) != SQLITE_INTEGER) {
          // The value becomes 0 and its bit tells it from a real 0: a NULL in column 3 gives a
          // mask of 8. The 64-bit mask limits k_series_columns to 64.
          r.not_integer |= uint64_t{1} << i;
          r.v[i] = 0;
        } else {
          r.v[i] = sqlite3_column_int64(st, i);
        }
      }
      if (!f(r)) {
        rc = SQLITE_DONE;
        break;
      }
    }
    if (rc != SQLITE_DONE) *err = "cannot read " + label_ + ": " + sqlite3_errmsg(db_);
    // A statement left mid-run would keep its read snapshot open, holding back the writer's WAL
    // checkpoints.
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
  }

 private:
  bool prepare_series(std::string* err)
  {
    std::string sql = "SELECT tstamp";
    // Starts at 1 because tstamp is already column 0; series_row::v follows the same numbering.
    for (int i = 1; i < k_series_columns; ++i) sql += std::string(", ") + series_column_name(i);
    // Both time bounds are inclusive: 1000 to 2000 returns rows at 1000 and at 2000. LIMIT and
    // OFFSET count rows after the sort.
    sql +=
        " FROM samples WHERE node_id = ?1 AND rnti = ?2 AND rbid = ?3 AND tstamp BETWEEN ?4 AND ?5"
        " ORDER BY tstamp LIMIT ?6 OFFSET ?7";
    // On failure series_q_ stays null, so a later series() call prepares it again.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &series_q_, nullptr) != SQLITE_OK) {
      *err = std::string("not a recorded database (") + sqlite3_errmsg(db_) + ")";
      return false;
    }
    return true;
  }

  // All rows in arrival order, or node by node through the index.
  template <class F>
  bool per_node(std::vector<std::string> const& nodes, std::string const& select, std::string* err, F&& f)
  {
    // An empty list means every node, not none.
    if (nodes.empty()) return each(prepare(select.c_str(), err), err, f);
    // Each id runs its own statement, so a later node can show rows committed after an earlier one
    // was read, and an id listed twice is read twice.
    for (std::string const& id : nodes) {
      sqlite3_stmt* const s = prepare((select + " WHERE node_id = ?1 ORDER BY tstamp").c_str(), err);
      if (s == nullptr) return false;
      sqlite3_bind_text(s, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      if (!each(s, err, f)) return false;
    }
    return true;
  }

  // Returns null with *err set on failure. Otherwise the caller must finalize the statement or
  // give it to each().
  sqlite3_stmt* prepare(char const* sql, std::string* err)
  {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK)
      *err = "cannot read " + label_ + ": " + sqlite3_errmsg(db_);
    return s;
  }

  // Steps s to its end (or until f returns false); finalizes it.
  template <class F>
  bool each(sqlite3_stmt* s, std::string* err, F&& f)
  {
    if (s == nullptr) return false;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
      if (!f(s)) {
        // A stop asked for by f is reported as success, unlike a step that failed.
        rc = SQLITE_DONE;
        break;
      }
    // Finalizing a statement whose step failed keeps that error on the connection, so the message
    // below still describes it.
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) *err = "cannot read " + label_ + ": " + sqlite3_errmsg(db_);
    return rc == SQLITE_DONE;
  }

  static std::string text(sqlite3_stmt* s, int i)
  {
    auto const* t = reinterpret_cast<char const*>(sqlite3_column_text(s, i));
    // NULL becomes an empty string. The explicit length keeps any zero bytes inside the text.
    return t != nullptr ? std::string(t, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* series_q_ = nullptr;
  std::string path_, label_;
  bool has_rx_ = true;
};

}  // namespace

std::unique_ptr<sample_reader> open_sqlite_reader(reader_options const& opt, std::string* err)
{
  auto r = std::make_unique<sqlite_reader>();
  // On failure the reader is destroyed here, which closes whatever open() had opened.
  if (!r->open(opt, err)) return nullptr;
  return r;
}

}  // namespace pkt_store
