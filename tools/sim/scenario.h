#ifndef PKT_SIM_SCENARIO_H
#define PKT_SIM_SCENARIO_H

// What a simulated cell is asked to carry: its capacity, its UE population
// over time, the mix of traffic classes on the bearers, and events at given
// times. Read from a small JSON file (docs/scenarios.md has the format);
// every value is checked on the way in, so the cell itself never meets a
// negative rate or an unknown class.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pkt_sim {

enum class traffic_class : uint8_t { video, voice, web, bulk, signalling };
constexpr size_t kClasses = 5;
constexpr std::array<char const*, kClasses> kClassNames = {"video", "voice", "web", "bulk", "signalling"};

enum class scheduler_kind : uint8_t { proportional_fair, round_robin };

enum class event_kind : uint8_t {
  congestion,     // less capacity and more interference for everyone
  radio_failure,  // some UEs' radio collapses
  mass_arrival,   // many UEs at once (a train, a stadium's gates)
};

// The limits of one simulated node: the bearers of 256 UEs x 32 fill a
// 1 MiB indication message.
constexpr uint32_t kMaxUes = 256;
constexpr uint32_t kMaxBearersPerUe = 32;
// A scenario file is small; anything larger is refused before it is parsed.
constexpr size_t kMaxScenarioBytes = size_t{1} << 20;
// The shortest mean stay of a churning population: shorter, every UE would
// come and go within a few periods.
constexpr double kMinMeanStayS = 0.01;

struct population_step {
  double at_s = 0;   // from this simulated time on
  uint32_t ues = 0;  // the cell tends to this many UEs
};

struct sim_event {
  event_kind kind = event_kind::congestion;
  double at_s = 0;
  double duration_s = 10;        // congestion, radio failure; for a mass arrival, how long the arrivals stay
  double capacity_factor = 0.4;  // congestion: share of the capacity left, (0, 1]
  double interference_db = 8;    // congestion: SINR lost by every UE
  uint32_t ues = 1;              // radio failure: UEs hit; mass arrival: UEs arriving
};

struct scenario {
  std::string name = "default";
  double dl_capacity_mbps = 150;  // the cell's peak, reached only at the best radio quality
  double ul_capacity_mbps = 50;
  scheduler_kind scheduler = scheduler_kind::proportional_fair;
  std::vector<population_step> population{{0, 8}};  // ascending at_s, the first at 0
  double mean_stay_s = 0;                           // 0: UEs stay, no churn; else exponential stays
  uint32_t bearers_per_ue = 2;
  std::array<double, kClasses> mix = {0.25, 0.2, 0.3, 0.1, 0.15};  // weights, by traffic_class
  double mean_sinr_db = 12;                                        // per-UE mean SINR drawn around this
  double sinr_spread_db = 5;                                       // ... with this standard deviation
  uint32_t buffer_kib = 2048;                                      // per-bearer transmit buffer
  std::vector<sim_event> events;
};

// Fills *out from JSON text; false with one line in *err (no trailing
// newline) naming what is wrong. *out is left as it was on failure.
bool parse_scenario(std::string_view text, scenario* out, std::string* err);

// Reads and parses a scenario file, refusing one larger than
// kMaxScenarioBytes before parsing it. Errors as parse_scenario, prefixed by
// the path.
bool load_scenario(char const* path, scenario* out, std::string* err);

// The scenario used without a file: a fixed population of ues UEs with
// bearers bearers each, no churn and no events, sized so that the cell is
// busy but not saturated.
scenario fixed_scenario(uint32_t ues, uint32_t bearers);

}  // namespace pkt_sim

#endif
