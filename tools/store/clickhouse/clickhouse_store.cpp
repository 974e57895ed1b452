/*
 * The ClickHouse store: rows go to the server's HTTP interface as
 * INSERT ... FORMAT RowBinary, in batches by count and by time, from a pool of
 * writer threads with one connection each.
 *
 * Threads. The network thread calls append, which encodes the indication's
 * rows straight into the open batch under the store's mutex; nothing on that
 * path waits on the server. A batch is sealed when it reaches batch_rows, or
 * by a writer once batch_ms have passed since its first row. Writers take
 * sealed batches in order and own each one until it is written or dropped.
 *
 * Bound. Every row between append and commit (in the open batch, sealed, or
 * held by a writer that is retrying) counts against queue_rows. An indication
 * that would exceed it is dropped whole and counted against its node; so an
 * outage of the server costs memory up to that limit, then counted drops.
 *
 * Exactly once. ClickHouse 18.16 deduplicates resent blocks only on
 * Replicated tables, which need ZooKeeper; plain MergeTree tables keep every
 * block. So every batch carries an id of its own (a random 64-bit base per
 * store, plus a sequence), stored in each of its rows as batch_id, and is
 * inserted under the query id derived from it. When an insert fails in a way
 * that may have reached the server (anything but a refused connection), the
 * writer does not resend blindly. It first asks, under the same query id, how
 * many rows of that batch each of its nodes already has: the server refuses a
 * second query with the id of one still running, so the check cannot race an
 * insert that is still in progress. The server consumes a body in order and
 * keeps what it parsed before a broken connection (it takes a short body for
 * a complete one), and a Distributed table sends each node's rows to one shard
 * (it shards by node_id), so what arrived of a batch is, per node, a prefix
 * of that node's rows in the batch. The resend skips exactly that prefix.
 * Hence one row per bearer per indication, whatever failed and however often.
 *
 * Nodes. The nodes table is a ReplacingMergeTree over node_id with a version
 * column; each change of a node writes a whole new row with a higher version,
 * so a resent node row is harmless and readers see the latest state with
 * FINAL (or argMax(..., version)). first_seen_ms and drops are carried over
 * from what the table held when the store opened.
 */

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "ch_http.h"
#include "ch_rows.h"
#include "ch_url.h"
#include "store/store_backends.h"
#include "util/sm_check.h"

namespace pkt_store {

namespace {

using namespace ch;
using mono = std::chrono::steady_clock;

int64_t wall_ms()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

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
constexpr auto k_backoff_first = std::chrono::milliseconds(100);
constexpr auto k_backoff_cap = std::chrono::milliseconds(1000);
// How long flush and close keep retrying through an outage before they count
// what is still held as dropped, so that SIGTERM always ends.
constexpr auto k_flush_patience = std::chrono::seconds(15);
// Changed nodes (drops, last seen) are rewritten at most this often;
// connects and disconnects at once.
constexpr auto k_node_refresh = std::chrono::seconds(2);
constexpr size_t k_latency_buckets = 65536;  // 1 ms each; the last one takes everything longer

struct node_state {
  node_row row;               // what the table gets; drops = base_drops + dropped
  std::string hex;            // node_id in hex: how it enters SQL
  uint64_t base_drops = 0;    // drops the table held at open
  uint64_t stored = 0;        // this run
  uint64_t dropped = 0;       // this run
  bool dirty = false;         // row differs from the last one written
};

struct batch {
  uint64_t id = 0;
  std::string body;                                  // RowBinary rows
  uint64_t rows = 0;
  std::vector<std::pair<uint32_t, uint64_t>> nodes;  // node index, rows of that node
  std::vector<std::pair<int64_t, uint32_t>> stamps;  // indication tstamp, its rows
  mono::time_point first_row;
  std::string pending;  // after a doubtful attempt: the rows the server does not have yet
  bool resend = false;  // pending, not body, is what goes out
};

class clickhouse_store final : public sample_store {
 public:
  clickhouse_store(ch_endpoint ep, ch_credentials cred, store_options const& opt)
      : ep_(std::move(ep)), cred_(std::move(cred)), opt_(opt), latency_(k_latency_buckets, 0)
  {
    std::random_device rd;
    next_batch_id_ = (uint64_t{rd()} << 32) ^ uint64_t{rd()};
    samples_insert_ = "INSERT INTO " + ep_.database + ".samples " + column_list(sample_columns()) + " FORMAT RowBinary";
    nodes_insert_ = "INSERT INTO " + ep_.database + ".nodes " + column_list(node_columns()) + " FORMAT RowBinary";
    // One batch must be one block, so that a failure leaves a prefix of it.
    block_rows_ = std::to_string(std::max<size_t>(1048576, 2 * opt_.batch_rows + 65536));
  }

  ~clickhouse_store() override
  {
    // A store whose start failed has no writers and nothing to close.
    if (!closed_ && !writers_.empty()) close();
  }

  // Runs on the opening thread, before any writer: checks or creates the
  // schema and loads what the nodes table knows.
  bool start(std::string* err);

  void node_up(node_info const& node, int64_t now_ms) override;
  void node_down(std::string_view node_id, int64_t now_ms) override;
  size_t append(std::string_view node_id, pkt_ind_msg_t const& msg, int64_t now_ms) override;
  void flush() override;
  store_counters counters() const override;
  void close() override;

 private:
  uint32_t node_index(std::string_view node_id);  // m_ held
  void open_new_batch();                          // m_ held
  void seal();                                    // m_ held
  void writer_main();
  bool deliver(ch_http& http, batch& b);          // false: dropped on give-up
  bool confirm(ch_http& http, batch& b);
  static std::string query_id(batch const& b);
  void write_nodes(ch_http& http, std::unique_lock<std::mutex>& lk);
  void settle(batch const& b, bool stored);       // m_ held
  void note_failure(ch_reply const& r);
  void note_success();
  bool backoff(std::chrono::milliseconds* wait, uint64_t generation);  // false: give up
  bool wait_settled(std::unique_lock<std::mutex>& lk, uint64_t target);
  uint64_t next_version();                        // m_ held

  ch_endpoint const ep_;
  ch_credentials const cred_;
  store_options const opt_;
  std::string samples_insert_;
  std::string nodes_insert_;
  std::string block_rows_;

  mutable std::mutex m_;
  std::condition_variable work_cv_;  // writers: a batch sealed, the open one due, nodes due, stop
  std::condition_variable done_cv_;  // flush: rows settled
  std::deque<node_state> nodes_;     // stable addresses; index = position
  std::map<std::string, uint32_t, std::less<>> node_by_id_;
  batch open_;
  std::deque<batch> sealed_;
  uint64_t next_batch_id_ = 0;
  uint64_t held_ = 0;      // rows accepted and not settled
  uint64_t accepted_ = 0;  // rows accepted, ever
  uint64_t settled_ = 0;   // rows committed or dropped after acceptance, ever
  uint64_t stored_ = 0;
  uint64_t dropped_ = 0;
  uint64_t batches_ = 0;
  std::vector<uint64_t> latency_;  // rows by commit latency in ms
  bool nodes_due_ = false;         // a connect or disconnect waits to be written
  bool nodes_busy_ = false;        // a writer is writing nodes
  mono::time_point nodes_written_{};
  uint64_t last_version_ = 0;
  uint64_t give_up_ = 0;  // raised to make every retrying writer drop its batch
  bool stop_ = false;
  bool closed_ = false;
  std::vector<std::thread> writers_;

  // Outage reporting: one line when writes start failing, one when they work again.
  std::mutex log_m_;
  bool outage_ = false;
  mono::time_point outage_since_{};
  uint64_t outage_failures_ = 0;
};

bool clickhouse_store::start(std::string* err)
{
  ch_http http(ep_, cred_);
  std::string const where = "ClickHouse at " + http_base(ep_);
  ch_reply r = http.post({}, "SELECT version()", k_query_timeout_ms);
  if (!r.ok()) {
    if (r.status == 401 || r.status == 403 || r.body.find("Code: 193") != std::string::npos ||
        r.body.find("Code: 192") != std::string::npos)
      *err = where + " refused the credentials (PKT_SM_CLICKHOUSE_USER, PKT_SM_CLICKHOUSE_PASSWORD_FILE): " + r.describe();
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
    r = http.post({}, "SELECT name, type FROM system.columns WHERE database = '" + db + "' AND table = '" + t.name +
                          "' FORMAT TSV",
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
  r = http.post({}, "SELECT hex(node_id), min(first_seen_ms), argMax(drops, version) FROM " + db +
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
    node_state& n = nodes_[node_index(id)];
    std::from_chars(first.data(), first.data() + first.size(), n.row.first_seen_ms);
    std::from_chars(drops.data(), drops.data() + drops.size(), n.base_drops);
    n.row.drops = n.base_drops;
  }

  open_new_batch();
  for (unsigned i = 0; i < std::max(1u, opt_.writers); ++i) writers_.emplace_back([this] { writer_main(); });
  return true;
}

uint32_t clickhouse_store::node_index(std::string_view node_id)
{
  if (auto it = node_by_id_.find(node_id); it != node_by_id_.end()) return it->second;
  auto const i = static_cast<uint32_t>(nodes_.size());
  node_state& n = nodes_.emplace_back();
  n.row.node_id = node_id;
  n.hex = to_hex(node_id);
  node_by_id_.emplace(std::string(node_id), i);
  return i;
}

uint64_t clickhouse_store::next_version()
{
  auto const us = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  last_version_ = std::max(last_version_ + 1, us);
  return last_version_;
}

void clickhouse_store::node_up(node_info const& node, int64_t now_ms)
{
  std::lock_guard lk(m_);
  node_state& n = nodes_[node_index(node.node_id)];
  n.row.ran_function_id = node.ran_function_id;
  n.row.short_name = node.short_name;
  n.row.address = node.address;
  if (n.row.first_seen_ms == 0) n.row.first_seen_ms = now_ms;
  n.row.last_seen_ms = now_ms;
  n.row.connected = true;
  n.dirty = true;
  nodes_due_ = true;
  work_cv_.notify_one();
}

void clickhouse_store::node_down(std::string_view node_id, int64_t now_ms)
{
  std::lock_guard lk(m_);
  node_state& n = nodes_[node_index(node_id)];
  n.row.last_seen_ms = now_ms;
  n.row.connected = false;
  n.dirty = true;
  nodes_due_ = true;
  work_cv_.notify_one();
}

void clickhouse_store::open_new_batch()
{
  open_ = batch{};
  open_.id = next_batch_id_++;
  open_.body.reserve(std::min<size_t>(opt_.batch_rows, 1u << 20) * (k_sample_fixed_bytes + 32));
}

void clickhouse_store::seal()
{
  if (open_.rows == 0) return;
  sealed_.push_back(std::move(open_));
  open_new_batch();
  work_cv_.notify_one();
}

size_t clickhouse_store::append(std::string_view node_id, pkt_ind_msg_t const& msg, int64_t now_ms)
{
  std::lock_guard lk(m_);
  uint32_t const ni = node_index(node_id);
  node_state& n = nodes_[ni];
  n.row.last_seen_ms = now_ms;
  n.dirty = true;
  if (msg.len == 0) return 0;
  // Whole indications or nothing: a partly recorded one would look like a
  // bearer that vanished.
  if (closed_ || held_ + msg.len > opt_.queue_rows) {
    n.dropped += msg.len;
    n.row.drops = n.base_drops + n.dropped;
    dropped_ += msg.len;
    return 0;
  }
  if (open_.rows == 0) {
    // A writer asleep until the next node refresh must learn of this
    // batch's deadline.
    open_.first_row = mono::now();
    work_cv_.notify_one();
  }
  append_sample_rows(open_.body, node_id, msg, open_.id);
  open_.rows += msg.len;
  if (open_.nodes.empty() || open_.nodes.back().first != ni) {
    auto it = std::find_if(open_.nodes.begin(), open_.nodes.end(), [ni](auto const& p) { return p.first == ni; });
    if (it == open_.nodes.end()) {
      open_.nodes.emplace_back(ni, 0);
      it = open_.nodes.end() - 1;
    }
    it->second += msg.len;
    // Keep the last one touched at the back for the next indication of this node.
    std::iter_swap(it, open_.nodes.end() - 1);
  } else {
    open_.nodes.back().second += msg.len;
  }
  open_.stamps.emplace_back(msg.tstamp, msg.len);
  held_ += msg.len;
  accepted_ += msg.len;
  if (open_.rows >= opt_.batch_rows) seal();
  return msg.len;
}

void clickhouse_store::settle(batch const& b, bool stored)
{
  int64_t const now = wall_ms();
  for (auto const& [ni, rows] : b.nodes) {
    node_state& n = nodes_[ni];
    if (stored) {
      n.stored += rows;
    } else {
      n.dropped += rows;
      n.row.drops = n.base_drops + n.dropped;
      n.dirty = true;
    }
  }
  if (stored) {
    for (auto const& [tstamp, rows] : b.stamps) {
      int64_t const lat = std::clamp<int64_t>(now - tstamp, 0, int64_t{k_latency_buckets - 1});
      latency_[static_cast<size_t>(lat)] += rows;
    }
    stored_ += b.rows;
    ++batches_;
  } else {
    dropped_ += b.rows;
  }
  held_ -= b.rows;
  settled_ += b.rows;
  done_cv_.notify_all();
}

void clickhouse_store::note_failure(ch_reply const& r)
{
  std::lock_guard lk(log_m_);
  ++outage_failures_;
  if (outage_) return;
  outage_ = true;
  outage_since_ = mono::now();
  std::fprintf(stderr, "clickhouse store: cannot write to %s (%s); holding the rows and retrying\n",
               http_base(ep_).c_str(), r.describe().c_str());
}

void clickhouse_store::note_success()
{
  std::lock_guard lk(log_m_);
  if (!outage_) return;
  outage_ = false;
  auto const secs = std::chrono::duration<double>(mono::now() - outage_since_).count();
  std::fprintf(stderr, "clickhouse store: writing to %s again after %.1f s (%llu failed attempts)\n",
               http_base(ep_).c_str(), secs, static_cast<unsigned long long>(outage_failures_));
  outage_failures_ = 0;
}

// Sleeps *wait, or less when the store gives up on the batches of
// generation; returns false then.
bool clickhouse_store::backoff(std::chrono::milliseconds* wait, uint64_t generation)
{
  std::unique_lock lk(m_);
  done_cv_.wait_for(lk, *wait, [&] { return give_up_ != generation; });
  *wait = std::min(*wait * 2, k_backoff_cap);
  return give_up_ == generation;
}

// Asks the server how much of b arrived in earlier attempts and sets
// b.pending to the rest. Returns false when the question itself failed.
bool clickhouse_store::confirm(ch_http& http, batch& b)
{
  struct expected {
    std::string node_id;
    uint64_t rows;
  };
  std::string in_list;
  std::map<std::string, expected, std::less<>> by_hex;
  {
    std::lock_guard lk(m_);
    for (auto const& [ni, rows] : b.nodes) {
      node_state const& n = nodes_[ni];
      in_list += std::string(in_list.empty() ? "" : ", ") + "unhex('" + n.hex + "')";
      by_hex.emplace(n.hex, expected{n.row.node_id, rows});
    }
  }
  ch_reply const r = http.post({{"query_id", query_id(b)}},
                               "SELECT hex(node_id), count() FROM " + ep_.database + ".samples WHERE node_id IN (" +
                                   in_list + ") AND batch_id = " + std::to_string(b.id) +
                                   " GROUP BY node_id FORMAT TSV",
                               k_query_timeout_ms);
  if (!r.ok()) {
    note_failure(r);
    return false;
  }
  // Rows to skip per node: the prefix of its rows that is already stored.
  std::map<std::string, uint64_t, std::less<>> skip;
  std::string_view rest = r.body;
  while (!rest.empty()) {
    std::string_view const line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    size_t const tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    auto const it = by_hex.find(line.substr(0, tab));
    if (it == by_hex.end()) continue;
    uint64_t have = 0;
    std::string_view const num = line.substr(tab + 1);
    std::from_chars(num.data(), num.data() + num.size(), have);
    if (have > it->second.rows)
      std::fprintf(stderr, "clickhouse store: batch %llu holds %llu rows of a node that sent %llu in it\n",
                   static_cast<unsigned long long>(b.id), static_cast<unsigned long long>(have),
                   static_cast<unsigned long long>(it->second.rows));
    skip[it->second.node_id] = have;
  }
  // Always from the original rows: what arrived of every attempt so far is,
  // per node, a prefix of them.
  std::map<std::string_view, uint64_t, std::less<>> seen;
  bool const whole = filter_sample_rows(
      b.body,
      [&](std::string_view node_id) {
        uint64_t& k = seen[node_id];
        auto const s = skip.find(node_id);
        bool const keep = s == skip.end() || k >= s->second;
        ++k;
        return keep;
      },
      &b.pending);
  SM_CHECK(whole);
  b.resend = true;
  return true;
}

std::string clickhouse_store::query_id(batch const& b) { return "pkt-sm-batch-" + std::to_string(b.id); }

// Writes b (or what is left of it) until the server confirms it; false when
// the store gave up on it first.
bool clickhouse_store::deliver(ch_http& http, batch& b)
{
  uint64_t generation;
  {
    std::lock_guard lk(m_);
    generation = give_up_;
  }
  auto wait = std::chrono::milliseconds(k_backoff_first);
  bool uncertain = false;
  for (;;) {
    if (uncertain) {
      if (!confirm(http, b)) {
        if (!backoff(&wait, generation)) return false;
        continue;
      }
      uncertain = false;
    }
    std::string_view const body = b.resend ? std::string_view(b.pending) : std::string_view(b.body);
    if (body.empty()) {
      note_success();
      return true;
    }
    ch_reply const r = http.post({{"query", samples_insert_},
                                  {"query_id", query_id(b)},
                                  {"insert_distributed_sync", "1"},
                                  {"max_insert_block_size", block_rows_}},
                                 body, k_insert_timeout_ms);
    if (r.ok()) {
      note_success();
      return true;
    }
    note_failure(r);
    uncertain = !r.never_sent();
    if (!backoff(&wait, generation)) return false;
  }
}

void clickhouse_store::write_nodes(ch_http& http, std::unique_lock<std::mutex>& lk)
{
  std::string body;
  std::vector<uint32_t> written;
  for (uint32_t i = 0; i < nodes_.size(); ++i) {
    node_state& n = nodes_[i];
    if (!n.dirty || n.row.first_seen_ms == 0) continue;  // never connected: nothing to say yet
    n.row.version = next_version();
    append_node_row(body, n.row);
    n.dirty = false;
    written.push_back(i);
  }
  nodes_due_ = false;
  nodes_written_ = mono::now();
  if (body.empty()) return;
  nodes_busy_ = true;
  lk.unlock();
  ch_reply const r = http.post({{"query", nodes_insert_}, {"insert_distributed_sync", "1"}}, body, k_query_timeout_ms);
  if (r.ok())
    note_success();
  else
    note_failure(r);
  lk.lock();
  nodes_busy_ = false;
  done_cv_.notify_all();  // close() waits for its turn
  if (!r.ok()) {
    // Written again, whole, on the next round; a row that did arrive is
    // replaced by the next version.
    for (uint32_t i : written) nodes_[i].dirty = true;
    nodes_due_ = true;
  }
}

void clickhouse_store::writer_main()
{
  ch_http http(ep_, cred_);
  auto node_wait = std::chrono::milliseconds(k_backoff_first);
  std::unique_lock lk(m_);
  for (;;) {
    // close() has settled every batch before it stops the writers.
    if (stop_ && sealed_.empty()) return;
    auto const now = mono::now();
    if (open_.rows != 0 && now >= open_.first_row + std::chrono::milliseconds(opt_.batch_ms)) seal();
    bool const nodes_now = !nodes_busy_ && (nodes_due_ || now >= nodes_written_ + k_node_refresh);
    if (nodes_now) {
      bool const due = nodes_due_;
      write_nodes(http, lk);
      if (nodes_due_ && due) {
        // The write failed: back off before the next try, as batches do.
        lk.unlock();
        std::this_thread::sleep_for(node_wait);
        node_wait = std::min(node_wait * 2, k_backoff_cap);
        lk.lock();
      } else {
        node_wait = std::chrono::milliseconds(k_backoff_first);
      }
      continue;
    }
    if (!sealed_.empty()) {
      batch b = std::move(sealed_.front());
      sealed_.pop_front();
      lk.unlock();
      bool const ok = deliver(http, b);
      lk.lock();
      settle(b, ok);
      continue;
    }
    auto deadline = nodes_written_ + k_node_refresh;
    if (open_.rows != 0) deadline = std::min(deadline, open_.first_row + std::chrono::milliseconds(opt_.batch_ms));
    work_cv_.wait_until(lk, deadline);
  }
}

bool clickhouse_store::wait_settled(std::unique_lock<std::mutex>& lk, uint64_t target)
{
  auto const start = mono::now();
  while (settled_ < target) {
    done_cv_.wait_for(lk, std::chrono::milliseconds(200));
    if (settled_ >= target) break;
    bool in_outage;
    mono::time_point since;
    {
      std::lock_guard g(log_m_);
      in_outage = outage_;
      since = outage_since_;
    }
    auto const now = mono::now();
    if (in_outage && now - std::max(start, since) > k_flush_patience) {
      std::fprintf(stderr,
                   "clickhouse store: %s unreachable for %lld s while flushing; counting %llu held rows as dropped\n",
                   http_base(ep_).c_str(),
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count()),
                   static_cast<unsigned long long>(held_));
      ++give_up_;
      while (!sealed_.empty()) {
        settle(sealed_.front(), false);
        sealed_.pop_front();
      }
      done_cv_.notify_all();
      done_cv_.wait(lk, [&] { return settled_ >= target; });
      return false;
    }
  }
  return true;
}

void clickhouse_store::flush()
{
  std::unique_lock lk(m_);
  uint64_t const target = accepted_;
  seal();
  wait_settled(lk, target);
}

store_counters clickhouse_store::counters() const
{
  std::lock_guard lk(m_);
  store_counters c;
  c.samples_queued = held_;
  c.samples_stored = stored_;
  c.samples_dropped = dropped_;
  c.batches = batches_;
  if (stored_ != 0) {
    auto pct = [&](double q) {
      auto const want = static_cast<uint64_t>(q * static_cast<double>(stored_));
      uint64_t acc = 0;
      for (size_t i = 0; i < latency_.size(); ++i) {
        acc += latency_[i];
        if (acc > want || acc == stored_) return static_cast<double>(i);
      }
      return static_cast<double>(latency_.size() - 1);
    };
    c.latency_p50_ms = pct(0.50);
    c.latency_p99_ms = pct(0.99);
  }
  for (node_state const& n : nodes_) {
    if (n.row.first_seen_ms == 0 && n.stored == 0 && n.dropped == 0) continue;
    c.nodes.push_back({n.row.node_id, n.stored, n.dropped});
  }
  return c;
}

void clickhouse_store::close()
{
  if (closed_) return;
  {
    std::unique_lock lk(m_);
    uint64_t const target = accepted_;
    seal();
    closed_ = true;  // append refuses (and counts) from here on
    wait_settled(lk, target);
    // Only the nodes of this run: a node another RIC serves stays as it is.
    for (node_state& n : nodes_) {
      if (!n.row.connected) continue;
      n.row.connected = false;
      n.dirty = true;
    }
  }
  // The final node rows: a few tries, bounded by the same patience.
  {
    ch_http http(ep_, cred_);
    auto wait = std::chrono::milliseconds(k_backoff_first);
    auto const until = mono::now() + k_flush_patience;
    std::unique_lock lk(m_);
    for (;;) {
      done_cv_.wait(lk, [&] { return !nodes_busy_; });
      write_nodes(http, lk);
      if (!nodes_due_) break;
      if (mono::now() + wait > until) {
        std::fprintf(stderr, "clickhouse store: could not write the final state of the nodes to %s\n",
                     http_base(ep_).c_str());
        break;
      }
      lk.unlock();
      std::this_thread::sleep_for(wait);
      wait = std::min(wait * 2, k_backoff_cap);
      lk.lock();
    }
    stop_ = true;
    work_cv_.notify_all();
  }
  for (std::thread& t : writers_) t.join();
  writers_.clear();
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
  auto s = std::make_unique<clickhouse_store>(std::move(ep), std::move(cred), opt);
  if (!s->start(err)) return nullptr;
  return s;
}

}  // namespace pkt_store
