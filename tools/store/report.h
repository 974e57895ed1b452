#ifndef PKT_SM_STORE_REPORT_H
#define PKT_SM_STORE_REPORT_H

namespace pkt_store {

// `pkt-sm-ric report --db FILE [--png FILE] [--csv FILE]`, with argv[0]
// "report": prints per-node and per-bearer totals and mean throughput of a
// recorded database to standard output, optionally draws DL and UL
// throughput over time (gnuplot) and exports the samples as CSV. Opens the
// database read-only, so it may run beside a recording RIC. Returns the exit
// status: 0, 1 after one error line on standard error, 2 for a usage error.
int run_report(int argc, char** argv);

}  // namespace pkt_store

#endif
