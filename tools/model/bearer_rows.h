#ifndef PKT_SM_MODEL_BEARER_ROWS_H
#define PKT_SM_MODEL_BEARER_ROWS_H

/*
 * What one PKT indication gives the RIC: the RAN's stamp and one row per
 * radio bearer, in the bearer record's shape, which is also the samples
 * table's (store/sample_schema.h). A view: the rows belong to whoever
 * decoded them (an e2sm::indication) or built them.
 */

#include <cstdint>
#include <span>

#include "model/model.h"
#include "sm/pkt_sm/ie/pkt_data_ie.h"

namespace e2sm {

struct bearer_rows {
  int64_t tstamp = 0;  // the RAN's clock, ms since the epoch
  std::span<pkt_radio_bearer_stats_t const> bearers;
};

// The rows of a decoded message; it keeps them.
inline bearer_rows rows_of(pkt_ind_msg_t const& m) { return {m.tstamp, {m.rb, size_t{m.len}}}; }

}  // namespace e2sm

#endif
