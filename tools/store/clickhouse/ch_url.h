#ifndef PKT_SM_CH_URL_H
#define PKT_SM_CH_URL_H

// Where a ClickHouse store writes: the HTTP endpoint and the database that
// holds its tables, as named by "clickhouse://HOST:PORT/DATABASE".

#include <cstdint>
#include <string>
#include <string_view>

namespace pkt_store::ch {

struct ch_endpoint {
  std::string host;      // a name, an IPv4 address, or an IPv6 address without brackets
  uint16_t port = 0;     // the server's HTTP port
  std::string database;  // letters, digits and '_', so it can stand in SQL unquoted
};

// Parses url into *out. On failure returns false, leaves *out alone and sets
// *err to one line. Credentials in the URL are refused: they would end up in
// process listings and logs. The error text never echoes the URL past its
// scheme, for the same reason.
[[nodiscard]] bool parse_clickhouse_url(std::string_view url, ch_endpoint* out, std::string* err);

// "http://HOST:PORT/" with IPv6 hosts bracketed.
std::string http_base(ch_endpoint const& ep);

}  // namespace pkt_store::ch

#endif
