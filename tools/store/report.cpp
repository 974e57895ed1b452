// The report over a recorded database.
//
// Throughput comes from the cumulative 32-bit byte counters (DL =
// txpdu_bytes, UL = rxpdu_bytes): a bearer's traffic is the sum of the
// differences between its successive samples taken modulo 2^32, so a
// counter that wraps between two samples still counts what was sent.
//
// Everything in the database came from peers, node ids included. Text that
// reaches the terminal is stripped of control bytes; nothing of the database
// or of the command line is ever part of the gnuplot script, which is a
// constant: gnuplot reads the data, and writes the picture, through file
// descriptors it inherits, and the picture is renamed into place only once
// gnuplot has succeeded.

#include "report.h"

#include <fcntl.h>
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
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "sample_schema.h"

extern char** environ;

namespace pkt_store {
namespace {

constexpr char kUsage[] =
    "usage: pkt-sm-ric report [--db FILE] [--png FILE] [--csv FILE]\n"
    "  --db FILE    the recorded database (default pkt_stats.db), opened read-only\n"
    "  --png FILE   draw DL and UL throughput per bearer over time (gnuplot)\n"
    "  --csv FILE   export every sample, one row per bearer per indication\n";

constexpr size_t kPlotBearers = 12;  // bearers drawn: the busiest ones
constexpr int64_t kPlotBins = 400;   // points per bearer at most

void error_line(std::string const& msg) { fprintf(stderr, "pkt-sm-ric report: %s\n", msg.c_str()); }

// For the terminal: peers' text with every control byte replaced.
std::string printable(std::string_view s)
{
  std::string out(s);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

uint32_t wrap_delta(int64_t cur, int64_t prev)
{
  return static_cast<uint32_t>(static_cast<uint64_t>(cur) - static_cast<uint64_t>(prev));
}

std::string fixed3(double v)
{
  char buf[64];
  snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// bytes over ms, in Mbit/s; "-" when no time passed.
std::string mbps(uint64_t bytes, int64_t span_ms)
{
  if (span_ms <= 0) return "-";
  return fixed3(static_cast<double>(bytes) * 8.0 / static_cast<double>(span_ms) / 1000.0);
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

class database {
 public:
  ~database() { sqlite3_close_v2(db_); }
  database() = default;
  database(database const&) = delete;
  database& operator=(database const&) = delete;

  bool open(std::string const& path, std::string* err)
  {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      *err = "cannot open database '" + path + "': " + sqlite3_errmsg(db_);
      return false;
    }
    sqlite3_busy_timeout(db_, 5000);
    return true;
  }
  sqlite3_stmt* prepare(char const* sql, std::string* err)
  {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) *err = sqlite3_errmsg(db_);
    return s;
  }
  char const* errmsg() const { return sqlite3_errmsg(db_); }

 private:
  sqlite3* db_ = nullptr;
};

// Runs the prepared statement to its end, handing each row to f; false (and
// the error in *err) on a failed step. Finalizes the statement.
template <class F>
bool each_row(database& db, sqlite3_stmt* s, std::string* err, F&& f)
{
  if (s == nullptr) return false;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) f(s);
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) *err = db.errmsg();
  return rc == SQLITE_DONE;
}

std::string column_text(sqlite3_stmt* s, int i)
{
  auto const* t = reinterpret_cast<char const*>(sqlite3_column_text(s, i));
  return t != nullptr ? std::string(t, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

struct bearer_total {
  std::string node_id;
  int64_t rnti = 0;
  int64_t rbid = 0;
  uint64_t samples = 0;
  int64_t first_ms = 0;
  int64_t last_ms = 0;
  uint64_t dl_bytes = 0;
  uint64_t ul_bytes = 0;
};

struct node_total {
  std::string address;
  std::string connected = "-";
  std::string drops = "-";
  size_t bearers = 0;
  uint64_t samples = 0;
  int64_t first_ms = INT64_MAX;
  int64_t last_ms = INT64_MIN;
  uint64_t dl_bytes = 0;
  uint64_t ul_bytes = 0;
};

// An output file that appears whole or not at all: written under a
// temporary name beside the target and renamed onto it by commit().
class atomic_output {
 public:
  explicit atomic_output(std::string target) : target_(std::move(target))
  {
    size_t const slash = target_.rfind('/');
    std::string const dir = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
    std::string const base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    tmp_ = dir + (slash == std::string::npos ? "/." : ".") + base + ".XXXXXX";
    fd_ = mkstemp(tmp_.data());
  }
  ~atomic_output()
  {
    if (fd_ >= 0) {
      ::close(fd_);
      unlink(tmp_.c_str());
    }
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
    if (!ok) {
      int const e = errno;
      unlink(tmp_.c_str());
      errno = e;
    }
    return ok;
  }

 private:
  std::string target_;
  std::string tmp_;
  int fd_ = -1;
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

#define PKT_CSV_COL_(f) ", " #f
constexpr char kCsvSql[] =
    "SELECT node_id, tstamp, rnti, rbid, mode" PKT_SAMPLE_COUNTERS(PKT_CSV_COL_) " FROM samples ORDER BY rowid";
#undef PKT_CSV_COL_

bool export_csv(database& db, std::string const& path, std::string* err)
{
  atomic_output out(path);
  if (out.fd() < 0) {
    *err = "cannot write '" + path + "': " + strerror(errno);
    return false;
  }
  sqlite3_stmt* const s = db.prepare(kCsvSql, err);
  if (s == nullptr) return false;
  int const ncol = sqlite3_column_count(s);
  std::string buf;
  for (int i = 0; i < ncol; ++i) {
    if (i > 0) buf += ',';
    buf += sqlite3_column_name(s, i);
  }
  buf += "\r\n";
  bool wrote = true;
  bool const ok = each_row(db, s, err, [&](sqlite3_stmt* r) {
    csv_field(buf, column_text(r, 0));
    for (int i = 1; i < ncol; ++i) {
      buf += ',';
      buf += std::to_string(sqlite3_column_int64(r, i));
    }
    buf += "\r\n";
    if (buf.size() >= (1u << 16)) {
      wrote = wrote && write_all(out.fd(), buf);
      buf.clear();
    }
  });
  if (!ok) return false;
  wrote = wrote && write_all(out.fd(), buf);
  if (!wrote || !out.commit()) {
    *err = "cannot write '" + path + "': " + strerror(errno);
    return false;
  }
  return true;
}

// A label gnuplot may read from the data file: quoted, and nothing in it but
// letters, digits and a little punctuation.
std::string plot_label(bearer_total const& b)
{
  std::string s = b.node_id + " " + std::to_string(b.rnti) + "/" + std::to_string(b.rbid);
  for (char& c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && strchr(" ._:/-", c) == nullptr) c = '_';
  return "\"" + s + "\"";
}

// The script, always the same text: data on descriptor 4, one block per
// bearer (a label line, then "t_s dl_mbps ul_mbps" lines), the picture on
// descriptor 3. Only the block count is filled in.
std::string plot_script(size_t blocks)
{
  std::string const last = std::to_string(blocks - 1);
  return "set terminal pngcairo noenhanced size 1200,900 font 'sans,9'\n"
         "set output '/dev/fd/3'\n"
         "set multiplot layout 2,1\n"
         "set grid\n"
         "set key outside right top\n"
         "set xlabel 'time since the first sample (s)'\n"
         "set ylabel 'Mbit/s'\n"
         "set title 'DL throughput per bearer (node rnti/rbid)'\n"
         "plot for [i=0:" + last + "] '/dev/fd/4' index i using 1:2 with lines title columnheader(1)\n"
         "set title 'UL throughput per bearer (node rnti/rbid)'\n"
         "plot for [i=0:" + last + "] '/dev/fd/4' index i using 1:3 with lines title columnheader(1)\n"
         "unset multiplot\n";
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

bool draw_png(database& db, std::vector<bearer_total> const& bearers, std::string const& path, size_t* drawn,
              std::string* err)
{
  std::vector<bearer_total const*> pick;
  for (auto const& b : bearers)
    if (b.samples >= 2) pick.push_back(&b);
  if (pick.empty()) {
    *err = "no bearer has two samples: nothing to plot";
    return false;
  }
  std::sort(pick.begin(), pick.end(), [](auto const* a, auto const* b) {
    return a->dl_bytes + a->ul_bytes > b->dl_bytes + b->ul_bytes;
  });
  if (pick.size() > kPlotBearers) pick.resize(kPlotBearers);
  *drawn = pick.size();
  int64_t t0 = INT64_MAX;
  int64_t t1 = INT64_MIN;
  for (auto const* b : pick) {
    t0 = std::min(t0, b->first_ms);
    t1 = std::max(t1, b->last_ms);
  }
  int64_t const bin_ms = std::max<int64_t>(1, (t1 - t0 + kPlotBins - 1) / kPlotBins);

  // Each bearer's traffic per time bin, as the mean rate over the samples
  // that end in the bin.
  std::string data;
  sqlite3_stmt* const s = db.prepare(
      "SELECT tstamp, txpdu_bytes, rxpdu_bytes FROM samples WHERE node_id = ?1 AND rnti = ?2 AND rbid = ?3 "
      "ORDER BY tstamp",
      err);
  if (s == nullptr) return false;
  for (auto const* b : pick) {
    struct bin {
      int64_t ms = 0;
      uint64_t dl = 0, ul = 0;
    };
    std::map<int64_t, bin> bins;
    sqlite3_bind_text(s, 1, b->node_id.data(), static_cast<int>(b->node_id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, b->rnti);
    sqlite3_bind_int64(s, 3, b->rbid);
    bool have = false;
    int64_t pt = 0, pdl = 0, pul = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      int64_t const t = sqlite3_column_int64(s, 0), dl = sqlite3_column_int64(s, 1), ul = sqlite3_column_int64(s, 2);
      if (have) {
        bin& x = bins[(t - t0) / bin_ms];
        x.ms += t - pt;
        x.dl += wrap_delta(dl, pdl);
        x.ul += wrap_delta(ul, pul);
      }
      have = true;
      pt = t;
      pdl = dl;
      pul = ul;
    }
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) {
      *err = db.errmsg();
      sqlite3_finalize(s);
      return false;
    }
    data += plot_label(*b) + "\n";
    for (auto const& [k, x] : bins) {
      if (x.ms <= 0) continue;
      char line[128];
      snprintf(line, sizeof line, "%.4f %.6f %.6f\n", (static_cast<double>(k * bin_ms) + static_cast<double>(bin_ms) / 2) / 1000.0,
               static_cast<double>(x.dl) * 8.0 / static_cast<double>(x.ms) / 1000.0,
               static_cast<double>(x.ul) * 8.0 / static_cast<double>(x.ms) / 1000.0);
      data += line;
    }
    data += "\n\n";
  }
  sqlite3_finalize(s);

  atomic_output out(path);
  if (out.fd() < 0) {
    *err = "cannot write '" + path + "': " + strerror(errno);
    return false;
  }
  int const script_fd = temp_with(plot_script(pick.size()));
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

std::string utc(int64_t ms)
{
  time_t const t = static_cast<time_t>(ms / 1000);
  tm parts;
  if (gmtime_r(&t, &parts) == nullptr) return std::to_string(ms);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

}  // namespace

int run_report(int argc, char** argv)
{
  std::string db_path = "pkt_stats.db";
  std::string png;
  std::string csv;
  for (int i = 1; i < argc; ++i) {
    std::string_view const a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    std::string* target = a == "--db" ? &db_path : a == "--png" ? &png : a == "--csv" ? &csv : nullptr;
    if (target == nullptr || i + 1 >= argc || argv[i + 1][0] == '\0') {
      fprintf(stderr, "pkt-sm-ric report: %s '%s'\n%s", target == nullptr ? "unknown option" : "missing value for",
              printable(a).c_str(), kUsage);
      return 2;
    }
    *target = argv[++i];
  }

  database db;
  std::string err;
  if (!db.open(db_path, &err)) {
    error_line(err);
    return 1;
  }

  // Pass one: every bearer's totals, in the index's order.
  std::vector<bearer_total> bearers;
  bool have_prev = false;
  int64_t pdl = 0, pul = 0;
  bool ok = each_row(db,
                     db.prepare("SELECT node_id, rnti, rbid, tstamp, txpdu_bytes, rxpdu_bytes FROM samples "
                                "ORDER BY node_id, rnti, rbid, tstamp",
                                &err),
                     &err, [&](sqlite3_stmt* s) {
                       std::string id = column_text(s, 0);
                       int64_t const rnti = sqlite3_column_int64(s, 1), rbid = sqlite3_column_int64(s, 2),
                                     t = sqlite3_column_int64(s, 3), dl = sqlite3_column_int64(s, 4),
                                     ul = sqlite3_column_int64(s, 5);
                       if (!have_prev || bearers.back().node_id != id || bearers.back().rnti != rnti ||
                           bearers.back().rbid != rbid) {
                         bearers.push_back({std::move(id), rnti, rbid, 0, t, t, 0, 0});
                       } else {
                         bearers.back().dl_bytes += wrap_delta(dl, pdl);
                         bearers.back().ul_bytes += wrap_delta(ul, pul);
                       }
                       bearer_total& b = bearers.back();
                       b.samples += 1;
                       b.last_ms = t;
                       have_prev = true;
                       pdl = dl;
                       pul = ul;
                     });
  std::map<std::string, node_total> nodes;
  ok = ok && each_row(db, db.prepare("SELECT node_id, address, connected, drops FROM nodes", &err), &err,
                      [&](sqlite3_stmt* s) {
                        node_total& n = nodes[column_text(s, 0)];
                        n.address = column_text(s, 1);
                        n.connected = sqlite3_column_int64(s, 2) != 0 ? "yes" : "no";
                        n.drops = std::to_string(sqlite3_column_int64(s, 3));
                      });
  if (!ok) {
    error_line("cannot read '" + db_path + "': " + err);
    return 1;
  }

  int64_t all_first = INT64_MAX, all_last = INT64_MIN;
  uint64_t all_samples = 0;
  for (auto const& b : bearers) {
    node_total& n = nodes[b.node_id];
    n.bearers += 1;
    n.samples += b.samples;
    n.first_ms = std::min(n.first_ms, b.first_ms);
    n.last_ms = std::max(n.last_ms, b.last_ms);
    n.dl_bytes += b.dl_bytes;
    n.ul_bytes += b.ul_bytes;
    all_first = std::min(all_first, b.first_ms);
    all_last = std::max(all_last, b.last_ms);
    all_samples += b.samples;
  }

  printf("%s: %zu nodes, %zu bearers, %llu samples", printable(db_path).c_str(), nodes.size(), bearers.size(),
         static_cast<unsigned long long>(all_samples));
  if (all_samples > 0)
    printf(", %s to %s (%s s)", utc(all_first).c_str(), utc(all_last).c_str(),
           fixed3(static_cast<double>(all_last - all_first) / 1000.0).c_str());
  printf("\n\nNodes (DL = txpdu_bytes, UL = rxpdu_bytes; Mbit/s are means over each span)\n");
  std::vector<std::vector<std::string>> t = {{"node_id", "address", "connected", "drops", "bearers", "samples",
                                              "span_s", "DL_bytes", "UL_bytes", "DL_Mbit/s", "UL_Mbit/s"}};
  for (auto const& [id, n] : nodes) {
    int64_t const span = n.samples > 0 ? n.last_ms - n.first_ms : 0;
    t.push_back({printable(id), printable(n.address), n.connected, n.drops, std::to_string(n.bearers),
                 std::to_string(n.samples), fixed3(static_cast<double>(span) / 1000.0), std::to_string(n.dl_bytes),
                 std::to_string(n.ul_bytes), mbps(n.dl_bytes, span), mbps(n.ul_bytes, span)});
  }
  print_table(t, {false, false, false, true, true, true, true, true, true, true, true});

  printf("\nBearers\n");
  t = {{"node_id", "rnti", "rbid", "samples", "span_s", "DL_bytes", "UL_bytes", "DL_Mbit/s", "UL_Mbit/s"}};
  for (auto const& b : bearers) {
    int64_t const span = b.last_ms - b.first_ms;
    t.push_back({printable(b.node_id), std::to_string(b.rnti), std::to_string(b.rbid), std::to_string(b.samples),
                 fixed3(static_cast<double>(span) / 1000.0), std::to_string(b.dl_bytes), std::to_string(b.ul_bytes),
                 mbps(b.dl_bytes, span), mbps(b.ul_bytes, span)});
  }
  print_table(t, {false, true, true, true, true, true, true, true, true});
  fflush(stdout);

  int status = 0;
  if (!csv.empty()) {
    if (export_csv(db, csv, &err)) {
      printf("\nsamples written to %s\n", printable(csv).c_str());
    } else {
      error_line(err);
      status = 1;
    }
  }
  if (!png.empty()) {
    size_t drawn = 0;
    if (draw_png(db, bearers, png, &drawn, &err)) {
      printf("\nthroughput plot written to %s (%zu busiest of %zu bearers)\n", printable(png).c_str(), drawn,
             bearers.size());
    } else {
      error_line(err);
      status = 1;
    }
  }
  fflush(stdout);
  return status;
}

}  // namespace pkt_store
