// The face's endpoints, all of them, and how a path finds its route.

#include <cstdint>
#include <iterator>

#include "web/routes/json_writers.h"
#include "web/routes/route.h"

namespace pkt_web {

namespace {

// Tried in order; the first whose pattern matches the path is the route, and
// a request by another method gets its 405. The last line takes every path:
// the page's files, 404 for the rest, 405 for any method but GET.
constexpr route kRoutes[] = {
    {"POST", "/api/nodes/{node}/control", control::head, control::send, "control takes POST"},
    {"GET", "/events", nullptr, events::open, "only GET here"},
    {"GET", "/metrics", nullptr, metrics::page, "only GET here"},
    {"GET", "/api/nodes", nullptr, nodes::list, "only GET here"},
    {"GET", "/api/nodes/{node}/bearers", nullptr, nodes::bearers, "only GET here"},
    {"GET", "/api/nodes/{node}/bearers/{bearer}/series", nullptr, series::read, "only GET here"},
    {"GET", "{path}", nullptr, page::file, "only GET here"},
};

bool match(std::string_view pattern, std::string_view path, std::string_view cap[2])
{
  size_t const open = pattern.find('{');
  if (open == std::string_view::npos) return path == pattern;
  size_t const close = pattern.rfind('}');
  std::string_view const prefix = pattern.substr(0, open), suffix = pattern.substr(close + 1);
  if (path.size() <= prefix.size() + suffix.size()) return false;
  if (path.substr(0, prefix.size()) != prefix || path.substr(path.size() - suffix.size()) != suffix) return false;
  std::string_view middle = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // Between the first capture and the last: "{a}lit{b}", split at the last "lit".
  std::string_view const inner = pattern.substr(open, close + 1 - open);
  size_t const first_end = inner.find('}'), last_begin = inner.rfind('{');
  if (first_end + 1 > last_begin) {  // one capture
    cap[0] = middle;
    return true;
  }
  std::string_view const lit = inner.substr(first_end + 1, last_begin - first_end - 1);
  size_t const at = middle.rfind(lit);
  if (at == std::string_view::npos) return false;
  cap[0] = middle.substr(0, at);
  cap[1] = middle.substr(at + lit.size());
  return true;
}

}  // namespace

std::span<route const> route_table() { return kRoutes; }

route const* match_route(std::string_view path, std::string_view cap[2])
{
  for (route const& r : kRoutes) {
    cap[0] = cap[1] = {};
    if (match(r.pattern, path, cap)) return &r;
  }
  return nullptr;
}

answer answer::json(unsigned status, nlohmann::json const& j) { return text(status, to_text(j), "application/json"); }

answer answer::error(unsigned status, std::string const& why) { return json(status, nlohmann::json{{"error", why}}); }

answer answer::text(unsigned status, std::string body, char const* type)
{
  answer a;
  a.what = kind::reply;
  a.status = status;
  a.body = std::move(body);
  a.type = type;
  return a;
}

bool parse_u64_text(std::string_view s, uint64_t max, uint64_t* out)
{
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t const d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool parse_i64_text(std::string_view s, int64_t* out)
{
  bool neg = !s.empty() && s[0] == '-';
  uint64_t v = 0;
  if (!parse_u64_text(neg ? s.substr(1) : s, uint64_t{INT64_MAX}, &v)) return false;
  *out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace pkt_web
