// The SQLite backend: one database file in WAL mode, one writing connection
// (SQLite takes one writer at a time, whatever store_options says).
//
// A batch is one transaction: the node snapshots it carries, then its rows.
// A failed statement rolls the whole transaction back, so a batch that is
// retried was never partly visible and is never written twice.
//
// Which failures are worth a retry: the write lock held by another process
// past the busy timeout, a full disk, an I/O error, an interrupt at the stop
// deadline. The busy timeout is short (a quarter of the stop deadline, at
// most 250 ms), so that the pipeline's backoff, its log lines and the stop
// deadline stay in charge. Anything else (a corrupt or read-only file, a
// table altered under us) stops recording.
//
// Schema (docs/schema.md): `samples` is a rowid table in arrival order with
// one index on (node_id, tstamp, rnti, rbid). Rows arrive in that index's
// order per node, so each batch appends at the index's right edge instead
// of touching one page per bearer; a bearer's series over a time window, the
// latest indication of a node and per-node totals are read from it.
// Files of the earlier schema (no rx_ms, indexed by bearer first) are
// migrated when opened; a file of a later schema is refused.

#include <errno.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline.h"
#include "sample_schema.h"
#include "sqlite_rows_vtab.h"
#include "sqlite_tuning.h"
#include "store_backends.h"
#include "util/sm_check.h"

namespace pkt_store {
namespace {

// user_version of the files this store writes. 0 is the earlier schema
// (or an empty file).
constexpr int k_schema_version = 2;

#define PKT_COL_DECL_(f) ", " #f " INTEGER NOT NULL"
constexpr char k_create_sql[] =
    "CREATE TABLE IF NOT EXISTS nodes("
    "node_id TEXT PRIMARY KEY NOT NULL, ran_function_id INTEGER NOT NULL DEFAULT 0, "
    "short_name TEXT NOT NULL DEFAULT '', address TEXT NOT NULL DEFAULT '', "
    "first_seen_ms INTEGER NOT NULL, last_seen_ms INTEGER NOT NULL, "
    "connected INTEGER NOT NULL DEFAULT 0, drops INTEGER NOT NULL DEFAULT 0, "
    "samples INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS samples(node_id TEXT NOT NULL, tstamp INTEGER NOT NULL, "
    "rnti INTEGER NOT NULL, rbid INTEGER NOT NULL, mode INTEGER NOT NULL" PKT_SAMPLE_COUNTERS(PKT_COL_DECL_)
    ", rx_ms INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS samples_node_time ON samples(node_id, tstamp, rnti, rbid);"
    "PRAGMA user_version=2;";
#undef PKT_COL_DECL_
// The earlier schema: the same columns but rx_ms, which becomes 0
// ("unknown") on its rows, a bearer-first index, and no nodes.samples,
// which is counted once.
constexpr char k_migrate_sql[] =
    "ALTER TABLE samples ADD COLUMN rx_ms INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE nodes ADD COLUMN samples INTEGER NOT NULL DEFAULT 0;"
    "UPDATE nodes SET samples = (SELECT count(*) FROM samples s WHERE s.node_id = nodes.node_id);"
    "DROP INDEX IF EXISTS samples_node_bearer_time;"
    "CREATE INDEX IF NOT EXISTS samples_node_time ON samples(node_id, tstamp, rnti, rbid);"
    "PRAGMA user_version=2;";

// A snapshot: the whole state. Info absent in this run (a node_down of a
// node set up by an earlier run) leaves the stored info alone; first_seen_ms
// is only ever written by the insert; drops add up over runs.
constexpr char k_node_sql[] =
    "INSERT INTO nodes(node_id, ran_function_id, short_name, address, first_seen_ms, last_seen_ms, connected, drops) "
    "VALUES(?1, coalesce(?2, 0), coalesce(?3, ''), coalesce(?4, ''), ?5, ?6, ?7, ?8) "
    "ON CONFLICT(node_id) DO UPDATE SET ran_function_id = coalesce(?2, ran_function_id), "
    "short_name = coalesce(?3, short_name), address = coalesce(?4, address), "
    "last_seen_ms = max(last_seen_ms, ?6), connected = ?7, drops = drops + ?8";
// The rows a batch adds to a node: per-node totals stay one lookup away.
constexpr char k_node_rows_sql[] =
    "INSERT INTO nodes(node_id, first_seen_ms, last_seen_ms, samples) VALUES(?1, ?2, ?2, ?3) "
    "ON CONFLICT(node_id) DO UPDATE SET samples = samples + ?3";

bool retryable(int code)
{
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_INTERRUPT:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL: return true;
    default: return false;
  }
}

// The writer's connection and the statements it keeps prepared.
struct connection {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* node = nullptr;
  sqlite3_stmt* node_rows = nullptr;
  void close()
  {
    sqlite3_finalize(insert);
    sqlite3_finalize(node);
    sqlite3_finalize(node_rows);
    sqlite3_close_v2(db);
    *this = connection{};
  }
};

// Closes the connection and fills *err; the shared tail of every open failure.
bool open_failed(sqlite3* db, std::string const& path, std::string const& what, std::string* err)
{
  *err = "cannot open SQLite database '" + path + "': " + what;
  if (db != nullptr) *err += std::string(": ") + sqlite3_errmsg(db);
  sqlite3_close_v2(db);
  return false;
}

int64_t int_query(sqlite3* db, char const* sql, int64_t fallback)
{
  sqlite3_stmt* s = nullptr;
  int64_t v = fallback;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    v = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return v;
}

// Polled by SQLite during the long statements of a migration: a stop
// signal abandons it (the transaction rolls back, the file stays as it was).
int migration_progress(void* opt)
{
  auto const* o = static_cast<store_options const*>(opt);
  return o->stop_requested && o->stop_requested() ? 1 : 0;
}

// Opens path as this store writes it (WAL, the tuning, the schema checked,
// created or migrated, every node marked disconnected) with the writer's
// statements prepared. False with *err set.
bool connect(store_options const& opt, std::string const& path, connection* out, std::string* err)
{
  sqlite3* db = nullptr;
  // Tables required, none created: nor is the file, when it is missing.
  int const flags = opt.create_schema ? kSqliteOpenFlags : kSqliteOpenFlags & ~SQLITE_OPEN_CREATE;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK)
    return open_failed(db, path,
                       opt.create_schema ? "open" : "open (--no-create-schema: it must exist, with its tables)", err);
  if (sqlite3_db_readonly(db, "main") == 1) {
    sqlite3_close_v2(db);
    return open_failed(nullptr, path, "the file is read-only", err);
  }
  sqlite3_stmt* s = nullptr;
  sqlite3_busy_timeout(db, std::clamp(opt.stop_deadline_ms / 4, 10, 250));

  int64_t const tables = int_query(db, "SELECT count(*) FROM sqlite_master", -1);
  if (tables < 0) return open_failed(db, path, "cannot read it (is it an SQLite database?)", err);
  if (tables == 0 && sqlite3_exec(db, kSqliteNewFilePragmas, nullptr, nullptr, nullptr) != SQLITE_OK)
    return open_failed(db, path, "cannot set up a new file", err);

  // WAL lets readers query while the writer commits.
  bool wal = false;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    auto const* mode = reinterpret_cast<char const*>(sqlite3_column_text(s, 0));
    wal = mode != nullptr && strcmp(mode, "wal") == 0;
  }
  sqlite3_finalize(s);
  if (!wal) return open_failed(db, path, "cannot switch to WAL mode", err);
  if (sqlite3_exec(db, sqlite_pragmas(int_query(db, "PRAGMA page_size", 4096)).c_str(), nullptr, nullptr, nullptr) !=
      SQLITE_OK)
    return open_failed(db, path, "cannot set up the connection", err);

  // One write transaction proves the file writable before anything is
  // accepted, and makes the schema check and a migration atomic.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return open_failed(db, path, "cannot write", err);
  int64_t const version = int_query(db, "PRAGMA user_version", 0);
  // The samples columns as they are: this schema's, the earlier one's (the
  // same without rx_ms) or anything else, which is never written into.
  std::string columns;
  if (sqlite3_prepare_v2(db,
                         "SELECT group_concat(name) FROM (SELECT name FROM pragma_table_info('samples') ORDER BY cid)",
                         -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr)
    columns = reinterpret_cast<char const*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
#define PKT_COL_NAME_(f) "," #f
  std::string const earlier = "node_id,tstamp,rnti,rbid,mode" PKT_SAMPLE_COUNTERS(PKT_COL_NAME_);
#undef PKT_COL_NAME_
  bool const has_samples = !columns.empty();
  bool const has_rx = columns == earlier + ",rx_ms";
  if (has_samples && !has_rx && columns != earlier) {
    sqlite3_close_v2(db);
    return open_failed(nullptr, path, "its samples table is not one this program wrote; record into another --db file",
                       err);
  }
  if (version > k_schema_version)
    return open_failed(db, path,
                       "written by a later pkt-sm-ric (schema version " + std::to_string(version) +
                           "); record with that version or into another --db file",
                       err);
  if (has_samples && !has_rx) {
    if (!opt.create_schema)
      return open_failed(db, path,
                         "its samples table has the earlier schema (no rx_ms); open it once with schema creation "
                         "allowed to migrate it, or record into another --db file",
                         err);
    int64_t const rows = int_query(db, "SELECT count(*) FROM samples", 0);
    fprintf(stderr,
            "pkt_store: SQLite database '%s': migrating %lld rows of the earlier schema (rx_ms added, re-indexed)\n",
            path.c_str(), static_cast<long long>(rows));
    sqlite3_progress_handler(db, 10000, migration_progress, const_cast<store_options*>(&opt));
    int const rc = sqlite3_exec(db, k_migrate_sql, nullptr, nullptr, nullptr);
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    if (rc == SQLITE_INTERRUPT) {
      sqlite3_close_v2(db);  // rolls the migration back
      return open_failed(nullptr, path, "the migration was stopped by a signal; the file is as it was", err);
    }
    if (rc != SQLITE_OK) return open_failed(db, path, "cannot migrate the earlier schema", err);
  }
  if (opt.create_schema && sqlite3_exec(db, k_create_sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    return open_failed(db, path, "cannot create the tables", err);
  // A node still marked connected was left so by a RIC that did not stop
  // cleanly (killed, a power cut): this run connects nobody yet.
  sqlite3_exec(db, "UPDATE nodes SET connected = 0 WHERE connected <> 0", nullptr, nullptr, nullptr);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return open_failed(db, path, "cannot write", err);

  // Preparing the statements checks that the tables have the columns this
  // store writes (with create_schema off, that they exist at all).
  connection c;
  c.db = db;
  std::string const insert_sql = sample_insert_select_sql();
  if (register_rows_vtab(db) != SQLITE_OK ||
      sqlite3_prepare_v3(db, insert_sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &c.insert, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(db, k_node_sql, -1, SQLITE_PREPARE_PERSISTENT, &c.node, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(db, k_node_rows_sql, -1, SQLITE_PREPARE_PERSISTENT, &c.node_rows, nullptr) != SQLITE_OK) {
    std::string const why = sqlite3_errmsg(db);
    c.close();
    return open_failed(nullptr, path, "the tables do not match the sample schema: " + why, err);
  }
  *out = c;
  return true;
}

// Which file a path names.
struct file_id {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(file_id const&) const = default;
};

// 0 with *id set, or the errno of stat.
int identify(std::string const& path, file_id* id)
{
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return errno;
  *id = {st.st_dev, st.st_ino};
  return 0;
}

class sqlite_writer final : public batch_writer {
 public:
  sqlite_writer(connection c, std::string path, store_options const& opt, file_id id)
      : c_(c), path_(std::move(path)), opt_(opt), id_(id)
  {
  }
  ~sqlite_writer() override
  {
    // A file removed after the last batch (or in a run that wrote none) is
    // made again here, before the connection that holds it goes.
    file_id now{};
    if (c_.db != nullptr && identify(path_, &now) == ENOENT) {
      std::string why;
      if (recreate(&why))
        fprintf(stderr, "pkt_store: SQLite database '%s' was removed under the RIC: made again at its path at close\n",
                path_.c_str());
      else
        fprintf(stderr, "pkt_store: SQLite database '%s' was removed under the RIC and could not be made again: %s\n",
                path_.c_str(), why.c_str());
    }
    // The last connection to close checkpoints the WAL into the file; one
    // that truncates it first leaves every row in the main file even when
    // a reader still holds the database open.
    if (c_.db != nullptr) sqlite3_exec(c_.db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    c_.close();
  }
  sqlite_writer(sqlite_writer const&) = delete;
  sqlite_writer& operator=(sqlite_writer const&) = delete;

  write_result write(sealed_batch& b) override
  {
    if (write_result r = check_file(); r.status != write_status::ok) return r;
    bool ok = exec("BEGIN IMMEDIATE");
    for (node_snapshot const& s : b.nodes) {
      if (!ok) break;
      ok = write_node(b.node_id(s.node), s);
    }
    per_node_.clear();
    for (queued_indication const& ind : b.inds) {
      if (!ok) break;
      ok = insert_rows(b.node_id(ind.node), ind);
      auto it =
          std::find_if(per_node_.begin(), per_node_.end(), [&](node_count const& p) { return p.node == ind.node; });
      if (it == per_node_.end())
        per_node_.push_back({ind.node, ind.rows.size(), ind.rx_ms});
      else
        it->rows += ind.rows.size();
    }
    for (node_count const& n : per_node_) {
      if (!ok) break;
      std::string const& id = b.node_id(n.node);
      sqlite3_bind_text(c_.node_rows, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      sqlite3_bind_int64(c_.node_rows, 2, n.rx_ms);
      sqlite3_bind_int64(c_.node_rows, 3, static_cast<int64_t>(n.rows));
      ok = sqlite3_step(c_.node_rows) == SQLITE_DONE;
      sqlite3_reset(c_.node_rows);
    }
    ok = ok && exec("COMMIT");
    if (ok) return {};
    int const code = sqlite3_extended_errcode(c_.db);
    write_result r;
    r.status = retryable(code) ? write_status::retry : write_status::fail;
    r.error = sqlite3_errmsg(c_.db);
    if (!sqlite3_get_autocommit(c_.db)) exec("ROLLBACK");
    return r;
  }

  void interrupt() override
  {
    std::lock_guard lk(db_mu_);
    if (c_.db != nullptr) sqlite3_interrupt(c_.db);
  }

 private:
  // The file this connection writes is still the one at the path. A file
  // removed under the RIC is made again at the path from the open
  // connection, which still holds every page of it; a file replaced or
  // renamed stops recording (its rows are wherever it went). Either is one
  // line, and no row is ever counted as stored in a file that is gone.
  write_result check_file()
  {
    if (c_.db == nullptr) return {write_status::fail, "the database file could not be made again after its removal"};
    file_id now{};
    int const e = identify(path_, &now);
    if (e == 0 && now == id_) return {};
    if (e != 0 && e != ENOENT) return {write_status::retry, "cannot check the file: " + std::string(strerror(e))};
    if (e == 0)
      return {write_status::fail,
              "the file at the path is no longer the one this RIC opened (replaced or renamed under it); the rows "
              "written so far are in the file where it went"};
    std::string why;
    if (!recreate(&why)) return {write_status::fail, "the file was removed and could not be made again: " + why};
    fprintf(stderr,
            "pkt_store: SQLite database '%s' was removed under the RIC: made again at its path from the open "
            "connection, with every row written so far; recording goes on\n",
            path_.c_str());
    return {};
  }

  bool recreate(std::string* why)
  {
    // A copy beside the path, then linked into place: the path never names
    // a half-written file, and a file someone else made there meanwhile is
    // not replaced.
    std::string const tmp = path_ + ".recreating";
    unlink(tmp.c_str());
    sqlite3* dst = nullptr;
    bool ok = sqlite3_open_v2(tmp.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    if (ok) {
      sqlite3_backup* const bk = sqlite3_backup_init(dst, "main", c_.db, "main");
      ok = bk != nullptr && sqlite3_backup_step(bk, -1) == SQLITE_DONE;
      ok = sqlite3_backup_finish(bk) == SQLITE_OK && ok;
      if (!ok) *why = sqlite3_errmsg(dst);
    } else {
      *why = sqlite3_errmsg(dst);
    }
    sqlite3_close_v2(dst);
    if (!ok) {
      unlink(tmp.c_str());
      return false;
    }
    {
      // Closing the old connection removes the WAL and shared-memory names
      // it owns; the new file gets its own.
      std::lock_guard lk(db_mu_);
      c_.close();
    }
    if (link(tmp.c_str(), path_.c_str()) != 0) {
      *why = std::string("cannot link it into place: ") + strerror(errno);
      unlink(tmp.c_str());
      return false;
    }
    unlink(tmp.c_str());
    connection fresh;
    if (!connect(opt_, path_, &fresh, why)) return false;
    file_id id{};
    if (identify(path_, &id) != 0) {
      fresh.close();
      *why = "the new file vanished";
      return false;
    }
    std::lock_guard lk(db_mu_);
    c_ = fresh;
    id_ = id;
    return true;
  }

  // One statement per indication (sqlite_rows_vtab.h).
  bool insert_rows(std::string const& node_id, queued_indication const& ind)
  {
    sqlite3_stmt* const s = c_.insert;
    sqlite3_bind_text(s, 1, node_id.data(), static_cast<int>(node_id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, ind.tstamp);
    sqlite3_bind_int64(s, 3, ind.rx_ms);
    sqlite3_bind_pointer(s, 4, const_cast<pkt_radio_bearer_stats_t*>(ind.rows.data()), k_rows_pointer_type, nullptr);
    sqlite3_bind_int64(s, 5, static_cast<int64_t>(ind.rows.size()));
    int const rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
  }

  bool write_node(std::string const& id, node_snapshot const& n)
  {
    sqlite3_stmt* const s = c_.node;
    sqlite3_bind_text(s, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    if (n.has_info) {
      sqlite3_bind_int64(s, 2, n.info.ran_function_id);
      sqlite3_bind_text(s, 3, n.info.short_name.data(), static_cast<int>(n.info.short_name.size()), SQLITE_STATIC);
      sqlite3_bind_text(s, 4, n.info.address.data(), static_cast<int>(n.info.address.size()), SQLITE_STATIC);
    } else {
      for (int i = 2; i <= 4; ++i) sqlite3_bind_null(s, i);
    }
    sqlite3_bind_int64(s, 5, n.first_seen_ms);
    sqlite3_bind_int64(s, 6, n.last_seen_ms);
    sqlite3_bind_int(s, 7, n.connected ? 1 : 0);
    sqlite3_bind_int64(s, 8, static_cast<int64_t>(n.new_drops));
    int const rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rc == SQLITE_DONE;
  }

  bool exec(char const* sql) { return sqlite3_exec(c_.db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  struct node_count {
    uint32_t node;
    uint64_t rows;
    int64_t rx_ms;
  };

  connection c_;
  std::mutex db_mu_;  // c_.db against interrupt() from another thread, while it is swapped
  std::string const path_;
  store_options const opt_;
  file_id id_;
  std::vector<node_count> per_node_;
};

class sqlite_backend final : public store_backend {
 public:
  explicit sqlite_backend(std::unique_ptr<sqlite_writer> w, std::string path) : w_(std::move(w)), path_(std::move(path))
  {
  }
  std::string describe() const override { return "SQLite database '" + path_ + "'"; }
  char const* thread_name() const override { return "pkt-sqlite"; }
  std::vector<std::unique_ptr<batch_writer>> writers(unsigned, std::string*) override
  {
    std::vector<std::unique_ptr<batch_writer>> v;
    v.push_back(std::move(w_));
    return v;
  }

 private:
  std::unique_ptr<sqlite_writer> w_;
  std::string path_;
};

}  // namespace

std::unique_ptr<sample_store> open_sqlite_store(store_options const& opt, std::string* err)
{
  SM_CHECK(err != nullptr);
  sqlite_process_setup();
  connection c;
  if (!connect(opt, opt.db_path, &c, err)) return nullptr;
  file_id id{};
  if (identify(opt.db_path, &id) != 0) {
    c.close();
    *err = "cannot open SQLite database '" + opt.db_path + "': it vanished while being opened";
    return nullptr;
  }
  store_options o = opt;
  o.stop_requested = nullptr;  // for the open only; the writer runs on its own thread
  auto backend = std::make_unique<sqlite_backend>(std::make_unique<sqlite_writer>(c, opt.db_path, o, id), opt.db_path);
  return make_pipeline_store(std::move(backend), opt, err);
}

}  // namespace pkt_store
