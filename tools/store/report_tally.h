#ifndef PKT_SM_STORE_REPORT_TALLY_H
#define PKT_SM_STORE_REPORT_TALLY_H

// The report's one pass over the rows (the tally, and the plot's lines when
// asked) and its tables on standard output. The rules it applies are the
// report's, described in report.cpp.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/counter_rate.h"
#include "sample_reader.h"

namespace pkt_store::report {

inline constexpr int64_t kPlotBins = 400;  // points per line at most
inline constexpr size_t kPlotBearers = 6;  // bearer lines drawn at most
inline constexpr int64_t k_plausible_ms = 3600 * 1000;

// The documented rule: the RAN's stamp unless it is implausible.
inline int64_t row_time(int64_t tstamp, int64_t rx_ms)
{
  if (rx_ms == 0) return tstamp;
  int64_t d = 0;
  if (__builtin_sub_overflow(tstamp, rx_ms, &d) || d > k_plausible_ms || d < -k_plausible_ms) return rx_ms;
  return tstamp;
}

struct selection {
  std::vector<std::string> nodes;  // empty: every node
  int64_t from = INT64_MIN;
  int64_t to = INT64_MAX;
  bool in(int64_t t) const { return t >= from && t <= to; }
};

// A node as the tables show it: "-" for what the store does not know.
struct node_meta {
  std::string address;
  std::string connected = "-";
  std::string drops = "-";
};

// A bearer's time in the bin it is filling, for its node's line: a node's
// bearers run side by side, so the node's cover of a bin is the largest
// cover among its bearers (not their sum).
struct bin_cover {
  int64_t bin = -1;
  double ms = 0;
};

// One bearer's figures over the selection.
struct bearer_acc {
  uint32_t node = 0;
  int64_t rnti = 0;
  int64_t rbid = 0;
  uint64_t samples = 0;
  int64_t first = INT64_MAX;
  int64_t last = INT64_MIN;
  uint64_t dl = 0, ul = 0;  // over accepted intervals
  int64_t covered_ms = 0;   // their total length
  uint64_t gaps = 0;        // intervals that are no sample (a gap, a reset)
  bool have = false;
  int64_t prev_t = 0;
  uint32_t prev_dl = 0, prev_ul = 0;
  int plot = -1;  // its line in the plot, or -1
  bin_cover node_cover;
};

struct node_acc {
  std::string id;
  size_t bearers = 0;
  uint64_t samples = 0;
  int64_t first = INT64_MAX;
  int64_t last = INT64_MIN;
  uint64_t dl = 0, ul = 0;
};

// A line of the plot: bytes per time bin, and how much of each bin the
// accepted intervals cover (0: a gap).
struct plot_line {
  std::string label;
  std::vector<double> dl, ul, cover_ms;
};

struct bins {
  int64_t t0 = 0;
  int64_t width = 1;
  // Spreads an interval's bytes over the bins (prev, t] overlaps. With
  // `node`, the bytes go to a node's line, whose cover is the largest of
  // its bearers' (each bearer's intervals come in time order).
  void add(plot_line& l, int64_t prev, int64_t t, uint32_t dl, uint32_t ul, bin_cover* node = nullptr) const
  {
    double const dt = static_cast<double>(t - prev);
    for (int64_t k = std::max<int64_t>(0, (prev - t0) / width); k < kPlotBins; ++k) {
      int64_t const lo = t0 + k * width, hi = lo + width;
      if (lo >= t) break;
      int64_t const o = std::min(hi, t) - std::max(lo, prev);
      if (o <= 0) continue;
      double const part = static_cast<double>(o) / dt;
      l.dl[static_cast<size_t>(k)] += part * dl;
      l.ul[static_cast<size_t>(k)] += part * ul;
      if (node == nullptr) {
        l.cover_ms[static_cast<size_t>(k)] += static_cast<double>(o);
        continue;
      }
      if (node->bin != k) node->bin = k, node->ms = 0;
      node->ms += static_cast<double>(o);
      l.cover_ms[static_cast<size_t>(k)] = std::max(l.cover_ms[static_cast<size_t>(k)], node->ms);
    }
  }
};

struct tally {
  std::vector<node_acc> nodes;
  std::unordered_map<std::string, uint32_t> node_index;
  std::vector<bearer_acc> bearers;
  std::unordered_map<uint64_t, std::vector<uint32_t>> bearer_index;  // hash of (node, rnti, rbid) -> bearers
  uint64_t samples = 0;
  uint64_t by_rx = 0;  // rows timed by rx_ms
  int64_t first = INT64_MAX, last = INT64_MIN;

  // Optional second pass: the lines of the plot.
  bins const* plot_bins = nullptr;
  std::vector<plot_line>* lines = nullptr;

  uint32_t node_of(std::string_view id)
  {
    // Rows come node by node or nearly so: the last one is the likely one.
    if (last_node_ < nodes.size() && nodes[last_node_].id == id) return last_node_;
    auto it = node_index.find(std::string(id));
    if (it == node_index.end()) {
      it = node_index.emplace(std::string(id), static_cast<uint32_t>(nodes.size())).first;
      nodes.push_back({std::string(id)});
    }
    last_node_ = it->second;
    return it->second;
  }

  bearer_acc& bearer_of(uint32_t node, int64_t rnti, int64_t rbid)
  {
    uint64_t const key = (uint64_t{node} << 40) ^ (static_cast<uint64_t>(rnti) << 8) ^ static_cast<uint64_t>(rbid);
    auto& v = bearer_index[key];
    for (uint32_t i : v)
      if (bearers[i].node == node && bearers[i].rnti == rnti && bearers[i].rbid == rbid) return bearers[i];
    v.push_back(static_cast<uint32_t>(bearers.size()));
    bearer_acc& b = bearers.emplace_back();
    b.node = node, b.rnti = rnti, b.rbid = rbid;
    nodes[node].bearers += 1;
    return bearers.back();
  }

  void add(selection const& sel, scan_row const& r)
  {
    int64_t const t = row_time(r.tstamp, r.rx_ms);
    if (!sel.in(t)) return;
    uint32_t const ni = node_of(r.node_id);
    bearer_acc& b = bearer_of(ni, r.rnti, r.rbid);
    node_acc& n = nodes[ni];
    if (t != r.tstamp) by_rx += 1;
    samples += 1;
    b.samples += 1;
    n.samples += 1;
    b.first = std::min(b.first, t), b.last = std::max(b.last, t);
    n.first = std::min(n.first, t), n.last = std::max(n.last, t);
    first = std::min(first, t), last = std::max(last, t);
    if (b.have) {
      auto const d = pkt_rate::between(b.prev_dl, b.prev_t, r.dl, t);
      auto const u = pkt_rate::between(b.prev_ul, b.prev_t, r.ul, t);
      if (d && u) {
        b.dl += d->bytes, b.ul += u->bytes, b.covered_ms += d->dt_ms;
        n.dl += d->bytes, n.ul += u->bytes;
        if (lines != nullptr) {
          plot_bins->add((*lines)[ni], b.prev_t, t, d->bytes, u->bytes, &b.node_cover);
          if (b.plot >= 0) plot_bins->add((*lines)[static_cast<size_t>(b.plot)], b.prev_t, t, d->bytes, u->bytes);
        }
      } else {
        b.gaps += 1;
      }
    }
    b.have = true;
    b.prev_t = t, b.prev_dl = r.dl, b.prev_ul = r.ul;
  }

 private:
  uint32_t last_node_ = UINT32_MAX;
};

// For the terminal: peers' text with every control byte replaced.
std::string printable(std::string_view s);
// For the terminal and the plot's labels: letters, digits, a little
// punctuation.
std::string label_text(std::string_view s);
// The RNTI as everything else shows it (common/rnti_text.h); a stored value
// no RNTI can be (the column is a plain integer) as it is.
std::string rnti_cell(int64_t v);
// ms since the epoch, or UTC as YYYY-MM-DDTHH:MM:SS[Z].
std::optional<int64_t> parse_time(std::string_view s);

// The tables: the header line, the nodes, the `top` busiest bearers by
// order (indexes into t.bearers, busiest first) and one line for the rest.
void print_report(std::string const& store_name, tally const& t, std::map<std::string, node_meta> const& meta,
                  std::vector<size_t> const& order, size_t top);

}  // namespace pkt_store::report

#endif
