/*
 * Turns the source's overviews and bearer samples, and the histories the tick keeps, into JSON
 * values; callers wrap these in an answer or an event and serialise them through to_text. The
 * writers hold no state and change nothing in the face. Node rates come from the tick's one-second
 * window, looked up through history_of, while the totals beside them come from the summary passed
 * in. Bearer lists bring their own rates in bytes, turned into bits here.
 */
#include "web/routes/json_writers.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "store/sample_schema.h"
#include "web/metrics_format.h"

namespace pkt_web {

// Indent -1 keeps the text on one line, and dump escapes newlines inside strings. The event stream
// depends on this: each event is a single "data:" line ended by a blank one.
std::string to_text(json const& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json rate_json(std::optional<double> v) { return v ? json(std::round(*v)) : json(nullptr); }

// Only ASCII letters change, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through intact.
std::string lower_case(std::string_view s)
{
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch); });
  return out;
}

json pipeline_json(pipeline_summary const& p)
{
  // Made an object up front, so that no drops gives {} and not null.
  json causes = json::object();
  for (auto const& [cause, n] : p.dropped_by_cause) causes[cause] = n;
  return {{"listen", p.listen},
          {"transport", p.transport},
          {"uptime_ms", p.uptime_ms},
          {"connections", p.connections},
          {"refused_connections", p.refused_connections},
          {"indications", p.indications},
          {"samples", p.samples},
          {"stored", p.stored},
          {"queued", p.queued},
          {"dropped", p.dropped()},
          {"dropped_by_cause", std::move(causes)},
          {"store_errors", p.store_errors},
          {"store_failed", p.store_failed},
          {"store_state", p.store_state},
          {"latency_p50_ms", p.latency_p50_ms},
          {"latency_p99_ms", p.latency_p99_ms}};
}

json node_json(node_summary const& n, int64_t wall_ms, node_history const* h)
{
  // A node can be in the overview before the tick has met it; h is then null and the rates read 0.
  bool const live = h != nullptr && n.connected;
  // Indications per second keep one decimal: 12.34 becomes 12.3. stale_ms is null until a first
  // indication has set last_indication_ms.
  return {{"id", n.id},
          {"address", n.address},
          {"connected", n.connected},
          {"state", node_state_name(n)},
          {"bearers", n.bearers},
          {"dl_bits_per_s", live ? std::round(h->dl_1s) : 0.0},
          {"ul_bits_per_s", live ? std::round(h->ul_1s) : 0.0},
          {"indications_per_s", live ? std::round(h->inds_1s * 10) / 10 : 0.0},
          {"txbuf_bytes", n.txbuf_bytes},
          {"rxbuf_bytes", n.rxbuf_bytes},
          {"indications", n.indications},
          {"samples", n.samples},
          {"stored", n.stored},
          {"dropped", n.dropped},
          {"gaps", n.gaps},
          {"dl_bytes", n.dl_bytes},
          {"ul_bytes", n.ul_bytes},
          {"last_tstamp", n.last_tstamp_ms},
          {"stale_ms", n.last_indication_ms > 0 ? json(wall_ms - n.last_indication_ms) : json(nullptr)}};
}

json nodes_json(overview const& ov, face_state const& f)
{
  json arr = json::array();
  for (node_summary const& n : ov.nodes) arr.push_back(node_json(n, ov.wall_ms, f.history_of(n.id)));
  return arr;
}

json bearers_detail_json(std::string_view node, std::vector<bearer_sample> const& v)
{
  json arr = json::array();
  for (bearer_sample const& b : v) {
    json counters = json::object();
// The schema's list expands this once per counter, with the field's name as key, so a counter
// added there appears here too.
#define PKT_WEB_COUNTER_(f) counters[#f] = b.last.f;
    PKT_SAMPLE_COUNTERS(PKT_WEB_COUNTER_)
#undef PKT_WEB_COUNTER_
    arr.push_back({{"rnti", b.rnti},
                   {"rbid", b.rbid},
                   {"mode", b.last.mode},
                   {"tstamp", b.tstamp_ms},
                   {"dl_bits_per_s", b.dl_bytes_per_s * 8},
                   {"ul_bits_per_s", b.ul_bytes_per_s * 8},
                   {"gaps", b.gaps},
                   {"counters", std::move(counters)}});
  }
  return json{{"node", std::string(node)}, {"bearers", std::move(arr)}};
}

json bearer_rows_json(std::vector<bearer_sample> v, std::string_view q, size_t limit)
{
  if (!q.empty()) {
    // The search matches the bearer as the page writes it, "0x4601/1", and
    // in decimal, "17921/1": both forms are taken on input.
    std::string const needle = lower_case(q);
    // The label holds both forms, "0x4601/1 17921/1", and matching is by substring, so "/1" also
    // finds "/12". The hex digits are printed in lower case, hence the lowered needle.
    std::erase_if(v, [&](bearer_sample const& b) {
      char label[64];
      snprintf(label, sizeof(label), "0x%04" PRIx32 "/%u %" PRIu32 "/%u", b.rnti, unsigned{b.rbid}, b.rnti,
               unsigned{b.rbid});
      return std::string_view(label).find(needle) == std::string_view::npos;
    });
  }
  // Cut after the search, not before: a quiet bearer that matches must not lose its place to
  // busier ones that don't.
  keep_busiest(&v, limit);
  json arr = json::array();
  for (bearer_sample const& b : v)
    arr.push_back({{"rnti", b.rnti},
                   {"rbid", b.rbid},
                   {"dl_bits_per_s", std::round(b.dl_bytes_per_s * 8)},
                   {"ul_bits_per_s", std::round(b.ul_bytes_per_s * 8)},
                   {"txbuf_bytes", b.last.txbuf_occ_bytes},
                   {"rxbuf_bytes", b.last.rxbuf_occ_bytes},
                   {"gaps", b.gaps}});
  return arr;
}

// The three arrays run in parallel, one entry per tick: a tick without a sample puts null in dl
// and ul, which keeps the indices aligned with t. Ids without a history are left out, and an empty
// list gives an empty "nodes" object.
json history_json(face_state const& f, std::vector<std::string> const& ids)
{
  json h = json::object();
  for (std::string const& id : ids) {
    node_history const* nh = f.history_of(id);
    if (nh == nullptr) continue;
    json t = json::array(), dl = json::array(), ul = json::array();
    for (auto const& p : nh->points) {
      t.push_back(p.wall_ms);
      dl.push_back(rate_json(p.dl));
      ul.push_back(rate_json(p.ul));
    }
    h[id] = {{"t", std::move(t)}, {"dl", std::move(dl)}, {"ul", std::move(ul)}};
  }
  return json{{"points", kHistoryPoints}, {"tick_ms", kTickMs}, {"nodes", std::move(h)}};
}

// When first is true the stream had no earlier sample to subtract, so the tick passes empty rates
// and both are written as null.
json bearer_event_json(std::string_view node, bearer_sample const& b, int64_t wall_ms, bool first,
                       std::optional<double> dl, std::optional<double> ul)
{
  // In wire order, as the schema lists them: pairs, since a JSON object has
  // no order.
  json counters = json::array();
#define PKT_WEB_COUNTER_(f) counters.push_back(json::array({#f, b.last.f}));
  PKT_SAMPLE_COUNTERS(PKT_WEB_COUNTER_)
#undef PKT_WEB_COUNTER_
  return json{{"node", std::string(node)},
              {"rnti", b.rnti},
              {"rbid", b.rbid},
              {"t", wall_ms},
              {"tstamp", b.tstamp_ms},
              {"first", first},
              {"dl", rate_json(dl)},
              {"ul", rate_json(ul)},
              {"gaps", b.gaps},
              {"counters", std::move(counters)}};
}

// Sent on each tick that the watched bearer isn't found, not just once.
json bearer_gone_json(std::string_view node, uint32_t rnti, uint8_t rbid, int64_t wall_ms)
{
  return json{{"node", std::string(node)},
              {"rnti", rnti},
              {"rbid", rbid},
              {"t", wall_ms},
              {"gone", true},
              {"dl", nullptr},
              {"ul", nullptr}};
}

}  // namespace pkt_web
