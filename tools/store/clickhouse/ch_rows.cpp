/*
 * Turns sample and node records into RowBinary bytes for an INSERT, and reads back the one part of
 * a row that varies in length, the leading node id. RowBinary names no columns, so the column
 * tables here and the order of the put calls must change together. A sample row is its node id
 * followed by k_sample_fixed_bytes, which is what lets filter_sample_rows step from row to row.
 */
#include "ch_rows.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "store/sample_schema.h"

namespace pkt_store::ch {

static_assert(std::endian::native == std::endian::little, "RowBinary is little-endian; rows are copied as they lie");

namespace {

// The counters lie at the start of the bearer record, 4 bytes apart, in the
// order the schema lists them: a row copies them as one block.
#define PKT_CH_OFFSET_(f) offsetof(pkt_radio_bearer_stats_t, f),
constexpr size_t k_counter_offsets[] = {PKT_SAMPLE_COUNTERS(PKT_CH_OFFSET_)};
#undef PKT_CH_OFFSET_
// Fails the build if a counter is moved, added or widened in the record without the encoder
// following, as the block copy in append_sample_rows would then write wrong columns.
constexpr bool counters_are_one_block()
{
  for (size_t i = 0; i < std::size(k_counter_offsets); ++i)
    if (k_counter_offsets[i] != 4 * i) return false;
  return true;
}
static_assert(std::size(k_counter_offsets) == 30 && counters_are_one_block());
constexpr size_t k_counter_bytes = 30 * 4;

#define PKT_CH_COLUMN_(f) {#f, "UInt32"},
constexpr ch_column k_samples[] = {
    {"node_id", "String"}, {"tstamp", "Int64"}, {"rnti", "UInt32"},
    {"rbid", "UInt8"},     {"mode", "UInt8"},   PKT_SAMPLE_COUNTERS(PKT_CH_COLUMN_){"batch_id", "UInt64"},
    {"rx_ms", "Int64"},
};
#undef PKT_CH_COLUMN_

constexpr ch_column k_nodes[] = {
    {"node_id", "String"},  {"ran_function_id", "UInt16"}, {"short_name", "String"},
    {"address", "String"},  {"first_seen_ms", "Int64"},    {"last_seen_ms", "Int64"},
    {"connected", "UInt8"}, {"drops", "UInt64"},           {"version", "UInt64"},
};

template <class T>
void put(std::string& body, T v)
{
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  body.append(b, sizeof v);
}

// Writes seven bits per byte, lowest first, with the high bit set while more follow: a length of
// 300 becomes AC 02. The loop runs at least once, so an empty string still writes its zero length.
void put_string(std::string& body, std::string_view s)
{
  uint64_t n = s.size();
  do {
    auto byte = static_cast<unsigned char>(n & 0x7f);
    n >>= 7;
    if (n != 0) byte = static_cast<unsigned char>(byte | 0x80);
    body.push_back(static_cast<char>(byte));
  } while (n != 0);
  body.append(s);
}

}  // namespace

std::span<ch_column const> sample_columns() { return k_samples; }
std::span<ch_column const> node_columns() { return k_nodes; }

std::string column_list(std::span<ch_column const> cols)
{
  std::string s = "(";
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i != 0) s += ", ";
    s += cols[i].name;
  }
  s += ')';
  return s;
}

void append_sample_rows(std::string& body, std::string_view node_id, e2sm::bearer_rows const& rows, uint64_t batch_id,
                        int64_t rx_ms)
{
  if (rows.bearers.empty()) return;
  // Encode the node id once, then repeat it: every row of an indication
  // carries the same one.
  size_t const first = body.size();
  put_string(body, node_id);
  std::string const id_bytes = body.substr(first);
  body.resize(first);
  // For a 10-byte id a row takes 11 + 150 = 161 bytes.
  body.reserve(body.size() + rows.bearers.size() * (id_bytes.size() + k_sample_fixed_bytes));
  for (pkt_radio_bearer_stats_t const& rb : rows.bearers) {
    body.append(id_bytes);
    put(body, rows.tstamp);
    put(body, rb.rnti);
    put(body, rb.rbid);
    put(body, rb.mode);
    // Copies the first 120 bytes of the record, all 30 counters at once; the assertions above make
    // this valid.
    body.append(reinterpret_cast<char const*>(&rb), k_counter_bytes);
    put(body, batch_id);
    put(body, rx_ms);
  }
}

void append_node_row(std::string& body, node_row const& row)
{
  put_string(body, row.node_id);
  put(body, row.ran_function_id);
  put_string(body, row.short_name);
  put_string(body, row.address);
  put(body, row.first_seen_ms);
  put(body, row.last_seen_ms);
  put(body, static_cast<uint8_t>(row.connected ? 1 : 0));
  put(body, row.drops);
  put(body, row.version);
}

// Leaves *pos and *node_id untouched on failure. The view points into body.
bool read_node_id(std::string_view body, size_t* pos, std::string_view* node_id)
{
  uint64_t n = 0;
  unsigned shift = 0;
  size_t p = *pos;
  for (;;) {
    // The tenth length byte has shift 63; an eleventh is refused, since shifting by 70 is
    // undefined.
    if (p >= body.size() || shift > 63) return false;
    auto const byte = static_cast<unsigned char>(body[p++]);
    n |= uint64_t{byte & 0x7fu} << shift;
    if ((byte & 0x80) == 0) break;
    shift += 7;
  }
  // Compared with the bytes left, because p + n could wrap around for a huge n.
  if (n > body.size() - p) return false;
  *node_id = body.substr(p, static_cast<size_t>(n));
  *pos = p + static_cast<size_t>(n);
  return true;
}

}  // namespace pkt_store::ch
