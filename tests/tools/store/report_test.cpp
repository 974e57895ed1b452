// The report over a small database of known figures, recorded through the
// SQLite store, with counters that wrap and node ids no terminal or CSV
// reader should take at face value.

#include "store/report.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "store/sample_schema.h"
#include "store/sample_store.h"
#ifdef PKT_SM_HAVE_CLICKHOUSE
#include "support/clickhouse_server.h"
#endif
#include "tools/store/store_fixture.h"

namespace {

namespace fs = std::filesystem;

// The second node's id holds a comma, quotes and an escape byte.
std::string const kOddId = "gnb-b,\"x\"\x1b";

struct sample {
  char const* node;
  uint32_t rnti;
  uint8_t rbid;
  int64_t tstamp;
  uint32_t dl, ul;  // txpdu_bytes, rxpdu_bytes
};

// gnb-a 1/1: DL 2^32-500 -> 1000 -> 2000 (2500 bytes across a wrap in 20 ms:
// 1 Mbit/s), UL 500 bytes (0.2 Mbit/s); gnb-a 1/2 sends nothing; the odd node's
// 7/1 sends 5000 and 1000 bytes in 40 ms (1 and 0.2 Mbit/s).
std::vector<sample> const kSamples = {
    {"gnb-a", 1, 1, 1000, 4294966796u, 0}, {"gnb-a", 1, 2, 1000, 0, 10},
    {"gnb-a", 1, 1, 1010, 1000, 250},      {"gnb-a", 1, 2, 1010, 0, 10},
    {"gnb-a", 1, 1, 1020, 2000, 500},      {"gnb-a", 1, 2, 1020, 0, 10},
    {kOddId.c_str(), 7, 1, 2000, 100, 0},  {kOddId.c_str(), 7, 1, 2040, 5100, 1000},
};

class ReportTest : public testing::Test {
 protected:
  void SetUp() override
  {
    pkt_store::store_options opt;
    opt.db_path = db_;
    record(opt);
  }
  // The known samples, into the store opt names.
  static void record(pkt_store::store_options const& opt)
  {
    std::string err;
    auto st = pkt_store::open_store(opt, &err);
    ASSERT_NE(st, nullptr) << err;
    st->node_up({"gnb-a", 149, "E2SM-PKT", "127.0.0.1:1"}, 1);
    st->node_up({kOddId, 149, "E2SM-PKT", "127.0.0.1:2"}, 1);
    for (auto const& s : kSamples) {
      pkt_radio_bearer_stats_t rb{};
      rb.rnti = s.rnti;
      rb.rbid = s.rbid;
      rb.mode = 1;
      rb.txpdu_bytes = s.dl;
      rb.rxpdu_bytes = s.ul;
      rb.txpdu_pkts = 3;
      pkt_ind_msg_t msg{&rb, 1, s.tstamp};
      ASSERT_EQ(st->append(s.node, e2sm::rows_of(msg), 2), 1u);
    }
    st->close();
  }

  struct result {
    int status;
    std::string out, err;
  };
  static result run(std::vector<std::string> args)
  {
    args.insert(args.begin(), "report");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int const status = pkt_store::run_report(static_cast<int>(args.size()), argv.data());
    result r{status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    return r;
  }

  store_test::scratch_dir scratch_{"pkt_report_"};
  std::string const dir_ = scratch_.path();
  std::string const db_ = dir_ + "/stats.db";
};

// The lines of a text with runs of spaces collapsed to one.
std::vector<std::string> squeezed_lines(std::string const& text)
{
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string w, joined;
    while (words >> w) joined += (joined.empty() ? "" : " ") + w;
    out.push_back(joined);
  }
  return out;
}

TEST_F(ReportTest, TotalsAndMeanThroughputPerNodeAndBearer)
{
  auto const r = run({"--db", db_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto const lines = squeezed_lines(r.out);
  // node_id address connected drops bearers samples span_s DL_bytes UL_bytes DL_Mbit/s UL_Mbit/s
  // node_id rnti rbid samples span_s gaps DL_bytes UL_bytes DL_Mbit/s UL_Mbit/s
  for (std::string const want : {
           "gnb-a 127.0.0.1:1 no 0 2 6 0.020 2500 500 1.000 0.200",
           "gnb-b,\"x\"? 127.0.0.1:2 no 0 1 2 0.040 5000 1000 1.000 0.200",
           "gnb-a 0x0001 1 3 0.020 0 2500 500 1.000 0.200",
           "gnb-a 0x0001 2 3 0.020 0 0 0 0.000 0.000",
           "gnb-b,\"x\"? 0x0007 1 2 0.040 0 5000 1000 1.000 0.200",
       })
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << "\nin:\n" << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "control bytes reach the terminal";
}

TEST_F(ReportTest, CsvHasEverySampleQuotedPerRfc4180)
{
  std::string const csv = dir_ + "/samples.csv";
  auto const r = run({"--db", db_, "--csv", csv});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream in(csv, std::ios::binary);
  std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  std::string header = "node_id,tstamp,rx_ms,rnti,rbid,mode";
#define TS_COL(f) header += "," #f;
  PKT_SAMPLE_COUNTERS(TS_COL)
#undef TS_COL
  // The records in arrival order, CRLF-terminated; only the odd id is quoted.
  std::vector<std::string> records;
  for (size_t at = 0; at < text.size();) {
    size_t const end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "record without CRLF";
    records.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_EQ(records.size(), kSamples.size() + 1);
  EXPECT_EQ(records[0], header);
  for (size_t i = 0; i < kSamples.size(); ++i) {
    auto const& s = kSamples[i];
    std::string want = s.node == kOddId ? "\"gnb-b,\"\"x\"\"\x1b\"" : std::string(s.node);
    // The RNTI in its one text form, as the report's table and the page
    // write it.
    char rnti[16];
    snprintf(rnti, sizeof(rnti), "0x%04x", static_cast<unsigned>(s.rnti));
    want.append(",").append(std::to_string(s.tstamp)).append(",2,").append(rnti);
    want.append(",").append(std::to_string(s.rbid)).append(",1");
    // txpdu_pkts, txpdu_bytes, then zeros up to rxpdu_bytes (13th counter).
    want.append(",3,").append(std::to_string(s.dl)).append(",0,0,0,0,0,0,0,0,0,0,0,").append(std::to_string(s.ul));
    for (int k = 14; k < 30; ++k) want += ",0";
    EXPECT_EQ(records[i + 1], want) << i;
  }
}

// --node, --from/--to and --top select and summarise; the figures are those
// of the selected rows only.
TEST_F(ReportTest, NodeTimeAndTopSelections)
{
  struct {
    char const* name;
    std::vector<std::string> args;
    std::vector<std::string> want;  // lines present, runs of spaces squeezed
  } const cases[] = {
      {"one node", {"--node", "gnb-a"}, {"gnb-a 127.0.0.1:1 no 0 2 6 0.020 2500 500 1.000 0.200"}},
      {"a time window in ms",
       {"--from", "1005", "--to", "1020"},
       {"gnb-a 127.0.0.1:1 no 0 2 4 0.010 1000 250 0.800 0.200", "gnb-a 0x0001 1 2 0.010 0 1000 250 0.800 0.200"}},
      {"a time window in UTC",
       {"--from", "1970-01-01T00:00:02Z"},
       {"gnb-b,\"x\"? 0x0007 1 2 0.040 0 5000 1000 1.000 0.200", "gnb-a 127.0.0.1:1 no 0 0 0 0.000 0 0 - -"}},
      {"a window of one node's samples: the header counts the nodes the table lists",
       {"--from", "1970-01-01T00:00:02Z", "--to", "1970-01-01T00:00:03Z"},
       {"gnb-a 127.0.0.1:1 no 0 0 0 0.000 0 0 - -"}},
      {"a window without samples", {"--from", "5000", "--to", "6000"}, {"gnb-a 127.0.0.1:1 no 0 0 0 0.000 0 0 - -"}},
      {"the busiest one, the rest summarised",
       {"--top", "1"},
       {"gnb-b,\"x\"? 0x0007 1 2 0.040 0 5000 1000 1.000 0.200",
        "the other 2 bearers: 6 samples, DL_bytes 2500, UL_bytes 500"}},
  };
  for (auto const& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> args = {"--db", db_};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    auto const r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto const lines = squeezed_lines(r.out);
    for (auto const& want : tc.want)
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << "\nin:\n" << r.out;
  }
  for (auto const& bad : std::vector<std::vector<std::string>>{{"--top", "x"}, {"--from", "yesterday"}}) {
    std::vector<std::string> args = {"--db", db_};
    args.insert(args.end(), bad.begin(), bad.end());
    EXPECT_EQ(run(args).status, 2) << bad[0];
  }
}

// The header's node count is the table's, samples or not.
TEST_F(ReportTest, HeaderCountsTheNodesTheTableLists)
{
  struct {
    std::vector<std::string> args;
    char const* header;  // from the first ':' on
  } const cases[] = {
      {{}, ": 2 nodes, 3 bearers, 8 samples"},
      {{"--from", "5000"}, ": 2 nodes (0 with samples), 0 bearers, 0 samples"},
      {{"--from", "1970-01-01T00:00:02Z"}, ": 2 nodes (1 with samples), 1 bearers, 2 samples"},
      {{"--node", "gnb-a"}, ": 1 node, 2 bearers, 6 samples"},
  };
  for (auto const& tc : cases) {
    std::vector<std::string> args = {"--db", db_};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    auto const r = run(args);
    SCOPED_TRACE(r.out);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string const first = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(first.substr(first.find(": "), std::string(tc.header).size()), tc.header);
  }
}

// What would print an empty report is a mistake in the command: one line on
// standard error, nothing on standard output, status 2.
TEST_F(ReportTest, AnUnknownNodeOrAnEmptyWindowIsRefused)
{
  struct {
    char const* name;
    std::vector<std::string> args;
    char const* says;
  } const cases[] = {
      {"a node the store never knew", {"--node", "gnb-zzz"}, "no node 'gnb-zzz' in "},
      {"one of two unknown", {"--node", "gnb-a", "--node", "gnb-a2"}, "no node 'gnb-a2'"},
      {"--from after --to", {"--from", "2000", "--to", "1000"}, "empty window: --from 2000 is later than --to 1000"},
      {"--from after --to in UTC", {"--from", "1970-01-01T00:00:03Z", "--to", "1970-01-01T00:00:02Z"}, "empty window"},
  };
  for (auto const& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> args = {"--db", db_};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    auto const r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(tc.says), std::string::npos) << r.err;
  }
  // The refusal names what the store does know.
  EXPECT_NE(run({"--db", db_, "--node", "gnb-zzz"}).err.find("it knows gnb-a, "), std::string::npos);
}

// A RAN whose clock is two days off: its rows are timed by the RIC's clock
// (rx_ms), so the span and the rates are the RIC's; a plausible stamp is
// kept.
TEST_F(ReportTest, ImplausibleStampsAreTimedByTheRicsClock)
{
  std::string const path = dir_ + "/clock.db";
  {
    pkt_store::store_options opt;
    opt.db_path = path;
    std::string err;
    auto st = pkt_store::open_store(opt, &err);
    ASSERT_NE(st, nullptr) << err;
    int64_t const rx0 = 1766000000000, off = 2 * 24 * 3600 * 1000;
    pkt_radio_bearer_stats_t rb{};
    rb.rnti = 9, rb.rbid = 1;
    for (int k = 0; k < 3; ++k) {
      rb.txpdu_bytes = 1000u * static_cast<uint32_t>(k);
      pkt_ind_msg_t msg{&rb, 1, rx0 - off + 7 * k};  // stamps 7 ms apart, two days early
      ASSERT_EQ(st->append("late", e2sm::rows_of(msg), rx0 + 10 * k), 1u);
    }
    st->close();
  }
  auto const r = run({"--db", path});
  ASSERT_EQ(r.status, 0) << r.err;
  auto const lines = squeezed_lines(r.out);
  for (std::string const want :
       {"3 samples timed by the RIC's clock (rx_ms): their tstamp was more than an hour off it",
        "late 0x0009 1 3 0.020 0 2000 0 0.800 0.000"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << "\nin:\n" << r.out;
}

TEST_F(ReportTest, PngIsDrawnAtExactlyTheGivenPath)
{
  // Quotes and a line break in the name: the path is never script text.
  std::string const png = dir_ + "/through'put\n\".png";
  auto const r = run({"--db", db_, "--png", png});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream in(png, std::ios::binary);
  char magic[8] = {};
  in.read(magic, sizeof magic);
  EXPECT_EQ(std::string(magic, sizeof magic), std::string("\x89PNG\r\n\x1a\n", 8));
  // Only the database's files, the picture, and nothing temporary.
  for (auto const& e : fs::directory_iterator(dir_)) {
    std::string const name = e.path().filename().string();
    EXPECT_TRUE(name.starts_with("stats.db") || e.path() == png) << name;
  }
}

// The same rows in either store give the same report, CSV included, but
// for the line that names the store.
TEST_F(ReportTest, BothStoresGiveTheSameFigures)
{
#ifndef PKT_SM_HAVE_CLICKHOUSE
  GTEST_SKIP() << "this build has no ClickHouse store";
#else
  if (!pkt_test::clickhouse_installed()) GTEST_SKIP() << pkt_test::k_no_clickhouse;
  pkt_test::clickhouse_server ch;
  ASSERT_TRUE(ch.started());
  pkt_store::store_options opt;
  opt.url = ch.url("rep");
  record(opt);
  for (std::vector<std::string> const& extra :
       std::vector<std::vector<std::string>>{{}, {"--node", "gnb-a"}, {"--from", "1010", "--top", "1"}}) {
    std::string const csv_a = dir_ + "/a.csv", csv_b = dir_ + "/b.csv";
    std::vector<std::string> a = {"--db", db_, "--csv", csv_a}, b = {"--store", opt.url, "--csv", csv_b};
    a.insert(a.end(), extra.begin(), extra.end());
    b.insert(b.end(), extra.begin(), extra.end());
    auto const ra = run(a), rb = run(b);
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.err;
    auto la = squeezed_lines(ra.out), lb = squeezed_lines(rb.out);
    ASSERT_GT(la.size(), 2u);
    ASSERT_EQ(la.size(), lb.size()) << ra.out << "\n" << rb.out;
    for (size_t i = 1; i + 1 < la.size(); ++i) EXPECT_EQ(la[i], lb[i]) << i;  // the last names the CSV file
    auto lines_of = [](std::string const& path) {
      std::ifstream in(path, std::ios::binary);
      std::vector<std::string> v;
      for (std::string l; std::getline(in, l);) v.push_back(l);
      std::sort(v.begin() + 1, v.end());  // the stores' orders differ
      return v;
    };
    EXPECT_EQ(lines_of(csv_a), lines_of(csv_b));
  }
#endif
}

// A report of a million rows costs one read of them: bounded by a multiple
// of counting them (SELECT count(*), the cheapest read SQLite has) in the
// same run, not by a wall-clock figure.
TEST_F(ReportTest, AMillionRowsCostAFewTimesCountingThem)
{
  std::string const big = dir_ + "/big.db";
  {
    pkt_store::store_options opt;
    opt.db_path = big;
    opt.stop_deadline_ms = 600000;  // every row, however slow a sanitized build writes
    std::string err;
    auto st = pkt_store::open_store(opt, &err);
    ASSERT_NE(st, nullptr) << err;
    std::vector<pkt_radio_bearer_stats_t> rb(256);
    for (uint32_t i = 0; i < rb.size(); ++i) rb[i].rnti = 100 + i / 4, rb[i].rbid = static_cast<uint8_t>(1 + i % 4);
    char const* const nodes[] = {"gnb-0", "gnb-1", "gnb-2", "gnb-3"};
    for (int64_t k = 0; k < 977; ++k)
      for (char const* n : nodes) {
        for (auto& r : rb) r.txpdu_bytes += 1000, r.rxpdu_bytes += 100;
        pkt_ind_msg_t msg{rb.data(), static_cast<uint32_t>(rb.size()), 1000000 + k};
        while (st->append(n, e2sm::rows_of(msg), 1000000 + k) == 0) st->flush();
      }
    st->close();
  }
  using clock = std::chrono::steady_clock;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(big.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  clock::duration count = clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    auto const t = clock::now();
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM samples", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(s, 0), 977 * 4 * 256);
    sqlite3_finalize(s);
    count = std::min(count, clock::now() - t);
  }
  sqlite3_close(db);
  auto const t = clock::now();
  auto const r = run({"--db", big});
  auto const report = clock::now() - t;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1024 bearers, 1000448 samples"), std::string::npos) << r.out;
  double const ratio = std::chrono::duration<double>(report).count() / std::chrono::duration<double>(count).count();
  // Measured about 40 in a release build; sanitizers slow the report's own
  // code far more than SQLite's count.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_LT(ratio, 2000) << "report / count(*)";
#else
  EXPECT_LT(ratio, 400) << "report / count(*)";
#endif
  RecordProperty("report_over_count", std::to_string(ratio));
}

// A writer killed in the middle of a transaction (a RIC killed while it
// migrated a file) leaves a hot journal that only a writer may roll back:
// the read-only report still reads the file, as it was last committed.
TEST_F(ReportTest, AFileWhoseWriterDiedMidTransactionIsReadAsCommitted)
{
  std::string const hot = dir_ + "/hot.db";
  fs::copy_file(db_, hot);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(hot.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode = DELETE; CREATE TABLE big(x); WITH RECURSIVE c(i) AS (SELECT 1 "
                           "UNION ALL SELECT i + 1 FROM c WHERE i < 200000) INSERT INTO big SELECT randomblob(100) "
                           "FROM c;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  pid_t const child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The pages it changes spill to the file before the commit that never comes.
    sqlite3* db = nullptr;
    sqlite3_open(hot.c_str(), &db);
    sqlite3_exec(db, "PRAGMA cache_size = 10; BEGIN; UPDATE big SET x = zeroblob(100);", nullptr, nullptr, nullptr);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_TRUE(fs::exists(hot + "-journal")) << "no hot journal was left";
  auto const r = run({"--db", hot});
  EXPECT_EQ(r.err.find("readonly"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("2 nodes"), std::string::npos) << r.out << r.err;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(hot.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM big WHERE x = zeroblob(100)", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(s, 0), 0) << "the unfinished transaction is rolled back";
  sqlite3_finalize(s);
  sqlite3_close(db);
}

TEST_F(ReportTest, UnreadableDatabaseIsOneErrorLine)
{
  std::ofstream(dir_ + "/garbage.db") << std::string(8192, 'x');
  std::ofstream(dir_ + "/empty.db");
  struct {
    char const* name;
    std::string path;
  } const cases[] = {
      {"missing", dir_ + "/missing.db"},
      {"not a database", dir_ + "/garbage.db"},
      {"no tables", dir_ + "/empty.db"},
  };
  for (auto const& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto const r = run({"--db", tc.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(tc.path), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ + "/missing.db")) << "a read-only report creates nothing";
  }
  auto const r = run({"--db", db_, "--bogus"});
  EXPECT_EQ(r.status, 2);
}

}  // namespace
