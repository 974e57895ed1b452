// The ClickHouse store, read: queries over the HTTP interface, answers as
// TSV streamed line by line. Node ids travel as hex both ways, so that no
// byte of a peer's id is ever SQL text or needs unescaping; every other
// value in a query is an integer this file formats.

#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "ch_http.h"
#include "ch_url.h"
#include "store/sample_reader.h"
#include "store/store_backends.h"

namespace pkt_store {
namespace {

// Answers each sample_reader question with one SELECT. open() must succeed first, as it fills ep_
// and creates http_, which the queries use. A method builds its SQL and hands lines() a callback
// that converts the fields of one reply line; returning false from it ends the transfer early and
// still counts as success. Lines with an unexpected number of fields are skipped.
class clickhouse_reader final : public sample_reader {
 public:
  bool open(reader_options const& opt, std::string* err)
  {
    if (!ch::parse_clickhouse_url(opt.url, &ep_, err)) return false;
    ch::ch_credentials cred;
    if (!ch::credentials_from_env(&cred, err)) return false;
    // name() reads ep_, so the URL has to be parsed before this.
    label_ = opt.label.empty() ? name() : opt.label;
    http_ = std::make_unique<ch::ch_http>(ep_, cred);
    // One cheap query tests the connection, the login and the samples table together, so a wrong
    // setting fails here and not in a later read.
    ch::ch_reply const r = http_->post({}, "SELECT count() FROM " + ep_.database + ".samples", 30000);
    if (!r.ok()) {
      *err = "cannot read " + label_ + ": " + r.describe();
      return false;
    }
    return true;
  }

  std::string name() const override { return "ClickHouse " + ch::http_base(ep_) + " database " + ep_.database; }

  bool nodes(std::vector<stored_node>* out, std::string* err) override
  {
    // The table may still hold several versions of a node; FINAL merges them while reading, so
    // each node appears once, in its latest state.
    return lines("SELECT hex(node_id), hex(address), connected, drops FROM " + ep_.database + ".nodes FINAL", err,
                 [&](std::vector<std::string_view> const& f) {
                   if (f.size() != 4) return true;
                   stored_node& n = out->emplace_back();
                   n.node_id = unhex(f[0]);
                   n.address = unhex(f[1]);
                   n.connected = f[2] == "1";
                   n.drops = static_cast<uint64_t>(num(f[3]));
                   return true;
                 });
  }

  bool knows_node(std::string const& node_id, bool* known, std::string* err) override
  {
    *known = false;
    // Any version of the node's row will do here, so FINAL is not needed.
    return lines("SELECT 1 FROM " + ep_.database + ".nodes WHERE node_id = unhex('" + hex(node_id) + "') LIMIT 1", err,
                 [&](std::vector<std::string_view> const&) {
                   *known = true;
                   // One line settles it. If none arrives, *known stays false and the call still
                   // succeeds.
                   return false;
                 });
  }

  bool scan(std::vector<std::string> const& nodes, std::function<void(scan_row const&)> const& f,
            std::string* err) override
  {
    std::string node_id;
    // The order keeps the rows of one bearer together and in time order, with rx_ms deciding
    // between equal tstamps.
    return lines("SELECT hex(node_id), tstamp, rx_ms, rnti, rbid, txpdu_bytes, rxpdu_bytes FROM " + ep_.database +
                     ".samples" + where(nodes) + " ORDER BY node_id, rnti, rbid, tstamp, rx_ms",
                 err, [&](std::vector<std::string_view> const& v) {
                   if (v.size() != 7) return true;
                   scan_row r;
                   node_id = unhex(v[0]);
                   r.node_id = node_id;
                   r.tstamp = num(v[1]);
                   r.rx_ms = num(v[2]);
                   r.rnti = num(v[3]);
                   r.rbid = num(v[4]);
                   r.dl = static_cast<uint32_t>(num(v[5]));
                   r.ul = static_cast<uint32_t>(num(v[6]));
                   f(r);
                   return true;
                 });
  }

  bool rows(std::vector<std::string> const& nodes, std::vector<std::string>* header,
            std::function<bool(std::string_view, int64_t const*)> const& f, std::string* err) override
  {
    sample_header(header);
    // One array serves every row, so f must copy whatever it wants to keep after it returns.
    int64_t v[k_sample_int_columns];
    return lines(std::string("SELECT hex(node_id), ") + k_sample_columns + " FROM " + ep_.database + ".samples" +
                     where(nodes) + " ORDER BY node_id, tstamp, rnti, rbid",
                 err, [&](std::vector<std::string_view> const& fields) {
                   if (fields.size() != k_sample_int_columns + 1) return true;
                   // Field 0 is the node id, hence the shift by one.
                   for (int i = 0; i < k_sample_int_columns; ++i) v[i] = num(fields[static_cast<size_t>(i) + 1]);
                   return f(unhex(fields[0]), v);
                 });
  }

  bool bearers(std::string const& node_id, std::function<bool(stored_bearer const&)> const& f,
               std::string* err) override
  {
    // Grouping gives one line per rnti and rbid pair, with its earliest tstamp.
    return lines("SELECT rnti, rbid, min(tstamp) FROM " + ep_.database + ".samples WHERE node_id = unhex('" +
                     hex(node_id) + "') GROUP BY rnti, rbid ORDER BY rnti, rbid",
                 err, [&](std::vector<std::string_view> const& v) {
                   if (v.size() != 3) return true;
                   stored_bearer b;
                   b.rnti = num(v[0]);
                   b.rbid = num(v[1]);
                   b.first_tstamp = num(v[2]);
                   return f(b);
                 });
  }

  bool series(series_query const& q, std::function<bool(series_row const&)> const& f, std::string* err) override
  {
    std::string sql = "SELECT tstamp";
    // Column 0 is the tstamp already in the text, so the loop starts at 1. The callback below
    // relies on the same order.
    for (int i = 1; i < k_series_columns; ++i) sql += std::string(", ") + series_column_name(i);
    sql += " FROM " + ep_.database + ".samples WHERE node_id = unhex('" + hex(q.node) +
           "') AND rnti = " + std::to_string(q.rnti) + " AND rbid = " + std::to_string(q.rbid) +
           " AND tstamp BETWEEN " + std::to_string(q.from_ms) + " AND " + std::to_string(q.to_ms) +
           " ORDER BY tstamp, rx_ms";
    // A limit of UINT64_MAX stands for no limit. ClickHouse takes the offset first: offset 20 and
    // limit 10 give "LIMIT 20, 10", rows 21 to 30. BETWEEN above includes both ends.
    if (q.limit != UINT64_MAX || q.offset != 0)
      sql += " LIMIT " + std::to_string(q.offset) + ", " + std::to_string(q.limit);
    series_row r;
    return lines(sql, err, [&](std::vector<std::string_view> const& v) {
      if (v.size() != static_cast<size_t>(k_series_columns)) return true;
      for (int i = 0; i < k_series_columns; ++i) r.v[i] = num(v[static_cast<size_t>(i)]);
      return f(r);
    });
  }

 private:
  // The result holds only 0-9 and A-F, so an id with a quote in it cannot end the SQL literal
  // around it. The casts matter where char is signed: a byte above 7F would otherwise give a
  // negative index.
  static std::string hex(std::string_view s)
  {
    static constexpr char k[] = "0123456789ABCDEF";
    std::string h;
    for (char c : s) {
      h += k[static_cast<unsigned char>(c) >> 4];
      h += k[static_cast<unsigned char>(c) & 15];
    }
    return h;
  }
  // "4A6F" becomes "Jo". An odd last digit is dropped, and a pair that is not hex yields a zero
  // byte.
  static std::string unhex(std::string_view h)
  {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
      unsigned b = 0;
      std::from_chars(h.data() + i, h.data() + i + 2, b, 16);
      s += static_cast<char>(b);
    }
    return s;
  }
  // Text that is not a number, or does not fit in int64_t, gives 0.
  static int64_t num(std::string_view v)
  {
    int64_t x = 0;
    std::from_chars(v.data(), v.data() + v.size(), x);
    return x;
  }
  // The node filter, coarse time filtering stays with the caller (the rule
  // needs both clocks).
  static std::string where(std::vector<std::string> const& nodes)
  {
    // An empty list means all nodes, not none.
    if (nodes.empty()) return "";
    std::string w = " WHERE node_id IN (";
    // Nodes "a" and "b" give " WHERE node_id IN (unhex('61'), unhex('62'))".
    for (size_t i = 0; i < nodes.size(); ++i) w += (i ? ", unhex('" : "unhex('") + hex(nodes[i]) + "')";
    return w + ")";
  }

  // Streams the query's TSV reply, one call per line split at tabs.
  template <class F>
  bool lines(std::string const& query, std::string* err, F&& f)
  {
    // Holds the bytes after the last newline seen, since a piece of the reply can end anywhere,
    // even inside a number.
    std::string partial;
    // The fields are views into partial, valid only during the call of f.
    std::vector<std::string_view> fields;
    bool stopped = false;
    // Empty fields are kept, so positions stay aligned with the SELECT list; even an empty line
    // yields one field.
    auto line = [&](std::string_view l) {
      fields.clear();
      while (true) {
        size_t const tab = l.find('\t');
        fields.push_back(l.substr(0, tab));
        if (tab == std::string_view::npos) break;
        l.remove_prefix(tab + 1);
      }
      if (!f(fields)) stopped = true;
    };
    ch::ch_reply const r = http_->post_stream({}, query + " FORMAT TSV", 3600 * 1000L, [&](std::string_view piece) {
      partial.append(piece);
      size_t start = 0;
      // Pieces "1\t2\n3" and "4\n" produce the lines "1\t2" and "34". stopped is tested before
      // each search, so f is not called again after it returned false.
      for (size_t nl; !stopped && (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1)
        line(std::string_view(partial).substr(start, nl - start));
      // Erased once per piece, after the loop: doing it earlier would move the bytes under the
      // views and invalidate start.
      partial.erase(0, start);
      return !stopped;
    });
    // Ending the transfer from the callback also looks like a transport error, so stopped tells
    // the two apart. On a real failure, f may already have received part of the rows.
    if (!r.ok() && !stopped) {
      *err = "cannot read " + label_ + ": " + r.describe();
      return false;
    }
    // Handles a last line that came without a newline.
    if (!partial.empty() && !stopped) line(partial);
    return true;
  }

  ch::ch_endpoint ep_;
  std::string label_;
  std::unique_ptr<ch::ch_http> http_;
};

}  // namespace

std::unique_ptr<sample_reader> open_clickhouse_reader(reader_options const& opt, std::string* err)
{
  auto r = std::make_unique<clickhouse_reader>();
  // On failure open() has set *err, and the half-opened reader is destroyed here.
  if (!r->open(opt, err)) return nullptr;
  return r;
}

}  // namespace pkt_store
