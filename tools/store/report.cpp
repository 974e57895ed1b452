// The report over a recorded store: SQLite (--db FILE) or ClickHouse
// (--store URL).
//
// One pass over the selected rows, each bearer's in time order, carries every
// figure: per-bearer and per-node traffic from the cumulative 32-bit byte
// counters (DL = txpdu_bytes, UL = rxpdu_bytes) through the one definition of
// a counter's interval (common/counter_rate.h): a wrapped counter counts what
// was sent across the wrap, a reset or an interval longer than its bound is
// no sample, so dropped rows make gaps, never spikes. Mean rates are over
// the time the accepted intervals cover. The stores answer the row scan in
// their natural order without sorting (SQLite: arrival order, or the
// (node_id, tstamp) index for --node; ClickHouse: its sort key), so a
// report costs one read of the selection, and --csv streams.
//
// Time. A row's time is its tstamp (the RAN's clock) unless that lies more
// than an hour from rx_ms (the RIC's clock at arrival), then rx_ms; rows of
// files recorded before rx_ms existed have rx_ms 0 and keep tstamp. Spans,
// --from/--to and the plot's axis use that time.
//
// Everything in the store came from peers, node ids included. Text that
// reaches the terminal is stripped of control bytes; node ids reach the
// store only through its reader (sample_reader.h); nothing of the store or
// of the command line is ever part of the gnuplot script (report_plot.cpp).
//
// Here: the command line and the order of the work. The tally and the
// tables are report_tally.*, the plot report_plot.*, the CSV report_csv.*.

#include "report.h"

#include <stdio.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "report_csv.h"
#include "report_plot.h"
#include "report_tally.h"
#include "sample_reader.h"

namespace pkt_store {
namespace {

using namespace report;

constexpr char kUsage[] =
    "usage: pkt-sm-ric report [--db FILE | --store URL] [--node ID]... [--from T] [--to T] [--top N]\n"
    "                         [--png FILE] [--csv FILE]\n"
    "  --db FILE    the recorded SQLite database (default pkt_stats.db), opened read-only\n"
    "  --store URL  a ClickHouse store instead: clickhouse://HOST:PORT/DATABASE\n"
    "  --node ID    only this node (repeat for several)\n"
    "  --from T, --to T  only samples in [T, T]: ms since the epoch or UTC as 2026-12-21T15:08:35Z\n"
    "  --top N      list the N busiest bearers (default 20), the rest in one line\n"
    "  --png FILE   draw DL and UL throughput per node and of the busiest bearers over time (gnuplot)\n"
    "  --csv FILE   export the selected samples, one row per bearer per indication\n";

// What follows a fault of the command line: one line, not the whole usage.
constexpr char kHint[] = " (try pkt-sm-ric report --help)";

void error_line(std::string const& msg) { fprintf(stderr, "pkt-sm-ric report: %s\n", msg.c_str()); }

}  // namespace

int run_report(int argc, char** argv)
{
  std::string db_path = "pkt_stats.db";
  std::string url, png, csv, from, to, top_text;
  selection sel;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    // "--name=value" as well as "--name value", as the programs take them.
    char const* value = nullptr;
    size_t const eq = a.find('=');
    if (a.starts_with("--") && eq != std::string_view::npos) {
      value = argv[i] + eq + 1;
      a = a.substr(0, eq);
    }
    std::string node;
    std::string* target = a == "--db"      ? &db_path
                          : a == "--store" ? &url
                          : a == "--png"   ? &png
                          : a == "--csv"   ? &csv
                          : a == "--from"  ? &from
                          : a == "--to"    ? &to
                          : a == "--top"   ? &top_text
                          : a == "--node"  ? &node
                                           : nullptr;
    if (value == nullptr && i + 1 < argc) value = argv[++i];
    if (target == nullptr || value == nullptr || value[0] == '\0') {
      fprintf(stderr, "pkt-sm-ric report: %s '%s'%s\n", target == nullptr ? "unknown option" : "missing value for",
              printable(a).c_str(), kHint);
      return 2;
    }
    *target = value;
    if (target == &node) sel.nodes.push_back(node);
  }
  size_t top = 20;
  if (!top_text.empty()) {
    auto const [end, ec] = std::from_chars(top_text.data(), top_text.data() + top_text.size(), top);
    if (ec != std::errc() || end != top_text.data() + top_text.size()) {
      fprintf(stderr, "pkt-sm-ric report: --top takes a count, not '%s'%s\n", printable(top_text).c_str(), kHint);
      return 2;
    }
  }
  for (auto [text, out] : {std::pair{&from, &sel.from}, std::pair{&to, &sel.to}}) {
    if (text->empty()) continue;
    auto const v = parse_time(*text);
    if (!v) {
      fprintf(stderr, "pkt-sm-ric report: not a time: '%s' (ms since the epoch, or 2026-12-21T15:08:35Z)%s\n",
              printable(*text).c_str(), kHint);
      return 2;
    }
    *out = *v;
  }
  // An empty window is a mistake in the command, not an empty report (the
  // API answers 400 for the same window).
  if (sel.from > sel.to) {
    fprintf(stderr, "pkt-sm-ric report: empty window: --from %s is later than --to %s\n", printable(from).c_str(),
            printable(to).c_str());
    return 2;
  }

  std::string err;
  reader_options ropt;
  ropt.url = url;
  ropt.db_path = db_path;
  std::unique_ptr<sample_reader> src = open_reader(ropt, &err);
  if (src == nullptr) {
    error_line(err);
    return 1;
  }

  std::map<std::string, node_meta> meta;
  tally t;
  {
    std::vector<stored_node> stored;
    if (!src->nodes(&stored, &err)) {
      error_line(err);
      return 1;
    }
    for (stored_node const& n : stored) {
      node_meta& m = meta[n.node_id];
      m.address = n.address;
      m.connected = n.connected ? "yes" : "no";
      m.drops = std::to_string(n.drops);
    }
  }
  // A node the store never knew is a typo, not a node without samples.
  for (std::string const& id : sel.nodes) {
    if (meta.count(id) != 0) continue;
    std::string known;
    size_t listed = 0;
    for (auto const& [k, m] : meta) {
      if (listed == 5) {
        known += ", ...";
        break;
      }
      known += (listed++ ? ", " : "") + printable(k);
    }
    fprintf(stderr, "pkt-sm-ric report: no node '%s' in %s (%s)\n", printable(id).c_str(),
            printable(src->name()).c_str(), meta.empty() ? "it knows no node" : ("it knows " + known).c_str());
    return 2;
  }
  if (!src->scan(
          sel.nodes, [&](scan_row const& r) { t.add(sel, r); }, &err)) {
    error_line(err);
    return 1;
  }
  if (!sel.nodes.empty())
    for (auto it = meta.begin(); it != meta.end();)
      it = std::find(sel.nodes.begin(), sel.nodes.end(), it->first) == sel.nodes.end() ? meta.erase(it) : ++it;

  std::vector<size_t> order(t.bearers.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    bearer_acc const& x = t.bearers[a];
    bearer_acc const& y = t.bearers[b];
    if (x.dl + x.ul != y.dl + y.ul) return x.dl + x.ul > y.dl + y.ul;
    return std::tie(t.nodes[x.node].id, x.rnti, x.rbid) < std::tie(t.nodes[y.node].id, y.rnti, y.rbid);
  });
  print_report(src->name(), t, meta, order, top);
  fflush(stdout);

  int status = 0;
  if (!csv.empty()) {
    if (export_csv(*src, sel, csv, &err)) {
      printf("\nsamples written to %s\n", printable(csv).c_str());
    } else {
      error_line(err);
      status = 1;
    }
  }
  if (!png.empty()) {
    size_t drawn = 0;
    if (draw_png(*src, sel, t, order, top, png, &drawn, &err)) {
      printf("\nthroughput plot written to %s (%zu nodes, the %zu busiest of %zu bearers)\n", printable(png).c_str(),
             t.nodes.size(), drawn, t.bearers.size());
    } else {
      error_line(err);
      status = 1;
    }
  }
  fflush(stdout);
  return status;
}

}  // namespace pkt_store
