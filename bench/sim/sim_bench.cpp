// What one indication of the simulated RAN costs the agent: simulating one
// period of the cell and writing its records, beside the floor of writing
// the records alone (a snapshot of a cell that does not move), for a node of
// 8, 256 and 8,192 bearers at the 1 ms and 10 ms periods.

#include <benchmark/benchmark.h>

#include <vector>

#include "cell.h"

namespace {

// args: UEs, bearers per UE, period in ms
void BM_sim_indication(benchmark::State& state)
{
  auto const ues = static_cast<uint32_t>(state.range(0));
  auto const bearers = static_cast<uint32_t>(state.range(1));
  auto const period = static_cast<uint32_t>(state.range(2));
  pkt_sim::cell c(pkt_sim::fixed_scenario(ues, bearers), 1);
  c.advance(5000);  // past the sources' first cycle
  std::vector<pkt_radio_bearer_stats_t> rb(c.bearers());
  for (auto _ : state) {
    c.advance(period);
    c.snapshot(rb.data());
    benchmark::DoNotOptimize(rb.data());
  }
  state.counters["bearers"] = static_cast<double>(rb.size());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rb.size()));
}

void BM_sim_snapshot_floor(benchmark::State& state)
{
  auto const ues = static_cast<uint32_t>(state.range(0));
  auto const bearers = static_cast<uint32_t>(state.range(1));
  pkt_sim::cell c(pkt_sim::fixed_scenario(ues, bearers), 1);
  c.advance(5000);
  std::vector<pkt_radio_bearer_stats_t> rb(c.bearers());
  for (auto _ : state) {
    c.snapshot(rb.data());
    benchmark::DoNotOptimize(rb.data());
  }
  state.counters["bearers"] = static_cast<double>(rb.size());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rb.size()));
}

void shapes(benchmark::internal::Benchmark* b)
{
  for (auto const& [u, n] : {std::pair{4, 2}, std::pair{64, 4}, std::pair{256, 32}})
    for (int period : {1, 10}) b->Args({u, n, period});
}

BENCHMARK(BM_sim_indication)->Apply(shapes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sim_snapshot_floor)->Args({4, 2, 0})->Args({64, 4, 0})->Args({256, 32, 0})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
