// Scenario files: what is accepted, and one clear line for each way a file
// can be wrong.

#include "scenario.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

class ScenarioFile : public testing::Test {
 protected:
  void SetUp() override
  {
    std::string tmpl = testing::TempDir() + "pkt_scenario_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override
  {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string write(std::string const& text)
  {
    path_ = dir_ + "/s.json";
    FILE* f = fopen(path_.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return path_;
  }
  std::string dir_, path_;
};

TEST_F(ScenarioFile, ReadsEveryPart)
{
  std::string const p = write(R"({
    "name": "t", "cell": {"dl_capacity_mbps": 200.5, "ul_capacity_mbps": 20, "scheduler": "round_robin", "buffer_kib": 64},
    "population": [{"at_s": 0, "ues": 3}, {"at_s": 10, "ues": 9}], "mean_stay_s": 30, "bearers_per_ue": 4,
    "mix": {"voice": 1, "bulk": 3}, "radio": {"mean_sinr_db": -2, "spread_db": 0},
    "events": [{"type": "congestion", "at_s": 1, "duration_s": 2, "capacity_factor": 0.5, "interference_db": 3},
               {"type": "radio_failure", "at_s": 4, "ues": 2}, {"type": "mass_arrival", "at_s": 5, "ues": 7}]})");
  pkt_sim::scenario s;
  std::string err;
  ASSERT_TRUE(pkt_sim::load_scenario(p.c_str(), &s, &err)) << err;
  EXPECT_EQ(s.name, "t");
  EXPECT_EQ(s.dl_capacity_mbps, 200.5);
  EXPECT_EQ(s.scheduler, pkt_sim::scheduler_kind::round_robin);
  EXPECT_EQ(s.buffer_kib, 64u);
  ASSERT_EQ(s.population.size(), 2u);
  EXPECT_EQ(s.population[1].ues, 9u);
  EXPECT_EQ(s.bearers_per_ue, 4u);
  EXPECT_EQ(s.mix[static_cast<size_t>(pkt_sim::traffic_class::bulk)], 3);
  EXPECT_EQ(s.mix[static_cast<size_t>(pkt_sim::traffic_class::video)], 0);
  ASSERT_EQ(s.events.size(), 3u);
  EXPECT_EQ(s.events[0].capacity_factor, 0.5);
  EXPECT_EQ(s.events[1].kind, pkt_sim::event_kind::radio_failure);
  EXPECT_EQ(s.events[2].ues, 7u);
}

struct bad_case {
  char const* name;
  std::string text;
  char const* says;
};

TEST_F(ScenarioFile, EachFaultIsOneLine)
{
  bad_case const cases[] = {
      // Where the JSON breaks, as an editor counts lines and columns.
      {"malformed JSON", R"({"population": 4,)", "not valid JSON at line 1, column 18"},
      {"malformed on line 3", "{\n  \"population\": 4,\n  \"mix\": {voice: 1}\n}",
       "not valid JSON at line 3, column 11"},
      {"a stray control character", "{\"name\": \"a\tb\"}", "not valid JSON at line 1, column"},
      {"not an object", "[1, 2]", "must be an object"},
      {"unknown class", R"({"mix": {"video": 1, "gaming": 2}})", "mix.gaming: unknown traffic class"},
      {"negative rate", R"({"cell": {"dl_capacity_mbps": -5}})",
       "cell.dl_capacity_mbps: must be in (0, 100000], got -5"},
      {"zero rate", R"({"cell": {"ul_capacity_mbps": 0}})", "cell.ul_capacity_mbps: must be in (0"},
      {"rate as text", R"({"cell": {"dl_capacity_mbps": "fast"}})", "must be a number"},
      {"misspelt key", R"({"popluation": 4})", "popluation: unknown key"},
      {"unknown scheduler", R"({"cell": {"scheduler": "fifo"}})", "cell.scheduler"},
      {"too many UEs", R"({"population": 257})", "population: must be in [0, 256]"},
      {"fractional UEs", R"({"population": [{"at_s": 0, "ues": 2.5}]})", "population[0].ues: must be a whole number"},
      {"steps out of order", R"({"population": [{"at_s": 0, "ues": 2}, {"at_s": 0, "ues": 3}]})",
       "population[1].at_s: steps must be in ascending time"},
      {"population not from 0", R"({"population": [{"at_s": 5, "ues": 2}]})", "the first step starts at 0"},
      {"no weight", R"({"mix": {"voice": 0}})", "the weights sum to 0"},
      {"unknown event", R"({"events": [{"type": "earthquake", "at_s": 1}]})",
       "events[0].type: unknown event 'earthquake'"},
      {"event without time", R"({"events": [{"type": "congestion"}]})", "events[0].at_s: missing"},
      {"capacity factor above 1", R"({"events": [{"type": "congestion", "at_s": 1, "capacity_factor": 2}]})",
       "events[0].capacity_factor: must be in (0, 1]"},
      {"negative time", R"({"events": [{"type": "radio_failure", "at_s": -1}]})", "events[0].at_s: must be in [0"},
      {"nested too deep", std::string(40, '[') + std::string(40, ']'), "nested deeper than"},
  };
  for (bad_case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const p = write(c.text);
    pkt_sim::scenario s;
    s.name = "untouched";
    std::string err;
    EXPECT_FALSE(pkt_sim::load_scenario(p.c_str(), &s, &err));
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(err.rfind("scenario " + p + ": ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << "one line";
    EXPECT_EQ(s.name, "untouched") << "a refused file changes nothing";
  }
}

TEST_F(ScenarioFile, LargeAndMissingFilesAreRefusedUnread)
{
  // 100 MB of holes: refused after reading one byte past the cap.
  std::string const p = write("{");
  int const fd = open(p.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 100 << 20), 0);
  close(fd);
  pkt_sim::scenario s;
  std::string err;
  EXPECT_FALSE(pkt_sim::load_scenario(p.c_str(), &s, &err));
  EXPECT_NE(err.find("larger than 1024 KiB"), std::string::npos) << err;

  EXPECT_FALSE(pkt_sim::load_scenario((dir_ + "/none.json").c_str(), &s, &err));
  EXPECT_NE(err.find("No such file"), std::string::npos) << err;
  EXPECT_FALSE(pkt_sim::load_scenario(dir_.c_str(), &s, &err)) << "a directory";
}

}  // namespace
