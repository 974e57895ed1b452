#include "replay.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

namespace pkt_sim {
namespace {

// The columns in the order rows are read: the keys, then the record's
// fields in declaration order.
#define PKT_SIM_COLUMN_(t, f) ", " #f
constexpr char kColumns[] = "tstamp" PKT_RADIO_BEARER_STATS_FIELDS(PKT_SIM_COLUMN_);
#undef PKT_SIM_COLUMN_

std::string select_sql(char const* cond)
{
  return std::string("SELECT ") + kColumns + " FROM samples WHERE node_id = ?1 AND " + cond +
         " ORDER BY tstamp LIMIT ?3";
}

// One column of the current row as an integer in [0, hi]; false for NULL,
// text, or a value outside the field's range.
bool column_in(sqlite3_stmt* st, int col, uint64_t hi, uint64_t* out)
{
  if (sqlite3_column_type(st, col) != SQLITE_INTEGER) return false;
  sqlite3_int64 const v = sqlite3_column_int64(st, col);
  if (v < 0 || static_cast<uint64_t>(v) > hi) return false;
  *out = static_cast<uint64_t>(v);
  return true;
}

}  // namespace

std::unique_ptr<replay> replay::open(std::string const& db_path, std::string const& node_id, std::string* err,
                                     size_t chunk_rows)
{
  std::unique_ptr<replay> r(new replay());
  r->node_ = node_id;
  r->chunk_ = std::clamp<size_t>(chunk_rows, 1, kMaxGroupRows);
  std::string const where = "replay " + db_path + ": ";
  // Read-only and never created: a mistyped path is an error, not an empty
  // database left behind.
  if (sqlite3_open_v2(db_path.c_str(), &r->db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    *err = where + (r->db_ != nullptr ? sqlite3_errmsg(r->db_) : "cannot open");
    return nullptr;
  }
  sqlite3_busy_timeout(r->db_, 2000);
  if (sqlite3_prepare_v2(r->db_, select_sql("tstamp >= ?2").c_str(), -1, &r->first_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(r->db_, select_sql("tstamp > ?2").c_str(), -1, &r->after_, nullptr) != SQLITE_OK) {
    *err = where + "not a recorded database (" + sqlite3_errmsg(r->db_) + ")";
    return nullptr;
  }
  if (!r->fetch()) {
    *err = where + (r->error_.empty() ? "no samples of node '" + node_id + "'" : r->error_);
    return nullptr;
  }
  return r;
}

replay::~replay()
{
  sqlite3_finalize(first_);
  sqlite3_finalize(after_);
  sqlite3_close(db_);
}

// Appends the next chunk of complete time stamps to rows_; false when there
// is none (the end, or an error in error_).
bool replay::fetch()
{
  if (done_) return false;
  for (size_t limit = chunk_;; limit *= 2) {
    sqlite3_stmt* st = started_ ? after_ : first_;
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, node_.data(), static_cast<int>(node_.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, started_ ? cursor_ : std::numeric_limits<sqlite3_int64>::min());
    sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(limit));
    std::vector<row> got;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      row x{};
      if (sqlite3_column_type(st, 0) != SQLITE_INTEGER) {
        error_ = "a row without an integer tstamp";
        done_ = true;
        return false;
      }
      x.tstamp = sqlite3_column_int64(st, 0);
      uint64_t v = 0;
      int col = 1, bad = 0;
#define PKT_SIM_READ_(t, f)                                          \
  if (bad == 0 && column_in(st, col, std::numeric_limits<t>::max(), &v)) \
    x.rb.f = static_cast<t>(v);                                      \
  else if (bad == 0)                                                 \
    bad = col;                                                       \
  ++col;
      PKT_RADIO_BEARER_STATS_FIELDS(PKT_SIM_READ_)
#undef PKT_SIM_READ_
      if (bad != 0) {
        error_ = "the row at tstamp " + std::to_string(x.tstamp) + " has a column " + sqlite3_column_name(st, bad) +
                 " that is not a value of its field";
        done_ = true;
        return false;
      }
      got.push_back(x);
    }
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) {
      error_ = std::string("cannot read the samples: ") + sqlite3_errmsg(db_);
      done_ = true;
      return false;
    }
    ++chunks_;
    largest_chunk_ = std::max(largest_chunk_, got.size());
    if (got.empty()) {
      done_ = true;
      return false;
    }
    if (got.size() == limit) {
      // The last time stamp may go on past the limit: keep only the
      // complete ones; if there are none, the one stamp needs a larger chunk.
      int64_t const last = got.back().tstamp;
      while (!got.empty() && got.back().tstamp == last) got.pop_back();
      if (got.empty()) {
        if (limit >= kMaxGroupRows) {
          error_ = "more than " + std::to_string(kMaxGroupRows) + " rows share tstamp " + std::to_string(last);
          done_ = true;
          return false;
        }
        continue;
      }
    } else {
      done_ = true;  // everything left is in this chunk
    }
    cursor_ = got.back().tstamp;
    started_ = true;
    rows_read_ += got.size();
    rows_.insert(rows_.end(), got.begin(), got.end());
    return true;
  }
}

bool replay::next(replay_indication* out)
{
  if (rows_.empty() && !fetch()) return false;
  out->tstamp = rows_.front().tstamp;
  out->rb.clear();
  std::set<std::pair<uint32_t, uint8_t>> seen;
  while (!rows_.empty() && rows_.front().tstamp == out->tstamp) {
    pkt_radio_bearer_stats_t const& rb = rows_.front().rb;
    if (!seen.insert({rb.rnti, rb.rbid}).second) break;  // the next indication of the same millisecond
    out->rb.push_back(rb);
    rows_.pop_front();
  }
  return true;
}

int64_t replay_due_ms(int64_t start_ms, int64_t first_tstamp, int64_t tstamp, double speed)
{
  double const gap = (static_cast<double>(tstamp) - static_cast<double>(first_tstamp)) / (speed > 0 ? speed : 1.0);
  double const due = static_cast<double>(start_ms) + gap;
  // Stamps from a hostile file may lie anywhere; the due time stays a value.
  if (!(due < 9.0e18)) return std::numeric_limits<int64_t>::max();
  if (!(due > -9.0e18)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::floor(due));
}

replay_sender::replay_sender(std::unique_ptr<replay> r, double speed) : r_(std::move(r)), speed_(speed > 0 ? speed : 1.0)
{
  load();
}

void replay_sender::load() { loaded_ = r_->next(&cur_); }

void replay_sender::start(int64_t now_ms, int64_t stamp_ms)
{
  start_ms_ = now_ms;
  stamp_ms_ = stamp_ms;
  anchor_ts_ = loaded_ ? cur_.tstamp : 0;
}

int64_t replay_sender::due_ms() const { return replay_due_ms(start_ms_, anchor_ts_, cur_.tstamp, speed_); }

void replay_sender::fill(pkt_ind_data_t* ind)
{
  if (!loaded_) return;
  // Recorded stamps may be anything; where the move would overflow, the
  // recorded stamp goes out unmoved.
  int64_t shift = 0, stamp = 0;
  if (__builtin_sub_overflow(stamp_ms_, anchor_ts_, &shift) || __builtin_add_overflow(cur_.tstamp, shift, &stamp))
    stamp = cur_.tstamp;
  ind->msg.tstamp = stamp;
  ind->msg.len = static_cast<uint32_t>(cur_.rb.size());
  ind->msg.rb = nullptr;
  if (!cur_.rb.empty()) {
    // Handed over: the agent face frees it with free().
    ind->msg.rb = static_cast<pkt_radio_bearer_stats_t*>(malloc(cur_.rb.size() * sizeof(pkt_radio_bearer_stats_t)));
    if (ind->msg.rb == nullptr) abort();
    std::copy(cur_.rb.begin(), cur_.rb.end(), ind->msg.rb);
  }
  ++sent_;
  load();
}

}  // namespace pkt_sim
