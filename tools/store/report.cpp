// The report over a recorded store: SQLite (--db FILE) or ClickHouse
// (--store URL).
//
// One pass over the selected rows, each bearer's in time order, carries every
// figure: per-bearer and per-node traffic from the cumulative 32-bit byte
// counters (DL = txpdu_bytes, UL = rxpdu_bytes) through the one definition of
// a counter's interval (common/counter_rate.h): a wrapped counter counts what
// was sent across the wrap, a reset or an interval longer than its bound is
// no sample, so dropped rows make gaps, never spikes. Mean rates are over
// the time the accepted intervals cover. The stores answer the row scan in
// their natural order without sorting (SQLite: arrival order, or the
// (node_id, tstamp) index for --node; ClickHouse: its sort key), so a
// report costs one read of the selection, and --csv streams.
//
// Time. A row's time is its tstamp (the RAN's clock) unless that lies more
// than an hour from rx_ms (the RIC's clock at arrival), then rx_ms; rows of
// files recorded before rx_ms existed have rx_ms 0 and keep tstamp. Spans,
// --from/--to and the plot's axis use that time.
//
// Everything in the store came from peers, node ids included. Text that
// reaches the terminal is stripped of control bytes; node ids reach SQL only
// as bound parameters (SQLite) or hex literals (ClickHouse); nothing of the
// store or of the command line is ever part of the gnuplot script, which is
// a constant: gnuplot reads the data, and writes the picture, through file
// descriptors it inherits, and the picture is renamed into place only once
// gnuplot has succeeded.

#include "common/rnti_text.h"
#include "report.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/counter_rate.h"
#include "sample_schema.h"
#ifdef PKT_SM_HAVE_CLICKHOUSE
#include "clickhouse/ch_http.h"
#include "clickhouse/ch_url.h"
#endif

extern char** environ;

namespace pkt_store {
namespace {

// For the terminal: peers' text with every control byte replaced.
std::string printable(std::string_view s)
{
  std::string out(s);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}


std::string fixed3(double v)
{
  char buf[64];
  snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}


// Columns separated by two spaces; numbers right-aligned, text left.
void print_table(std::vector<std::vector<std::string>> const& rows, std::vector<bool> const& right)
{
  std::vector<size_t> width;
  for (auto const& r : rows)
    for (size_t i = 0; i < r.size(); ++i) {
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], r[i].size());
    }
  for (auto const& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      std::string const pad(width[i] - r[i].size(), ' ');
      if (i > 0) line += "  ";
      line += right[i] ? pad + r[i] : (i + 1 == r.size() ? r[i] : r[i] + pad);
    }
    printf("%s\n", line.c_str());
  }
}

// The temporary of the atomic_output being written, for a signal that ends
// the report meanwhile: the handler removes it (unlink is safe in a
// handler) and lets the signal end the process as it would have.
char g_tmp[4096];
volatile sig_atomic_t g_tmp_set = 0;
int const kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXCPU, SIGXFSZ, SIGPWR, SIGUSR1, SIGUSR2, SIGALRM};

void remove_tmp_and_die(int sig)
{
  if (g_tmp_set) unlink(g_tmp);
  signal(sig, SIG_DFL);
  raise(sig);
}

// An output file that appears whole or not at all: written under a
// temporary name beside the target and renamed onto it by commit(). One at
// a time: a signal before the commit removes the temporary.
class atomic_output {
 public:
  explicit atomic_output(std::string target) : target_(std::move(target))
  {
    size_t const slash = target_.rfind('/');
    std::string const dir = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
    std::string const base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    tmp_ = dir + (slash == std::string::npos ? "/." : ".") + base + ".XXXXXX";
    // The handlers first, the name second: a signal between the two finds
    // no name yet, and one after it finds the whole name.
    if (tmp_.size() < sizeof(g_tmp)) {
      struct sigaction sa{};
      sa.sa_handler = remove_tmp_and_die;
      sigemptyset(&sa.sa_mask);
      for (int s : kEndingSignals) sigaddset(&sa.sa_mask, s);
      for (size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &sa, &was_[i]);
      guarded_ = true;
    }
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    fd_ = mkstemp(tmp_.data());
    if (guarded_ && fd_ >= 0) {
      memcpy(g_tmp, tmp_.c_str(), tmp_.size() + 1);
      g_tmp_set = 1;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ~atomic_output()
  {
    if (fd_ >= 0) {
      ::close(fd_);
      unlink(tmp_.c_str());
    }
    unguard();
  }
  atomic_output(atomic_output const&) = delete;
  atomic_output& operator=(atomic_output const&) = delete;

  int fd() const { return fd_; }
  std::string const& target() const { return target_; }

  // Gives the file the mode a plain create would have and renames it into
  // place; false with errno set on failure (the temporary is removed).
  bool commit()
  {
    mode_t const mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd_, 0666 & ~mask) == 0;
    ok = ::close(fd_) == 0 && ok;
    fd_ = -1;
    ok = ok && rename(tmp_.c_str(), target_.c_str()) == 0;
    int const e = errno;
    if (!ok) unlink(tmp_.c_str());
    unguard();
    errno = e;
    return ok;
  }

 private:
  void unguard()
  {
    if (!guarded_) return;
    g_tmp_set = 0;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &was_[i], nullptr);
    guarded_ = false;
  }

  std::string target_;
  std::string tmp_;
  int fd_ = -1;
  bool guarded_ = false;
  struct sigaction was_[std::size(kEndingSignals)] = {};
};

bool write_all(int fd, std::string const& s)
{
  size_t off = 0;
  while (off < s.size()) {
    ssize_t const n = write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// RFC 4180: a field with a comma, quote or line break is quoted, its quotes
// doubled; records end with CRLF.
void csv_field(std::string& out, std::string_view s)
{
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// An unlinked temporary file holding text; -1 on failure.
int temp_with(std::string const& text)
{
  char const* const dir = getenv("TMPDIR");
  std::string tmpl = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/pkt-report-XXXXXX";
  int const fd = mkstemp(tmpl.data());
  if (fd < 0) return -1;
  unlink(tmpl.c_str());
  if (!write_all(fd, text) || lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

constexpr char kUsage[] =
    "usage: pkt-sm-ric report [--db FILE | --store URL] [--node ID]... [--from T] [--to T] [--top N]\n"
    "                         [--png FILE] [--csv FILE]\n"
    "  --db FILE    the recorded SQLite database (default pkt_stats.db), opened read-only\n"
    "  --store URL  a ClickHouse store instead: clickhouse://HOST:PORT/DATABASE\n"
    "  --node ID    only this node (repeat for several)\n"
    "  --from T, --to T  only samples in [T, T]: ms since the epoch or UTC as 2026-12-21T15:08:35Z\n"
    "  --top N      list the N busiest bearers (default 20), the rest in one line\n"
    "  --png FILE   draw DL and UL throughput per node and of the busiest bearers over time (gnuplot)\n"
    "  --csv FILE   export the selected samples, one row per bearer per indication\n";

constexpr int64_t kPlotBins = 400;   // points per line at most
constexpr size_t kPlotBearers = 6;   // bearer lines drawn at most
constexpr int64_t kPlausibleMs = 3600 * 1000;

// What follows a fault of the command line: one line, not the whole usage.
constexpr char kHint[] = " (try pkt-sm-ric report --help)";

void error_line(std::string const& msg) { fprintf(stderr, "pkt-sm-ric report: %s\n", msg.c_str()); }

// The documented rule: the RAN's stamp unless it is implausible.
int64_t row_time(int64_t tstamp, int64_t rx_ms)
{
  if (rx_ms == 0) return tstamp;
  int64_t d = 0;
  if (__builtin_sub_overflow(tstamp, rx_ms, &d) || d > kPlausibleMs || d < -kPlausibleMs) return rx_ms;
  return tstamp;
}

struct selection {
  std::vector<std::string> nodes;  // empty: every node
  int64_t from = INT64_MIN;
  int64_t to = INT64_MAX;
  bool in(int64_t t) const { return t >= from && t <= to; }
};

// What a scan hands over per row.
struct scan_row {
  std::string_view node_id;
  int64_t tstamp = 0;
  int64_t rx_ms = 0;
  int64_t rnti = 0;
  int64_t rbid = 0;
  uint32_t dl = 0;
  uint32_t ul = 0;
};

struct node_meta {
  std::string address;
  std::string connected = "-";
  std::string drops = "-";
};

// A store as the report reads it.
class source {
 public:
  virtual ~source() = default;
  virtual std::string name() const = 0;
  virtual bool nodes(std::map<std::string, node_meta>* out, std::string* err) = 0;
  // Every selected row (time is the caller's filter), each bearer's rows in
  // time order.
  virtual bool scan(selection const& sel, std::function<void(scan_row const&)> const& f, std::string* err) = 0;
  // The selected rows with every column: the header, then one call per row
  // with the node id and the 36 integers in column order; f returns false
  // to stop.
  virtual bool rows(selection const& sel, std::vector<std::string>* header,
                    std::function<bool(std::string_view, int64_t const*)> const& f, std::string* err) = 0;
};

#define PKT_REPORT_COL_(f) ", " #f
constexpr char kAllColumns[] = "tstamp, rx_ms, rnti, rbid, mode" PKT_SAMPLE_COUNTERS(PKT_REPORT_COL_);
#undef PKT_REPORT_COL_
constexpr int kIntColumns = 5 + 30;
constexpr int kRntiColumn = 2;  // in kAllColumns

// The RNTI as everything else shows it (common/rnti_text.h); a stored value
// no RNTI can be (the column is a plain integer) as it is.
std::string rnti_cell(int64_t v)
{
  return v >= 0 && v <= int64_t{UINT32_MAX} ? pkt_common::rnti_text(static_cast<uint32_t>(v)) : std::to_string(v);
}

class sqlite_source final : public source {
 public:
  ~sqlite_source() override { sqlite3_close_v2(db_); }

  bool open(std::string const& path, std::string* err)
  {
    path_ = path;
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      *err = "cannot open database '" + path + "': " + sqlite3_errmsg(db_);
      return false;
    }
    sqlite3_busy_timeout(db_, 5000);
    // A writer that died mid-transaction (a RIC killed while it migrated
    // or wrote) leaves a hot journal or a WAL index to rebuild, which a
    // read-only connection may not do. A read-write one that runs queries
    // only does that recovery and changes no row.
    int const probe = sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    int const why = sqlite3_extended_errcode(db_);
    if (probe != SQLITE_OK && (why == SQLITE_READONLY_ROLLBACK || why == SQLITE_READONLY_RECOVERY ||
                               why == SQLITE_READONLY_CANTINIT || why == SQLITE_READONLY_CANTLOCK)) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
      if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
          sqlite3_exec(db_, "PRAGMA query_only = ON", nullptr, nullptr, nullptr) != SQLITE_OK) {
        *err = "cannot read '" + path + "': a writer stopped in the middle of a transaction and the file needs its "
               "recovery, which needs write access to it and its folder: " + sqlite3_errmsg(db_);
        return false;
      }
      sqlite3_busy_timeout(db_, 5000);
    }
    // A file recorded before rx_ms existed is read as it is.
    sqlite3_stmt* s = prepare("SELECT count(*) FROM pragma_table_info('samples') WHERE name = 'rx_ms'", err);
    if (s == nullptr) return false;
    has_rx_ = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int64(s, 0) > 0;
    sqlite3_finalize(s);
    return true;
  }

  std::string name() const override { return path_; }

  bool nodes(std::map<std::string, node_meta>* out, std::string* err) override
  {
    return each(prepare("SELECT node_id, address, connected, drops FROM nodes", err), err, [&](sqlite3_stmt* s) {
      node_meta& n = (*out)[text(s, 0)];
      n.address = text(s, 1);
      n.connected = sqlite3_column_int64(s, 2) != 0 ? "yes" : "no";
      n.drops = std::to_string(sqlite3_column_int64(s, 3));
      return true;
    });
  }

  bool scan(selection const& sel, std::function<void(scan_row const&)> const& f, std::string* err) override
  {
    std::string const cols = std::string("node_id, tstamp, ") + (has_rx_ ? "rx_ms" : "0") +
                             ", rnti, rbid, txpdu_bytes, rxpdu_bytes FROM samples";
    return per_node(sel, "SELECT " + cols, err, [&](sqlite3_stmt* s) {
      scan_row r;
      r.node_id = std::string_view(reinterpret_cast<char const*>(sqlite3_column_text(s, 0)),
                                   static_cast<size_t>(sqlite3_column_bytes(s, 0)));
      r.tstamp = sqlite3_column_int64(s, 1);
      r.rx_ms = sqlite3_column_int64(s, 2);
      r.rnti = sqlite3_column_int64(s, 3);
      r.rbid = sqlite3_column_int64(s, 4);
      r.dl = static_cast<uint32_t>(sqlite3_column_int64(s, 5));
      r.ul = static_cast<uint32_t>(sqlite3_column_int64(s, 6));
      f(r);
      return true;
    });
  }

  bool rows(selection const& sel, std::vector<std::string>* header,
            std::function<bool(std::string_view, int64_t const*)> const& f, std::string* err) override
  {
    std::string cols = kAllColumns;
    if (!has_rx_) cols.replace(cols.find("rx_ms"), 5, "0 AS rx_ms");
    header->clear();
    header->push_back("node_id");
    std::string_view rest = kAllColumns;
    while (!rest.empty()) {
      size_t const comma = rest.find(", ");
      header->emplace_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    }
    int64_t v[kIntColumns];
    return per_node(sel, "SELECT node_id, " + cols + " FROM samples", err, [&](sqlite3_stmt* s) {
      for (int i = 0; i < kIntColumns; ++i) v[i] = sqlite3_column_int64(s, i + 1);
      return f(std::string_view(reinterpret_cast<char const*>(sqlite3_column_text(s, 0)),
                                static_cast<size_t>(sqlite3_column_bytes(s, 0))),
               v);
    });
  }

 private:
  // All rows in arrival order, or node by node through the index.
  template <class F>
  bool per_node(selection const& sel, std::string const& select, std::string* err, F&& f)
  {
    if (sel.nodes.empty()) return each(prepare(select.c_str(), err), err, f);
    for (std::string const& id : sel.nodes) {
      sqlite3_stmt* const s = prepare((select + " WHERE node_id = ?1 ORDER BY tstamp").c_str(), err);
      if (s == nullptr) return false;
      sqlite3_bind_text(s, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      if (!each(s, err, f)) return false;
    }
    return true;
  }

  sqlite3_stmt* prepare(char const* sql, std::string* err)
  {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) *err = "cannot read '" + path_ + "': " + sqlite3_errmsg(db_);
    return s;
  }

  // Steps s to its end (or until f returns false); finalizes it.
  template <class F>
  bool each(sqlite3_stmt* s, std::string* err, F&& f)
  {
    if (s == nullptr) return false;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
      if (!f(s)) {
        rc = SQLITE_DONE;
        break;
      }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) *err = "cannot read '" + path_ + "': " + sqlite3_errmsg(db_);
    return rc == SQLITE_DONE;
  }

  static std::string text(sqlite3_stmt* s, int i)
  {
    auto const* t = reinterpret_cast<char const*>(sqlite3_column_text(s, i));
    return t != nullptr ? std::string(t, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
  }

  sqlite3* db_ = nullptr;
  std::string path_;
  bool has_rx_ = true;
};

#ifdef PKT_SM_HAVE_CLICKHOUSE
// ClickHouse: node ids travel as hex both ways, so that no byte of a peer's
// id is ever SQL text or needs unescaping.
class clickhouse_source final : public source {
 public:
  bool open(std::string const& url, std::string* err)
  {
    if (!ch::parse_clickhouse_url(url, &ep_, err)) return false;
    ch::ch_credentials cred;
    if (!ch::credentials_from_env(&cred, err)) return false;
    http_ = std::make_unique<ch::ch_http>(ep_, cred);
    ch::ch_reply const r = http_->post({}, "SELECT count() FROM " + ep_.database + ".samples", 30000);
    if (!r.ok()) {
      *err = "cannot read " + name() + ": " + r.describe();
      return false;
    }
    return true;
  }

  std::string name() const override { return "ClickHouse " + ch::http_base(ep_) + " database " + ep_.database; }

  bool nodes(std::map<std::string, node_meta>* out, std::string* err) override
  {
    return lines("SELECT hex(node_id), hex(address), connected, drops FROM " + ep_.database + ".nodes FINAL", err,
                 [&](std::vector<std::string_view> const& f) {
                   if (f.size() != 4) return true;
                   node_meta& n = (*out)[unhex(f[0])];
                   n.address = unhex(f[1]);
                   n.connected = f[2] == "1" ? "yes" : "no";
                   n.drops = std::string(f[3]);
                   return true;
                 });
  }

  bool scan(selection const& sel, std::function<void(scan_row const&)> const& f, std::string* err) override
  {
    std::string node_id;
    return lines("SELECT hex(node_id), tstamp, rx_ms, rnti, rbid, txpdu_bytes, rxpdu_bytes FROM " + ep_.database +
                     ".samples" + where(sel) + " ORDER BY node_id, rnti, rbid, tstamp, rx_ms",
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

  bool rows(selection const& sel, std::vector<std::string>* header,
            std::function<bool(std::string_view, int64_t const*)> const& f, std::string* err) override
  {
    header->clear();
    header->push_back("node_id");
    std::string_view rest = kAllColumns;
    while (!rest.empty()) {
      size_t const comma = rest.find(", ");
      header->emplace_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    }
    int64_t v[kIntColumns];
    return lines(std::string("SELECT hex(node_id), ") + kAllColumns + " FROM " + ep_.database + ".samples" +
                     where(sel) + " ORDER BY node_id, tstamp, rnti, rbid",
                 err, [&](std::vector<std::string_view> const& fields) {
                   if (fields.size() != kIntColumns + 1) return true;
                   for (int i = 0; i < kIntColumns; ++i) v[i] = num(fields[static_cast<size_t>(i) + 1]);
                   return f(unhex(fields[0]), v);
                 });
  }

 private:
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
  static int64_t num(std::string_view v)
  {
    int64_t x = 0;
    std::from_chars(v.data(), v.data() + v.size(), x);
    return x;
  }
  // The node filter, coarse time filtering stays with the caller (the rule
  // needs both clocks).
  static std::string where(selection const& sel)
  {
    if (sel.nodes.empty()) return "";
    std::string w = " WHERE node_id IN (";
    for (size_t i = 0; i < sel.nodes.size(); ++i) w += (i ? ", unhex('" : "unhex('") + hex(sel.nodes[i]) + "')";
    return w + ")";
  }

  // Streams the query's TSV reply, one call per line split at tabs.
  template <class F>
  bool lines(std::string const& query, std::string* err, F&& f)
  {
    std::string partial;
    std::vector<std::string_view> fields;
    bool stopped = false;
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
      for (size_t nl; !stopped && (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1)
        line(std::string_view(partial).substr(start, nl - start));
      partial.erase(0, start);
      return !stopped;
    });
    if (!r.ok() && !stopped) {
      *err = "cannot read " + name() + ": " + r.describe();
      return false;
    }
    if (!partial.empty() && !stopped) line(partial);
    return true;
  }

  ch::ch_endpoint ep_;
  std::unique_ptr<ch::ch_http> http_;
};
#endif

// A bearer's time in the bin it is filling, for its node's line: a node's
// bearers run side by side, so the node's cover of a bin is the largest
// cover among its bearers (not their sum).
struct bin_cover {
  int64_t bin = -1;
  double ms = 0;
};

// One bearer's figures over the selection.
struct bearer_acc {
  uint32_t node = 0;
  int64_t rnti = 0;
  int64_t rbid = 0;
  uint64_t samples = 0;
  int64_t first = INT64_MAX;
  int64_t last = INT64_MIN;
  uint64_t dl = 0, ul = 0;  // over accepted intervals
  int64_t covered_ms = 0;   // their total length
  uint64_t gaps = 0;        // intervals that are no sample (a gap, a reset)
  bool have = false;
  int64_t prev_t = 0;
  uint32_t prev_dl = 0, prev_ul = 0;
  int plot = -1;  // its line in the plot, or -1
  bin_cover node_cover;
};

struct node_acc {
  std::string id;
  size_t bearers = 0;
  uint64_t samples = 0;
  int64_t first = INT64_MAX;
  int64_t last = INT64_MIN;
  uint64_t dl = 0, ul = 0;
};

// A line of the plot: bytes per time bin, and how much of each bin the
// accepted intervals cover (0: a gap).
struct plot_line {
  std::string label;
  std::vector<double> dl, ul, cover_ms;
};

struct bins {
  int64_t t0 = 0;
  int64_t width = 1;
  // Spreads an interval's bytes over the bins (prev, t] overlaps. With
  // `node`, the bytes go to a node's line, whose cover is the largest of
  // its bearers' (each bearer's intervals come in time order).
  void add(plot_line& l, int64_t prev, int64_t t, uint32_t dl, uint32_t ul, bin_cover* node = nullptr) const
  {
    double const dt = static_cast<double>(t - prev);
    for (int64_t k = std::max<int64_t>(0, (prev - t0) / width); k < kPlotBins; ++k) {
      int64_t const lo = t0 + k * width, hi = lo + width;
      if (lo >= t) break;
      int64_t const o = std::min(hi, t) - std::max(lo, prev);
      if (o <= 0) continue;
      double const part = static_cast<double>(o) / dt;
      l.dl[static_cast<size_t>(k)] += part * dl;
      l.ul[static_cast<size_t>(k)] += part * ul;
      if (node == nullptr) {
        l.cover_ms[static_cast<size_t>(k)] += static_cast<double>(o);
        continue;
      }
      if (node->bin != k) node->bin = k, node->ms = 0;
      node->ms += static_cast<double>(o);
      l.cover_ms[static_cast<size_t>(k)] = std::max(l.cover_ms[static_cast<size_t>(k)], node->ms);
    }
  }
};

struct tally {
  std::vector<node_acc> nodes;
  std::unordered_map<std::string, uint32_t> node_index;
  std::vector<bearer_acc> bearers;
  std::unordered_map<uint64_t, std::vector<uint32_t>> bearer_index;  // hash of (node, rnti, rbid) -> bearers
  uint64_t samples = 0;
  uint64_t by_rx = 0;  // rows timed by rx_ms
  int64_t first = INT64_MAX, last = INT64_MIN;

  // Optional second pass: the lines of the plot.
  bins const* plot_bins = nullptr;
  std::vector<plot_line>* lines = nullptr;

  uint32_t node_of(std::string_view id)
  {
    // Rows come node by node or nearly so: the last one is the likely one.
    if (last_node_ < nodes.size() && nodes[last_node_].id == id) return last_node_;
    auto it = node_index.find(std::string(id));
    if (it == node_index.end()) {
      it = node_index.emplace(std::string(id), static_cast<uint32_t>(nodes.size())).first;
      nodes.push_back({std::string(id)});
    }
    last_node_ = it->second;
    return it->second;
  }

  bearer_acc& bearer_of(uint32_t node, int64_t rnti, int64_t rbid)
  {
    uint64_t const key = (uint64_t{node} << 40) ^ (static_cast<uint64_t>(rnti) << 8) ^ static_cast<uint64_t>(rbid);
    auto& v = bearer_index[key];
    for (uint32_t i : v)
      if (bearers[i].node == node && bearers[i].rnti == rnti && bearers[i].rbid == rbid) return bearers[i];
    v.push_back(static_cast<uint32_t>(bearers.size()));
    bearer_acc& b = bearers.emplace_back();
    b.node = node, b.rnti = rnti, b.rbid = rbid;
    nodes[node].bearers += 1;
    return bearers.back();
  }

  void add(selection const& sel, scan_row const& r)
  {
    int64_t const t = row_time(r.tstamp, r.rx_ms);
    if (!sel.in(t)) return;
    uint32_t const ni = node_of(r.node_id);
    bearer_acc& b = bearer_of(ni, r.rnti, r.rbid);
    node_acc& n = nodes[ni];
    if (t != r.tstamp) by_rx += 1;
    samples += 1;
    b.samples += 1;
    n.samples += 1;
    b.first = std::min(b.first, t), b.last = std::max(b.last, t);
    n.first = std::min(n.first, t), n.last = std::max(n.last, t);
    first = std::min(first, t), last = std::max(last, t);
    if (b.have) {
      auto const d = pkt_rate::between(b.prev_dl, b.prev_t, r.dl, t);
      auto const u = pkt_rate::between(b.prev_ul, b.prev_t, r.ul, t);
      if (d && u) {
        b.dl += d->bytes, b.ul += u->bytes, b.covered_ms += d->dt_ms;
        n.dl += d->bytes, n.ul += u->bytes;
        if (lines != nullptr) {
          plot_bins->add((*lines)[ni], b.prev_t, t, d->bytes, u->bytes, &b.node_cover);
          if (b.plot >= 0) plot_bins->add((*lines)[static_cast<size_t>(b.plot)], b.prev_t, t, d->bytes, u->bytes);
        }
      } else {
        b.gaps += 1;
      }
    }
    b.have = true;
    b.prev_t = t, b.prev_dl = r.dl, b.prev_ul = r.ul;
  }

 private:
  uint32_t last_node_ = UINT32_MAX;
};

// For the terminal and the plot's labels: letters, digits, a little
// punctuation.
std::string label_text(std::string_view s)
{
  std::string out(s);
  for (char& c : out)
    if (!isalnum(static_cast<unsigned char>(c)) && strchr(" ._:/-", c) == nullptr) c = '_';
  return out;
}

// bytes over ms, in Mbit/s; "-" when no time passed.
std::string mbps(uint64_t bytes, int64_t span_ms)
{
  if (span_ms <= 0) return "-";
  return fixed3(static_cast<double>(bytes) * 8.0 / static_cast<double>(span_ms) / 1000.0);
}

std::string utc(int64_t ms)
{
  time_t const t = static_cast<time_t>(ms / 1000);
  tm parts;
  if (gmtime_r(&t, &parts) == nullptr) return std::to_string(ms);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

// ms since the epoch, or UTC as YYYY-MM-DDTHH:MM:SS[Z].
std::optional<int64_t> parse_time(std::string_view s)
{
  int64_t v = 0;
  auto const [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc() && end == s.data() + s.size()) return v;
  tm parts{};
  int used = 0;
  std::string const text(s);
  if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
             &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &used) != 6)
    return std::nullopt;
  if (static_cast<size_t>(used) != text.size() && text.substr(static_cast<size_t>(used)) != "Z") return std::nullopt;
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  time_t const t = timegm(&parts);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t) * 1000;
}

bool export_csv(source& src, selection const& sel, std::string const& path, std::string* err)
{
  atomic_output out(path);
  if (out.fd() < 0) {
    *err = "cannot write '" + path + "': " + strerror(errno);
    return false;
  }
  std::string buf;
  bool wrote = true;
  bool started = false;
  std::vector<std::string> header;
  bool const ok = src.rows(sel, &header, [&](std::string_view node_id, int64_t const* v) {
    if (!started) {
      for (size_t i = 0; i < header.size(); ++i) buf += (i ? "," : "") + header[i];
      buf += "\r\n";
      started = true;
    }
    if (!sel.in(row_time(v[0], v[1]))) return true;
    csv_field(buf, node_id);
    for (int i = 0; i < kIntColumns; ++i) {
      buf += ',';
      buf += i == kRntiColumn ? rnti_cell(v[i]) : std::to_string(v[i]);
    }
    buf += "\r\n";
    if (buf.size() >= (1u << 16)) {
      wrote = write_all(out.fd(), buf);
      buf.clear();
    }
    return wrote;
  }, err);
  if (!ok) return false;
  if (!started) {
    for (size_t i = 0; i < header.size(); ++i) buf += (i ? "," : "") + header[i];
    buf += "\r\n";
  }
  wrote = wrote && write_all(out.fd(), buf);
  if (!wrote || !out.commit()) {
    *err = "cannot write '" + path + "': " + strerror(errno);
    return false;
  }
  return true;
}

// The script, always the same text but for the block counts and the choice
// of clock format: data on descriptor 4, one block per line (a label line,
// then "epoch_s dl_mbps ul_mbps" lines, a blank line where a bin has no
// data), the picture on descriptor 3. The nodes' blocks come first.
std::string plot_script(size_t node_lines, size_t bearer_lines, bool days, int64_t span_ms)
{
  std::string const n_last = std::to_string(node_lines - 1);
  std::string const b_first = std::to_string(node_lines);
  std::string const b_last = std::to_string(node_lines + bearer_lines - 1);
  std::string s =
      "set terminal pngcairo noenhanced size 1400,1000 font 'sans,9'\n"
      "set output '/dev/fd/3'\n"
      "set multiplot layout 2,2\n"
      "set grid\n"
      "set key below\n"
      "set xdata time\n"
      "set timefmt '%s'\n"
      // The time axis spans the data exactly (gnuplot would round it out to
      // the next tick, up to a quarter of the axis past the last sample),
      // and each clock label ends at its tick, so that the last one is not
      // cut off at the picture's right edge.
      "set autoscale xfix\n"
      "set xtics rotate by 30 right\n"
      "set rmargin 4\n";
  s += days ? "set format x '%m-%d\\n%H:%M'\n" : "set format x '%H:%M:%S'\n";
  // A clock label names whole seconds, so a short run gets whole-second
  // ticks (gnuplot's own choice of half seconds prints each label twice).
  if (span_ms < 60 * 1000) s += "set xtics " + std::to_string(span_ms < 12 * 1000 ? 1 : 5) + "\n";
  s += "set ylabel 'Mbit/s'\n"
       "set yrange [0:*]\n"
       "set offsets graph 0, 0, 0.05, 0\n"
       "set title 'DL throughput per node (time in UTC)'\n"
       "plot for [i=0:" + n_last + "] '/dev/fd/4' index i using 1:2 with lines lw 2 title columnheader(1)\n"
       "set title 'UL throughput per node (time in UTC)'\n"
       "plot for [i=0:" + n_last + "] '/dev/fd/4' index i using 1:3 with lines lw 2 title columnheader(1)\n";
  if (bearer_lines > 0) {
    s += "set title 'DL throughput, busiest bearers (node rnti/rbid)'\n"
         "plot for [i=" + b_first + ":" + b_last + "] '/dev/fd/4' index i using 1:2 with lines title columnheader(1)\n"
         "set title 'UL throughput, busiest bearers (node rnti/rbid)'\n"
         "plot for [i=" + b_first + ":" + b_last + "] '/dev/fd/4' index i using 1:3 with lines title columnheader(1)\n";
  }
  s += "unset multiplot\n";
  return s;
}

bool draw_png(source& src, selection const& sel, tally const& first_pass, std::vector<size_t> const& top,
              size_t max_bearers, std::string const& path, size_t* drawn, std::string* err)
{
  if (first_pass.samples < 2 || first_pass.last <= first_pass.first) {
    *err = "fewer than two samples apart in time: nothing to plot";
    return false;
  }
  bins b;
  b.t0 = first_pass.first;
  b.width = std::max<int64_t>(1, (first_pass.last - first_pass.first + kPlotBins - 1) / kPlotBins);
  // The second pass fills the lines: every node, and the busiest bearers.
  tally t;
  std::vector<plot_line> lines;
  auto blank = [](std::string label) {
    plot_line l;
    l.label = std::move(label);
    l.dl.assign(kPlotBins, 0), l.ul.assign(kPlotBins, 0), l.cover_ms.assign(kPlotBins, 0);
    return l;
  };
  for (node_acc const& n : first_pass.nodes) {
    t.node_of(n.id);
    lines.push_back(blank(label_text(n.id)));
  }
  size_t bearer_lines = 0;
  for (size_t i : top) {
    if (bearer_lines == std::min(kPlotBearers, max_bearers)) break;
    bearer_acc const& fb = first_pass.bearers[i];
    bearer_acc& tb = t.bearer_of(fb.node, fb.rnti, fb.rbid);
    tb.plot = static_cast<int>(lines.size());
    lines.push_back(blank(label_text(first_pass.nodes[fb.node].id) + " " + rnti_cell(fb.rnti) + "/" +
                          std::to_string(fb.rbid)));
    ++bearer_lines;
  }
  t.plot_bins = &b;
  t.lines = &lines;
  if (!src.scan(sel, [&](scan_row const& r) { t.add(sel, r); }, err)) return false;

  std::string data;
  for (size_t li = 0; li < lines.size(); ++li) {
    plot_line const& l = lines[li];
    data += "\"" + l.label + "\"\n";
    bool gap = false;
    for (int64_t k = 0; k < kPlotBins; ++k) {
      auto const i = static_cast<size_t>(k);
      int64_t const lo = b.t0 + k * b.width;
      if (lo > first_pass.last) break;
      if (l.cover_ms[i] <= 0) {
        if (!gap) data += "\n";  // one blank line: the line breaks here
        gap = true;
        continue;
      }
      gap = false;
      // A node's bytes over the bin (its bearers run side by side); a
      // bearer's over the time its intervals cover in the bin.
      // Bytes over the time the line's intervals cover in the bin.
      double const ms = l.cover_ms[i];
      char line[128];
      snprintf(line, sizeof line, "%.3f %.6f %.6f\n", static_cast<double>(lo + b.width / 2) / 1000.0,
               l.dl[i] * 8.0 / ms / 1000.0, l.ul[i] * 8.0 / ms / 1000.0);
      data += line;
    }
    data += "\n\n";
  }
  *drawn = bearer_lines;
  bool const days = first_pass.last - first_pass.first > 24 * 3600 * 1000;
  atomic_output out(path);
  if (out.fd() < 0) {
    *err = "cannot write '" + path + "': " + strerror(errno);
    return false;
  }
  int const script_fd = temp_with(plot_script(first_pass.nodes.size(), bearer_lines, days, first_pass.last - first_pass.first));
  int const data_fd = temp_with(data);
  // Above every descriptor the child is given, so the dup2s cannot clash.
  int const hi_script = script_fd < 0 ? -1 : fcntl(script_fd, F_DUPFD_CLOEXEC, 10);
  int const hi_data = data_fd < 0 ? -1 : fcntl(data_fd, F_DUPFD_CLOEXEC, 10);
  int const hi_out = fcntl(out.fd(), F_DUPFD_CLOEXEC, 10);
  for (int fd : {script_fd, data_fd})
    if (fd >= 0) ::close(fd);
  auto close_all = [&] {
    for (int fd : {hi_script, hi_data, hi_out})
      if (fd >= 0) ::close(fd);
  };
  if (hi_script < 0 || hi_data < 0 || hi_out < 0) {
    *err = std::string("cannot prepare the plot: ") + strerror(errno);
    close_all();
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, hi_script, 0);
  posix_spawn_file_actions_adddup2(&fa, hi_out, 3);
  posix_spawn_file_actions_adddup2(&fa, hi_data, 4);
  char gnuplot[] = "gnuplot";
  char* argv[] = {gnuplot, nullptr};
  pid_t pid = -1;
  int const rc = posix_spawnp(&pid, "gnuplot", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close_all();
  if (rc != 0) {
    *err = std::string("cannot run gnuplot (install gnuplot-nox): ") + strerror(rc);
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  struct stat st;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fstat(out.fd(), &st) != 0 || st.st_size == 0) {
    *err = "gnuplot failed; no picture written";
    return false;
  }
  if (!out.commit()) {
    *err = "cannot write '" + path + "': " + strerror(errno);
    return false;
  }
  return true;
}



void print_report(source& src, tally const& t, std::map<std::string, node_meta> const& meta,
                  std::vector<size_t> const& order, size_t top)
{
  // The nodes the table lists: those with samples in the selection and
  // those the store knows (selected) without any.
  std::map<std::string, node_acc const*> by_id;
  for (node_acc const& n : t.nodes) by_id[n.id] = &n;
  for (auto const& [id, m] : meta)
    if (!by_id.count(id)) by_id[id] = nullptr;
  printf("%s: %zu node%s", printable(src.name()).c_str(), by_id.size(), by_id.size() == 1 ? "" : "s");
  if (t.nodes.size() != by_id.size()) printf(" (%zu with samples)", t.nodes.size());
  printf(", %zu bearers, %llu samples", t.bearers.size(), static_cast<unsigned long long>(t.samples));
  if (t.samples > 0)
    printf(", %s to %s (%s s)", utc(t.first).c_str(), utc(t.last).c_str(),
           fixed3(static_cast<double>(t.last - t.first) / 1000.0).c_str());
  printf("\n");
  if (t.by_rx > 0)
    printf("%llu samples timed by the RIC's clock (rx_ms): their tstamp was more than an hour off it\n",
           static_cast<unsigned long long>(t.by_rx));
  printf("\nNodes (DL = txpdu_bytes, UL = rxpdu_bytes; Mbit/s are means over each span)\n");
  std::vector<std::vector<std::string>> rows = {{"node_id", "address", "connected", "drops", "bearers", "samples",
                                                 "span_s", "DL_bytes", "UL_bytes", "DL_Mbit/s", "UL_Mbit/s"}};
  for (auto const& [id, n] : by_id) {
    auto const m = meta.find(id);
    node_meta const none;
    node_meta const& nm = m != meta.end() ? m->second : none;
    int64_t const span = n != nullptr && n->samples > 0 ? n->last - n->first : 0;
    rows.push_back({printable(id), printable(nm.address), nm.connected, nm.drops,
                    std::to_string(n != nullptr ? n->bearers : 0), std::to_string(n != nullptr ? n->samples : 0),
                    fixed3(static_cast<double>(span) / 1000.0), std::to_string(n != nullptr ? n->dl : 0),
                    std::to_string(n != nullptr ? n->ul : 0), mbps(n != nullptr ? n->dl : 0, span),
                    mbps(n != nullptr ? n->ul : 0, span)});
  }
  print_table(rows, {false, false, false, true, true, true, true, true, true, true, true});

  size_t const shown = std::min(top, order.size());
  printf("\nBearers: the %zu busiest of %zu by DL + UL bytes (Mbit/s over the time their samples cover)\n", shown,
         order.size());
  rows = {{"node_id", "rnti", "rbid", "samples", "span_s", "gaps", "DL_bytes", "UL_bytes", "DL_Mbit/s", "UL_Mbit/s"}};
  for (size_t k = 0; k < shown; ++k) {
    bearer_acc const& b = t.bearers[order[k]];
    rows.push_back({printable(t.nodes[b.node].id), rnti_cell(b.rnti), std::to_string(b.rbid),
                    std::to_string(b.samples), fixed3(static_cast<double>(b.last - b.first) / 1000.0),
                    std::to_string(b.gaps), std::to_string(b.dl), std::to_string(b.ul), mbps(b.dl, b.covered_ms),
                    mbps(b.ul, b.covered_ms)});
  }
  print_table(rows, {false, true, true, true, true, true, true, true, true, true});
  if (shown < order.size()) {
    uint64_t samples = 0, dl = 0, ul = 0;
    for (size_t k = shown; k < order.size(); ++k) {
      bearer_acc const& b = t.bearers[order[k]];
      samples += b.samples, dl += b.dl, ul += b.ul;
    }
    printf("the other %zu bearers: %llu samples, DL_bytes %llu, UL_bytes %llu\n", order.size() - shown,
           static_cast<unsigned long long>(samples), static_cast<unsigned long long>(dl),
           static_cast<unsigned long long>(ul));
  }
}

}  // namespace

int run_report(int argc, char** argv)
{
  std::string db_path = "pkt_stats.db";
  std::string url, png, csv, from, to, top_text;
  selection sel;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    // "--name=value" as well as "--name value", as the programs take them.
    char const* value = nullptr;
    size_t const eq = a.find('=');
    if (a.starts_with("--") && eq != std::string_view::npos) {
      value = argv[i] + eq + 1;
      a = a.substr(0, eq);
    }
    std::string node;
    std::string* target = a == "--db"      ? &db_path
                          : a == "--store" ? &url
                          : a == "--png"   ? &png
                          : a == "--csv"   ? &csv
                          : a == "--from"  ? &from
                          : a == "--to"    ? &to
                          : a == "--top"   ? &top_text
                          : a == "--node"  ? &node
                                           : nullptr;
    if (value == nullptr && i + 1 < argc) value = argv[++i];
    if (target == nullptr || value == nullptr || value[0] == '\0') {
      fprintf(stderr, "pkt-sm-ric report: %s '%s'%s\n", target == nullptr ? "unknown option" : "missing value for",
              printable(a).c_str(), kHint);
      return 2;
    }
    *target = value;
    if (target == &node) sel.nodes.push_back(node);
  }
  size_t top = 20;
  if (!top_text.empty()) {
    auto const [end, ec] = std::from_chars(top_text.data(), top_text.data() + top_text.size(), top);
    if (ec != std::errc() || end != top_text.data() + top_text.size()) {
      fprintf(stderr, "pkt-sm-ric report: --top takes a count, not '%s'%s\n", printable(top_text).c_str(), kHint);
      return 2;
    }
  }
  for (auto [text, out] : {std::pair{&from, &sel.from}, std::pair{&to, &sel.to}}) {
    if (text->empty()) continue;
    auto const v = parse_time(*text);
    if (!v) {
      fprintf(stderr, "pkt-sm-ric report: not a time: '%s' (ms since the epoch, or 2026-12-21T15:08:35Z)%s\n",
              printable(*text).c_str(), kHint);
      return 2;
    }
    *out = *v;
  }
  // An empty window is a mistake in the command, not an empty report (the
  // API answers 400 for the same window).
  if (sel.from > sel.to) {
    fprintf(stderr, "pkt-sm-ric report: empty window: --from %s is later than --to %s\n", printable(from).c_str(),
            printable(to).c_str());
    return 2;
  }

  std::unique_ptr<source> src;
  std::string err;
  if (!url.empty()) {
#ifdef PKT_SM_HAVE_CLICKHOUSE
    auto ch = std::make_unique<clickhouse_source>();
    if (!ch->open(url, &err)) {
      error_line(err);
      return 1;
    }
    src = std::move(ch);
#else
    error_line("this build has no ClickHouse store (libcurl was not found)");
    return 1;
#endif
  } else {
    auto db = std::make_unique<sqlite_source>();
    if (!db->open(db_path, &err)) {
      error_line(err);
      return 1;
    }
    src = std::move(db);
  }

  std::map<std::string, node_meta> meta;
  tally t;
  if (!src->nodes(&meta, &err)) {
    error_line(err);
    return 1;
  }
  // A node the store never knew is a typo, not a node without samples.
  for (std::string const& id : sel.nodes) {
    if (meta.count(id) != 0) continue;
    std::string known;
    size_t listed = 0;
    for (auto const& [k, m] : meta) {
      if (listed == 5) {
        known += ", ...";
        break;
      }
      known += (listed++ ? ", " : "") + printable(k);
    }
    fprintf(stderr, "pkt-sm-ric report: no node '%s' in %s (%s)\n", printable(id).c_str(),
            printable(src->name()).c_str(), meta.empty() ? "it knows no node" : ("it knows " + known).c_str());
    return 2;
  }
  if (!src->scan(sel, [&](scan_row const& r) { t.add(sel, r); }, &err)) {
    error_line(err);
    return 1;
  }
  if (!sel.nodes.empty())
    for (auto it = meta.begin(); it != meta.end();)
      it = std::find(sel.nodes.begin(), sel.nodes.end(), it->first) == sel.nodes.end() ? meta.erase(it) : ++it;

  std::vector<size_t> order(t.bearers.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    bearer_acc const& x = t.bearers[a];
    bearer_acc const& y = t.bearers[b];
    if (x.dl + x.ul != y.dl + y.ul) return x.dl + x.ul > y.dl + y.ul;
    return std::tie(t.nodes[x.node].id, x.rnti, x.rbid) < std::tie(t.nodes[y.node].id, y.rnti, y.rbid);
  });
  print_report(*src, t, meta, order, top);
  fflush(stdout);

  int status = 0;
  if (!csv.empty()) {
    if (export_csv(*src, sel, csv, &err)) {
      printf("\nsamples written to %s\n", printable(csv).c_str());
    } else {
      error_line(err);
      status = 1;
    }
  }
  if (!png.empty()) {
    size_t drawn = 0;
    if (draw_png(*src, sel, t, order, top, png, &drawn, &err)) {
      printf("\nthroughput plot written to %s (%zu nodes, the %zu busiest of %zu bearers)\n", printable(png).c_str(),
             t.nodes.size(), drawn, t.bearers.size());
    } else {
      error_line(err);
      status = 1;
    }
  }
  fflush(stdout);
  return status;
}

}  // namespace pkt_store
