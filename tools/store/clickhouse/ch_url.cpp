/*
 * Splits a store URL into host, port and database, and builds the HTTP base address from them. The
 * parser cuts at the first slash, then checks the parts from left to right and stops at the first
 * error. Its character checks matter later on: the host goes into a URL and the database name into
 * SQL, both without escaping.
 */
#include "ch_url.h"

#include <charconv>

namespace pkt_store::ch {

namespace {

bool is_name_char(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_host_char(char c) { return is_name_char(c) || c == '.' || c == '-'; }

bool is_v6_char(char c)
{
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

}  // namespace

bool parse_clickhouse_url(std::string_view url, ch_endpoint* out, std::string* err)
{
  constexpr std::string_view scheme = "clickhouse://";
  constexpr std::string_view form = " (expected clickhouse://HOST:PORT/DATABASE)";
  if (!url.starts_with(scheme)) {
    *err = std::string("store URL does not start with clickhouse://").append(form);
    return false;
  }
  std::string_view rest = url.substr(scheme.size());
  size_t const slash = rest.find('/');
  if (slash == std::string_view::npos) {
    *err = std::string("store URL names no database").append(form);
    return false;
  }
  std::string_view authority = rest.substr(0, slash);
  std::string_view const database = rest.substr(slash + 1);
  if (authority.find('@') != std::string_view::npos) {
    *err =
        "store URL carries credentials; give them in PKT_SM_CLICKHOUSE_USER and PKT_SM_CLICKHOUSE_PASSWORD_FILE "
        "instead";
    return false;
  }

  ch_endpoint ep;
  std::string_view port;
  // An IPv6 address has colons of its own, so brackets must mark its end: "[::1]:8123" gives close
  // = 4, host "::1" and port "8123".
  if (authority.starts_with('[')) {
    size_t const close = authority.find(']');
    if (close == std::string_view::npos || close + 1 >= authority.size() || authority[close + 1] != ':') {
      *err = std::string("store URL has a malformed [IPv6]:PORT").append(form);
      return false;
    }
    ep.host = authority.substr(1, close - 1);
    port = authority.substr(close + 2);
    for (char c : ep.host) {
      if (!is_v6_char(c)) {
        *err = std::string("store URL has a malformed IPv6 address").append(form);
        return false;
      }
    }
  } else {
    // An IPv6 address without brackets leaves colons in the host, and is_host_char then rejects
    // it.
    size_t const colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
      *err = std::string("store URL names no port").append(form);
      return false;
    }
    ep.host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    for (char c : ep.host) {
      if (!is_host_char(c)) {
        *err = std::string("store URL has a malformed host").append(form);
        return false;
      }
    }
  }
  if (ep.host.empty()) {
    *err = std::string("store URL names no host").append(form);
    return false;
  }

  unsigned value = 0;
  auto const [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars takes no sign or leading space for an unsigned value and reports overflow in ec.
  // The test of end refuses trailing text such as "8123x".
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
    *err = std::string("store URL has a bad port (1 to 65535)").append(form);
    return false;
  }
  ep.port = static_cast<uint16_t>(value);

  if (database.empty() || database.size() > 64) {
    *err = std::string("store URL names no database, or one longer than 64 characters").append(form);
    return false;
  }
  // This also turns away a second slash or a "?name=value" tail, which are still part of database
  // here.
  for (char c : database) {
    if (!is_name_char(c)) {
      *err = "store URL's database name may hold only letters, digits and '_'";
      return false;
    }
  }
  // Everything was collected in ep, so *out changes only once the whole URL has passed.
  ep.database = database;
  *out = std::move(ep);
  return true;
}

std::string http_base(ch_endpoint const& ep)
{
  std::string s = "http://";
  // The parser lets a colon into the host only from the bracketed form, so a colon here means
  // IPv6.
  bool const v6 = ep.host.find(':') != std::string::npos;
  if (v6) s += '[';
  s += ep.host;
  if (v6) s += ']';
  s += ':';
  s += std::to_string(ep.port);
  s += '/';
  return s;
}

}  // namespace pkt_store::ch
