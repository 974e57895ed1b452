#ifndef PKT_SM_SAMPLE_STORE_H
#define PKT_SM_SAMPLE_STORE_H

/*
 * Where the RIC host records what it decodes. One narrow interface, so that a
 * store is one more file behind open_store and never a second path through
 * the RIC.
 *
 * Threads: every member is called from the RIC's network thread only. None
 * of them waits on the disk or a remote server except flush and close; a
 * store does its I/O on threads of its own behind a bounded queue (one
 * pipeline for every store, pipeline.h). What does not fit in the queue, or
 * in a node's share of it, is dropped and counted per node and per cause,
 * never silently lost.
 */

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/bearer_rows.h"

namespace pkt_store {

// A node the RIC accepted at E2 setup.
struct node_info {
  std::string node_id;
  uint16_t ran_function_id = 0;
  std::string short_name;
  std::string address;  // the peer as "ip:port"
};

struct node_counters {
  std::string node_id;
  uint64_t samples_stored = 0;   // committed rows
  uint64_t samples_dropped = 0;  // rows not stored, whatever the cause
};

// Upper bounds, in seconds, of the commit-latency buckets store_counters
// reports: around the default batch wait (100 ms) finely, out to 10 s.
inline constexpr double k_latency_bounds_s[] = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.075, 0.1,
                                                0.15,  0.2,   0.3,   0.5,  1,    2,    5,     10};

struct store_counters {
  uint64_t samples_queued = 0;  // accepted, not yet committed
  uint64_t samples_stored = 0;
  uint64_t samples_dropped = 0;        // the sum of the four causes below
  uint64_t dropped_queue_full = 0;     // the queue as a whole had no room
  uint64_t dropped_over_share = 0;     // the node held its share of the queue already
  uint64_t dropped_store_failed = 0;   // recording had stopped after an error
  uint64_t dropped_stop_deadline = 0;  // still unwritten when close's deadline passed
  uint64_t batches = 0;                // committed transactions / inserts
  // Commit time minus the row's tstamp (the RAN's clock, ms since the
  // epoch), over committed rows whose tstamp lies within an hour of the
  // RIC's clock at arrival; a log-linear histogram, so p50 is the median of
  // those rows' latencies within 1/64 of its value. 0 when there are none.
  double latency_p50_ms = 0;
  double latency_p99_ms = 0;
  uint64_t latency_ignored = 0;  // committed rows whose tstamp was further off
  // The same rows in the fixed buckets a scraper adds up across RICs
  // (k_latency_bounds_s): cumulative counts at each upper bound, the exact
  // sum and the count.
  std::vector<uint64_t> latency_le;  // one per bound, or empty before any row
  double latency_sum_s = 0;
  uint64_t latency_count = 0;
  bool retrying = false;  // a write failed and is being retried
  bool failed = false;    // recording stopped after an error
  std::string error;      // the error that stopped it, one line
  std::vector<node_counters> nodes;
};

// A node's place in a store, from node_up_handle: appends through it reach
// the node without a lookup by id. The default, none, sends them by id.
struct node_handle {
  uint32_t index = UINT32_MAX;
};

class sample_store {
 public:
  virtual ~sample_store() = default;

  // The node passed E2 setup: inserted, or marked connected again with its
  // first_seen_ms kept.
  virtual void node_up(node_info const& node, int64_t now_ms) = 0;
  // The node's connection closed: marked disconnected.
  virtual void node_down(std::string_view node_id, int64_t now_ms) = 0;
  // Queues the rows of one indication for node_id; copies what it needs, the
  // rows stay the caller's. now_ms, the RIC's clock at arrival, is recorded
  // beside the RAN's tstamp as rx_ms. Returns the rows accepted; the rest were dropped and
  // counted against the node.
  virtual size_t append(std::string_view node_id, e2sm::bearer_rows const& rows, int64_t now_ms) = 0;
  // node_up, and a handle the caller keeps for append_to; valid until
  // close(), also across the node's node_down and node_up again. A store
  // that keeps no handles gives none.
  virtual node_handle node_up_handle(node_info const& node, int64_t now_ms)
  {
    node_up(node, now_ms);
    return {};
  }
  // append for the node a handle from node_up_handle(node_id) names; by id
  // when the handle is none.
  virtual size_t append_to(node_handle node, std::string_view node_id, e2sm::bearer_rows const& rows, int64_t now_ms)
  {
    (void)node;
    return append(node_id, rows, now_ms);
  }
  // Returns when every row accepted so far is committed, or counted as dropped
  // because recording has stopped; or, through an outage, after
  // stop_deadline_ms with the rows still held.
  virtual void flush() = 0;
  virtual store_counters counters() const = 0;
  // Flushes, writes every node's final state (drops, connected = 0) and
  // releases the store. Only counters() (the final account) and the
  // destructor may follow.
  virtual void close() = 0;
  // From another thread while close() waits: stop waiting now, as if the
  // stop deadline had passed (what is unwritten is counted as dropped). For
  // an operator's second stop signal. The default does nothing.
  virtual void abandon() {}
};

struct store_options {
  // "clickhouse://HOST:PORT/DATABASE", or empty for SQLite at db_path.
  std::string url;
  std::string db_path = "pkt_stats.db";
  size_t queue_rows = size_t{1} << 20;  // rows held between the loop and the writers
  size_t batch_rows = 10000;            // a batch is committed at this many rows...
  int batch_ms = 100;                   // ...or this long after its first row
  unsigned writers = 1;                 // writer connections, where the store has several
  bool create_schema = true;            // create absent tables (else a missing table is an error)
  // close() writes what it holds for at most this long, retrying through an
  // outage; what is still unwritten then is counted as dropped, in one log
  // line, so that a stopping RIC always ends.
  int stop_deadline_ms = 10000;
  // Polled during long work at open (a schema migration): true abandons it,
  // leaving the file as it was, and the open fails. The RIC asks whether a
  // stop signal is pending.
  std::function<bool()> stop_requested;
};

// Opens the store the options name. On failure returns nullptr and sets *err
// to one line that says what could not be opened and why.
std::unique_ptr<sample_store> open_store(store_options const& opt, std::string* err);

}  // namespace pkt_store

#endif
