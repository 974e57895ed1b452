// The page and its scripts, embedded in the binary (web/web_assets.h); the
// table's last line, so any other path ends here as 404.

#include "web/routes/route.h"

namespace pkt_web::page {

answer file(face_state&, call& c)
{
  web_asset const* a = find_web_asset(c.path);
  if (a == nullptr) return answer::error(404, "no such page");
  answer out;
  out.what = answer::kind::file;
  out.file = a;
  return out;
}

}  // namespace pkt_web::page
