// GET /events?node=&bearer=&q=&nq=&page=: the page's Server-Sent Events
// stream, and the 10 Hz tick that keeps the live view and feeds every
// stream. A stream carries its page's view only (http_face.h: kPageRows,
// kChartNodes), so what it costs per tick does not grow with the RIC.

#include <string.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "common/clock.h"
#include "common/rnti_text.h"
#include "web/routes/json_writers.h"
#include "web/routes/route.h"

namespace pkt_web::events {

namespace {

// The overview as this tick ranks it, shared by every stream's view.
void rank_view(face_state& f, overview ov)
{
  f.view_ov = std::move(ov);
  f.view_tick = f.ticks;
  f.view_pipeline = pipeline_json(f.view_ov.pipeline);
  std::vector<std::pair<double, uint32_t>> busy;
  busy.reserve(f.view_ov.nodes.size());
  f.view_up = f.view_stale = 0;
  for (size_t i = 0; i < f.view_ov.nodes.size(); ++i) {
    node_summary const& n = f.view_ov.nodes[i];
    node_history const* h = f.history_of(n.id);
    bool const live = h != nullptr && n.connected;
    // Rounded as the rows show them, so that the order is the one they read.
    busy.emplace_back(live ? std::round(h->dl_1s) + std::round(h->ul_1s) : 0.0, static_cast<uint32_t>(i));
    if (n.connected) ++(n.stale ? f.view_stale : f.view_up);
  }
  // Ids are unique and sorted: the index breaks ties as the id would.
  std::sort(busy.begin(), busy.end(),
            [](auto const& a, auto const& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  f.view_order.clear();
  for (auto const& e : busy) f.view_order.push_back(e.second);
}

// The stream's overview event, and a history event before it for any node
// it starts to chart.
std::string view_events(face_state& f, stream* s, bool opening)
{
  overview const& ov = f.view_ov;
  std::vector<uint32_t> match;
  if (s->nq.empty()) {
    match = f.view_order;
  } else {
    for (uint32_t i : f.view_order)
      if (lower_case(ov.nodes[i].id).find(s->nq) != std::string::npos) match.push_back(i);
  }
  size_t const pages = std::max<size_t>(1, (match.size() + kPageRows - 1) / kPageRows);
  size_t const page = std::min(s->page, pages - 1);
  size_t const from = std::min(match.size(), page * kPageRows);
  size_t const to = std::min(match.size(), from + kPageRows);
  json rows = json::array();
  std::vector<std::string> want;
  for (size_t k = from; k < to; ++k) {
    node_summary const& n = ov.nodes[match[k]];
    rows.push_back(node_json(n, ov.wall_ms, f.history_of(n.id)));
    if (want.size() < kChartNodes) want.push_back(n.id);
  }
  std::string out;
  int64_t const now = pkt_common::monotonic_ms();
  if (want != s->charted && (opening || now - s->charted_at >= kChartRefreshMs)) {
    std::vector<std::string> fresh;
    for (std::string const& id : want)
      if (std::find(s->charted.begin(), s->charted.end(), id) == s->charted.end()) fresh.push_back(id);
    s->charted = std::move(want);
    s->charted_at = now;
    out += "event: history\ndata: " + to_text(history_json(f, fresh)) + "\n\n";
  } else if (opening) {
    out += "event: history\ndata: " + to_text(history_json(f, {})) + "\n\n";
  }
  // The charted nodes' figures, wherever they rank now.
  json charts = json::array();
  for (std::string const& id : s->charted) {
    auto const n = std::lower_bound(ov.nodes.begin(), ov.nodes.end(), id,
                                    [](node_summary const& a, std::string const& b) { return a.id < b; });
    if (n == ov.nodes.end() || n->id != id) continue;
    node_history const* h = f.history_of(id);
    bool const live = h != nullptr && n->connected;
    charts.push_back({{"id", id},
                      {"state", node_state_name(*n)},
                      {"dl_bits_per_s", live ? std::round(h->dl_1s) : 0.0},
                      {"ul_bits_per_s", live ? std::round(h->ul_1s) : 0.0}});
  }
  out += "event: overview\ndata: " +
         to_text(json{{"t", ov.wall_ms},
                      {"pipeline", f.view_pipeline},
                      {"total", ov.nodes.size()},
                      {"up", f.view_up},
                      {"stale", f.view_stale},
                      {"nq", s->nq},
                      {"match", match.size()},
                      {"page", page},
                      {"pages", pages},
                      {"page_rows", kPageRows},
                      {"nodes", std::move(rows)},
                      {"charts", std::move(charts)}}) +
         "\n\n";
  return out;
}

std::string bearers_event(face_state& f, std::string const& node, std::string const& q)
{
  std::vector<bearer_sample> v;
  size_t total = 0;
  json list = json::array();
  if (f.src->bearers(node, &v)) {
    total = v.size();
    list = bearer_rows_json(std::move(v), q, 200);
  }
  return "event: bearers\ndata: " + to_text(json{{"node", node}, {"q", q}, {"total", total}, {"bearers", list}}) +
         "\n\n";
}

}  // namespace

answer open(face_state& f, call& c)
{
  if (f.streams.size() >= f.opt.max_streams) return answer::error(503, "too many open event streams");
  auto s = std::make_unique<stream>();
  char const* node = c.arg("node");
  char const* bearer = c.arg("bearer");
  char const* q = c.arg("q");
  if (node != nullptr && strlen(node) <= 64) s->node = node;
  if (q != nullptr && strlen(q) <= 64) s->q = q;
  if (bearer != nullptr && !s->node.empty()) {
    std::string_view const b(bearer);
    size_t const sl = b.find('/');
    uint32_t rnti = 0;
    uint64_t rbid = 0;
    if (sl != std::string_view::npos && pkt_common::parse_rnti(b.substr(0, sl), &rnti) &&
        parse_u64_text(b.substr(sl + 1), 255, &rbid)) {
      s->watch_bearer = true;
      s->rnti = rnti;
      s->rbid = static_cast<uint8_t>(rbid);
    }
  }
  char const* nq = c.arg("nq");
  char const* page = c.arg("page");
  if (nq != nullptr && strlen(nq) <= 64) s->nq = lower_case(nq);
  uint64_t pg = 0;
  if (page != nullptr && parse_u64_text(page, 1u << 20, &pg)) s->page = static_cast<size_t>(pg);
  // What a new page needs at once: its view of the table and its charts'
  // history; both bounded by the page's size, not by the RIC's.
  if (f.view_tick != f.ticks) rank_view(f, f.src->now());
  s->out = "retry: 2000\n\n" + view_events(f, s.get(), true);
  if (!s->node.empty()) s->out += bearers_event(f, s->node, s->q);
  s->opening_left = s->out.size();
  answer a;
  a.what = answer::kind::events;
  a.events = std::move(s);
  return a;
}

void tick(face_state& f)
{
  ++f.ticks;
  overview ov = f.src->now();
  json points = json::object();
  for (node_summary const& n : ov.nodes) {
    node_history& h = f.hist[n.id];
    std::optional<double> dl, ul;
    if (!h.recent.empty()) {
      node_history::raw const& prev = h.recent.back();
      // Rates over the RAN's own time between the tick's first and last
      // indication; a tick with no indication, or one in which a counter
      // reset or a gap was seen, is no sample (a gap in the chart).
      int64_t const dt = n.last_tstamp_ms - prev.tstamp_ms;
      if (n.connected && n.indications > prev.indications && n.gaps == prev.gaps && dt > 0) {
        dl = static_cast<double>(n.dl_bytes - prev.dl) * 8000.0 / static_cast<double>(dt);
        ul = static_cast<double>(n.ul_bytes - prev.ul) * 8000.0 / static_cast<double>(dt);
      }
    }
    h.recent.push_back({n.last_tstamp_ms, n.dl_bytes, n.ul_bytes, n.gaps, n.indications});
    while (h.recent.size() > static_cast<size_t>(1000 / kTickMs) + 1) h.recent.pop_front();
    node_history::raw const& first = h.recent.front();
    int64_t const span = n.last_tstamp_ms - first.tstamp_ms;
    if (span > 0 && n.connected) {
      h.dl_1s = static_cast<double>(n.dl_bytes - first.dl) * 8000.0 / static_cast<double>(span);
      h.ul_1s = static_cast<double>(n.ul_bytes - first.ul) * 8000.0 / static_cast<double>(span);
      h.inds_1s = static_cast<double>(n.indications - first.indications) * 1000.0 / static_cast<double>(span);
    } else {
      h.dl_1s = h.ul_1s = h.inds_1s = 0;
    }
    h.points.push_back({ov.wall_ms, dl, ul});
    while (h.points.size() > kHistoryPoints) h.points.pop_front();
    points[n.id] = json::array({rate_json(dl), rate_json(ul)});
  }
  // Charts of nodes the source forgot go with them.
  if (f.hist.size() > ov.nodes.size()) {
    std::set<std::string_view> known;
    for (node_summary const& n : ov.nodes) known.insert(n.id);
    std::erase_if(f.hist, [&](auto const& e) { return known.count(e.first) == 0; });
  }
  if (f.streams.empty()) return;

  int64_t const wall_ms = ov.wall_ms;
  // The table at 2 Hz: its figures are one-second windows anyway.
  bool const table = f.ticks % 5 == 0;
  if (table) rank_view(f, std::move(ov));
  std::map<std::pair<std::string, std::string>, std::string> lists;  // one bearer list per (node, search)
  for (stream* s : f.streams) {
    if (s->closing) continue;
    if (s->opening_left > 0) {
      // Still sending its opening (a megabyte and more over thousands of
      // nodes): nothing piles on top, so the opening cannot trip the
      // backlog bound; the page picks the live events up after it.
      f.resume(s);
      continue;
    }
    json mine = json::object();
    for (std::string const& id : s->charted) {
      auto const p = points.find(id);
      if (p != points.end()) mine[id] = *p;
    }
    s->out += "event: points\ndata: " + to_text(json{{"t", wall_ms}, {"nodes", std::move(mine)}}) + "\n\n";
    if (table) s->out += view_events(f, s, false);
    if (!s->node.empty() && f.ticks % 10 == 0) {
      auto key = std::make_pair(s->node, s->q);
      auto it = lists.find(key);
      if (it == lists.end()) it = lists.emplace(key, bearers_event(f, s->node, s->q)).first;
      s->out += it->second;
    }
    bearer_sample b;
    if (s->watch_bearer && f.src->bearer(s->node, s->rnti, s->rbid, &b)) {
      std::optional<double> dl, ul;
      bool const first = !s->have_prev;
      if (s->have_prev && b.tstamp_ms > s->prev.tstamp_ms && b.gaps == s->prev.gaps) {
        double const dt = static_cast<double>(b.tstamp_ms - s->prev.tstamp_ms);
        dl = static_cast<double>(b.dl_bytes - s->prev.dl_bytes) * 8000.0 / dt;
        ul = static_cast<double>(b.ul_bytes - s->prev.ul_bytes) * 8000.0 / dt;
      }
      // A bearer whose counters restarted below what was seen (a new
      // connection) starts a new baseline.
      if (b.dl_bytes < s->prev.dl_bytes || b.ul_bytes < s->prev.ul_bytes) dl = ul = std::nullopt;
      s->prev = b;
      s->have_prev = true;
      s->out += "event: bearer\ndata: " + to_text(bearer_event_json(s->node, b, wall_ms, first, dl, ul)) + "\n\n";
    } else if (s->watch_bearer) {
      s->have_prev = false;
      s->out += "event: bearer\ndata: " + to_text(bearer_gone_json(s->node, s->rnti, s->rbid, wall_ms)) + "\n\n";
    }
    // A client that does not read is closed rather than buffered for.
    if (s->out.size() - s->out_at > f.opt.max_stream_backlog) {
      s->closing = true;
      s->out.clear();
      s->out_at = 0;
    }
    f.resume(s);
  }
}

}  // namespace pkt_web::events
