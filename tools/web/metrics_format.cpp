/*
 * Builds the metrics page as one string from a snapshot the caller passes in, keeping no state
 * between calls. format_metrics creates a page, writes the RIC-wide families first, then the
 * per-node ones from a table, then the per-bearer ones if there are any, and moves the text out at
 * the end. Each family is opened with family() before its samples, and label text is escaped
 * before it reaches sample(), which writes it as it stands.
 */
#include "web/metrics_format.h"

#include "common/rnti_text.h"

#include <algorithm>
#include <cinttypes>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace pkt_web {

namespace {

// One metric family at a time: HELP and TYPE once, then its samples.
class page {
 public:
  // Writes help unescaped, so it must hold no newline or backslash. The samples of a family have
  // to follow directly, since the text format wants them in one group.
  void family(char const* name, char const* type, char const* help)
  {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // A plain int argument would be ambiguous between this overload and the double one, which is why
  // callers write uint64_t{1}.
  void sample(std::string_view name, std::string_view labels, uint64_t v)
  {
    head(name, labels);
    char b[32];
    // The largest value has 20 digits, so with the newline and the terminator it needs 22 of the
    // 32 bytes.
    snprintf(b, sizeof(b), "%" PRIu64 "\n", v);
    out_ += b;
  }
  void sample(std::string_view name, std::string_view labels, double v)
  {
    head(name, labels);
    char b[40];
    // NaN and the infinities are written by hand because to_chars would give nan and inf, not the
    // spellings used here. For other values one byte of b is held back for the terminator; the
    // shortest form of a double takes at most 24 characters.
    if (std::isnan(v))
      snprintf(b, sizeof(b), "NaN\n");
    else if (std::isinf(v))
      snprintf(b, sizeof(b), "%s\n", v > 0 ? "+Inf" : "-Inf");
    else {
      // The shortest text that reads back as the same double: 2.505, not
      // 2.5049999999999999.
      auto const r = std::to_chars(b, b + sizeof(b) - 1, v);
      *r.ptr = '\0';
      out_ += b;
      out_ += '\n';
      return;
    }
    out_ += b;
  }
  // Moves the text out, so this has to be the last call on the page.
  std::string take() { return std::move(out_); }

 private:
  void head(std::string_view name, std::string_view labels)
  {
    out_ += name;
    // Without labels the braces are left out too, giving a name, a space and the value.
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
  }
  std::string out_;
};

// Returns a complete label with its closing quote, so that callers can append further labels, each
// starting with a comma.
std::string node_label(std::string const& id) { return "node=\"" + escape_label_value(id) + "\""; }

std::string format_le(double v)
{
  char b[40];
  // No terminator is needed here, as the string is built from the two pointers; a bound of 0.25
  // becomes 0.25, with no trailing zeros.
  auto const r = std::to_chars(b, b + sizeof(b), v);
  return std::string(b, r.ptr);
}

// One histogram family: its buckets, the +Inf bucket (everything counted),
// the sum and the count.
void histogram(page& p, std::string const& name, char const* help, latency_histogram const& h)
{
  p.family(name.c_str(), "histogram", help);
  // The counts are written as stored, with no adding up here. The format expects cumulative
  // buckets in rising order of le, so h.buckets must already be that way, with no count above
  // h.count.
  for (auto const& [le, n] : h.buckets) p.sample(name + "_bucket", "le=\"" + format_le(le) + "\"", n);
  p.sample(name + "_bucket", "le=\"+Inf\"", h.count);
  p.sample(name + "_sum", "", h.sum_s);
  p.sample(name + "_count", "", h.count);
}

}  // namespace

std::string escape_label_value(std::string_view v)
{
  std::string s;
  s.reserve(v.size());
  // A single pass over the input keeps the backslashes it adds from being escaped again. Other
  // bytes, including those of multibyte characters, pass unchanged.
  for (char c : v) {
    if (c == '\\')
      s += "\\\\";
    else if (c == '"')
      s += "\\\"";
    else if (c == '\n')
      s += "\\n";
    else
      s += c;
  }
  return s;
}

size_t keep_busiest(std::vector<bearer_sample>* v, size_t k)
{
  auto busier = [](bearer_sample const& a, bearer_sample const& b) {
    double const ra = a.dl_bytes_per_s + a.ul_bytes_per_s, rb = b.dl_bytes_per_s + b.ul_bytes_per_s;
    // The tie-break makes the choice repeatable: with equal rates, the same bearers are kept
    // whatever order they arrive in.
    if (ra != rb) return ra > rb;
    return a.rnti != b.rnti ? a.rnti < b.rnti : a.rbid < b.rbid;
  };
  // Only the first keep elements need sorting, as the rest are cut off. With k = 2 and total rates
  // 10, 30, 5 and 20, the vector ends as 30, 20 and the result is 2; with k = 0 it ends empty and
  // the result is its former size.
  size_t const keep = std::min(k, v->size());
  std::partial_sort(v->begin(), v->begin() + static_cast<std::ptrdiff_t>(keep), v->end(), busier);
  size_t const gone = v->size() - keep;
  v->resize(keep);
  return gone;
}

std::string format_metrics(overview const& ov, std::vector<node_top_bearers> const& top)
{
  page p;
  pipeline_summary const& pl = ov.pipeline;

  p.family("pkt_ric_info", "gauge", "The RIC's listening address and transport.");
  p.sample("pkt_ric_info",
           "listen=\"" + escape_label_value(pl.listen) + "\",transport=\"" + escape_label_value(pl.transport) + "\"",
           uint64_t{1});
  p.family("pkt_ric_uptime_seconds", "gauge", "Time since the RIC started.");
  // The cast comes before the division so that fractions survive: 1500 ms is written as 1.5.
  p.sample("pkt_ric_uptime_seconds", "", static_cast<double>(pl.uptime_ms) / 1000.0);
  p.family("pkt_ric_connections", "gauge", "Agent connections open now.");
  p.sample("pkt_ric_connections", "", pl.connections);
  p.family("pkt_ric_refused_connections_total", "counter",
           "Agent connections closed for what they sent or refused at the connection limit.");
  p.sample("pkt_ric_refused_connections_total", "", pl.refused_connections);
  p.family("pkt_ric_indications_received_total", "counter", "Indications decoded and accepted.");
  p.sample("pkt_ric_indications_received_total", "", pl.indications);
  p.family("pkt_ric_samples_received_total", "counter", "Bearer samples (rows) handed to the store.");
  p.sample("pkt_ric_samples_received_total", "", pl.samples);
  p.family("pkt_ric_samples_stored_total", "counter", "Rows committed by the store.");
  p.sample("pkt_ric_samples_stored_total", "", pl.stored);
  p.family("pkt_ric_samples_dropped_total", "counter", "Rows not recorded, by cause.");
  // One series per cause; with no causes the family still shows its HELP and TYPE lines, without
  // samples.
  for (auto const& [cause, n] : pl.dropped_by_cause)
    p.sample("pkt_ric_samples_dropped_total", "cause=\"" + escape_label_value(cause) + "\"", n);
  p.family("pkt_ric_store_queue_rows", "gauge", "Rows accepted by the store and not yet committed.");
  p.sample("pkt_ric_store_queue_rows", "", pl.queued);
  p.family("pkt_ric_store_errors_total", "counter", "Store errors (a failed commit stops recording).");
  p.sample("pkt_ric_store_errors_total", "", pl.store_errors);
  p.family(
      "pkt_ric_store_up", "gauge",
      "1 while the store records; 0 while its writes fail and are retried (a full disk), and once recording stopped.");
  p.sample("pkt_ric_store_up", "", uint64_t{pl.store_failed || pl.store_retrying ? 0u : 1u});
  // Both branches use the same family name with different types, so just one of them may run for a
  // page. The quantiles are held in milliseconds and divided by 1000 to match the unit in the
  // name.
  if (pl.latency) {
    histogram(p, "pkt_ric_store_commit_latency_seconds",
              "Commit time minus the RAN's time stamp of each committed row.", *pl.latency);
  } else {
    // A store that keeps only quantiles reports them as a summary.
    p.family("pkt_ric_store_commit_latency_seconds", "summary",
             "Commit time minus the RAN's time stamp of each committed row.");
    p.sample("pkt_ric_store_commit_latency_seconds", "quantile=\"0.5\"", pl.latency_p50_ms / 1000.0);
    p.sample("pkt_ric_store_commit_latency_seconds", "quantile=\"0.99\"", pl.latency_p99_ms / 1000.0);
  }

  // Without a lag histogram the maximum is left out as well, so that a missing measurement does
  // not read as a lag of zero.
  if (pl.loop_lag) {
    histogram(p, "pkt_ric_loop_lag_seconds",
              "How late the event loop ran a timer due every 100 ms: what any event waited behind other work.",
              *pl.loop_lag);
    p.family("pkt_ric_loop_lag_max_seconds", "gauge", "The longest such lag since the RIC started.");
    p.sample("pkt_ric_loop_lag_max_seconds", "", pl.loop_lag_max_s);
  }
  p.family("pkt_ric_http_internal_errors_total", "counter",
           "HTTP requests a handler of the face failed on, answered 500 (a fault: each is logged, rate-limited).");
  p.sample("pkt_ric_http_internal_errors_total", "", pl.http_internal_errors);
  p.family("pkt_ric_http_connections_cut_total", "counter",
           "HTTP connections the face closed: no whole request in time, or room made for a newcomer.");
  p.sample("pkt_ric_http_connections_cut_total", "", pl.http_connections_cut);

  struct per_node {
    char const* name;
    char const* type;
    char const* help;
    uint64_t (*get)(node_summary const&);
  };
  // The lambdas capture nothing and so convert to the plain function pointer get. Its return type
  // must match exactly, hence the explicit uint64_t where the expression has another type, such as
  // the int of 1 : 0.
  static per_node const table[] = {
      {"pkt_ric_node_info", "gauge", "A node the RIC has known, with its peer address.", nullptr},
      {"pkt_ric_node_up", "gauge", "1 while the node is connected.",
       [](node_summary const& n) -> uint64_t { return n.connected ? 1 : 0; }},
      {"pkt_ric_node_stale", "gauge", "1 while the node is connected but has sent nothing for its stale bound.",
       [](node_summary const& n) -> uint64_t { return n.connected && n.stale ? 1 : 0; }},
      {"pkt_ric_node_bearers", "gauge", "Radio bearers in the node's latest indication.",
       [](node_summary const& n) -> uint64_t { return n.bearers; }},
      {"pkt_ric_node_dl_bytes_total", "counter",
       "Downlink PDU bytes (txpdu_bytes) over every interval that made a sample.",
       [](node_summary const& n) { return n.dl_bytes; }},
      {"pkt_ric_node_ul_bytes_total", "counter",
       "Uplink PDU bytes (rxpdu_bytes) over every interval that made a sample.",
       [](node_summary const& n) { return n.ul_bytes; }},
      {"pkt_ric_node_sample_gaps_total", "counter", "Bearer intervals that made no sample: a counter reset or a gap.",
       [](node_summary const& n) { return n.gaps; }},
      {"pkt_ric_node_tx_buffer_bytes", "gauge", "Transmit buffer occupancy summed over the node's bearers.",
       [](node_summary const& n) { return n.txbuf_bytes; }},
      {"pkt_ric_node_rx_buffer_bytes", "gauge", "Receive buffer occupancy summed over the node's bearers.",
       [](node_summary const& n) { return n.rxbuf_bytes; }},
      {"pkt_ric_node_indications_total", "counter", "Indications received from the node.",
       [](node_summary const& n) { return n.indications; }},
      {"pkt_ric_node_samples_stored_total", "counter", "The node's rows committed by the store.",
       [](node_summary const& n) { return n.stored; }},
      {"pkt_ric_node_samples_dropped_total", "counter", "The node's rows not recorded.",
       [](node_summary const& n) { return n.dropped; }},
  };
  // Families form the outer loop and nodes the inner one, because a family's samples must stand
  // together. Swapping the loops would repeat HELP and TYPE for each node.
  for (per_node const& f : table) {
    p.family(f.name, f.type, f.help);
    for (node_summary const& n : ov.nodes) {
      // A null get marks the info row, whose value is a constant 1 and whose content is in its
      // labels. A new row without a getter would be written the same way.
      if (f.get == nullptr)
        p.sample(f.name, node_label(n.id) + ",address=\"" + escape_label_value(n.address) + "\"", uint64_t{1});
      else
        p.sample(f.name, node_label(n.id), f.get(n));
    }
  }

  if (!top.empty()) {
    struct per_bearer {
      char const* name;
      char const* type;
      char const* help;
      uint64_t (*get)(bearer_sample const&);
    };
    static per_bearer const btable[] = {
        {"pkt_ric_bearer_dl_bytes_total", "counter", "Downlink PDU bytes of one of the node's busiest bearers.",
         [](bearer_sample const& b) { return b.dl_bytes; }},
        {"pkt_ric_bearer_ul_bytes_total", "counter", "Uplink PDU bytes of one of the node's busiest bearers.",
         [](bearer_sample const& b) { return b.ul_bytes; }},
        {"pkt_ric_bearer_tx_buffer_bytes", "gauge", "Transmit buffer occupancy of one of the node's busiest bearers.",
         [](bearer_sample const& b) -> uint64_t { return b.last.txbuf_occ_bytes; }},
        {"pkt_ric_bearer_rx_buffer_bytes", "gauge", "Receive buffer occupancy of one of the node's busiest bearers.",
         [](bearer_sample const& b) -> uint64_t { return b.last.rxbuf_occ_bytes; }},
    };
    for (per_bearer const& f : btable) {
      p.family(f.name, f.type, f.help);
      for (node_top_bearers const& t : top) {
        for (bearer_sample const& b : t.bearers) {
          char lb[48];
          // lb starts with a comma because it follows the node label. rbid is widened to unsigned
          // so that it prints as a number, and a temporary string from rnti_text lives until
          // snprintf has returned.
          snprintf(lb, sizeof(lb), ",rnti=\"%s\",rbid=\"%u\"", pkt_common::rnti_text(b.rnti).c_str(), unsigned{b.rbid});
          p.sample(f.name, node_label(t.node) + lb, f.get(b));
        }
      }
    }
    p.family("pkt_ric_metrics_bearers_omitted", "gauge",
             "Bearers of the node left out of this page's per-bearer series (--metrics-top-bearers).");
    // left_out is written as the caller filled it in, zero included. If keep_busiest cut 70
    // bearers to 64, the value to pass is its result, 6.
    for (node_top_bearers const& t : top)
      p.sample("pkt_ric_metrics_bearers_omitted", node_label(t.node), uint64_t{t.left_out});
  }
  return p.take();
}

}  // namespace pkt_web
