// What the HTTP face adds to the RIC's ingest path and what a scrape costs:
// the tracker fed with one indication of B bearers (the only work the face
// puts on every indication), and the /metrics page for N nodes.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ric/node_table.h"
#include "web/metrics_format.h"

namespace {

std::vector<pkt_radio_bearer_stats_t> bearers(size_t n)
{
  std::vector<pkt_radio_bearer_stats_t> rb(n);
  for (size_t i = 0; i < n; ++i) {
    rb[i].rnti = static_cast<uint32_t>(0x4601 + i / 8);
    rb[i].rbid = static_cast<uint8_t>(1 + i % 8);
  }
  return rb;
}

void BM_track_indication(benchmark::State& st)
{
  size_t const n = static_cast<size_t>(st.range(0));
  ric::node_table lt;
  ric::node_table::node& node = lt.up("gnb-001-01-3584", "127.0.0.1:1", 0);
  std::vector<pkt_radio_bearer_stats_t> rb = bearers(n);
  pkt_ind_msg_t msg{};
  msg.rb = rb.data();
  msg.len = static_cast<uint32_t>(n);
  int64_t t = 1700000000000;
  for (auto _ : st) {
    for (auto& r : rb) {
      r.txpdu_bytes += 1400;
      r.rxpdu_bytes += 300;
    }
    msg.tstamp = t += 1;
    lt.indication(node, e2sm::rows_of(msg), t, t);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_track_indication)->Arg(8)->Arg(64)->Arg(512)->Arg(8192);

void BM_metrics_page(benchmark::State& st)
{
  size_t const n = static_cast<size_t>(st.range(0));
  pkt_web::overview ov;
  for (size_t i = 0; i < n; ++i) {
    pkt_web::node_summary s;
    s.id = "gnb-001-01-" + std::to_string(3584 + i);
    s.address = "127.0.0.1:" + std::to_string(40000 + i);
    s.connected = true;
    s.dl_bytes = 123456789 * (i + 1);
    ov.nodes.push_back(s);
  }
  ov.pipeline.dropped_by_cause = {{"queue_full", 0}, {"over_share", 0}, {"store_failed", 0}, {"stop_deadline", 0}};
  size_t bytes = 0;
  for (auto _ : st) {
    std::string const page = pkt_web::format_metrics(ov, {});
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  st.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_metrics_page)->Arg(2)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
