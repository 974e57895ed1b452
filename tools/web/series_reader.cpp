#include "web/series_reader.h"

#include <sqlite3.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/counter_rate.h"
#include "store/sample_schema.h"

namespace pkt_web {

series_reader::series_reader(std::string db_path, size_t max_rows, size_t max_queued)
    : db_(std::move(db_path)), max_rows_(max_rows), max_queued_(max_queued)
{
  done_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (done_fd_ >= 0) worker_ = std::thread([this] { run(); });
}

series_reader::~series_reader()
{
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (done_fd_ >= 0) close(done_fd_);
}

bool series_reader::submit(series_query q)
{
  {
    std::lock_guard<std::mutex> l(mu_);
    if (todo_.size() >= max_queued_) return false;
    todo_.push_back(std::move(q));
  }
  cv_.notify_one();
  return true;
}

std::vector<series_answer> series_reader::take()
{
  uint64_t x;
  while (read(done_fd_, &x, sizeof(x)) == static_cast<ssize_t>(sizeof(x))) {
  }
  std::lock_guard<std::mutex> l(mu_);
  std::vector<series_answer> out;
  out.swap(done_);
  return out;
}

void series_reader::run()
{
  for (;;) {
    series_query q;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [this] { return stop_ || !todo_.empty(); });
      if (stop_) return;
      q = std::move(todo_.front());
      todo_.pop_front();
    }
    series_answer a = answer(q);
    {
      std::lock_guard<std::mutex> l(mu_);
      done_.push_back(std::move(a));
    }
    uint64_t const one = 1;
    ssize_t const w = write(done_fd_, &one, sizeof(one));
    (void)w;  // a full counter is still readable: the loop wakes either way
  }
}

series_answer series_reader::answer(series_query const& q) const
{
  series_answer a;
  a.id = q.id;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    a.body = std::string("cannot open the database: ") + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return a;
  }
  sqlite3_busy_timeout(db, 2000);
  // Every counter by name from the one schema list; the caller's values are
  // bound, never spliced into the text.
  std::string sql = "SELECT tstamp";
#define PKT_COL_(f) sql += ", " #f;
  PKT_SAMPLE_COUNTERS(PKT_COL_)
#undef PKT_COL_
  sql += " FROM samples WHERE node_id = ?1 AND rnti = ?2 AND rbid = ?3 AND tstamp BETWEEN ?4 AND ?5 "
         "ORDER BY tstamp LIMIT ?6";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    a.body = std::string("cannot query the samples: ") + sqlite3_errmsg(db);
    sqlite3_close(db);
    return a;
  }
  sqlite3_bind_text(st, 1, q.node.data(), static_cast<int>(q.node.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, q.rnti);
  sqlite3_bind_int64(st, 3, q.rbid);
  sqlite3_bind_int64(st, 4, q.from_ms);
  sqlite3_bind_int64(st, 5, q.to_ms);
  sqlite3_bind_int64(st, 6, static_cast<sqlite3_int64>(max_rows_ + 1));

  static char const* const names[] = {
#define PKT_NAME_(f) #f,
      PKT_SAMPLE_COUNTERS(PKT_NAME_)
#undef PKT_NAME_
  };
  constexpr int ncols = static_cast<int>(sizeof(names) / sizeof(names[0]));
  nlohmann::json cols = nlohmann::json::object();
  nlohmann::json t = nlohmann::json::array(), dl = nlohmann::json::array(), ul = nlohmann::json::array();
  for (int c = 0; c < ncols; ++c) cols[names[c]] = nlohmann::json::array();
  size_t rows = 0;
  bool cut = false;
  int64_t prev_t = 0;
  uint32_t prev_tx = 0, prev_rx = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (rows == max_rows_) {
      cut = true;
      break;
    }
    int64_t const ts = sqlite3_column_int64(st, 0);
    t.push_back(ts);
    for (int c = 0; c < ncols; ++c) cols[names[c]].push_back(static_cast<uint32_t>(sqlite3_column_int64(st, c + 1)));
    uint32_t const tx = static_cast<uint32_t>(sqlite3_column_int64(st, 2));   // txpdu_bytes
    uint32_t const rx = static_cast<uint32_t>(sqlite3_column_int64(st, 14));  // rxpdu_bytes
    std::optional<pkt_rate::interval> d, u;
    // A row that shares its time stamp with the one before (a timer that
    // fired late) has no interval of its own: null, and the next row's
    // interval starts where the earlier one did.
    bool const shared = rows > 0 && ts == prev_t;
    if (rows > 0 && !shared) {
      d = pkt_rate::between(prev_tx, prev_t, tx, ts);
      u = pkt_rate::between(prev_rx, prev_t, rx, ts);
    }
    // The first row and every reset or gap have no rate: null, drawn as a gap.
    dl.push_back(d && u ? nlohmann::json(std::round(d->per_s() * 8.0)) : nlohmann::json(nullptr));
    ul.push_back(d && u ? nlohmann::json(std::round(u->per_s() * 8.0)) : nlohmann::json(nullptr));
    if (!shared) {
      prev_t = ts;
      prev_tx = tx;
      prev_rx = rx;
    }
    ++rows;
  }
  bool failed = rc != SQLITE_ROW && rc != SQLITE_DONE;
  if (failed) a.body = std::string("cannot read the samples: ") + sqlite3_errmsg(db);
  sqlite3_finalize(st);
  if (!failed && rows == 0) {
    // No row in the window: an empty series of a node the database knows, or
    // no such node at all, which is told apart as the bearers list does.
    sqlite3_stmt* kn = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM nodes WHERE node_id = ?1", -1, &kn, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(kn, 1, q.node.data(), static_cast<int>(q.node.size()), SQLITE_TRANSIENT);
      int const k = sqlite3_step(kn);
      if (k == SQLITE_DONE) {
        a.unknown_node = true;
        a.body = "unknown node";
      } else if (k != SQLITE_ROW) {
        failed = true;
        a.body = std::string("cannot read the nodes: ") + sqlite3_errmsg(db);
      }
    }
    sqlite3_finalize(kn);
    if (a.unknown_node || failed) {
      sqlite3_close(db);
      return a;
    }
  }
  sqlite3_close(db);
  if (failed) return a;
  nlohmann::json j = {{"node", q.node},     {"rnti", q.rnti}, {"rbid", q.rbid},        {"from", q.from_ms},
                      {"to", q.to_ms},      {"rows", rows},   {"truncated", cut},      {"max_rows", max_rows_},
                      {"tstamp", std::move(t)}, {"dl_bits_per_s", std::move(dl)}, {"ul_bits_per_s", std::move(ul)},
                      {"counters", std::move(cols)}};
  a.ok = true;
  a.body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return a;
}

}  // namespace pkt_web
