#ifndef PKT_SM_SAMPLE_READER_H
#define PKT_SM_SAMPLE_READER_H

/*
 * The read side of the stores: what the report, the web page's series and
 * replay ask of a recording, in one interface, so that a store is a writer
 * (store_backends.h), a reader and a line in each opener.
 *
 * Everything read came from peers, node ids included: a reader passes the
 * caller's values to its store only as bound parameters (SQLite) or hex
 * literals (ClickHouse), never as query text.
 *
 * One reader serves one thread at a time.
 */

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sample_schema.h"

namespace pkt_store {

// A row of the nodes table.
struct stored_node {
  std::string node_id;
  std::string address;
  bool connected = false;
  uint64_t drops = 0;
};

// What a scan hands over per row: the keys, both clocks (rx_ms 0 in files
// recorded before it existed) and the two byte counters the report needs.
struct scan_row {
  std::string_view node_id;
  int64_t tstamp = 0;
  int64_t rx_ms = 0;
  int64_t rnti = 0;
  int64_t rbid = 0;
  uint32_t dl = 0;  // txpdu_bytes
  uint32_t ul = 0;  // rxpdu_bytes
};

// The samples columns after node_id, in the order rows() hands them over.
#define PKT_READER_COL_(f) ", " #f
inline constexpr char k_sample_columns[] = "tstamp, rx_ms, rnti, rbid, mode" PKT_SAMPLE_COUNTERS(PKT_READER_COL_);
#undef PKT_READER_COL_
inline constexpr int k_sample_int_columns = 5 + 30;
inline constexpr int k_sample_rnti_column = 2;  // in k_sample_columns
// The header rows() hands over: node_id, then k_sample_columns' names.
void sample_header(std::vector<std::string>* out);

// One bearer's rows in a window of RAN time, earliest first.
struct series_query {
  std::string node;
  int64_t rnti = 0;
  int64_t rbid = 0;
  int64_t from_ms = INT64_MIN, to_ms = INT64_MAX;  // tstamp, both inclusive
  uint64_t limit = UINT64_MAX;                     // rows at most...
  uint64_t offset = 0;                             // ...after skipping this many
};

// The columns of a series row: tstamp, then the bearer record's fields in
// declaration order (the 30 counters, rnti, mode, rbid).
#define PKT_READER_FIELD_COUNT_(t, f) +1
inline constexpr int k_series_columns = 1 PKT_RADIO_BEARER_STATS_FIELDS(PKT_READER_FIELD_COUNT_);
#undef PKT_READER_FIELD_COUNT_
// The name of series column i, as the store names it.
char const* series_column_name(int i);

// A series row as stored: a column whose value is not an integer (NULL,
// text, a real) reads 0 and has its bit set in not_integer, so that a
// caller that rebuilds records can refuse it.
struct series_row {
  int64_t v[k_series_columns];
  uint64_t not_integer = 0;  // bit i: column i
};

// A bearer of one node and its first stamp, with the same marking
// (bit 0 rnti, 1 rbid, 2 the stamp).
struct stored_bearer {
  int64_t rnti = 0;
  int64_t rbid = 0;
  int64_t first_tstamp = 0;
  unsigned not_integer = 0;
};

class sample_reader {
 public:
  virtual ~sample_reader() = default;
  // The store as a person would name it: the file's path, or the server.
  virtual std::string name() const = 0;
  // The nodes table, whole.
  virtual bool nodes(std::vector<stored_node>* out, std::string* err) = 0;
  // Whether the nodes table holds node_id.
  virtual bool knows_node(std::string const& node_id, bool* known, std::string* err) = 0;
  // Every row of the nodes given (of every node when empty), each bearer's
  // rows in time order, in whatever order the store answers without sorting
  // (SQLite: arrival order, or node by node through its index; ClickHouse:
  // its sort key). Time filtering is the caller's.
  virtual bool scan(std::vector<std::string> const& nodes, std::function<void(scan_row const&)> const& f,
                    std::string* err) = 0;
  // The same rows with every column: the header names, then one call per
  // row with the node id and the k_sample_int_columns integers in
  // k_sample_columns order; f returns false to stop.
  virtual bool rows(std::vector<std::string> const& nodes, std::vector<std::string>* header,
                    std::function<bool(std::string_view, int64_t const*)> const& f, std::string* err) = 0;
  // The bearers of node_id (empty when it has no samples).
  virtual bool bearers(std::string const& node_id, std::function<bool(stored_bearer const&)> const& f,
                       std::string* err) = 0;
  // One bearer's rows; f returns false to stop.
  virtual bool series(series_query const& q, std::function<bool(series_row const&)> const& f, std::string* err) = 0;
};

struct reader_options {
  // "clickhouse://HOST:PORT/DATABASE", or empty for SQLite at db_path.
  std::string url;
  std::string db_path = "pkt_stats.db";
  // SQLite: the samples table must be a plain table (a view, or a virtual
  // table, may be endless), and its columns are checked at open.
  bool recorded_tables_only = false;
  // SQLite: how long a read waits behind a writer's lock.
  int busy_timeout_ms = 5000;
  // How error lines name the store ("the database"); empty: by its path
  // or its server, for a person who named it on the command line.
  std::string label;
};

// Opens the store the options name for reading, read-only where the store
// allows it. nullptr and one line in *err when it cannot be read.
std::unique_ptr<sample_reader> open_reader(reader_options const& opt, std::string* err);

}  // namespace pkt_store

#endif
