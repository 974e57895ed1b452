/*
 * Checks the text that format_metrics produces by passing it through parse, which verifies the
 * grammar and family order line by line and returns a map the tests look up by full series name.
 * sample_overview supplies the common input; tests that need another state change a few pipeline
 * fields of their own copy, and bearers builds rows for the per-bearer series. Values are compared
 * as text, so a change in number formatting fails here just as a wrong number does. keep_busiest
 * and escape_label_value are also called directly.
 */
#include "web/metrics_format.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

using namespace pkt_web;

// The sample counts balance: 35000 stored, 900 queued and 100 dropped make the 36000 received. The
// first test repeats these values as text in its table, so change both together.
overview sample_overview()
{
  overview ov;
  pipeline_summary& p = ov.pipeline;
  p.listen = "127.0.0.1:36421";
  p.transport = "tcp";
  p.uptime_ms = 12500;
  p.connections = 2;
  p.refused_connections = 3;
  p.indications = 1000;
  p.samples = 36000;
  p.stored = 35000;
  p.queued = 900;
  p.dropped_by_cause = {{"queue_full", 100}, {"recording_stopped", 0}};
  // Bucket counts are cumulative; the sum and the total count follow them. With 34 commits within
  // 1 s and 35 in all, one was slower, and it shows in the +Inf bucket alone.
  p.latency = latency_histogram{{{0.01, 5}, {0.1, 30}, {1.0, 34}}, 2.5, 35};
  node_summary a;
  a.id = "gnb-001-01-3584";
  a.address = "127.0.0.1:40000";
  a.connected = true;
  a.bearers = 8;
  a.dl_bytes = 123456789012;
  a.ul_bytes = 42;
  a.txbuf_bytes = 1000;
  a.indications = 500;
  // connected is not set here, and the first test expects pkt_ric_node_up to be 0 for this node.
  node_summary b;
  b.id = "odd\"node\\id";  // printable, and must be escaped
  b.address = "127.0.0.1:40001";
  ov.nodes = {a, b};
  return ov;
}

// Gives each rate the next rnti from 0x4601 on, so the position in the list identifies the bearer.
// The byte total is ten times the rate with its fraction dropped: 50 becomes 500.
std::vector<bearer_sample> bearers(std::initializer_list<double> rates)
{
  std::vector<bearer_sample> v;
  uint32_t rnti = 0x4601;
  for (double r : rates) {
    bearer_sample s;
    s.rnti = rnti++;
    s.rbid = 1;
    s.dl_bytes_per_s = r;
    s.dl_bytes = static_cast<uint64_t>(r) * 10;
    v.push_back(s);
  }
  return v;
}

// Checks the page against the text format's grammar and returns its samples
// as "name{labels}" -> value text. Every family is announced once by HELP and
// TYPE before its first sample, and its samples are contiguous.
std::map<std::string, std::string> parse(std::string const& text)
{
  std::regex const help(R"(# HELP (pkt_ric_[a-z_]+) .+)");
  std::regex const type(R"(# TYPE (pkt_ric_[a-z_]+) (counter|gauge|histogram|summary))");
  // Inside a label value a quote matches only after a backslash, so a bare quote from the odd node
  // id would fail the grammar.
  std::regex const sample(
      R"((pkt_ric_[a-z_]+)(\{([a-z_]+="([^"\\]|\\.)*")(,[a-z_]+="([^"\\]|\\.)*")*\})? (-?[0-9.e+]+|NaN|\+Inf))");
  std::map<std::string, std::string> out;
  std::set<std::string> families;
  std::string current, current_type;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      EXPECT_TRUE(families.insert(m[1]).second) << "family announced twice: " << line;
      current = m[1];
      continue;
    }
    if (std::regex_match(line, m, type)) {
      EXPECT_EQ(m[1], current) << line;
      current_type = m[2];
      // Prometheus's linter (promtool check metrics) refuses a name that
      // carries a type's word: the type is the TYPE line's.
      for (char const* word : {"counter", "gauge", "histogram", "summary"})
        EXPECT_EQ(current.find(word), std::string::npos) << "a type in the name: " << line;
      if (current_type == "counter") {
        EXPECT_TRUE(current.ends_with("_total")) << line;
      }
      continue;
    }
    EXPECT_TRUE(std::regex_match(line, m, sample)) << "not a sample line: " << line;
    std::string const name = m[1];
    // A histogram's samples carry the family name plus _bucket, _sum or _count; the other types
    // must use the bare name. As a family can be announced only once, a sample that turns up after
    // another family has begun fails here, which is how contiguity is checked.
    bool const ok =
        name == current || ((current_type == "histogram") &&
                            (name == current + "_bucket" || name == current + "_sum" || name == current + "_count"));
    EXPECT_TRUE(ok) << "sample outside its family: " << line;
    // Split at the last space: the value has none, but a label value may.
    std::string const key = line.substr(0, line.rfind(' '));
    EXPECT_TRUE(out.emplace(key, line.substr(line.rfind(' ') + 1)).second) << "sample twice: " << line;
  }
  return out;
}

TEST(MetricsFormat, WritesTheHealthAndNodeAggregatesInTheTextFormat)
{
  auto const m = parse(format_metrics(sample_overview(), {}));
  struct {
    char const* key;
    char const* value;
  } const cases[] = {
      {"pkt_ric_info{listen=\"127.0.0.1:36421\",transport=\"tcp\"}", "1"},
      {"pkt_ric_uptime_seconds", "12.5"},
      {"pkt_ric_connections", "2"},
      {"pkt_ric_refused_connections_total", "3"},
      {"pkt_ric_indications_received_total", "1000"},
      {"pkt_ric_samples_received_total", "36000"},
      {"pkt_ric_samples_stored_total", "35000"},
      {"pkt_ric_samples_dropped_total{cause=\"queue_full\"}", "100"},
      {"pkt_ric_samples_dropped_total{cause=\"recording_stopped\"}", "0"},
      {"pkt_ric_store_queue_rows", "900"},
      {"pkt_ric_store_up", "1"},
      {"pkt_ric_store_commit_latency_seconds_bucket{le=\"0.01\"}", "5"},
      {"pkt_ric_store_commit_latency_seconds_bucket{le=\"1\"}", "34"},
      {"pkt_ric_store_commit_latency_seconds_bucket{le=\"+Inf\"}", "35"},
      {"pkt_ric_store_commit_latency_seconds_sum", "2.5"},
      {"pkt_ric_store_commit_latency_seconds_count", "35"},
      {"pkt_ric_node_info{node=\"gnb-001-01-3584\",address=\"127.0.0.1:40000\"}", "1"},
      {"pkt_ric_node_up{node=\"gnb-001-01-3584\"}", "1"},
      {"pkt_ric_node_up{node=\"odd\\\"node\\\\id\"}", "0"},
      {"pkt_ric_node_dl_bytes_total{node=\"gnb-001-01-3584\"}", "123456789012"},
      {"pkt_ric_node_ul_bytes_total{node=\"gnb-001-01-3584\"}", "42"},
      {"pkt_ric_node_bearers{node=\"gnb-001-01-3584\"}", "8"},
      {"pkt_ric_node_tx_buffer_bytes{node=\"gnb-001-01-3584\"}", "1000"},
      {"pkt_ric_node_indications_total{node=\"gnb-001-01-3584\"}", "500"},
      {"pkt_ric_node_sample_gaps_total{node=\"gnb-001-01-3584\"}", "0"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.key);
    auto const it = m.find(c.key);
    ASSERT_NE(it, m.end());
    EXPECT_EQ(it->second, c.value);
  }
  for (auto const& [key, v] : m)
    EXPECT_EQ(key.find("rnti"), std::string::npos) << "per-bearer series by default: " << key;
}

// The store is up only while it records: not while a full disk makes it
// retry, not once it stopped.
TEST(MetricsFormat, TheStoreIsDownWhileItCannotWrite)
{
  struct {
    char const* name;
    bool retrying, failed;
    char const* up;
  } const cases[] = {
      {"recording", false, false, "1"},
      {"retrying a write", true, false, "0"},
      {"stopped", false, true, "0"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    overview ov = sample_overview();
    ov.pipeline.store_retrying = c.retrying;
    ov.pipeline.store_failed = c.failed;
    // at throws when the series is missing, so leaving the gauge out does not pass for a store
    // that is down.
    EXPECT_EQ(parse(format_metrics(ov, {})).at("pkt_ric_store_up"), c.up);
  }
}

// The loop's lag, when the RIC measures it, as a histogram and its maximum.
TEST(MetricsFormat, TheLoopLagIsAHistogramAndAMaximum)
{
  overview ov = sample_overview();
  // While loop_lag is unset the maximum must be absent, not reported as 0.
  EXPECT_EQ(parse(format_metrics(ov, {})).count("pkt_ric_loop_lag_max_seconds"), 0u);
  // 99 of the 100 measurements lie within 0.1 s, so +Inf has to come from the total and not from
  // the last bucket.
  ov.pipeline.loop_lag = latency_histogram{{{0.001, 90}, {0.1, 99}}, 0.75, 100};
  ov.pipeline.loop_lag_max_s = 0.5;
  auto const m = parse(format_metrics(ov, {}));
  EXPECT_EQ(m.at("pkt_ric_loop_lag_seconds_bucket{le=\"0.001\"}"), "90");
  EXPECT_EQ(m.at("pkt_ric_loop_lag_seconds_bucket{le=\"+Inf\"}"), "100");
  EXPECT_EQ(m.at("pkt_ric_loop_lag_seconds_count"), "100");
  EXPECT_EQ(m.at("pkt_ric_loop_lag_max_seconds"), "0.5");
}

TEST(MetricsFormat, AStoreWithoutHistogramReportsItsQuantiles)
{
  overview ov = sample_overview();
  // With no histogram the percentiles in milliseconds are the source: 64 ms must come out as 0.064
  // seconds under a quantile label, and no _count line may appear.
  ov.pipeline.latency.reset();
  ov.pipeline.latency_p50_ms = 64;
  ov.pipeline.latency_p99_ms = 133;
  auto const m = parse(format_metrics(ov, {}));
  EXPECT_EQ(m.at("pkt_ric_store_commit_latency_seconds{quantile=\"0.5\"}"), "0.064");
  EXPECT_EQ(m.count("pkt_ric_store_commit_latency_seconds_count"), 0u);
}

TEST(MetricsFormat, PerBearerSeriesOnlyForTheChosenAndTheRestCounted)
{
  std::vector<bearer_sample> v = bearers({10, 50, 20, 50, 5});
  // The rates 10, 50, 20, 50, 5 belong to rntis 0x4601 to 0x4605. Keeping three drops 10 and 5, so
  // gone is 2 and v is left as 0x4602, 0x4604, 0x4603.
  size_t const gone = keep_busiest(&v, 3);
  ASSERT_EQ(gone, 2u);
  ASSERT_EQ(v.size(), 3u);
  // Busiest first; a tie goes to the lower rnti.
  EXPECT_EQ(v[0].rnti, 0x4602u);
  EXPECT_EQ(v[1].rnti, 0x4604u);
  EXPECT_EQ(v[2].rnti, 0x4603u);
  std::vector<bearer_sample> w = bearers({1});
  EXPECT_EQ(keep_busiest(&w, 3), 0u);

  // gone travels with the kept rows so that the page can state how many bearers it leaves out.
  auto const m = parse(format_metrics(sample_overview(), {{"gnb-001-01-3584", v, gone}}));
  size_t series = 0;
  for (auto const& [key, value] : m) series += key.starts_with("pkt_ric_bearer_dl_bytes_total{") ? 1 : 0;
  EXPECT_EQ(series, 3u);
  EXPECT_EQ(m.at("pkt_ric_bearer_dl_bytes_total{node=\"gnb-001-01-3584\",rnti=\"0x4602\",rbid=\"1\"}"), "500");
  EXPECT_EQ(m.at("pkt_ric_metrics_bearers_omitted{node=\"gnb-001-01-3584\"}"), "2");
}

TEST(MetricsFormat, EscapesLabelValues)
{
  // A newline must become the two characters backslash and n, as a raw one would break the sample
  // line in two.
  struct {
    char const* in;
    char const* out;
  } const cases[] = {{"plain", "plain"}, {"a\"b", "a\\\"b"}, {"a\\b", "a\\\\b"}, {"a\nb", "a\\nb"}, {"", ""}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_label_value(c.in), c.out);
  }
}

}  // namespace
