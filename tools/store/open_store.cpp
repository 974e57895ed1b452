/*
 * Passes open_backend the store openers this build has; SQLite's is unconditional.
 */
#include "store_backends.h"

namespace pkt_store {

std::unique_ptr<sample_store> open_store(store_options const& opt, std::string* err)
{
#ifdef PKT_SM_HAVE_CLICKHOUSE
  return open_backend(opt, err, &open_sqlite_store, &open_clickhouse_store);
#else
  // This branch never names open_clickhouse_store, so such a build links without its definition.
  return open_backend<sample_store, store_options>(opt, err, &open_sqlite_store, nullptr);
#endif
}

}  // namespace pkt_store
