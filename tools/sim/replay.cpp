#include "replay.h"

#include "common/regular_file.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <utility>

namespace pkt_sim {
namespace {

// The columns in the order rows are read: the stamp, then the record's
// fields in declaration order.
#define PKT_SIM_COLUMN_(t, f) ", " #f
constexpr char kColumns[] = "tstamp" PKT_RADIO_BEARER_STATS_FIELDS(PKT_SIM_COLUMN_);
#undef PKT_SIM_COLUMN_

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

// The heap's order: std::push_heap keeps the largest on top, so "less" is
// the later stamp (ties by bearer, so runs are the same every time).
bool later(std::pair<int64_t, size_t> const& a, std::pair<int64_t, size_t> const& b) { return a > b; }

}  // namespace

std::unique_ptr<replay> replay::open(std::string const& db_path, std::string const& node_id, std::string* err,
                                     size_t chunk_rows)
{
  std::unique_ptr<replay> r(new replay());
  r->node_ = node_id;
  r->chunk_ = std::clamp<size_t>(chunk_rows, 1, 1 << 16);
  std::string const where = "replay " + db_path + ": ";
  std::string why;
  if (!pkt_common::is_regular_file(db_path.c_str(), &why)) {
    *err = where + why;
    return nullptr;
  }
  // Read-only and never created: a mistyped path is an error, not an empty
  // database left behind.
  if (sqlite3_open_v2(db_path.c_str(), &r->db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    *err = where + (r->db_ != nullptr ? sqlite3_errmsg(r->db_) : "cannot open");
    return nullptr;
  }
  sqlite3_busy_timeout(r->db_, 2000);
  // samples must be the table a RIC wrote: a view (or a virtual table) can
  // be endless, and the replay would read it for ever before its first send.
  sqlite3_stmt* kind = nullptr;
  bool table = false;
  if (sqlite3_prepare_v2(r->db_, "SELECT type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%' FROM sqlite_master WHERE name = 'samples'",
                         -1, &kind, nullptr) == SQLITE_OK &&
      sqlite3_step(kind) == SQLITE_ROW)
    table = sqlite3_column_int(kind, 0) == 1;
  sqlite3_finalize(kind);
  if (!table) {
    *err = where + "not a recorded database (its samples is not a table)";
    return nullptr;
  }
  // A bearer's rows from its cursor on; the offset skips those of the
  // cursor's stamp already read (a stamp may hold a bearer twice).
  std::string const sql = std::string("SELECT ") + kColumns +
                          " FROM samples WHERE node_id = ?1 AND rnti = ?2 AND rbid = ?3 AND tstamp >= ?4"
                          " ORDER BY tstamp LIMIT ?5 OFFSET ?6";
  if (sqlite3_prepare_v2(r->db_, sql.c_str(), -1, &r->rows_q_, nullptr) != SQLITE_OK) {
    *err = where + "not a recorded database (" + sqlite3_errmsg(r->db_) + ")";
    return nullptr;
  }
  // The first indication is read here, so that a recording unusable from
  // its start is refused before anything is sent.
  if (!r->list_bearers() || !r->merge(&r->ahead_)) {
    *err = where + r->error_;
    return nullptr;
  }
  r->have_ahead_ = true;
  return r;
}

replay::~replay()
{
  sqlite3_finalize(rows_q_);
  sqlite3_close(db_);
}

// The node's bearers and the first stamp of each, into the heap.
bool replay::list_bearers()
{
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "SELECT rnti, rbid, min(tstamp) FROM samples WHERE node_id = ?1 GROUP BY rnti, rbid",
                         -1, &st, nullptr) != SQLITE_OK) {
    error_ = std::string("not a recorded database (") + sqlite3_errmsg(db_) + ")";
    return false;
  }
  sqlite3_bind_text(st, 1, node_.data(), static_cast<int>(node_.size()), SQLITE_TRANSIENT);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    uint64_t rnti = 0, rbid = 0;
    if (!column_in(st, 0, UINT32_MAX, &rnti) || !column_in(st, 1, UINT8_MAX, &rbid)) {
      error_ = std::string("a row has a column ") + (column_in(st, 0, UINT32_MAX, &rnti) ? "rbid" : "rnti") +
               " that is not a value of its field";
      break;
    }
    if (sqlite3_column_type(st, 2) != SQLITE_INTEGER) {
      error_ = "a row without an integer tstamp";
      break;
    }
    if (bearers_.size() >= kMaxBearers) {
      error_ = "more than " + std::to_string(kMaxBearers) + " bearers in node '" + node_ + "'";
      break;
    }
    bearer b;
    b.rnti = static_cast<uint32_t>(rnti);
    b.rbid = static_cast<uint8_t>(rbid);
    b.cursor = sqlite3_column_int64(st, 2);
    heap_.emplace_back(b.cursor, bearers_.size());
    bearers_.push_back(std::move(b));
  }
  if (error_.empty() && rc != SQLITE_DONE) error_ = std::string("cannot read the samples: ") + sqlite3_errmsg(db_);
  sqlite3_finalize(st);
  if (!error_.empty()) return false;
  if (bearers_.empty()) {
    error_ = "no samples of node '" + node_ + "'";
    return false;
  }
  std::make_heap(heap_.begin(), heap_.end(), later);
  return true;
}

// Reads the bearer's next chunk; false when it has no more rows or on an
// error (in error_).
bool replay::refill(bearer& b)
{
  if (b.exhausted) return false;
  sqlite3_stmt* st = rows_q_;
  sqlite3_reset(st);
  sqlite3_bind_text(st, 1, node_.data(), static_cast<int>(node_.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, b.rnti);
  sqlite3_bind_int64(st, 3, b.rbid);
  sqlite3_bind_int64(st, 4, b.cursor);
  sqlite3_bind_int64(st, 5, static_cast<sqlite3_int64>(chunk_));
  sqlite3_bind_int64(st, 6, static_cast<sqlite3_int64>(b.started ? b.at_cursor : 0));
  size_t got = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    row x{};
    if (sqlite3_column_type(st, 0) != SQLITE_INTEGER) {
      error_ = "a row without an integer tstamp";
      break;
    }
    x.tstamp = sqlite3_column_int64(st, 0);
    uint64_t v = 0;
    int col = 1, bad = 0;
#define PKT_SIM_READ_(t, f)                                                  \
  if (bad == 0 && column_in(st, col, std::numeric_limits<t>::max(), &v)) \
    x.rb.f = static_cast<t>(v);                                          \
  else if (bad == 0)                                                     \
    bad = col;                                                           \
  ++col;
    PKT_RADIO_BEARER_STATS_FIELDS(PKT_SIM_READ_)
#undef PKT_SIM_READ_
    if (bad != 0) {
      error_ = "the row at tstamp " + std::to_string(x.tstamp) + " has a column " + sqlite3_column_name(st, bad) +
               " that is not a value of its field";
      break;
    }
    if (x.tstamp == b.cursor && b.started) {
      ++b.at_cursor;
    } else {
      b.cursor = x.tstamp;
      b.at_cursor = 1;
    }
    b.started = true;
    b.rows.push_back(x);
    ++got;
  }
  if (error_.empty() && rc != SQLITE_DONE && rc != SQLITE_ROW)
    error_ = std::string("cannot read the samples: ") + sqlite3_errmsg(db_);
  sqlite3_reset(st);
  ++chunks_;
  largest_chunk_ = std::max(largest_chunk_, got);
  rows_read_ += got;
  if (got < chunk_) b.exhausted = true;
  return error_.empty() && got > 0;
}

bool replay::next(replay_indication* out)
{
  if (have_ahead_) {
    have_ahead_ = false;
    *out = std::move(ahead_);
    return true;
  }
  return merge(out);
}

bool replay::merge(replay_indication* out)
{
  out->rb.clear();
  ++seq_;
  std::vector<size_t> again;  // bearers with a second row of this stamp
  while (!heap_.empty() && error_.empty() && out->rb.size() < kMaxGroupRows) {
    int64_t const t = heap_.front().first;
    if (!out->rb.empty() && t != out->tstamp) break;
    std::pop_heap(heap_.begin(), heap_.end(), later);
    size_t const i = heap_.back().second;
    heap_.pop_back();
    bearer& b = bearers_[i];
    if (b.rows.empty() && !refill(b)) continue;  // nothing left (or an error)
    if (b.taken == seq_) {
      again.push_back(i);  // the next indication's
      continue;
    }
    b.taken = seq_;
    out->tstamp = b.rows.front().tstamp;
    out->rb.push_back(b.rows.front().rb);
    b.rows.pop_front();
    if (b.rows.empty() && !refill(b)) {
      b.rows.shrink_to_fit();
      continue;  // the bearer is done
    }
    heap_.emplace_back(b.rows.front().tstamp, i);
    std::push_heap(heap_.begin(), heap_.end(), later);
  }
  for (size_t i : again) {
    heap_.emplace_back(bearers_[i].rows.front().tstamp, i);
    std::push_heap(heap_.begin(), heap_.end(), later);
  }
  return error_.empty() && !out->rb.empty();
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
