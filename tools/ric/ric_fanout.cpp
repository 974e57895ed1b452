#include "ric/server_peer.h"

#include "common/clock.h"

namespace ric {

void server::indication(peer& p, e2sess::decoded_indication&& ind)
{
  node_table::node& n = *p.entry;
  e2sm::bearer_rows rows = ind.data->rows();
  size_t const count = rows.bearers.size();
  if (count > s_.max_bearers) {
    ++too_many_bearers_;
    log_limited("too-many-bearers", "node %s: indication of %zu bearers refused (--max-bearers %zu)", p.node.c_str(),
                count, s_.max_bearers);
    return;
  }
  // The RIC's receive time, read once for the store and the live figures.
  int64_t const rx = pkt_common::wall_ms();
  store_->append_to(p.stored, p.node, rows, rx);
  // The live figures' rates run on the RAN's stamps; one that no clock could
  // mean (the store's rule: over an hour off the RIC's) gives way to the
  // RIC's own receive time, so a node cannot make up its throughput.
  bool const plausible = rows.tstamp > rx - kPlausibleMs && rows.tstamp < rx + kPlausibleMs;
  if (!plausible) rows.tstamp = rx;
  nodes_.indication(n, rows, loop_.now_ms(), rx);
  if (s_.control && !n.control_sent) {
    n.control_sent = true;
    p.want_control = true;  // sent once the session call that delivered this returns
  }
}

}  // namespace ric
