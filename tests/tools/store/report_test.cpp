// The report over a small database of known figures, recorded through the
// SQLite store, with counters that wrap and node ids no terminal or CSV
// reader should take at face value.

#include "store/report.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "store/sample_schema.h"
#include "store/sample_store.h"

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
    std::string tmpl = testing::TempDir() + "pkt_report_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    db_ = dir_ + "/stats.db";
    pkt_store::store_options opt;
    opt.db_path = db_;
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
      ASSERT_EQ(st->append(s.node, msg, 2), 1u);
    }
    st->close();
  }
  void TearDown() override { fs::remove_all(dir_); }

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

  std::string dir_;
  std::string db_;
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
  // node_id rnti rbid samples span_s DL_bytes UL_bytes DL_Mbit/s UL_Mbit/s
  for (std::string const want : {
           "gnb-a 127.0.0.1:1 no 0 2 6 0.020 2500 500 1.000 0.200",
           "gnb-b,\"x\"? 127.0.0.1:2 no 0 1 2 0.040 5000 1000 1.000 0.200",
           "gnb-a 1 1 3 0.020 2500 500 1.000 0.200",
           "gnb-a 1 2 3 0.020 0 0 0.000 0.000",
           "gnb-b,\"x\"? 7 1 2 0.040 5000 1000 1.000 0.200",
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

  std::string header = "node_id,tstamp,rnti,rbid,mode";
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
    want.append(",").append(std::to_string(s.tstamp)).append(",").append(std::to_string(s.rnti));
    want.append(",").append(std::to_string(s.rbid)).append(",1");
    // txpdu_pkts, txpdu_bytes, then zeros up to rxpdu_bytes (13th counter).
    want.append(",3,").append(std::to_string(s.dl)).append(",0,0,0,0,0,0,0,0,0,0,0,").append(std::to_string(s.ul));
    for (int k = 14; k < 30; ++k) want += ",0";
    EXPECT_EQ(records[i + 1], want) << i;
  }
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
