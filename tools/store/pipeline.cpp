// The pipeline every store runs on (see pipeline.h).
//
// Bound. Every row between append and its settlement (queued, in a batch a
// writer holds, or retried) counts against queue_rows, so an outage costs
// memory up to that bound and then counted drops. A node may hold at most
// queue_rows / A of it, A being the nodes now connected or holding rows:
// a node that sends faster than the store writes fills its own share and
// drops its own rows, and a quiet node always finds room.
//
// Order. Indications are numbered as accepted and leave the queue in that
// order; a batch is a run of consecutive ones. flush() waits until every
// indication numbered up to its call is settled, which with several writers
// is the oldest one still queued or held.
//
// Nodes. Node state is not queued: node_up, node_down and drops change the
// node's record and mark it dirty, and the next batch that carries
// snapshots takes the whole state of every dirty node. A batch carries them
// when a node connected or disconnected, or when k_node_refresh has passed
// since the last snapshot; so a peer that reconnects in a loop cannot grow
// anything. Close writes one last batch: every node of this run
// disconnected, with its final drops.

#include "pipeline.h"

#include <pthread.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "common/clock.h"
#include "util/sm_check.h"

namespace pkt_store {

void latency_histogram::add(int64_t us, uint64_t n)
{
  uint64_t const v = us < 0 ? 0 : static_cast<uint64_t>(us);
  counts_[index(v)] += n;
  total_ += n;
  sum_us_ += static_cast<double>(v) * static_cast<double>(n);
  // The first bound at or above the latency (le: less than or equal).
  for (size_t i = 0; i < fixed_.size(); ++i) {
    if (static_cast<double>(v) <= k_latency_bounds_s[i] * 1e6) {
      fixed_[i] += n;
      break;
    }
  }
}

std::vector<uint64_t> latency_histogram::cumulative_at_bounds() const
{
  std::vector<uint64_t> c(fixed_.size());
  uint64_t run = 0;
  for (size_t i = 0; i < fixed_.size(); ++i) c[i] = run += fixed_[i];
  return c;
}

double latency_histogram::quantile_ms(double q) const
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

// For v >= 32 with top bit e: the octave e - 4 (>= 1) and the five bits
// below the top one; below 32 the value itself. v = 32..63 maps to 32..63.
size_t latency_histogram::index(uint64_t v)
{
  constexpr uint64_t sub = uint64_t{1} << k_sub_bits;
  if (v < sub) return static_cast<size_t>(v);
  unsigned const e = static_cast<unsigned>(std::bit_width(v)) - 1;
  return static_cast<size_t>(((e - k_sub_bits + 1) << k_sub_bits) + ((v >> (e - k_sub_bits)) & (sub - 1)));
}

double latency_histogram::midpoint_us(size_t i)
{
  constexpr uint64_t sub = uint64_t{1} << k_sub_bits;
  if (i < sub) return static_cast<double>(i);
  unsigned const e = static_cast<unsigned>(i >> k_sub_bits) + k_sub_bits - 1;
  double const width = static_cast<double>(uint64_t{1} << (e - k_sub_bits));
  return static_cast<double>(sub + (i & (sub - 1))) * width + width / 2;
}

namespace {

using mono = std::chrono::steady_clock;

constexpr auto k_backoff_first = std::chrono::milliseconds(50);
constexpr auto k_backoff_cap = std::chrono::milliseconds(1000);
constexpr auto k_node_refresh = std::chrono::seconds(2);

// Whether the RAN's stamp is one a latency may be taken from: within
// k_plausible_clock_ms of the RIC's clock at arrival.
bool plausible(int64_t tstamp_ms, int64_t rx_ms)
{
  int64_t d = 0;
  if (__builtin_sub_overflow(tstamp_ms, rx_ms, &d)) return false;
  return d >= -k_plausible_clock_ms && d <= k_plausible_clock_ms;
}

struct node_rec {
  node_rec(std::string_view id_, uint32_t index_) : id(id_), index(index_) {}
  std::string const id;  // read by writers through sealed_batch::node_ids
  uint32_t const index;
  node_info info;
  bool has_info = false;
  bool seen = false;  // node_up, node_down or an append in this run
  bool connected = false;
  int64_t first_seen_ms = 0;
  int64_t last_seen_ms = 0;
  uint64_t held = 0;  // rows queued or in a batch
  uint64_t stored = 0;
  uint64_t dropped = 0;
  uint64_t drops_claimed = 0;  // of dropped, in a snapshot written or being written
  bool dirty = false;
};

struct queue_item {
  uint64_t seq = 0;
  mono::time_point at;
  queued_indication ind;
};

struct id_hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class pipeline_store final : public sample_store {
 public:
  pipeline_store(std::unique_ptr<store_backend> backend, std::vector<std::unique_ptr<batch_writer>> writers,
                 store_options const& opt)
      : backend_(std::move(backend)), writers_(std::move(writers)), opt_(opt), describe_(backend_->describe())
  {
    running_ = writers_.size();
    for (size_t i = 0; i < writers_.size(); ++i) threads_.emplace_back([this, i] { writer_main(i); });
  }
  ~pipeline_store() override { close(); }
  pipeline_store(pipeline_store const&) = delete;
  pipeline_store& operator=(pipeline_store const&) = delete;

  void node_up(node_info const& node, int64_t now_ms) override { node_up_handle(node, now_ms); }

  node_handle node_up_handle(node_info const& node, int64_t now_ms) override
  {
    std::lock_guard lk(mu_);
    SM_CHECK(!closing_);
    node_rec& n = find_or_add(node.node_id);
    bool const was = active(n);
    n.info = node;
    n.has_info = true;
    touch(n, now_ms);
    n.connected = true;
    count_active(was, n);
    nodes_due_ = true;
    work_cv_.notify_one();
    return {n.index};
  }

  void node_down(std::string_view node_id, int64_t now_ms) override
  {
    std::lock_guard lk(mu_);
    SM_CHECK(!closing_);
    node_rec& n = find_or_add(node_id);
    bool const was = active(n);
    touch(n, now_ms);
    n.connected = false;
    count_active(was, n);
    nodes_due_ = true;
    work_cv_.notify_one();
  }

  size_t append(std::string_view node_id, e2sm::bearer_rows const& rows, int64_t now_ms) override
  {
    return append_to({}, node_id, rows, now_ms);
  }

  size_t append_to(node_handle h, std::string_view node_id, e2sm::bearer_rows const& rows, int64_t now_ms) override
  {
    size_t const len = rows.bearers.size();
    uint32_t ni = 0;
    queue_item it;
    {
      std::lock_guard lk(mu_);
      SM_CHECK(!closing_);
      // Records are never removed, so a handle keeps naming its node.
      node_rec& n = h.index < nodes_.size() ? nodes_[h.index] : find_or_add(node_id);
      SM_CHECK(n.id == node_id);
      touch(n, now_ms);
      if (len == 0) return 0;
      ni = n.index;
      uint64_t* cause = nullptr;
      uint64_t const share = opt_.queue_rows / std::max<uint64_t>(1, active_ + (active(n) ? 0 : 1));
      if (failed_)
        cause = &dropped_store_failed_;
      else if (n.held + len > share)
        cause = &dropped_over_share_;
      else if (held_ + len > opt_.queue_rows)
        cause = &dropped_queue_full_;
      if (cause != nullptr) {
        *cause += len;
        note_drop(n, len);
        return 0;
      }
      bool const was = active(n);
      n.held += len;
      held_ += len;  // reserved: the copy is made outside the lock
      count_active(was, n);
      if (!spare_rows_.empty()) {
        it.ind.rows = std::move(spare_rows_.back());
        spare_rows_.pop_back();
        spare_capacity_ -= it.ind.rows.capacity();
      }
    }
    it.at = mono::now();
    it.ind.node = ni;
    it.ind.tstamp = rows.tstamp;
    it.ind.rx_ms = now_ms;
    it.ind.rows.assign(rows.bearers.begin(), rows.bearers.end());
    {
      std::lock_guard lk(mu_);
      it.seq = ++last_seq_;
      queued_rows_ += len;
      queue_.push_back(std::move(it));
      if (queued_rows_ >= opt_.batch_rows || queue_.size() == 1) work_cv_.notify_one();
    }
    return len;
  }

  void flush() override
  {
    std::unique_lock lk(mu_);
    SM_CHECK(!closing_);
    uint64_t const target = last_seq_;
    flush_target_ = std::max(flush_target_, target);
    work_cv_.notify_all();
    auto const until = mono::now() + std::chrono::milliseconds(std::max(opt_.stop_deadline_ms, 0));
    done_cv_.wait_until(lk, until, [&] { return settled_through(target) || abandoned_; });
  }

  void abandon() override
  {
    std::lock_guard lk(mu_);
    abandoned_ = true;
    done_cv_.notify_all();
  }

  store_counters counters() const override
  {
    std::lock_guard lk(mu_);
    store_counters c;
    c.samples_queued = held_;
    c.dropped_queue_full = dropped_queue_full_;
    c.dropped_over_share = dropped_over_share_;
    c.dropped_store_failed = dropped_store_failed_;
    c.dropped_stop_deadline = dropped_stop_deadline_;
    c.samples_dropped = dropped_queue_full_ + dropped_over_share_ + dropped_store_failed_ + dropped_stop_deadline_;
    c.batches = batches_;
    c.latency_p50_ms = latency_.quantile_ms(0.50);
    c.latency_p99_ms = latency_.quantile_ms(0.99);
    c.latency_ignored = latency_ignored_;
    c.latency_le = latency_.cumulative_at_bounds();
    c.latency_sum_s = latency_.sum_s();
    c.latency_count = latency_.total();
    c.retrying = outage_;
    c.failed = failed_;
    c.error = error_;
    for (node_rec const& n : nodes_) {
      c.samples_stored += n.stored;
      c.nodes.push_back({n.id, n.stored, n.dropped});
    }
    return c;
  }

  void close() override
  {
    std::unique_lock lk(mu_);
    if (closed_) return;
    closing_ = true;
    auto const deadline = mono::now() + std::chrono::milliseconds(std::max(opt_.stop_deadline_ms, 0));
    work_cv_.notify_all();
    bool const in_time =
        done_cv_.wait_until(lk, deadline, [&] { return running_ == 0 || abandoned_; }) && running_ == 0;
    if (!in_time) {
      give_up_ = true;
      work_cv_.notify_all();
      done_cv_.notify_all();
      lk.unlock();
      for (auto& w : writers_) w->interrupt();
      lk.lock();
      // interrupt() makes a write return soon; a write that ignores it still
      // ends with its own timeouts.
      done_cv_.wait(lk, [&] { return running_ == 0; });
      uint64_t const before = dropped_stop_deadline_;
      while (!queue_.empty()) settle_dropped(pop_front_rows(), &dropped_stop_deadline_);
      uint64_t const lost = dropped_stop_deadline_ - before + deadline_in_batches_;
      fprintf(stderr, "pkt_store: %s: not written within the stop deadline of %d ms: %llu rows counted as dropped%s\n",
              describe_.c_str(), opt_.stop_deadline_ms, static_cast<unsigned long long>(lost),
              final_done_ ? "" : "; the nodes' final state is not written");
    }
    lk.unlock();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    writers_.clear();
    backend_->shut_down();
    lk.lock();
    closed_ = true;
  }

 private:
  node_rec& find_or_add(std::string_view id)
  {
    auto it = index_of_.find(id);
    if (it != index_of_.end()) return nodes_[it->second];
    node_rec& n = nodes_.emplace_back(id, static_cast<uint32_t>(nodes_.size()));
    index_of_.emplace(n.id, static_cast<uint32_t>(nodes_.size() - 1));
    ids_.push_back(&n.id);
    return n;
  }

  void touch(node_rec& n, int64_t now_ms)
  {
    if (!n.seen) n.first_seen_ms = now_ms;
    n.seen = true;
    n.last_seen_ms = std::max(n.last_seen_ms, now_ms);
    mark_dirty(n);
  }

  void mark_dirty(node_rec& n)
  {
    if (n.dirty) return;
    n.dirty = true;
    dirty_.push_back(n.index);
  }

  void note_drop(node_rec& n, uint64_t rows)
  {
    n.dropped += rows;
    mark_dirty(n);
  }

  static bool active(node_rec const& n) { return n.connected || n.held > 0; }
  void count_active(bool was, node_rec const& n)
  {
    bool const is = active(n);
    if (is && !was) ++active_;
    if (!is && was) --active_;
  }

  bool settled_through(uint64_t target) const
  {
    return (queue_.empty() || queue_.front().seq > target) && (inflight_.empty() || *inflight_.begin() > target);
  }

  // A settled batch's row buffers go back for append to copy into, up to a
  // batch's worth of rows, so that a steady stream allocates none.
  void recycle(sealed_batch& b)
  {
    for (queued_indication& ind : b.inds) {
      size_t const cap = ind.rows.capacity();
      if (cap == 0 || spare_capacity_ + cap > std::max<size_t>(opt_.batch_rows, 1)) continue;
      ind.rows.clear();
      spare_capacity_ += cap;
      spare_rows_.push_back(std::move(ind.rows));
    }
  }

  // Takes the front of the queue up to batch_rows rows (at least one
  // indication) into a batch.
  sealed_batch pop_front_rows()
  {
    sealed_batch b;
    while (!queue_.empty() && (b.inds.empty() || b.rows + queue_.front().ind.rows.size() <= opt_.batch_rows)) {
      queue_item& it = queue_.front();
      if (b.inds.empty()) b.seq = it.seq;
      b.rows += it.ind.rows.size();
      queued_rows_ -= it.ind.rows.size();
      b.inds.push_back(std::move(it.ind));
      queue_.pop_front();
    }
    return b;
  }

  void snapshot(sealed_batch& b, bool final)
  {
    auto take = [&](node_rec& n, uint32_t i) {
      node_snapshot s;
      s.node = i;
      s.info = n.info;
      s.has_info = n.has_info;
      s.connected = final ? false : n.connected;
      s.first_seen_ms = n.first_seen_ms;
      s.last_seen_ms = n.last_seen_ms;
      s.run_drops = n.dropped;
      s.new_drops = n.dropped - n.drops_claimed;
      n.drops_claimed = n.dropped;
      n.dirty = false;
      b.nodes.push_back(std::move(s));
    };
    if (final) {
      for (uint32_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].seen) take(nodes_[i], i);
    } else {
      for (uint32_t i : dirty_)
        if (nodes_[i].dirty) take(nodes_[i], i);
    }
    for (node_rec& n : nodes_) n.dirty = false;
    dirty_.clear();
    nodes_due_ = false;
    nodes_at_ = mono::now();
    if (!b.nodes.empty()) b.nodes_seq = ++nodes_seq_;
  }

  // A batch that will not be written: its rows dropped with cause, its
  // snapshots' drops to be written again with a later batch.
  void settle_dropped(sealed_batch const& b, uint64_t* cause)
  {
    *cause += b.rows;
    for (queued_indication const& ind : b.inds) {
      node_rec& n = nodes_[ind.node];
      bool const was = active(n);
      n.held -= ind.rows.size();
      held_ -= ind.rows.size();
      count_active(was, n);
      note_drop(n, ind.rows.size());
    }
    for (node_snapshot const& s : b.nodes) {
      nodes_[s.node].drops_claimed -= s.new_drops;
      mark_dirty(nodes_[s.node]);
    }
    if (b.rows != 0) inflight_.erase(b.seq);
    done_cv_.notify_all();
  }

  void settle_written(sealed_batch const& b)
  {
    int64_t const commit_us = pkt_common::wall_us();
    for (queued_indication const& ind : b.inds) {
      node_rec& n = nodes_[ind.node];
      bool const was = active(n);
      n.held -= ind.rows.size();
      held_ -= ind.rows.size();
      count_active(was, n);
      n.stored += ind.rows.size();
      int64_t stamp_us = 0, lat = 0;
      if (plausible(ind.tstamp, ind.rx_ms) && !__builtin_mul_overflow(ind.tstamp, 1000, &stamp_us) &&
          !__builtin_sub_overflow(commit_us, stamp_us, &lat))
        latency_.add(lat, ind.rows.size());
      else
        latency_ignored_ += ind.rows.size();
    }
    if (b.rows != 0) {
      inflight_.erase(b.seq);
      ++batches_;
    }
    done_cv_.notify_all();
  }

  // Recording stops for good: this batch and everything queued are dropped.
  void fail(sealed_batch const& b, std::string const& error)
  {
    failed_ = true;
    error_ = describe_ + ": recording stopped: " + error;
    fprintf(stderr, "pkt_store: %s\n", error_.c_str());
    settle_dropped(b, &dropped_store_failed_);
    while (!queue_.empty()) settle_dropped(pop_front_rows(), &dropped_store_failed_);
    work_cv_.notify_all();
  }

  void note_retry(std::string const& error)
  {
    ++outage_failures_;
    if (outage_) return;
    outage_ = true;
    outage_since_ = mono::now();
    fprintf(stderr, "pkt_store: %s: cannot write (%s); holding the rows and retrying (%llu now)\n", describe_.c_str(),
            error.c_str(), static_cast<unsigned long long>(held_));
  }

  void note_written()
  {
    if (!outage_) return;
    outage_ = false;
    double const secs = std::chrono::duration<double>(mono::now() - outage_since_).count();
    fprintf(stderr, "pkt_store: %s: recording again after %.1f s (%llu failed attempts)\n", describe_.c_str(), secs,
            static_cast<unsigned long long>(outage_failures_));
    outage_failures_ = 0;
  }

  // Writes b until it is written, recording fails, or close gives up.
  void deliver(batch_writer& w, sealed_batch& b, std::unique_lock<std::mutex>& lk)
  {
    auto wait = std::chrono::milliseconds(k_backoff_first);
    for (;;) {
      lk.unlock();
      write_result const r = w.write(b);
      lk.lock();
      if (r.status == write_status::ok) {
        note_written();
        settle_written(b);
        return;
      }
      if (give_up_) {
        deadline_in_batches_ += b.rows;
        settle_dropped(b, &dropped_stop_deadline_);
        return;
      }
      if (r.status == write_status::fail) {
        fail(b, r.error);
        return;
      }
      note_retry(r.error);
      done_cv_.wait_for(lk, wait, [&] { return give_up_; });
      wait = std::min(wait * 2, std::chrono::duration_cast<std::chrono::milliseconds>(k_backoff_cap));
    }
  }

  void writer_main(size_t wi)
  {
    char name[16];
    snprintf(name, sizeof name, "%s", backend_->thread_name());
    pthread_setname_np(pthread_self(), name);
    batch_writer& w = *writers_[wi];
    std::unique_lock lk(mu_);
    for (;;) {
      if (give_up_ || (closing_ && (failed_ || final_done_))) break;
      auto const now = mono::now();
      auto const batch_time = std::chrono::milliseconds(std::max(opt_.batch_ms, 0));
      bool const rows_due = !failed_ && !queue_.empty() &&
                            (queued_rows_ >= opt_.batch_rows || closing_ || flush_target_ >= queue_.front().seq ||
                             now >= queue_.front().at + batch_time);
      bool const nodes_due = !failed_ && (nodes_due_ || (!dirty_.empty() && now >= nodes_at_ + k_node_refresh));
      bool const final_due = !failed_ && closing_ && queue_.empty() && inflight_count_ == 0 && !final_taken_;
      if (!rows_due && !nodes_due && !final_due) {
        if (closing_ && final_taken_ && queue_.empty()) {
          // Another writer holds the final batch; this one waits for it.
          done_cv_.wait(lk, [&] { return final_done_ || give_up_ || failed_; });
          continue;
        }
        mono::time_point until = mono::time_point::max();
        if (!queue_.empty()) until = queue_.front().at + batch_time;
        if (!dirty_.empty()) until = std::min(until, nodes_at_ + k_node_refresh);
        if (until == mono::time_point::max())
          work_cv_.wait(lk);
        else
          work_cv_.wait_until(lk, until);
        continue;
      }
      sealed_batch b;
      if (rows_due) b = pop_front_rows();
      bool const final = final_due && !rows_due;
      if (final) final_taken_ = true;
      if (nodes_due || final) snapshot(b, final);
      if (b.rows == 0 && b.nodes.empty()) {
        if (final) final_done_ = true;
        continue;
      }
      b.node_ids = ids_;
      if (b.rows != 0) inflight_.insert(b.seq);
      ++inflight_count_;
      deliver(w, b, lk);
      recycle(b);
      --inflight_count_;
      if (final) final_done_ = true;
      done_cv_.notify_all();
      work_cv_.notify_all();
    }
    --running_;
    done_cv_.notify_all();
  }

  std::unique_ptr<store_backend> const backend_;
  std::vector<std::unique_ptr<batch_writer>> writers_;
  store_options const opt_;
  std::string const describe_;
  std::vector<std::thread> threads_;

  mutable std::mutex mu_;            // guards everything below
  std::condition_variable work_cv_;  // writers: something to take, or stop
  std::condition_variable done_cv_;  // flush, close and waiting writers: something settled
  std::deque<node_rec> nodes_;       // stable addresses; index = position
  std::unordered_map<std::string_view, uint32_t, id_hash, std::equal_to<>> index_of_;  // keys live in nodes_
  std::vector<std::string const*> ids_;
  std::vector<uint32_t> dirty_;
  bool nodes_due_ = false;
  mono::time_point nodes_at_ = mono::now();
  uint64_t nodes_seq_ = 0;
  uint64_t active_ = 0;

  std::deque<queue_item> queue_;
  std::vector<std::vector<pkt_radio_bearer_stats_t>> spare_rows_;  // emptied, capacity kept
  size_t spare_capacity_ = 0;                                      // rows of spare_rows_' capacity, bounded by recycle
  uint64_t queued_rows_ = 0;
  uint64_t held_ = 0;
  uint64_t last_seq_ = 0;
  uint64_t flush_target_ = 0;
  std::set<uint64_t> inflight_;  // first seq of each batch with rows a writer holds
  size_t inflight_count_ = 0;    // every batch a writer holds
  size_t running_ = 0;           // writer threads not yet ended

  uint64_t dropped_queue_full_ = 0;
  uint64_t dropped_over_share_ = 0;
  uint64_t dropped_store_failed_ = 0;
  uint64_t dropped_stop_deadline_ = 0;
  uint64_t deadline_in_batches_ = 0;
  uint64_t batches_ = 0;
  latency_histogram latency_;
  uint64_t latency_ignored_ = 0;

  bool outage_ = false;
  mono::time_point outage_since_;
  uint64_t outage_failures_ = 0;
  bool failed_ = false;
  std::string error_;

  bool closing_ = false;
  bool final_taken_ = false;
  bool final_done_ = false;
  bool give_up_ = false;
  bool abandoned_ = false;  // abandon(): the deadline counts as passed
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<sample_store> make_pipeline_store(std::unique_ptr<store_backend> backend, store_options const& opt,
                                                  std::string* err)
{
  SM_CHECK(backend != nullptr && err != nullptr);
  if (opt.queue_rows == 0 || opt.batch_rows == 0 || opt.batch_ms < 0 || opt.stop_deadline_ms < 0) {
    *err = backend->describe() + ": queue and batch sizes must be at least one row, times not negative";
    return nullptr;
  }
  auto writers = backend->writers(std::max(1u, opt.writers), err);
  if (writers.empty()) return nullptr;
  return std::make_unique<pipeline_store>(std::move(backend), std::move(writers), opt);
}

}  // namespace pkt_store
