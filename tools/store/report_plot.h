#ifndef PKT_SM_STORE_REPORT_PLOT_H
#define PKT_SM_STORE_REPORT_PLOT_H

#include <string>
#include <vector>

#include "report_tally.h"

namespace pkt_store::report {

// DL and UL throughput over time, per node and of the busiest bearers (top,
// busiest first, at most max_bearers of them), drawn by gnuplot into a PNG
// at path, whole or not at all. A second pass over the rows fills the
// lines, binned on first_pass's span. *drawn: the bearer lines drawn.
bool draw_png(sample_reader& src, selection const& sel, tally const& first_pass, std::vector<size_t> const& top,
              size_t max_bearers, std::string const& path, size_t* drawn, std::string* err);

}  // namespace pkt_store::report

#endif
