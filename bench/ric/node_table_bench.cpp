// The node table's work per indication as the RIC meets it: many nodes in
// turn, so that each node's entries have left the cache by the time its next
// indication comes (1,000 nodes x 16 bearers at 10 ms is the scale goal).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ric/node_table.h"

namespace {

void BM_indication_round_robin(benchmark::State& st)
{
  size_t const nodes = static_cast<size_t>(st.range(0));
  size_t const bearers = static_cast<size_t>(st.range(1));
  ric::node_table table;
  std::vector<ric::node_table::node*> handles;
  for (size_t i = 0; i < nodes; ++i) handles.push_back(&table.up("gnb-001-01-" + std::to_string(i), "127.0.0.1:1", 0));
  std::vector<pkt_radio_bearer_stats_t> rb(bearers);
  for (size_t i = 0; i < bearers; ++i) {
    rb[i].rnti = 0x4601 + static_cast<uint32_t>(i / 4);
    rb[i].rbid = static_cast<uint8_t>(1 + i % 4);
  }
  pkt_ind_msg_t msg{rb.data(), static_cast<uint32_t>(bearers), 0};
  int64_t t = 1700000000000;
  size_t k = 0;
  for (auto _ : st) {
    if (k == 0) {
      t += 10;
      for (auto& r : rb) {
        r.txpdu_bytes += 1400;
        r.rxpdu_bytes += 300;
      }
    }
    msg.tstamp = t;
    table.indication(*handles[k], e2sm::rows_of(msg), t, t);
    k = k + 1 == nodes ? 0 : k + 1;
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
BENCHMARK(BM_indication_round_robin)->Args({1, 16})->Args({1000, 16})->Args({5000, 16})->Args({1000, 64});

}  // namespace

BENCHMARK_MAIN();
