#ifndef PKT_SM_TESTS_STORE_FIXTURE_H
#define PKT_SM_TESTS_STORE_FIXTURE_H

// What the store tests share: the RIC's wall clock, a scratch directory, a
// second connection that reads an SQLite file the way an operator would, and
// indications whose every field tells where it came from.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/clock.h"
#include "sm/pkt_sm/ie/pkt_data_ie.h"
#include "store/sample_schema.h"

namespace store_test {

using rows_t = std::vector<std::vector<std::string>>;

// The clock the RIC stamps rx_ms and node events with.
inline int64_t now_ms() { return pkt_common::wall_ms(); }

// A scratch directory under the test's temporary directory, removed with
// everything in it.
class scratch_dir {
 public:
  explicit scratch_dir(std::string const& prefix = "pkt_store_")
  {
    std::string tmpl = testing::TempDir() + prefix + "XXXXXX";
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~scratch_dir() { std::filesystem::remove_all(path_); }
  scratch_dir(scratch_dir const&) = delete;
  scratch_dir& operator=(scratch_dir const&) = delete;
  std::string file(std::string const& name) const { return path_ + "/" + name; }
  std::string const& path() const { return path_; }

 private:
  std::string path_;
};

// A read-only second connection to a database file. With busy_timeout_ms a
// read waits that long for a writer's lock instead of failing at once.
class db_reader {
 public:
  explicit db_reader(std::string const& path, int busy_timeout_ms = 0)
  {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
    if (busy_timeout_ms > 0) sqlite3_busy_timeout(db_, busy_timeout_ms);
  }
  ~db_reader() { sqlite3_close_v2(db_); }
  db_reader(db_reader const&) = delete;
  db_reader& operator=(db_reader const&) = delete;

  // Every row of the query, each column as text ("NULL" for null).
  rows_t rows(std::string const& sql) const
  {
    rows_t out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
    while (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        auto const* t = reinterpret_cast<char const*>(sqlite3_column_text(s, i));
        row.emplace_back(t != nullptr ? t : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(s);
    return out;
  }
  int64_t scalar(std::string const& sql) const
  {
    auto const r = rows(sql);
    return r.empty() || r[0].empty() ? -1 : std::stoll(r[0][0]);
  }

 private:
  sqlite3* db_ = nullptr;
};

// An indication of n bearers whose every counter is distinct and derived
// from seed, so that a column written in the wrong place shows in the sums;
// four bearers per UE, the mode from the seed.
struct seeded_indication {
  std::vector<pkt_radio_bearer_stats_t> rb;
  pkt_ind_msg_t msg{};

  e2sm::bearer_rows rows() const { return e2sm::rows_of(msg); }

  seeded_indication(uint32_t n, uint32_t seed, int64_t tstamp) : rb(n)
  {
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t v = seed * 1000 + i * 64;
#define PKT_FILL_(f) rb[i].f = v++;
      PKT_SAMPLE_COUNTERS(PKT_FILL_)
#undef PKT_FILL_
      rb[i].rnti = 100 + i / 4;
      rb[i].rbid = static_cast<uint8_t>(1 + i % 4);
      rb[i].mode = static_cast<uint8_t>(seed % 3);
    }
    msg.rb = rb.data();
    msg.len = n;
    msg.tstamp = tstamp;
  }
};

}  // namespace store_test

#endif
