#ifndef PKT_SM_SAMPLE_STORE_H
#define PKT_SM_SAMPLE_STORE_H

/*
 * Where the RIC host records what it decodes. One narrow interface, so that a
 * store is one more file behind open_store and never a second path through
 * the RIC.
 *
 * Threads: every member is called from the RIC's network thread only. None
 * of them waits on the disk or a remote server except flush and close; a
 * store does its I/O on threads of its own behind a bounded queue. What does
 * not fit in the queue is dropped and counted per node, never silently lost.
 */

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sm/pkt_sm/ie/pkt_data_ie.h"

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
  uint64_t samples_dropped = 0;  // refused rows: queue full or recording stopped
};

struct store_counters {
  uint64_t samples_queued = 0;   // accepted, not yet committed
  uint64_t samples_stored = 0;
  uint64_t samples_dropped = 0;
  uint64_t batches = 0;          // committed transactions / inserts
  // Commit time minus the row's tstamp (the RAN's clock, ms since the
  // epoch), over every committed row; 0 when nothing was committed.
  double latency_p50_ms = 0;
  double latency_p99_ms = 0;
  bool failed = false;           // recording stopped after an error
  std::string error;             // the error that stopped it, one line
  std::vector<node_counters> nodes;
};

class sample_store {
 public:
  virtual ~sample_store() = default;

  // The node passed E2 setup: inserted, or marked connected again with its
  // first_seen_ms kept.
  virtual void node_up(node_info const& node, int64_t now_ms) = 0;
  // The node's connection closed: marked disconnected.
  virtual void node_down(std::string_view node_id, int64_t now_ms) = 0;
  // Queues one row per bearer of msg for node_id; copies what it needs, msg
  // stays the caller's. Returns the rows accepted; the rest were dropped and
  // counted against the node.
  virtual size_t append(std::string_view node_id, pkt_ind_msg_t const& msg, int64_t now_ms) = 0;
  // Returns when every row accepted so far is committed, or counted as dropped
  // because recording has stopped.
  virtual void flush() = 0;
  virtual store_counters counters() const = 0;
  // Flushes, writes every node's final state (drops, connected = 0) and
  // releases the store. Nothing but the destructor may follow.
  virtual void close() = 0;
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
};

// Opens the store the options name. On failure returns nullptr and sets *err
// to one line that says what could not be opened and why.
std::unique_ptr<sample_store> open_store(store_options const& opt, std::string* err);

}  // namespace pkt_store

#endif
