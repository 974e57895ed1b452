#ifndef PKT_SM_STORE_PIPELINE_H
#define PKT_SM_STORE_PIPELINE_H

/*
 * What every store does the same way, written once: the bounded queue between
 * the RIC's network thread and the writers, batching by count and time, each
 * node's share of the queue, drops by cause, the commit-latency histogram,
 * retries on a backoff, flush, close and the stop deadline.
 *
 * A backend only turns a sealed batch into a write and answers ok, retry or
 * fail. Retry means nothing of the batch is visible, or the backend itself
 * knows how much of it arrived (ClickHouse); the pipeline then hands the same
 * batch, with the backend's own notes in `extra`, to the same writer again.
 * Fail means recording stops for good: the batch and everything after it are
 * dropped and counted.
 *
 * Threads: the sample_store members run on the caller's thread (the RIC's
 * network thread); each batch_writer runs on a writer thread of its own, and
 * only interrupt() is called from another thread (close, at the deadline).
 */

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sample_store.h"

namespace pkt_store {

// One indication as queued: its rows are copies, owned here.
struct queued_indication {
  uint32_t node = 0;   // the node's index: sealed_batch::node_id(node)
  int64_t tstamp = 0;  // as the RAN sent it
  int64_t rx_ms = 0;   // the RIC's clock when it arrived (append's now_ms)
  std::vector<pkt_radio_bearer_stats_t> rows;
};

// A node's whole state as of the batch; written with it (SQLite: in the same
// transaction, before the rows).
struct node_snapshot {
  uint32_t node = 0;
  node_info info;  // valid when has_info
  bool has_info = false;
  bool connected = false;
  int64_t first_seen_ms = 0;
  int64_t last_seen_ms = 0;
  uint64_t run_drops = 0;  // this run's drops of the node so far
  uint64_t new_drops = 0;  // of which not yet in a written snapshot
};

// Room for a backend's notes on a batch across retries.
struct batch_extra {
  virtual ~batch_extra() = default;
};

struct sealed_batch {
  uint64_t seq = 0;  // increasing per store, from 1
  // Every node id the store knew when the batch was sealed, by index; the
  // strings live as long as the store.
  std::vector<std::string const*> node_ids;
  std::vector<queued_indication> inds;  // in arrival order
  uint64_t rows = 0;
  std::vector<node_snapshot> nodes;  // may be empty; a batch may have only these
  uint64_t nodes_seq = 0;            // increases with every batch that carries snapshots
  std::unique_ptr<batch_extra> extra;

  std::string const& node_id(uint32_t i) const { return *node_ids[i]; }
};

enum class write_status { ok, retry, fail };

struct write_result {
  write_status status = write_status::ok;
  std::string error;  // one line, for retry and fail
};

class batch_writer {
 public:
  virtual ~batch_writer() = default;
  virtual write_result write(sealed_batch& b) = 0;
  // From another thread: make a write in progress return soon (with retry or
  // fail). May be called when no write is in progress; must not block.
  virtual void interrupt() {}
};

class store_backend {
 public:
  virtual ~store_backend() = default;
  // "SQLite database 'x'", "ClickHouse at http://h:p": the start of log lines.
  virtual std::string describe() const = 0;
  // The writer threads' name, so that per-thread CPU figures (top -H,
  // /proc/<pid>/task/) tell the writers from the network loop.
  virtual char const* thread_name() const { return "pkt-store"; }
  // The writers the pipeline runs, one thread each; at least one.
  virtual std::vector<std::unique_ptr<batch_writer>> writers(unsigned wanted, std::string* err) = 0;
  // After every writer is gone: release what the backend holds.
  virtual void shut_down() {}
};

// A store over backend: opens its writers and starts their threads. nullptr
// with *err set when a writer cannot be opened.
std::unique_ptr<sample_store> make_pipeline_store(std::unique_ptr<store_backend> backend, store_options const& opt,
                                                  std::string* err);

// Latency only counts rows whose tstamp lies within this of the RIC's clock
// at arrival; the rest are counted apart (store_counters::latency_ignored).
inline constexpr int64_t k_plausible_clock_ms = 3600 * 1000;

// Commit latencies in microseconds, log-linear: exact below 32 us, then 32
// buckets per power of two, so a quantile is off by at most 1/64 of itself.
class latency_histogram {
 public:
  void add(int64_t us, uint64_t n);
  // The q-quantile in milliseconds (the midpoint of its bucket); 0 if empty.
  double quantile_ms(double q) const;
  uint64_t total() const { return total_; }
  // Cumulative counts at each of k_latency_bounds_s, and the exact sum.
  std::vector<uint64_t> cumulative_at_bounds() const;
  double sum_s() const { return sum_us_ / 1e6; }

 private:
  static constexpr unsigned k_sub_bits = 5;
  static size_t index(uint64_t v);
  static double midpoint_us(size_t i);
  std::vector<uint64_t> counts_ = std::vector<uint64_t>((64 - k_sub_bits + 1) << k_sub_bits);
  uint64_t total_ = 0;
  // Exact, not from the log-linear buckets: a fixed bound rarely falls on
  // one of their edges.
  std::vector<uint64_t> fixed_ = std::vector<uint64_t>(std::size(k_latency_bounds_s));
  double sum_us_ = 0;
};

}  // namespace pkt_store

#endif
