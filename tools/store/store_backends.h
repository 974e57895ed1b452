#ifndef PKT_SM_STORE_BACKENDS_H
#define PKT_SM_STORE_BACKENDS_H

// The stores open_store and open_reader can choose from; each store is a
// writer and a reader in files of its own.

#include "sample_reader.h"
#include "sample_store.h"

namespace pkt_store {

std::unique_ptr<sample_store> open_sqlite_store(store_options const& opt, std::string* err);
std::unique_ptr<sample_reader> open_sqlite_reader(reader_options const& opt, std::string* err);
#ifdef PKT_SM_HAVE_CLICKHOUSE
std::unique_ptr<sample_store> open_clickhouse_store(store_options const& opt, std::string* err);
std::unique_ptr<sample_reader> open_clickhouse_reader(reader_options const& opt, std::string* err);
#endif

}  // namespace pkt_store

#endif
