// A simulated minute of several cells, no sockets: what the counters must
// look like to anyone who reads them as a cell's.

#include "cell.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using pkt_sim::cell;
using pkt_sim::scenario;

using bearer_key = std::pair<uint32_t, uint8_t>;

scenario parse(std::string const& text)
{
  scenario s;
  std::string err;
  EXPECT_TRUE(pkt_sim::parse_scenario(text, &s, &err)) << err;
  return s;
}

// Every snapshot of a run, one per indication.
struct run {
  std::vector<uint64_t> at_ms;
  std::vector<std::vector<pkt_radio_bearer_stats_t>> snaps;
};

run simulate(scenario const& s, uint64_t seed, uint32_t period_ms, uint32_t seconds)
{
  cell c(s, seed);
  run r;
  for (uint32_t k = 0; k < seconds * 1000 / period_ms; ++k) {
    c.advance(period_ms);
    std::vector<pkt_radio_bearer_stats_t> v(c.bearers());
    c.snapshot(v.data());
    r.at_ms.push_back(c.now_ms());
    r.snaps.push_back(std::move(v));
  }
  return r;
}

#define CUMULATIVE_FIELD_(f) &pkt_radio_bearer_stats_t::f,
constexpr uint32_t pkt_radio_bearer_stats_t::*kCumulative[] = {PKT_SIM_COUNTERS(CUMULATIVE_FIELD_)};
#undef CUMULATIVE_FIELD_

bool same_records(std::vector<pkt_radio_bearer_stats_t> const& a, std::vector<pkt_radio_bearer_stats_t> const& b)
{
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
#define SAME_FIELD_(t, f) \
  if (a[i].f != b[i].f) return false;
    PKT_RADIO_BEARER_STATS_FIELDS(SAME_FIELD_)
#undef SAME_FIELD_
  }
  return true;
}

// Sums over the bearers of one indication of what a counter moved since the
// previous one (modulo 2^32; a bearer new in this indication from zero).
uint64_t moved(std::map<bearer_key, pkt_radio_bearer_stats_t> const& prev,
               std::vector<pkt_radio_bearer_stats_t> const& cur, uint32_t pkt_radio_bearer_stats_t::*field)
{
  uint64_t sum = 0;
  for (auto const& r : cur) {
    auto const it = prev.find({r.rnti, r.rbid});
    uint32_t const before = it == prev.end() ? 0 : it->second.*field;
    sum += static_cast<uint32_t>(r.*field - before);
  }
  return sum;
}

std::map<bearer_key, pkt_radio_bearer_stats_t> by_key(std::vector<pkt_radio_bearer_stats_t> const& v)
{
  std::map<bearer_key, pkt_radio_bearer_stats_t> m;
  for (auto const& r : v) m[{r.rnti, r.rbid}] = r;
  return m;
}

struct cell_case {
  char const* name;
  char const* json;
  uint32_t period_ms;
  uint32_t seconds;
  bool wraps;       // some counter must wrap within the minute
  bool churn;       // UEs come and go
  bool congestion;  // a congestion event from 20 to 40 s
};

cell_case const kCells[] = {
    {"fixed population", R"({"population": 6, "bearers_per_ue": 3})", 10, 60, false, false, false},
    {"busy cell at a 1 ms period",
     R"({"cell": {"dl_capacity_mbps": 2000, "ul_capacity_mbps": 600},
         "population": 12, "mix": {"bulk": 1}, "radio": {"mean_sinr_db": 25, "spread_db": 1}})",
     1, 60, false, false, false},
    // A byte counter wraps after 4 GiB: an hour of a few bulk downloads.
    {"an hour of bulk downloads at 1 s, wrapping",
     R"({"cell": {"dl_capacity_mbps": 1000}, "population": 2, "mix": {"bulk": 1},
         "radio": {"mean_sinr_db": 25, "spread_db": 1}})",
     1000, 3600, true, false, false},
    {"churn, round robin",
     R"({"cell": {"scheduler": "round_robin"}, "population": [{"at_s": 0, "ues": 10}, {"at_s": 30, "ues": 20}],
         "mean_stay_s": 15})",
     10, 60, false, true, false},
    // Without bulk downloads, whose buffers are full at any load.
    {"congestion",
     R"({"cell": {"dl_capacity_mbps": 150}, "population": 16, "mix": {"video": 0.5, "voice": 0.2, "web": 0.3},
         "events": [{"type": "congestion", "at_s": 20, "duration_s": 20, "capacity_factor": 0.3}]})",
     10, 60, false, false, true},
    {"failing radios and a mass arrival",
     R"({"population": 8, "mean_stay_s": 60,
         "events": [{"type": "radio_failure", "at_s": 5, "duration_s": 30, "ues": 3},
                    {"type": "mass_arrival", "at_s": 10, "ues": 30, "duration_s": 20}]})",
     5, 60, false, true, false},
};

TEST(Cell, CountersBehaveAsACellsDo)
{
  for (cell_case const& k : kCells) {
    SCOPED_TRACE(k.name);
    scenario const s = parse(k.json);
    run const r = simulate(s, 7, k.period_ms, k.seconds);
    double const dl_cap = s.dl_capacity_mbps * 125.0 * k.period_ms;
    double const ul_cap = s.ul_capacity_mbps * 125.0 * k.period_ms;

    std::map<bearer_key, pkt_radio_bearer_stats_t> prev;
    std::set<uint32_t> rntis_seen;
    size_t most_ues = 0, wraps = 0, backwards = 0, over_capacity = 0;
    double buf_before = 0, buf_during = 0;
    uint64_t retx_before = 0, retx_during = 0;
    for (size_t i = 0; i < r.snaps.size(); ++i) {
      auto const& cur = r.snaps[i];
      std::set<uint32_t> rntis;
      for (auto const& x : cur) {
        rntis.insert(x.rnti);
        auto const it = prev.find({x.rnti, x.rbid});
        if (it == prev.end()) continue;
        for (auto f : kCumulative) {
          uint32_t const d = x.*f - it->second.*f;
          // A decrease that is not a wrap shows as a difference beyond half
          // the range; a wrap as a small one.
          if (d >= 0x80000000u) ++backwards;
          if (x.*f < it->second.*f) ++wraps;
        }
      }
      rntis_seen.insert(rntis.begin(), rntis.end());
      most_ues = std::max(most_ues, rntis.size());
      if (static_cast<double>(moved(prev, cur, &pkt_radio_bearer_stats_t::txpdu_bytes)) > dl_cap) ++over_capacity;
      if (static_cast<double>(moved(prev, cur, &pkt_radio_bearer_stats_t::rxpdu_bytes)) > ul_cap) ++over_capacity;
      double const t = static_cast<double>(r.at_ms[i]) / 1000.0;
      double buf = 0;
      for (auto const& x : cur) buf += x.txbuf_occ_bytes;
      uint64_t const retx = moved(prev, cur, &pkt_radio_bearer_stats_t::txpdu_retx_pkts);
      if (t > 10 && t <= 20) buf_before += buf, retx_before += retx;
      if (t > 25 && t <= 35) buf_during += buf, retx_during += retx;
      prev = by_key(cur);
    }
    EXPECT_EQ(backwards, 0u) << "a counter went down other than by a 32-bit wrap";
    EXPECT_EQ(over_capacity, 0u) << "the bearers carried more than the cell can";
    if (k.wraps) {
      EXPECT_GT(wraps, 0u) << "no counter wrapped: the wrap is untested";
    }
    if (k.churn) {
      EXPECT_GT(rntis_seen.size(), most_ues + 3) << "arrivals and departures bring new RNTIs";
    } else {
      EXPECT_EQ(rntis_seen.size(), most_ues) << "no churn: the same UEs throughout";
    }
    if (k.congestion) {
      EXPECT_GT(buf_during, 2 * buf_before) << "congestion fills the buffers";
      EXPECT_GT(retx_during, 2 * retx_before) << "congestion brings retransmissions";
    }
    // Something moved on every kind of counter a cell reports.
    auto const& last = r.snaps.back();
    uint64_t tx = 0, rx = 0, sdu = 0;
    for (auto const& x : last) tx += x.txpdu_pkts, rx += x.rxpdu_pkts, sdu += x.txsdu_pkts;
    EXPECT_GT(tx, 0u);
    EXPECT_GT(rx, 0u);
    EXPECT_GT(sdu, 0u);
  }
}

TEST(Cell, ARunIsAFunctionOfScenarioSeedAndIndications)
{
  for (cell_case const& k : kCells) {
    SCOPED_TRACE(k.name);
    scenario const s = parse(k.json);
    run const a = simulate(s, 42, k.period_ms, 20);
    run const b = simulate(s, 42, k.period_ms, 20);
    run const other = simulate(s, 43, k.period_ms, 20);
    size_t differ = 0;
    for (size_t i = 0; i < a.snaps.size(); ++i) {
      ASSERT_TRUE(same_records(a.snaps[i], b.snaps[i])) << "indication " << i;
      differ += same_records(a.snaps[i], other.snaps[i]) ? 0 : 1;
    }
    EXPECT_GT(differ, a.snaps.size() / 2) << "another seed, other traffic";
  }
}

// Many short advances and few long ones cover the same simulated time; the
// long ones step more coarsely but keep the cell within its capacity and the
// counters moving forward.
TEST(Cell, LongPeriodsStayWithinCapacity)
{
  scenario const s = parse(R"({"cell": {"dl_capacity_mbps": 100}, "population": 20, "mix": {"bulk": 1}})");
  for (uint32_t period : {1000u, 60000u, 3600000u}) {
    SCOPED_TRACE(period);
    cell c(s, 3);
    std::vector<pkt_radio_bearer_stats_t> before, after;
    for (int k = 0; k < 3; ++k) {
      before.resize(c.bearers());
      c.snapshot(before.data());
      c.advance(period);
      after.resize(c.bearers());
      c.snapshot(after.data());
      uint64_t sent = moved(by_key(before), after, &pkt_radio_bearer_stats_t::txpdu_bytes);
      // What was sent modulo 2^32 per bearer; within capacity per bearer
      // when the period's capacity exceeds the counter's range.
      EXPECT_LE(static_cast<double>(sent), 100 * 125.0 * period);
      EXPECT_GT(sent, 0u);
    }
  }
}

TEST(Cell, ShippedScenariosRun)
{
  for (char const* name : {"busy-cell", "quiet-cell", "congestion"}) {
    SCOPED_TRACE(name);
    scenario s;
    std::string err;
    ASSERT_TRUE(pkt_sim::load_scenario((std::string(PKT_SM_SOURCE_DIR "/deploy/scenarios/") + name + ".json").c_str(),
                                       &s, &err))
        << err;
    EXPECT_EQ(s.name, name);
    run const r = simulate(s, 1, 10, 10);
    EXPECT_GT(r.snaps.back().size(), 0u);
  }
}

}  // namespace
