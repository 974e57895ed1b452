// The raw ClickHouse insert floor: the same RowBinary batches the store
// sends, posted by a plain client (libcurl, W threads, one batch after
// another, no queue, no RIC), into the store's own table. What the store
// reaches end to end is judged against this.
//
//   ch_insert_floor URL WRITERS BATCH_ROWS TOTAL_ROWS
//     URL: clickhouse://HOST:PORT/DATABASE (its samples table is created)
// Prints: writers=W batch_rows=B rows=N seconds=S rows_per_s=R

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "store/clickhouse/ch_http.h"
#include "store/clickhouse/ch_rows.h"
#include "store/clickhouse/ch_url.h"
#include "store/store_backends.h"

int main(int argc, char** argv)
{
  if (argc != 5) {
    std::fprintf(stderr, "usage: ch_insert_floor clickhouse://HOST:PORT/DB WRITERS BATCH_ROWS TOTAL_ROWS\n");
    return 2;
  }
  pkt_store::ch::ch_endpoint ep;
  std::string err;
  if (!pkt_store::ch::parse_clickhouse_url(argv[1], &ep, &err)) {
    std::fprintf(stderr, "ch_insert_floor: %s\n", err.c_str());
    return 2;
  }
  unsigned const writers = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  size_t const batch_rows = std::strtoull(argv[3], nullptr, 10);
  size_t const total = std::strtoull(argv[4], nullptr, 10);

  // The schema, exactly as the store makes it.
  pkt_store::store_options opt;
  opt.url = argv[1];
  auto store = pkt_store::open_clickhouse_store(opt, &err);
  if (store == nullptr) {
    std::fprintf(stderr, "ch_insert_floor: %s\n", err.c_str());
    return 1;
  }
  store->close();

  // One batch as the RIC would build it: indications of 256 bearers from 64
  // nodes in turn.
  std::vector<pkt_radio_bearer_stats_t> rb(256);
  for (uint32_t i = 0; i < rb.size(); ++i) {
    rb[i].rnti = 1000 + i / 4;
    rb[i].rbid = static_cast<uint8_t>(1 + i % 4);
    rb[i].txpdu_bytes = i * 1500;
    rb[i].rxpdu_bytes = i * 300;
  }
  std::string body;
  size_t rows = 0;
  for (uint32_t k = 0; rows < batch_rows; ++k) {
    pkt_ind_msg_t msg{rb.data(), static_cast<uint32_t>(std::min<size_t>(rb.size(), batch_rows - rows)),
                      1700000000000 + k / 64};
    pkt_store::ch::append_sample_rows(body, "agent-" + std::to_string(k % 64), e2sm::rows_of(msg), 1);
    rows += msg.len;
  }
  std::string const insert = "INSERT INTO " + ep.database + ".samples " +
                             pkt_store::ch::column_list(pkt_store::ch::sample_columns()) + " FORMAT RowBinary";
  std::string const block = std::to_string(std::max<size_t>(1048576, 2 * batch_rows));

  size_t const batches = (total + batch_rows - 1) / batch_rows;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto const t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < writers; ++w)
    pool.emplace_back([&] {
      pkt_store::ch::ch_http http(ep, {});
      while (next.fetch_add(1) < batches) {
        auto const r = http.post({{"query", insert}, {"max_insert_block_size", block}}, body, 120000);
        if (!r.ok()) {
          std::fprintf(stderr, "ch_insert_floor: %s\n", r.describe().c_str());
          failed = true;
          return;
        }
      }
    });
  for (auto& t : pool) t.join();
  double const secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (failed) return 1;
  double const n = static_cast<double>(batches * batch_rows);
  std::printf("writers=%u batch_rows=%zu rows=%.0f seconds=%.3f rows_per_s=%.0f\n", writers, batch_rows, n, secs,
              n / secs);
  return 0;
}
