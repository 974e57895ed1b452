// The SQLite store: one database file in WAL mode, written by one thread.
//
// The network thread only copies rows into a bounded queue; the writer
// thread moves them into a batch and commits the batch in one transaction
// through one prepared statement once it holds batch_rows rows or
// batch_ms have passed since its first entry (or a flush or close asks).
// Memory held for rows is therefore at most queue_rows in the queue plus
// the batch being written. There is one writer whatever store_options
// says: SQLite takes one writing connection at a time.
//
// An indication is accepted whole or dropped whole, so a stored indication
// always has all its bearers. Drops are counted against the node at once
// and reach nodes.drops with the next commit; after a write error nothing
// more is written, and every row accepted or offered later is a drop.
//
// Node events travel through the same queue as the rows, so a node's row in
// `nodes` is written before its samples and its disconnection after them.
// A node has at most one event in the queue: a later event only updates the
// state that the queued one will write, which keeps a peer that reconnects
// in a loop from growing the queue.

#include <pthread.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sample_schema.h"
#include "sqlite_tuning.h"
#include "store_backends.h"
#include "util/sm_check.h"

namespace pkt_store {
namespace {

// Commit time minus a peer's time stamp in microseconds, saturated: the
// stamp is whatever the RAN sent.
int64_t latency_us(int64_t commit_us, int64_t tstamp_ms)
{
  int64_t stamp_us = 0;
  int64_t lat = 0;
  if (__builtin_mul_overflow(tstamp_ms, 1000, &stamp_us)) return tstamp_ms < 0 ? INT64_MAX : 0;
  if (__builtin_sub_overflow(commit_us, stamp_us, &lat)) return stamp_us < 0 ? INT64_MAX : 0;
  return lat;
}

int64_t wall_us()
{
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Commit latencies in microseconds, log-linear: exact below 32 us, then 32
// buckets per power of two, so a percentile is off by at most 1/64 of its
// value. Negative latencies (a RAN clock ahead of ours) count as 0.
class latency_histogram {
 public:
  void add(int64_t us, uint64_t n)
  {
    counts_[index(us < 0 ? 0 : static_cast<uint64_t>(us))] += n;
    total_ += n;
  }

  // The q-quantile in milliseconds (midpoint of its bucket); 0 when empty.
  double quantile_ms(double q) const
  {
    if (total_ == 0) return 0;
    uint64_t const rank = std::max<uint64_t>(1, static_cast<uint64_t>(q * static_cast<double>(total_) + 0.999999));
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank) return midpoint_us(i) / 1000.0;
    }
    return midpoint_us(counts_.size() - 1) / 1000.0;
  }

 private:
  static constexpr unsigned kSubBits = 5;
  static constexpr uint64_t kSub = uint64_t{1} << kSubBits;

  // For v >= 32 with top bit e: the octave e - 4 (>= 1) and the next five
  // bits below the top one; below 32 the value itself. Indices are
  // contiguous: v = 32..63 maps to 32..63.
  static size_t index(uint64_t v)
  {
    if (v < kSub) return static_cast<size_t>(v);
    unsigned const e = static_cast<unsigned>(std::bit_width(v)) - 1;
    return static_cast<size_t>(((e - kSubBits + 1) << kSubBits) + ((v >> (e - kSubBits)) & (kSub - 1)));
  }
  static double midpoint_us(size_t i)
  {
    if (i < kSub) return static_cast<double>(i);
    unsigned const e = static_cast<unsigned>(i >> kSubBits) + kSubBits - 1;
    double const width = static_cast<double>(uint64_t{1} << (e - kSubBits));
    return static_cast<double>(kSub + (i & (kSub - 1))) * width + width / 2;
  }

  std::array<uint64_t, (64 - kSubBits + 1) << kSubBits> counts_{};
  uint64_t total_ = 0;
};

// A node as the store knows it; created on first mention and kept until the
// store is destroyed, so queue items and the writer may point at it.
struct node_rec {
  explicit node_rec(std::string_view id_) : id(id_) {}
  std::string const id;

  // Guarded by the store's queue mutex: the state the node's next queued
  // event writes.
  node_info info;
  bool has_info = false;
  bool seen = false;  // first_seen_ms is set
  bool connected = false;
  int64_t first_seen_ms = 0;
  int64_t last_seen_ms = 0;
  bool event_queued = false;

  // Written by the network thread, read by the writer and counters().
  std::atomic<int64_t> last_ms{0};  // latest event or append of this run
  std::atomic<uint64_t> stored{0};
  std::atomic<uint64_t> dropped{0};

  // Writer thread only: what nodes.drops already holds of this run's drops,
  // and the newest append time among the rows of the batch being written.
  uint64_t drops_written = 0;
  int64_t batch_last_ms = 0;
  bool in_batch = false;
};

// One queue entry: the rows of one indication, or a node's event.
struct queue_item {
  node_rec* node = nullptr;
  bool node_event = false;
  int64_t tstamp = 0;
  int64_t now_ms = 0;
  std::vector<pkt_radio_bearer_stats_t> rows;
  // A node event's state, copied from the node when the writer takes it.
  node_info info;
  bool has_info = false;
  bool connected = false;
  int64_t first_seen_ms = 0;
  int64_t last_seen_ms = 0;
};

// SQL text built from the column list, so the insert and the table cannot
// disagree with the record.
#define PKT_COL_DECL_(f) ", " #f " INTEGER NOT NULL"
#define PKT_COL_NAME_(f) ", " #f
#define PKT_COL_PARAM_(f) ", ?"
constexpr char kCreateSql[] =
    "CREATE TABLE IF NOT EXISTS nodes("
    "node_id TEXT PRIMARY KEY NOT NULL, ran_function_id INTEGER NOT NULL DEFAULT 0, "
    "short_name TEXT NOT NULL DEFAULT '', address TEXT NOT NULL DEFAULT '', "
    "first_seen_ms INTEGER NOT NULL, last_seen_ms INTEGER NOT NULL, "
    "connected INTEGER NOT NULL DEFAULT 0, drops INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS samples(node_id TEXT NOT NULL, tstamp INTEGER NOT NULL, "
    "rnti INTEGER NOT NULL, rbid INTEGER NOT NULL, mode INTEGER NOT NULL" PKT_SAMPLE_COUNTERS(PKT_COL_DECL_) ");"
    "CREATE INDEX IF NOT EXISTS samples_node_bearer_time ON samples(node_id, rnti, rbid, tstamp);";
constexpr char kInsertSql[] = "INSERT INTO samples(node_id, tstamp, rnti, rbid, mode" PKT_SAMPLE_COUNTERS(
    PKT_COL_NAME_) ") VALUES(?, ?, ?, ?, ?" PKT_SAMPLE_COUNTERS(PKT_COL_PARAM_) ")";
#undef PKT_COL_DECL_
#undef PKT_COL_NAME_
#undef PKT_COL_PARAM_

// A node event: the whole state. Info absent in this run (a node_down of a
// node set up by an earlier run) leaves the stored info alone; first_seen_ms
// is only ever written by the insert.
constexpr char kNodeStateSql[] =
    "INSERT INTO nodes(node_id, ran_function_id, short_name, address, first_seen_ms, last_seen_ms, connected) "
    "VALUES(?1, coalesce(?2, 0), coalesce(?3, ''), coalesce(?4, ''), ?5, ?6, ?7) "
    "ON CONFLICT(node_id) DO UPDATE SET ran_function_id = coalesce(?2, ran_function_id), "
    "short_name = coalesce(?3, short_name), address = coalesce(?4, address), "
    "last_seen_ms = max(last_seen_ms, ?6), connected = ?7";
// With every batch and at close: the node was seen at ?2, has ?4 more drops;
// ?3 = 0 marks it disconnected, 1 leaves the flag as it is.
constexpr char kNodeTouchSql[] =
    "INSERT INTO nodes(node_id, first_seen_ms, last_seen_ms, connected, drops) VALUES(?1, ?2, ?2, ?3, ?4) "
    "ON CONFLICT(node_id) DO UPDATE SET last_seen_ms = max(last_seen_ms, ?2), "
    "connected = min(connected, ?3), drops = drops + ?4";

// Every dictionary lookup by string_view without building a string.
struct id_hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class sqlite_store final : public sample_store {
 public:
  sqlite_store(store_options const& opt, sqlite3* db, sqlite3_stmt* insert, sqlite3_stmt* node_state,
               sqlite3_stmt* node_touch)
      : opt_(opt), db_(db), insert_(insert), node_state_(node_state), node_touch_(node_touch)
  {
    writer_ = std::thread([this] { writer_main(); });
  }
  ~sqlite_store() override { close(); }
  sqlite_store(sqlite_store const&) = delete;
  sqlite_store& operator=(sqlite_store const&) = delete;

  void node_up(node_info const& node, int64_t now_ms) override
  {
    SM_CHECK(!closed_);
    node_rec* const n = find_or_add(node.node_id);
    n->last_ms.store(std::max(n->last_ms.load(std::memory_order_relaxed), now_ms), std::memory_order_relaxed);
    std::lock_guard lk(mu_);
    n->info = node;
    n->has_info = true;
    if (!n->seen) n->first_seen_ms = now_ms;
    n->seen = true;
    n->connected = true;
    n->last_seen_ms = std::max(n->last_seen_ms, now_ms);
    queue_node_event(n);
  }

  void node_down(std::string_view node_id, int64_t now_ms) override
  {
    SM_CHECK(!closed_);
    node_rec* const n = find_or_add(node_id);
    n->last_ms.store(std::max(n->last_ms.load(std::memory_order_relaxed), now_ms), std::memory_order_relaxed);
    std::lock_guard lk(mu_);
    if (!n->seen) n->first_seen_ms = now_ms;
    n->seen = true;
    n->connected = false;
    n->last_seen_ms = std::max(n->last_seen_ms, now_ms);
    queue_node_event(n);
  }

  size_t append(std::string_view node_id, pkt_ind_msg_t const& msg, int64_t now_ms) override
  {
    SM_CHECK(!closed_);
    SM_CHECK(msg.len == 0 || msg.rb != nullptr);
    node_rec* const n = find_or_add(node_id);
    n->last_ms.store(std::max(n->last_ms.load(std::memory_order_relaxed), now_ms), std::memory_order_relaxed);
    if (msg.len == 0) return 0;
    size_t const len = msg.len;
    {
      std::lock_guard lk(mu_);
      if (failed_.load(std::memory_order_relaxed) || len > opt_.queue_rows - queued_rows_) {
        n->dropped.fetch_add(len, std::memory_order_relaxed);
        return 0;
      }
      queued_rows_ += len;  // reserved; the copy is made outside the lock
    }
    accepted_.fetch_add(len, std::memory_order_relaxed);
    queue_item it;
    it.node = n;
    it.tstamp = msg.tstamp;
    it.now_ms = now_ms;
    it.rows.assign(msg.rb, msg.rb + len);
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(it));
      ++enqueued_;
    }
    work_cv_.notify_one();
    return len;
  }

  void flush() override
  {
    SM_CHECK(!closed_);
    std::unique_lock lk(mu_);
    uint64_t const target = enqueued_;
    flush_target_ = std::max(flush_target_, target);
    work_cv_.notify_one();
    done_cv_.wait(lk, [&] { return done_ >= target; });
  }

  store_counters counters() const override
  {
    store_counters c;
    for (auto const& n : nodes_) {
      node_counters nc;
      nc.node_id = n->id;
      nc.samples_stored = n->stored.load(std::memory_order_relaxed);
      nc.samples_dropped = n->dropped.load(std::memory_order_relaxed);
      c.samples_stored += nc.samples_stored;
      c.samples_dropped += nc.samples_dropped;
      c.nodes.push_back(std::move(nc));
    }
    uint64_t const settled = c.samples_stored + lost_after_accept_.load(std::memory_order_relaxed);
    uint64_t const accepted = accepted_.load(std::memory_order_relaxed);
    c.samples_queued = accepted > settled ? accepted - settled : 0;
    c.batches = batches_.load(std::memory_order_relaxed);
    std::lock_guard lk(stats_mu_);
    c.latency_p50_ms = latency_.quantile_ms(0.50);
    c.latency_p99_ms = latency_.quantile_ms(0.99);
    c.failed = failed_.load(std::memory_order_relaxed);
    c.error = error_;
    return c;
  }

  void close() override
  {
    if (closed_) return;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    work_cv_.notify_one();
    writer_.join();
    sqlite3_finalize(insert_);
    sqlite3_finalize(node_state_);
    sqlite3_finalize(node_touch_);
    // The last connection to close checkpoints the WAL into the file.
    sqlite3_close_v2(db_);
    closed_ = true;
  }

 private:
  node_rec* find_or_add(std::string_view id)
  {
    auto it = by_id_.find(id);
    if (it != by_id_.end()) return it->second;
    auto rec = std::make_unique<node_rec>(id);
    node_rec* const n = rec.get();
    {
      std::lock_guard lk(mu_);
      nodes_.push_back(std::move(rec));
    }
    by_id_.emplace(n->id, n);
    return n;
  }

  // Called with mu_ held.
  void queue_node_event(node_rec* n)
  {
    if (n->event_queued || failed_.load(std::memory_order_relaxed)) return;
    n->event_queued = true;
    queue_item it;
    it.node = n;
    it.node_event = true;
    queue_.push_back(std::move(it));
    ++enqueued_;
    work_cv_.notify_one();
  }

  void writer_main()
  {
    // Named, so that per-thread CPU figures (top -H, /proc/<pid>/task/)
    // tell the disk writer from the network loop.
    pthread_setname_np(pthread_self(), "pkt-sqlite");
    using clock = std::chrono::steady_clock;
    std::vector<queue_item> batch;
    size_t batch_rows = 0;
    clock::time_point deadline{};
    std::vector<node_rec*> known;  // the writer's copy of nodes_, grown as nodes appear

    std::unique_lock lk(mu_);
    for (;;) {
      auto const ready = [&] { return !queue_.empty() || stop_ || flush_target_ > done_; };
      if (batch.empty())
        work_cv_.wait(lk, ready);
      else
        work_cv_.wait_until(lk, deadline, ready);

      while (!queue_.empty() && batch_rows < opt_.batch_rows) {
        queue_item& it = queue_.front();
        if (it.node_event) {
          node_rec* const n = it.node;
          it.info = n->info;
          it.has_info = n->has_info;
          it.connected = n->connected;
          it.first_seen_ms = n->first_seen_ms;
          it.last_seen_ms = n->last_seen_ms;
          n->event_queued = false;
        } else {
          queued_rows_ -= it.rows.size();
          batch_rows += it.rows.size();
        }
        if (batch.empty()) deadline = clock::now() + std::chrono::milliseconds(std::max(opt_.batch_ms, 0));
        batch.push_back(std::move(it));
        queue_.pop_front();
      }
      bool const due = batch_rows >= opt_.batch_rows || stop_ || flush_target_ > done_ || clock::now() >= deadline;
      if (batch.empty() && stop_) break;
      if (batch.empty() || !due) continue;

      for (size_t i = known.size(); i < nodes_.size(); ++i) known.push_back(nodes_[i].get());
      bool const stopping = stop_;
      lk.unlock();
      bool const settled = write_batch(batch, known, stopping);
      lk.lock();
      if (!settled) continue;  // the same batch again, and whatever fits beside it
      done_ += batch.size();
      batch.clear();
      batch_rows = 0;
      done_cv_.notify_all();
    }
    for (size_t i = known.size(); i < nodes_.size(); ++i) known.push_back(nodes_[i].get());
    lk.unlock();

    // Every node's final state: disconnected, with the rest of its drops.
    if (!failed_.load(std::memory_order_relaxed) && !known.empty()) {
      bool ok = exec("BEGIN IMMEDIATE");
      for (node_rec* n : known) ok = ok && touch(n, n->last_ms.load(std::memory_order_relaxed), false);
      ok = ok && exec("COMMIT");
      if (!ok) fail();
    }
  }

  // Commits the batch, or drops it once recording has stopped; true when it
  // is settled either way. Another connection holding the write lock past
  // the busy timeout is not an error of the database: false, and the writer
  // tries again, unless the store is closing.
  bool write_batch(std::vector<queue_item>& batch, std::vector<node_rec*> const& known, bool stopping)
  {
    if (failed_.load(std::memory_order_relaxed)) {
      drop_batch(batch);
      return true;
    }
    bool ok = exec("BEGIN IMMEDIATE");
    for (queue_item const& it : batch) {
      if (!ok) break;
      ok = it.node_event ? write_node_state(it) : insert_rows(it);
      if (!it.node_event) {
        node_rec* const n = it.node;
        n->batch_last_ms = n->in_batch ? std::max(n->batch_last_ms, it.now_ms) : it.now_ms;
        n->in_batch = true;
      }
    }
    // Nodes with rows here or with new drops get their last_seen_ms and drops.
    std::vector<std::pair<node_rec*, uint64_t>> drops_now;
    for (node_rec* n : known) {
      uint64_t const d = n->dropped.load(std::memory_order_relaxed);
      if (!n->in_batch && d == n->drops_written) continue;
      int64_t const seen = n->in_batch ? n->batch_last_ms : n->last_ms.load(std::memory_order_relaxed);
      n->in_batch = false;
      ok = ok && touch_with(n, seen, true, d - n->drops_written);
      drops_now.emplace_back(n, d);
    }
    ok = ok && exec("COMMIT");
    if (!ok && (sqlite3_errcode(db_) & 0xff) == SQLITE_BUSY && !stopping) {
      if (!sqlite3_get_autocommit(db_)) exec("ROLLBACK");
      return false;
    }
    if (!ok) {
      fail();
      drop_batch(batch);
      return true;
    }
    for (auto const& [n, d] : drops_now) n->drops_written = d;

    int64_t const commit_us = wall_us();
    std::lock_guard lk(stats_mu_);
    for (queue_item const& it : batch) {
      if (it.node_event) continue;
      latency_.add(latency_us(commit_us, it.tstamp), it.rows.size());
      it.node->stored.fetch_add(it.rows.size(), std::memory_order_relaxed);
    }
    batches_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  void drop_batch(std::vector<queue_item> const& batch)
  {
    for (queue_item const& it : batch) {
      if (it.node_event) continue;
      it.node->dropped.fetch_add(it.rows.size(), std::memory_order_relaxed);
      lost_after_accept_.fetch_add(it.rows.size(), std::memory_order_relaxed);
    }
  }

  bool insert_rows(queue_item const& it)
  {
    // Bindings survive sqlite3_reset: the node and time stamp once per
    // indication, the rest per bearer.
    if (sqlite3_bind_text(insert_, 1, it.node->id.data(), static_cast<int>(it.node->id.size()), SQLITE_STATIC) !=
            SQLITE_OK ||
        sqlite3_bind_int64(insert_, 2, it.tstamp) != SQLITE_OK)
      return false;
    for (pkt_radio_bearer_stats_t const& rb : it.rows) {
      bind_sample_bearer(insert_, rb);
      int const rc = sqlite3_step(insert_);
      sqlite3_reset(insert_);
      if (rc != SQLITE_DONE) return false;
    }
    return true;
  }

  bool write_node_state(queue_item const& it)
  {
    sqlite3_stmt* const s = node_state_;
    sqlite3_bind_text(s, 1, it.node->id.data(), static_cast<int>(it.node->id.size()), SQLITE_STATIC);
    if (it.has_info) {
      sqlite3_bind_int64(s, 2, it.info.ran_function_id);
      sqlite3_bind_text(s, 3, it.info.short_name.data(), static_cast<int>(it.info.short_name.size()), SQLITE_STATIC);
      sqlite3_bind_text(s, 4, it.info.address.data(), static_cast<int>(it.info.address.size()), SQLITE_STATIC);
    } else {
      for (int i = 2; i <= 4; ++i) sqlite3_bind_null(s, i);
    }
    sqlite3_bind_int64(s, 5, it.first_seen_ms);
    sqlite3_bind_int64(s, 6, it.last_seen_ms);
    sqlite3_bind_int(s, 7, it.connected ? 1 : 0);
    return step_reset(s);
  }

  bool touch(node_rec* n, int64_t seen_ms, bool keep_connected)
  {
    uint64_t const d = n->dropped.load(std::memory_order_relaxed);
    bool const ok = touch_with(n, seen_ms, keep_connected, d - n->drops_written);
    if (ok) n->drops_written = d;
    return ok;
  }

  bool touch_with(node_rec* n, int64_t seen_ms, bool keep_connected, uint64_t new_drops)
  {
    sqlite3_stmt* const s = node_touch_;
    sqlite3_bind_text(s, 1, n->id.data(), static_cast<int>(n->id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, seen_ms);
    sqlite3_bind_int(s, 3, keep_connected ? 1 : 0);
    sqlite3_bind_int64(s, 4, static_cast<int64_t>(new_drops));
    return step_reset(s);
  }

  static bool step_reset(sqlite3_stmt* s)
  {
    int const rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rc == SQLITE_DONE;
  }

  bool exec(char const* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  // Recording stops for good: the open transaction is rolled back, the
  // reason is kept and written once to standard error.
  void fail()
  {
    std::string msg = "SQLite database '" + opt_.db_path + "': recording stopped: " + sqlite3_errmsg(db_);
    if (!sqlite3_get_autocommit(db_)) exec("ROLLBACK");
    {
      std::lock_guard lk(stats_mu_);
      error_ = msg;
    }
    failed_.store(true, std::memory_order_relaxed);
    fprintf(stderr, "pkt_store: %s\n", msg.c_str());
  }

  store_options const opt_;
  sqlite3* const db_;  // used by the writer thread only, until it is joined
  sqlite3_stmt* const insert_;
  sqlite3_stmt* const node_state_;
  sqlite3_stmt* const node_touch_;

  // Network thread only.
  std::unordered_map<std::string_view, node_rec*, id_hash, std::equal_to<>> by_id_;  // keys live in the node_rec
  bool closed_ = false;

  mutable std::mutex mu_;  // guards what follows up to the writer thread, and node_rec's event state
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<queue_item> queue_;
  size_t queued_rows_ = 0;  // rows in queue_ and reserved by an append in progress
  uint64_t enqueued_ = 0;   // items ever queued
  uint64_t done_ = 0;       // items taken and settled (committed or dropped), a prefix of the queue order
  uint64_t flush_target_ = 0;
  bool stop_ = false;
  // Owns every node; grown by the network thread under mu_, never shrunk.
  std::vector<std::unique_ptr<node_rec>> nodes_;

  std::atomic<bool> failed_{false};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> lost_after_accept_{0};
  std::atomic<uint64_t> batches_{0};
  mutable std::mutex stats_mu_;  // guards latency_ and error_
  latency_histogram latency_;
  std::string error_;

  std::thread writer_;  // last: started once everything above exists
};

// Closes the connection and fills *err; the shared tail of every open failure.
std::unique_ptr<sample_store> open_failed(sqlite3* db, std::string const& path, char const* what, std::string* err)
{
  *err = "cannot open SQLite database '" + path + "': " + what;
  if (db != nullptr) *err += std::string(": ") + sqlite3_errmsg(db);
  sqlite3_close_v2(db);
  return nullptr;
}

}  // namespace

std::unique_ptr<sample_store> open_sqlite_store(store_options const& opt, std::string* err)
{
  SM_CHECK(err != nullptr);
  if (opt.queue_rows == 0 || opt.batch_rows == 0) {
    *err = "SQLite store: queue and batch sizes must be at least one row";
    return nullptr;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(opt.db_path.c_str(), &db, kSqliteOpenFlags, nullptr) != SQLITE_OK)
    return open_failed(db, opt.db_path, "open", err);
  if (sqlite3_db_readonly(db, "main") == 1) return open_failed(nullptr, opt.db_path, "the file is read-only", err);
  // A reader (the report, a sqlite3 shell) may hold a lock for a moment.
  sqlite3_busy_timeout(db, 5000);

  // WAL lets readers query while the writer commits; the rest is in
  // sqlite_tuning.h.
  sqlite3_stmt* s = nullptr;
  bool wal = false;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
    auto const* mode = reinterpret_cast<char const*>(sqlite3_column_text(s, 0));
    wal = mode != nullptr && strcmp(mode, "wal") == 0;
  }
  sqlite3_finalize(s);
  if (!wal) return open_failed(db, opt.db_path, "cannot switch to WAL mode", err);
  if (sqlite3_exec(db, kSqlitePragmas, nullptr, nullptr, nullptr) != SQLITE_OK)
    return open_failed(db, opt.db_path, "cannot set up the connection", err);

  // One write transaction now proves the file writable before anything is
  // accepted.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return open_failed(db, opt.db_path, "cannot write", err);
  if (opt.create_schema && sqlite3_exec(db, kCreateSql, nullptr, nullptr, nullptr) != SQLITE_OK)
    return open_failed(db, opt.db_path, "cannot create the tables", err);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return open_failed(db, opt.db_path, "cannot write", err);

  // Preparing the statements checks that the tables have the columns this
  // store writes (with create_schema off, that they exist at all).
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* node_state = nullptr;
  sqlite3_stmt* node_touch = nullptr;
  if (sqlite3_prepare_v3(db, kInsertSql, -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(db, kNodeStateSql, -1, SQLITE_PREPARE_PERSISTENT, &node_state, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(db, kNodeTouchSql, -1, SQLITE_PREPARE_PERSISTENT, &node_touch, nullptr) != SQLITE_OK) {
    sqlite3_finalize(insert);
    sqlite3_finalize(node_state);
    sqlite3_finalize(node_touch);
    return open_failed(db, opt.db_path, "the tables do not match the sample schema", err);
  }
  return std::make_unique<sqlite_store>(opt, db, insert, node_state, node_touch);
}

}  // namespace pkt_store
