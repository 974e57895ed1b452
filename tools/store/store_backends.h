#ifndef PKT_SM_STORE_BACKENDS_H
#define PKT_SM_STORE_BACKENDS_H

// The stores open_store and open_reader can choose from; each store is a
// writer and a reader in files of its own.

#include <memory>
#include <string>
#include <string_view>

#include "sample_reader.h"
#include "sample_store.h"

namespace pkt_store {

std::unique_ptr<sample_store> open_sqlite_store(store_options const& opt, std::string* err);
std::unique_ptr<sample_reader> open_sqlite_reader(reader_options const& opt, std::string* err);
#ifdef PKT_SM_HAVE_CLICKHOUSE
std::unique_ptr<sample_store> open_clickhouse_store(store_options const& opt, std::string* err);
std::unique_ptr<sample_reader> open_clickhouse_reader(reader_options const& opt, std::string* err);
#endif

// The backend a URL names, for writers and readers alike: no URL is SQLite's
// file; `clickhouse` is null in a build without that store. Only the scheme
// of an unknown URL is echoed: the rest of it may carry credentials.
template <class T, class Opt>
std::unique_ptr<T> open_backend(Opt const& opt, std::string* err,
                                std::unique_ptr<T> (*sqlite)(Opt const&, std::string*),
                                std::unique_ptr<T> (*clickhouse)(Opt const&, std::string*))
{
  if (opt.url.empty()) return sqlite(opt, err);
  if (opt.url.starts_with("clickhouse://")) {
    if (clickhouse != nullptr) return clickhouse(opt, err);
    *err = "this build has no ClickHouse store (libcurl was not found)";
    return nullptr;
  }
  std::string_view const scheme = std::string_view(opt.url).substr(0, opt.url.find(':'));
  *err = "unknown store scheme '" + std::string(scheme) +
         "' (expected clickhouse://HOST:PORT/DATABASE, or --db FILE for SQLite)";
  return nullptr;
}

}  // namespace pkt_store

#endif
