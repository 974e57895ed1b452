#include "sample_reader.h"
#include "store_backends.h"

namespace pkt_store {

std::unique_ptr<sample_reader> open_reader(reader_options const& opt, std::string* err)
{
  if (opt.url.empty()) return open_sqlite_reader(opt, err);
  if (opt.url.starts_with("clickhouse://")) {
#ifdef PKT_SM_HAVE_CLICKHOUSE
    return open_clickhouse_reader(opt, err);
#else
    *err = "this build has no ClickHouse store (libcurl was not found)";
    return nullptr;
#endif
  }
  // Only the scheme is echoed: the rest of a URL may carry credentials.
  std::string_view const scheme = std::string_view(opt.url).substr(0, opt.url.find(':'));
  *err = "unknown store scheme '" + std::string(scheme) + "' (expected clickhouse://HOST:PORT/DATABASE, or --db FILE for SQLite)";
  return nullptr;
}

}  // namespace pkt_store
