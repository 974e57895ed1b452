#ifndef PKT_SM_WEB_METRICS_FORMAT_H
#define PKT_SM_WEB_METRICS_FORMAT_H

/*
 * The RIC's /metrics page in the Prometheus text format 0.0.4. One prefix,
 * pkt_ric_; base units (_bytes, _seconds); _total on counters; _info for
 * metadata. Per-node series carry a `node` label (one per base station, not
 * per UE); per-bearer series exist only when asked for, for at most
 * kMaxTopBearers bearers of each node, and what they leave out is shown.
 */

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "web/web_model.h"

namespace pkt_web {

constexpr size_t kMaxTopBearers = 64;

struct node_top_bearers {
  std::string node;
  std::vector<bearer_sample> bearers;  // the chosen ones, busiest first
  size_t left_out = 0;                 // bearers of the node not among them
};

// Keeps the k busiest bearers of v (downlink + uplink rate of the latest
// interval, ties by rnti and rbid) in that order; returns how many went.
size_t keep_busiest(std::vector<bearer_sample>* v, size_t k);

// The whole page. top is empty unless per-bearer series were asked for.
std::string format_metrics(overview const& ov, std::vector<node_top_bearers> const& top);

// A label value as the text format writes it: backslash, double quote and
// newline escaped.
std::string escape_label_value(std::string_view v);

}  // namespace pkt_web

#endif
