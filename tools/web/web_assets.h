#ifndef PKT_SM_WEB_ASSETS_H
#define PKT_SM_WEB_ASSETS_H

/*
 * The page and the chart library, embedded in the binary at build time
 * (cmake/embed_assets.cmake writes the table from tools/web/page and the
 * uPlot files npm installed), so the RIC serves everything its page loads.
 */

#include <cstddef>
#include <string_view>

namespace pkt_web {

struct web_asset {
  char const* path;  // as requested, "/" for the page
  char const* content_type;
  unsigned char const* data;
  size_t size;
};

// nullptr for a path that is not an asset.
web_asset const* find_web_asset(std::string_view path);

}  // namespace pkt_web

#endif
