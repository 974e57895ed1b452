#ifndef PKT_SM_CH_ROWS_H
#define PKT_SM_CH_ROWS_H

/*
 * The ClickHouse form of the recorded tables and their rows in RowBinary, the
 * server's native row format: integers little-endian at their width, a String
 * as a LEB128 length and its bytes.
 *
 * samples carries the SQLite columns under the same names (rx_ms included)
 * and one more, batch_id: the id of the insert that wrote the row. It is what makes a
 * resent batch idempotent (see clickhouse_store.cpp). nodes carries one more
 * too, version, the ReplacingMergeTree version: the latest state of a node
 * wins.
 */

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "model/bearer_rows.h"

namespace pkt_store::ch {

struct ch_column {
  char const* name;
  char const* type;  // as system.columns reports it
};

// In insert order: the order of the values in a row below.
std::span<ch_column const> sample_columns();
std::span<ch_column const> node_columns();

// "(a, b, c)": the column list of an INSERT.
std::string column_list(std::span<ch_column const> cols);

// One node's state as the nodes table keeps it.
struct node_row {
  std::string node_id;
  uint16_t ran_function_id = 0;
  std::string short_name;
  std::string address;
  int64_t first_seen_ms = 0;
  int64_t last_seen_ms = 0;
  bool connected = false;
  uint64_t drops = 0;
  uint64_t version = 0;
};

// The bytes after a row's node_id: tstamp, rnti, rbid, mode, the counters,
// batch_id, rx_ms.
inline constexpr size_t k_sample_fixed_bytes = 8 + 4 + 1 + 1 + 30 * 4 + 8 + 8;

// Appends one row per bearer of rows to body, each tagged with batch_id and
// the RIC's receive time rx_ms.
void append_sample_rows(std::string& body, std::string_view node_id, e2sm::bearer_rows const& rows, uint64_t batch_id,
                        int64_t rx_ms = 0);

void append_node_row(std::string& body, node_row const& row);

// Walks the sample rows of body in order: keep(node_id) says whether the row
// stays. Returns false, with *out unspecified, when body is not a sequence
// of whole rows; only this file's encoder writes bodies, so that is a bug.
template <class Keep>
bool filter_sample_rows(std::string_view body, Keep&& keep, std::string* out);

// Internal: reads the node_id at body[*pos], advancing *pos past it.
bool read_node_id(std::string_view body, size_t* pos, std::string_view* node_id);

template <class Keep>
bool filter_sample_rows(std::string_view body, Keep&& keep, std::string* out)
{
  out->clear();
  size_t pos = 0;
  while (pos < body.size()) {
    size_t const start = pos;
    std::string_view node_id;
    if (!read_node_id(body, &pos, &node_id) || body.size() - pos < k_sample_fixed_bytes) return false;
    pos += k_sample_fixed_bytes;
    if (keep(node_id)) out->append(body.substr(start, pos - start));
  }
  return true;
}

}  // namespace pkt_store::ch

#endif
