#include "replay.h"

#include "common/regular_file.h"

#include "store/store_backends.h"

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <utility>

namespace pkt_sim {
namespace {

// A stored value as an integer in [0, hi]; false for what was no integer
// (NULL, text) or a value outside the field's range.
bool value_in(int64_t v, bool not_integer, uint64_t hi, uint64_t* out)
{
  if (not_integer || v < 0 || static_cast<uint64_t>(v) > hi) return false;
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
  // database left behind. samples must be the table a RIC wrote: a view (or
  // a virtual table) can be endless, and the replay would read it for ever
  // before its first send.
  pkt_store::reader_options opt;
  opt.db_path = db_path;
  opt.label = "the database";
  opt.busy_timeout_ms = 2000;
  opt.recorded_tables_only = true;
  r->db_ = pkt_store::open_sqlite_reader(opt, &why);
  if (r->db_ == nullptr) {
    *err = where + why;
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

replay::~replay() = default;

// The node's bearers and the first stamp of each, into the heap.
bool replay::list_bearers()
{
  std::string err;
  bool const read = db_->bearers(
      node_,
      [&](pkt_store::stored_bearer const& sb) {
        uint64_t rnti = 0, rbid = 0;
        bool const rnti_ok = value_in(sb.rnti, (sb.not_integer & 1u) != 0, UINT32_MAX, &rnti);
        if (!rnti_ok || !value_in(sb.rbid, (sb.not_integer & 2u) != 0, UINT8_MAX, &rbid)) {
          error_ =
              std::string("a row has a column ") + (rnti_ok ? "rbid" : "rnti") + " that is not a value of its field";
          return false;
        }
        if ((sb.not_integer & 4u) != 0) {
          error_ = "a row without an integer tstamp";
          return false;
        }
        if (bearers_.size() >= kMaxBearers) {
          error_ = "more than " + std::to_string(kMaxBearers) + " bearers in node '" + node_ + "'";
          return false;
        }
        bearer b;
        b.rnti = static_cast<uint32_t>(rnti);
        b.rbid = static_cast<uint8_t>(rbid);
        b.cursor = sb.first_tstamp;
        heap_.emplace_back(b.cursor, bearers_.size());
        bearers_.push_back(std::move(b));
        return true;
      },
      &err);
  if (error_.empty() && !read) error_ = err;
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
  // A bearer's rows from its cursor on; the offset skips those of the
  // cursor's stamp already read (a stamp may hold a bearer twice).
  pkt_store::series_query q;
  q.node = node_;
  q.rnti = b.rnti;
  q.rbid = b.rbid;
  q.from_ms = b.cursor;
  q.limit = chunk_;
  q.offset = b.started ? b.at_cursor : 0;
  size_t got = 0;
  std::string err;
  bool const read = db_->series(
      q,
      [&](pkt_store::series_row const& r) {
        row x{};
        if ((r.not_integer & 1u) != 0) {
          error_ = "a row without an integer tstamp";
          return false;
        }
        x.tstamp = r.v[0];
        uint64_t v = 0;
        int col = 1, bad = 0;
#define PKT_SIM_READ_(t, f)                                                                                  \
  if (bad == 0 && value_in(r.v[col], ((r.not_integer >> col) & 1u) != 0, std::numeric_limits<t>::max(), &v)) \
    x.rb.f = static_cast<t>(v);                                                                              \
  else if (bad == 0)                                                                                         \
    bad = col;                                                                                               \
  ++col;
        PKT_RADIO_BEARER_STATS_FIELDS(PKT_SIM_READ_)
#undef PKT_SIM_READ_
        if (bad != 0) {
          error_ = "the row at tstamp " + std::to_string(x.tstamp) + " has a column " +
                   pkt_store::series_column_name(bad) + " that is not a value of its field";
          return false;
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
        return true;
      },
      &err);
  if (error_.empty() && !read) error_ = err;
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

replay_sender::replay_sender(std::unique_ptr<replay> r, double speed)
    : r_(std::move(r)), speed_(speed > 0 ? speed : 1.0)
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
