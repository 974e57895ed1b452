#ifndef PKT_SM_STORE_REPORT_CSV_H
#define PKT_SM_STORE_REPORT_CSV_H

#include <string>

#include "report_tally.h"

namespace pkt_store::report {

// The selected samples with every column, one row per bearer per
// indication, as RFC 4180 CSV at path (written whole or not at all). False
// with one line in *err.
bool export_csv(sample_reader& src, selection const& sel, std::string const& path, std::string* err);

}  // namespace pkt_store::report

#endif
