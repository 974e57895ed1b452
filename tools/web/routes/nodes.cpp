// GET /api/nodes and /api/nodes/{node}/bearers: the node table and one
// node's bearers with every counter, as the source has them now.

#include "web/routes/json_writers.h"
#include "web/routes/route.h"

namespace pkt_web::nodes {

answer list(face_state& f, call&)
{
  overview const ov = f.src->now();
  return answer::json(200, json{{"t", ov.wall_ms}, {"nodes", nodes_json(ov, f)}});
}

answer bearers(face_state& f, call& c)
{
  std::string const node(c.cap[0]);
  std::vector<bearer_sample> v;
  if (!f.src->bearers(node, &v)) return answer::error(404, "unknown node");
  return answer::json(200, bearers_detail_json(node, v));
}

}  // namespace pkt_web::nodes
