// The pipeline over a backend double whose answers the test scripts: what a
// backend is handed, and what the pipeline does with ok, retry and fail.

#include "store/pipeline.h"

#include "support/death.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <algorithm>

namespace {

using namespace pkt_store;

// Records every write; answers from a script (then ok), or blocks while
// `stuck` until interrupted.
struct double_state {
  std::mutex m;
  std::condition_variable cv;
  std::deque<write_status> script;
  bool stuck = false;
  bool interrupted = false;
  uint64_t attempts = 0;
  uint64_t rows_written = 0;
  std::vector<uint64_t> seqs_written;
  std::vector<node_snapshot> snapshots;
  std::vector<std::string> snapshot_ids;
  uint64_t rows_before_first_snapshot = 0;
};

class double_writer final : public batch_writer {
 public:
  explicit double_writer(double_state& s) : s_(s) {}
  write_result write(sealed_batch& b) override
  {
    std::unique_lock lk(s_.m);
    ++s_.attempts;
    if (s_.stuck) {
      s_.cv.wait(lk, [&] { return s_.interrupted || !s_.stuck; });
      if (s_.interrupted) return {write_status::retry, "interrupted"};
    }
    write_status st = write_status::ok;
    if (!s_.script.empty()) {
      st = s_.script.front();
      s_.script.pop_front();
    }
    if (st != write_status::ok) return {st, st == write_status::retry ? "busy" : "broken"};
    // As a backend must: the nodes before the rows of the same batch.
    for (auto const& n : b.nodes) {
      if (s_.snapshots.empty()) s_.rows_before_first_snapshot = s_.rows_written;
      s_.snapshots.push_back(n);
      s_.snapshot_ids.push_back(b.node_id(n.node));
    }
    s_.rows_written += b.rows;
    if (b.rows != 0) s_.seqs_written.push_back(b.seq);
    return {};
  }
  void interrupt() override
  {
    std::lock_guard lk(s_.m);
    s_.interrupted = true;
    s_.cv.notify_all();
  }

 private:
  double_state& s_;
};

class double_backend final : public store_backend {
 public:
  explicit double_backend(double_state& s) : s_(s) {}
  std::string describe() const override { return "the double"; }
  std::vector<std::unique_ptr<batch_writer>> writers(unsigned n, std::string*) override
  {
    std::vector<std::unique_ptr<batch_writer>> v;
    for (unsigned i = 0; i < n; ++i) v.push_back(std::make_unique<double_writer>(s_));
    return v;
  }

 private:
  double_state& s_;
};

std::unique_ptr<sample_store> make(double_state& s, store_options const& o)
{
  std::string err;
  auto st = make_pipeline_store(std::make_unique<double_backend>(s), o, &err);
  EXPECT_NE(st, nullptr) << err;
  return st;
}

e2sm::bearer_rows rows(std::vector<pkt_radio_bearer_stats_t>& rb, int64_t tstamp) { return {tstamp, rb}; }

// Retries, then a permanent failure, with one writer and several: every row
// ends written once or dropped by its cause, and a retried batch is the
// same batch.
TEST(Pipeline, RetriesAndFailuresSettleEveryRowOnce)
{
  struct {
    char const* name;
    unsigned writers;
    std::deque<write_status> script;
    uint64_t written, failed_drops;
    int log_lines;
  } const cases[] = {
      {"two retries, then written", 1, {write_status::retry, write_status::retry}, 40, 0, 2},
      {"the same with four writers", 4, {write_status::retry, write_status::retry}, 40, 0, 2},
      {"a permanent failure", 1, {write_status::fail}, 0, 40, 1},
      {"a retry, then a permanent failure", 2, {write_status::retry, write_status::fail}, 0, 40, 2},
  };
  for (auto const& tc : cases) {
    SCOPED_TRACE(tc.name);
    double_state s;
    s.script = tc.script;
    store_options o;
    o.batch_rows = 100;
    o.batch_ms = 60000;
    o.writers = tc.writers;
    auto st = make(s, o);
    std::vector<pkt_radio_bearer_stats_t> rb(10);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(st->append("n", rows(rb, i), 5), 10u);
    st->flush();
    st->close();
    std::string const err = testing::internal::GetCapturedStderr();
    auto const c = st->counters();
    EXPECT_EQ(s.rows_written, tc.written);
    EXPECT_EQ(c.samples_stored, tc.written);
    EXPECT_EQ(c.dropped_store_failed, tc.failed_drops);
    EXPECT_EQ(c.samples_queued, 0u);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), tc.log_lines) << err;
    EXPECT_EQ(s.seqs_written.size(), tc.written != 0 ? 1u : 0u) << "one batch, written once";
  }
}

// A writer stuck past the stop deadline is interrupted; what it held and
// what was queued behind it is counted as dropped, in one line.
TEST(Pipeline, TheStopDeadlineBoundsClose)
{
  double_state s;
  s.stuck = true;
  store_options o;
  o.batch_rows = 10;
  o.batch_ms = 0;
  o.stop_deadline_ms = 200;
  auto st = make(s, o);
  std::vector<pkt_radio_bearer_stats_t> rb(10);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(st->append("n", rows(rb, i), 5), 10u);
  testing::internal::CaptureStderr();
  auto const t = std::chrono::steady_clock::now();
  st->close();
  auto const took = std::chrono::steady_clock::now() - t;
  std::string const err = testing::internal::GetCapturedStderr();
  EXPECT_LT(took, std::chrono::milliseconds(200 + 2000));
  EXPECT_TRUE(s.interrupted);
  auto const c = st->counters();
  EXPECT_EQ(c.dropped_stop_deadline, 30u);
  EXPECT_EQ(c.samples_queued, 0u);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("30 rows counted as dropped"), std::string::npos) << err;
}

// Node state travels as whole snapshots: the node's row is written before
// its rows, and close writes every node disconnected with its drops of the
// run, each drop claimed by exactly one snapshot.
TEST(Pipeline, NodeSnapshotsPrecedeTheRowsAndCloseWritesTheFinalState)
{
  double_state s;
  store_options o;
  o.queue_rows = 10;
  o.batch_rows = 100;
  o.batch_ms = 60000;
  auto st = make(s, o);
  st->node_up({"a", 149, "E2SM-PKT", "127.0.0.1:1"}, 7);
  std::vector<pkt_radio_bearer_stats_t> rb(8);
  ASSERT_EQ(st->append("a", rows(rb, 1), 9), 8u);
  ASSERT_EQ(st->append("a", rows(rb, 2), 10), 0u);  // over its share of the queue
  st->flush();
  st->close();
  std::lock_guard lk(s.m);
  ASSERT_GE(s.snapshots.size(), 2u);
  EXPECT_EQ(s.rows_before_first_snapshot, 0u);
  EXPECT_EQ(s.snapshot_ids.front(), "a");
  EXPECT_TRUE(s.snapshots.front().connected);
  EXPECT_EQ(s.snapshots.front().first_seen_ms, 7);
  EXPECT_TRUE(s.snapshots.front().has_info);
  EXPECT_FALSE(s.snapshots.back().connected);
  EXPECT_EQ(s.snapshots.back().last_seen_ms, 10);
  EXPECT_EQ(s.snapshots.back().run_drops, 8u);
  uint64_t claimed = 0;
  for (auto const& n : s.snapshots) claimed += n.new_drops;
  EXPECT_EQ(claimed, 8u);
  EXPECT_EQ(s.rows_written, 8u);
}

// What a handle from node_up_handle names: its node, across the node's
// down and up again, whatever other nodes came between; a handle for
// another id is the caller's fault.
TEST(PipelineDeathTest, AHandleNamesItsNodeForGood)
{
  double_state s;
  store_options o;
  o.batch_ms = 60000;
  auto st = make(s, o);
  std::vector<pkt_radio_bearer_stats_t> rb(3);
  node_handle const a = st->node_up_handle({"a", 149, "E2SM-PKT", "127.0.0.1:1"}, 1);
  node_handle const b = st->node_up_handle({"b", 149, "E2SM-PKT", "127.0.0.1:2"}, 1);
  EXPECT_EQ(st->append_to(a, "a", rows(rb, 1), 2), 3u);
  EXPECT_EQ(st->append_to(b, "b", rows(rb, 1), 2), 3u);
  st->node_down("a", 3);
  node_handle const again = st->node_up_handle({"a", 149, "E2SM-PKT", "127.0.0.1:3"}, 4);
  EXPECT_EQ(again.index, a.index);
  EXPECT_EQ(st->append_to(again, "a", rows(rb, 2), 5), 3u);
  EXPECT_EQ(st->append_to(node_handle{}, "b", rows(rb, 2), 5), 3u);  // none: by id
  st->flush();
  store_counters const c = st->counters();
  ASSERT_EQ(c.nodes.size(), 2u);
  EXPECT_EQ(c.nodes[0].node_id, "a");
  EXPECT_EQ(c.nodes[0].samples_stored, 6u);
  EXPECT_EQ(c.nodes[1].node_id, "b");
  EXPECT_EQ(c.nodes[1].samples_stored, 6u);
  EXPECT_DEATH(st->append_to(a, "b", rows(rb, 3), 6), test_support::assertion_re("n.id == node_id"));
  st->close();
}

}  // namespace
