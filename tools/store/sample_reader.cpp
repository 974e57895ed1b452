// What every reader shares: the column lists in the order rows and series
// hand them over.

#include "sample_reader.h"

#include <iterator>

namespace pkt_store {

void sample_header(std::vector<std::string>* out)
{
  out->clear();
  out->push_back("node_id");
  std::string_view rest = k_sample_columns;
  while (!rest.empty()) {
    size_t const comma = rest.find(", ");
    out->emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
}

char const* series_column_name(int i)
{
  static char const* const names[] = {"tstamp",
#define PKT_READER_NAME_(t, f) #f,
                                      PKT_RADIO_BEARER_STATS_FIELDS(PKT_READER_NAME_)
#undef PKT_READER_NAME_
  };
  static_assert(std::size(names) == k_series_columns);
  return i >= 0 && i < k_series_columns ? names[i] : "?";
}

}  // namespace pkt_store
