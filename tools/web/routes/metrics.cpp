// GET /metrics: the Prometheus page (web/metrics_format.h), with the face's
// own counters and, when asked for, each node's busiest bearers.

#include "web/metrics_format.h"
#include "web/routes/route.h"

namespace pkt_web::metrics {

answer page(face_state& f, call&)
{
  overview ov = f.src->now();
  ov.pipeline.http_internal_errors = f.internal_errors;
  ov.pipeline.http_connections_cut = f.cut;
  std::vector<node_top_bearers> top;
  if (f.opt.metrics_top_bearers > 0) {
    for (node_summary const& n : ov.nodes) {
      node_top_bearers t;
      t.node = n.id;
      if (!f.src->bearers(n.id, &t.bearers)) continue;
      t.left_out = keep_busiest(&t.bearers, f.opt.metrics_top_bearers);
      top.push_back(std::move(t));
    }
  }
  return answer::text(200, format_metrics(ov, top), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace pkt_web::metrics
