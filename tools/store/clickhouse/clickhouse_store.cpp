/*
 * The ClickHouse backend: a batch goes to the server's HTTP interface as one
 * INSERT ... FORMAT RowBinary, from a pool of writers with one connection
 * each; queueing, batching, retries and the stop deadline are the pipeline's
 * (pipeline.h).
 *
 * Exactly once. ClickHouse 18.16 deduplicates resent blocks only on
 * Replicated tables, which need ZooKeeper; plain MergeTree tables keep every
 * block. So every batch carries an id of its own (a random 64-bit base per
 * store, plus the batch's sequence), stored in each of its rows as batch_id,
 * and is inserted under the query id derived from it. When an insert fails
 * in a way that may have reached the server (anything but a refused
 * connection), the next attempt does not resend blindly. It first asks,
 * under the same query id, how many rows of that batch each of its nodes
 * already has: the server refuses a second query with the id of one still
 * running, so the check cannot race an insert that is still in progress.
 * The server consumes a body in order and keeps what it parsed before a
 * broken connection (it takes a short body for a complete one), and a
 * Distributed table sends each node's rows to one shard (it shards by
 * node_id), so what arrived of a batch is, per node, a prefix of that node's
 * rows in the batch. The resend skips exactly that prefix. Hence one row per
 * bearer per indication, whatever failed and however often.
 *
 * Nodes. The nodes table is a ReplacingMergeTree over node_id with a version
 * column; each snapshot of a node writes a whole new row whose version is
 * the store's opening time in microseconds plus the snapshot's sequence, so
 * a later snapshot (and a later run) wins and a resent row is harmless.
 * first_seen_ms and drops are carried over from what the table held when the
 * store opened.
 */

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <vector>

#include "ch_http.h"
#include "ch_rows.h"
#include "ch_url.h"
#include "common/clock.h"
#include "store/pipeline.h"
#include "store/store_backends.h"
#include "util/sm_check.h"

namespace pkt_store {

namespace {

using namespace ch;

std::string to_hex(std::string_view s)
{
  static constexpr char k_digits[] = "0123456789ABCDEF";
  std::string h;
  h.reserve(2 * s.size());
  for (char c : s) {
    auto const b = static_cast<unsigned char>(c);
    h += k_digits[b >> 4];
    h += k_digits[b & 15];
  }
  return h;
}

constexpr long k_query_timeout_ms = 30000;
constexpr long k_insert_timeout_ms = 120000;

// A reply retrying cannot mend: the request itself is wrong for this server
// (a table or column gone, credentials refused).
bool permanent(ch_reply const& r)
{
  if (r.curl_code != 0) return false;
  if (r.status == 400 || r.status == 401 || r.status == 403 || r.status == 404) return true;
  for (char const* code : {"Code: 16,", "Code: 60,", "Code: 81,", "Code: 192,", "Code: 193,"})
    if (r.body.find(code) != std::string::npos) return true;
  return false;
}

// What a writer keeps of a batch between attempts.
struct ch_batch_notes final : batch_extra {
  std::string body;     // the RowBinary rows, encoded once
  std::string pending;  // after a doubtful attempt: the rows the server does not have yet
  bool resend = false;  // pending, not body, is what goes out
  bool uncertain = false;
  bool nodes_done = false;
};

struct earlier {
  int64_t first_seen_ms = 0;
  uint64_t drops = 0;
};

class clickhouse_backend final : public store_backend {
 public:
  clickhouse_backend(ch_endpoint ep, ch_credentials cred, store_options const& opt)
      : ep_(std::move(ep)), cred_(std::move(cred)), opt_(opt)
  {
    std::random_device rd;
    batch_base_ = (uint64_t{rd()} << 32) ^ uint64_t { rd() };
    version_base_ = static_cast<uint64_t>(pkt_common::wall_us());
    samples_insert_ = "INSERT INTO " + ep_.database + ".samples " + column_list(sample_columns()) + " FORMAT RowBinary";
    nodes_insert_ = "INSERT INTO " + ep_.database + ".nodes " + column_list(node_columns()) + " FORMAT RowBinary";
    // One batch must be one block, so that a failure leaves a prefix of it.
    block_rows_ = std::to_string(std::max<size_t>(1048576, 2 * opt_.batch_rows + 65536));
  }

  // Checks or creates the schema and loads what the nodes table knows.
  bool start(std::string* err);

  std::string describe() const override { return "ClickHouse at " + http_base(ep_); }
  char const* thread_name() const override { return "pkt-clickhouse"; }
  std::vector<std::unique_ptr<batch_writer>> writers(unsigned wanted, std::string* err) override;

  ch_endpoint const ep_;
  ch_credentials const cred_;
  store_options const opt_;
  std::string samples_insert_;
  std::string nodes_insert_;
  std::string block_rows_;
  uint64_t batch_base_ = 0;
  uint64_t version_base_ = 0;
  std::map<std::string, earlier, std::less<>> earlier_;  // read-only once writers run
};

class clickhouse_writer final : public batch_writer {
 public:
  explicit clickhouse_writer(clickhouse_backend const& be) : be_(be), http_(be.ep_, be.cred_)
  {
    http_.abort_when(&abort_);
  }

  write_result write(sealed_batch& b) override
  {
    if (abort_.load()) return {write_status::retry, "stopping"};
    if (!b.extra) b.extra = std::make_unique<ch_batch_notes>();
    auto& notes = static_cast<ch_batch_notes&>(*b.extra);
    // Nodes first: a node's row is there before its samples.
    if (!b.nodes.empty() && !notes.nodes_done) {
      ch_reply const r = http_.post({{"query", be_.nodes_insert_}, {"insert_distributed_sync", "1"}}, node_rows(b),
                                    k_query_timeout_ms);
      if (!r.ok()) return failed(r);
      notes.nodes_done = true;
    }
    if (b.rows == 0) return {};
    if (notes.body.empty()) {
      notes.body.reserve(b.rows * (k_sample_fixed_bytes + 24));
      for (queued_indication const& ind : b.inds)
        append_sample_rows(notes.body, b.node_id(ind.node), {ind.tstamp, ind.rows}, batch_id(b), ind.rx_ms);
    }
    if (notes.uncertain) {
      ch_reply const r = confirm(b, notes);
      if (!r.ok()) return failed(r);
      notes.uncertain = false;
    }
    std::string_view const body = notes.resend ? std::string_view(notes.pending) : std::string_view(notes.body);
    if (body.empty()) return {};
    ch_reply const r = http_.post({{"query", be_.samples_insert_},
                                   {"query_id", query_id(b)},
                                   {"insert_distributed_sync", "1"},
                                   {"max_insert_block_size", be_.block_rows_}},
                                  body, k_insert_timeout_ms);
    if (r.ok()) return {};
    notes.uncertain = !r.never_sent();
    return failed(r);
  }

  void interrupt() override { abort_.store(true); }

 private:
  static write_result failed(ch_reply const& r)
  {
    return {permanent(r) ? write_status::fail : write_status::retry, r.describe()};
  }

  uint64_t batch_id(sealed_batch const& b) const { return be_.batch_base_ + b.seq; }
  std::string query_id(sealed_batch const& b) const { return "pkt-sm-batch-" + std::to_string(batch_id(b)); }

  std::string node_rows(sealed_batch const& b) const
  {
    std::string body;
    for (node_snapshot const& s : b.nodes) {
      node_row row;
      row.node_id = b.node_id(s.node);
      if (s.has_info) {
        row.ran_function_id = s.info.ran_function_id;
        row.short_name = s.info.short_name;
        row.address = s.info.address;
      }
      row.first_seen_ms = s.first_seen_ms;
      row.drops = s.run_drops;
      if (auto it = be_.earlier_.find(row.node_id); it != be_.earlier_.end()) {
        if (it->second.first_seen_ms != 0) row.first_seen_ms = std::min(row.first_seen_ms, it->second.first_seen_ms);
        row.drops += it->second.drops;
      }
      row.last_seen_ms = s.last_seen_ms;
      row.connected = s.connected;
      row.version = be_.version_base_ + b.nodes_seq;
      append_node_row(body, row);
    }
    return body;
  }

  // Asks the server how much of b arrived in earlier attempts and sets
  // notes.pending to the rest.
  ch_reply confirm(sealed_batch const& b, ch_batch_notes& notes)
  {
    std::map<std::string, uint64_t, std::less<>> sent;  // hex id -> rows in the batch
    std::map<std::string, std::string, std::less<>> id_of;
    for (queued_indication const& ind : b.inds) {
      std::string const hex = to_hex(b.node_id(ind.node));
      sent[hex] += ind.rows.size();
      id_of.emplace(hex, b.node_id(ind.node));
    }
    std::string in_list;
    for (auto const& [hex, rows] : sent) in_list += std::string(in_list.empty() ? "" : ", ") + "unhex('" + hex + "')";
    ch_reply r =
        http_.post({{"query_id", query_id(b)}},
                   "SELECT hex(node_id), count() FROM " + be_.ep_.database + ".samples WHERE node_id IN (" + in_list +
                       ") AND batch_id = " + std::to_string(batch_id(b)) + " GROUP BY node_id FORMAT TSV",
                   k_query_timeout_ms);
    if (!r.ok()) return r;
    // Rows to skip per node: the prefix of its rows that is already stored.
    std::map<std::string, uint64_t, std::less<>> skip;
    std::string_view rest = r.body;
    while (!rest.empty()) {
      std::string_view const line = rest.substr(0, rest.find('\n'));
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      size_t const tab = line.find('\t');
      if (tab == std::string_view::npos) continue;
      auto const it = id_of.find(line.substr(0, tab));
      if (it == id_of.end()) continue;
      uint64_t have = 0;
      std::string_view const num = line.substr(tab + 1);
      std::from_chars(num.data(), num.data() + num.size(), have);
      if (have > sent[it->first])
        std::fprintf(stderr, "clickhouse store: batch %llu holds %llu rows of a node that sent %llu in it\n",
                     static_cast<unsigned long long>(batch_id(b)), static_cast<unsigned long long>(have),
                     static_cast<unsigned long long>(sent[it->first]));
      skip[it->second] = have;
    }
    // Always from the original rows: what arrived of every attempt so far
    // is, per node, a prefix of them.
    std::map<std::string_view, uint64_t, std::less<>> seen;
    bool const whole = filter_sample_rows(
        notes.body,
        [&](std::string_view node_id) {
          uint64_t& k = seen[node_id];
          auto const s = skip.find(node_id);
          bool const keep = s == skip.end() || k >= s->second;
          ++k;
          return keep;
        },
        &notes.pending);
    SM_CHECK(whole);
    notes.resend = true;
    return r;
  }

  clickhouse_backend const& be_;
  std::atomic<bool> abort_{false};
  ch_http http_;
};

std::vector<std::unique_ptr<batch_writer>> clickhouse_backend::writers(unsigned wanted, std::string*)
{
  std::vector<std::unique_ptr<batch_writer>> v;
  for (unsigned i = 0; i < wanted; ++i) v.push_back(std::make_unique<clickhouse_writer>(*this));
  return v;
}

bool clickhouse_backend::start(std::string* err)
{
  ch_http http(ep_, cred_);
  std::string const where = "ClickHouse at " + http_base(ep_);
  ch_reply r = http.post({}, "SELECT version()", k_query_timeout_ms);
  if (!r.ok()) {
    if (r.status == 401 || r.status == 403 || r.body.find("Code: 193") != std::string::npos ||
        r.body.find("Code: 192") != std::string::npos)
      *err =
          where + " refused the credentials (PKT_SM_CLICKHOUSE_USER, PKT_SM_CLICKHOUSE_PASSWORD_FILE): " + r.describe();
    else
      *err = "cannot reach " + where + ": " + r.describe();
    return false;
  }

  struct table {
    char const* name;
    std::span<ch_column const> cols;
    std::string engine;
  };
  table const tables[] = {
      {"samples", sample_columns(), "MergeTree() ORDER BY (node_id, rnti, rbid, tstamp)"},
      {"nodes", node_columns(), "ReplacingMergeTree(version) ORDER BY node_id"},
  };
  std::string const& db = ep_.database;
  if (opt_.create_schema) {
    r = http.post({}, "CREATE DATABASE IF NOT EXISTS " + db, k_query_timeout_ms);
    if (!r.ok()) {
      *err = where + ": cannot create database " + db + ": " + r.describe();
      return false;
    }
  }
  for (table const& t : tables) {
    std::string const full = db + "." + t.name;
    r = http.post(
        {},
        "SELECT name, type FROM system.columns WHERE database = '" + db + "' AND table = '" + t.name + "' FORMAT TSV",
        k_query_timeout_ms);
    if (!r.ok()) {
      *err = where + ": cannot read the columns of " + full + ": " + r.describe();
      return false;
    }
    if (r.body.empty()) {
      if (!opt_.create_schema) {
        *err = where + ": table " + full + " does not exist (create it, or start with --create-schema)";
        return false;
      }
      std::string ddl = "CREATE TABLE IF NOT EXISTS " + full + " (";
      for (size_t i = 0; i < t.cols.size(); ++i)
        ddl += std::string(i ? ", " : "") + t.cols[i].name + " " + t.cols[i].type;
      ddl += ") ENGINE = " + t.engine;
      r = http.post({}, ddl, k_query_timeout_ms);
      if (!r.ok()) {
        *err = where + ": cannot create " + full + ": " + r.describe();
        return false;
      }
      continue;
    }
    // Present: every column we write must be there with its type. Others may
    // be added (with defaults) without breaking the inserts, which name their
    // columns.
    std::map<std::string, std::string, std::less<>> have;
    std::string_view rest = r.body;
    while (!rest.empty()) {
      std::string_view line = rest.substr(0, rest.find('\n'));
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      size_t const tab = line.find('\t');
      if (tab == std::string_view::npos) continue;
      have.emplace(line.substr(0, tab), line.substr(tab + 1));
    }
    if (std::string_view(t.name) == "samples" && have.count("rx_ms") == 0 && have.count("batch_id") != 0) {
      // The earlier schema: the same columns without rx_ms, which becomes
      // 0 ("unknown") on the rows it holds. A Distributed table is left to
      // whoever made the cluster: its shards' tables need the column too.
      if (!opt_.create_schema) {
        *err = where + ": table " + full + " has the earlier schema (no rx_ms); allow schema creation to migrate it";
        return false;
      }
      r = http.post({}, "ALTER TABLE " + full + " ADD COLUMN rx_ms Int64 DEFAULT 0", k_query_timeout_ms);
      if (!r.ok()) {
        *err = where + ": cannot add rx_ms to " + full +
               " (on a cluster: add rx_ms Int64 DEFAULT 0 to samples_local "
               "on every shard, then to samples): " +
               r.describe();
        return false;
      }
      std::fprintf(stderr, "clickhouse store: added rx_ms to %s (0 on the rows it held)\n", full.c_str());
      have.emplace("rx_ms", "Int64");
    }
    for (ch_column const& c : t.cols) {
      auto it = have.find(c.name);
      if (it == have.end()) {
        *err = where + ": table " + full + " does not match this schema: column " + c.name + " is missing";
        return false;
      }
      if (it->second != c.type) {
        *err = where + ": table " + full + " does not match this schema: column " + c.name + " is " + it->second +
               ", expected " + c.type;
        return false;
      }
    }
  }

  // What the nodes table knows: first sightings and drops survive a restart.
  r = http.post({},
                "SELECT hex(node_id), min(first_seen_ms), argMax(drops, version) FROM " + db +
                    ".nodes GROUP BY node_id FORMAT TSV",
                k_query_timeout_ms);
  if (!r.ok()) {
    *err = where + ": cannot read " + db + ".nodes: " + r.describe();
    return false;
  }
  std::string_view rest = r.body;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    size_t const t1 = line.find('\t');
    size_t const t2 = line.find('\t', t1 + 1);
    if (t1 == std::string_view::npos || t2 == std::string_view::npos) continue;
    std::string_view const hex = line.substr(0, t1);
    std::string id;
    for (size_t k = 0; k + 1 < hex.size(); k += 2) {
      unsigned byte = 0;
      std::from_chars(hex.data() + k, hex.data() + k + 2, byte, 16);
      id += static_cast<char>(byte);
    }
    std::string_view const first = line.substr(t1 + 1, t2 - t1 - 1);
    std::string_view const drops = line.substr(t2 + 1);
    earlier& n = earlier_[id];
    std::from_chars(first.data(), first.data() + first.size(), n.first_seen_ms);
    std::from_chars(drops.data(), drops.data() + drops.size(), n.drops);
  }
  return true;
}

}  // namespace

std::unique_ptr<sample_store> open_clickhouse_store(store_options const& opt, std::string* err)
{
  ch_endpoint ep;
  if (!parse_clickhouse_url(opt.url, &ep, err)) return nullptr;
  ch_credentials cred;
  if (!credentials_from_env(&cred, err)) return nullptr;
  if (opt.batch_rows == 0 || opt.queue_rows == 0 || opt.batch_ms <= 0) {
    *err = "clickhouse store: batch rows, queue rows and batch time must be positive";
    return nullptr;
  }
  auto be = std::make_unique<clickhouse_backend>(std::move(ep), std::move(cred), opt);
  if (!be->start(err)) return nullptr;
  return make_pipeline_store(std::move(be), opt, err);
}

}  // namespace pkt_store
