/*
 * Offers open_backend the SQLite reader opener, plus the ClickHouse one when compiled in.
 */
#include "sample_reader.h"
#include "store_backends.h"

namespace pkt_store {

std::unique_ptr<sample_reader> open_reader(reader_options const& opt, std::string* err)
{
#ifdef PKT_SM_HAVE_CLICKHOUSE
  return open_backend(opt, err, &open_sqlite_reader, &open_clickhouse_reader);
#else
  // A bare nullptr gives deduction no function type, so the template arguments are explicit.
  return open_backend<sample_reader, reader_options>(opt, err, &open_sqlite_reader, nullptr);
#endif
}

}  // namespace pkt_store
