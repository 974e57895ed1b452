#include "web/series_reader.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>

#include "common/counter_rate.h"
#include "store/sample_reader.h"

namespace pkt_web {

series_reader::series_reader(std::string db_path, size_t max_rows, size_t max_queued)
    : db_(std::move(db_path)), max_rows_(max_rows), max_queued_(max_queued)
{
  // Without an eventfd no thread starts and nothing would take questions off the queue, so ok()
  // has to be checked before submit().
  done_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (done_fd_ >= 0) worker_ = std::thread([this] { run(); });
}

series_reader::~series_reader()
{
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set under the mutex so that the worker cannot test the flag, miss this change and then sleep
    // through the notify.
    stop_ = true;
  }
  cv_.notify_all();
  // An answer in progress is finished first. The eventfd is closed after the join because run()
  // writes to it.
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
  while (read(done_fd_, &x, sizeof(x)) == static_cast<ssize_t>(sizeof(x))) {}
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
  // A connection per question: each answer sees what was committed before it.
  pkt_store::reader_options opt;
  opt.db_path = db_;
  opt.label = "the database";
  opt.busy_timeout_ms = 2000;
  std::string err;
  std::unique_ptr<pkt_store::sample_reader> db = pkt_store::open_reader(opt, &err);
  if (db == nullptr) {
    a.body = err;
    return a;
  }
  constexpr int ncols = 30;  // the counters: series columns 1 to 30
  nlohmann::json cols = nlohmann::json::object();
  nlohmann::json t = nlohmann::json::array(), dl = nlohmann::json::array(), ul = nlohmann::json::array();
  for (int c = 1; c <= ncols; ++c) cols[pkt_store::series_column_name(c)] = nlohmann::json::array();
  size_t rows = 0;
  bool cut = false;
  int64_t prev_t = 0;
  uint32_t prev_tx = 0, prev_rx = 0;
  pkt_store::series_query sq;
  sq.node = q.node;
  sq.rnti = q.rnti;
  sq.rbid = q.rbid;
  sq.from_ms = q.from_ms;
  sq.to_ms = q.to_ms;
  sq.limit = max_rows_ + 1;
  bool const read = db->series(
      sq,
      [&](pkt_store::series_row const& r) {
        if (rows == max_rows_) {
          cut = true;
          return false;
        }
        int64_t const ts = r.v[0];
        t.push_back(ts);
        for (int c = 1; c <= ncols; ++c)
          cols[pkt_store::series_column_name(c)].push_back(static_cast<uint32_t>(r.v[c]));
        uint32_t const tx = static_cast<uint32_t>(r.v[2]);   // txpdu_bytes
        uint32_t const rx = static_cast<uint32_t>(r.v[14]);  // rxpdu_bytes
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
        return true;
      },
      &err);
  if (!read) {
    a.body = err;
    return a;
  }
  if (rows == 0) {
    // No row in the window: an empty series of a node the database knows, or
    // no such node at all, which is told apart as the bearers list does.
    bool known = false;
    if (!db->knows_node(q.node, &known, &err)) {
      a.body = err;
      return a;
    }
    if (!known) {
      a.unknown_node = true;
      a.body = "unknown node";
      return a;
    }
  }
  nlohmann::json j = {{"node", q.node},
                      {"rnti", q.rnti},
                      {"rbid", q.rbid},
                      {"from", q.from_ms},
                      {"to", q.to_ms},
                      {"rows", rows},
                      {"truncated", cut},
                      {"max_rows", max_rows_},
                      {"tstamp", std::move(t)},
                      {"dl_bits_per_s", std::move(dl)},
                      {"ul_bits_per_s", std::move(ul)},
                      {"counters", std::move(cols)}};
  a.ok = true;
  a.body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return a;
}

}  // namespace pkt_web
