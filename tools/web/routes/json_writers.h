#ifndef PKT_SM_WEB_ROUTES_JSON_WRITERS_H
#define PKT_SM_WEB_ROUTES_JSON_WRITERS_H

/*
 * Every JSON shape the face writes, for the API's answers and the event
 * stream's events alike: the page, the tests and outside clients read these
 * keys, so they change here or nowhere.
 */

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/routes/face_state.h"
#include "web/web_model.h"

namespace pkt_web {

using json = nlohmann::json;

// Every answer is written through here. Client text is checked at the
// boundary, so nothing should be left to replace; should anything slip
// through, a replacement character beats an exception on the loop.
std::string to_text(json const& j);

// A rate for JSON, in whole units (bits/s): null where there is no sample.
json rate_json(std::optional<double> v);

json pipeline_json(pipeline_summary const& p);
// One row of the node table; h is the node's live history, if the tick has one.
json node_json(node_summary const& n, int64_t wall_ms, node_history const* h);
json nodes_json(overview const& ov, face_state const& f);
// Every bearer of a node with all its counters (/api/nodes/ID/bearers).
json bearers_detail_json(std::string_view node, std::vector<bearer_sample> const& v);
// The stream's bearer list: the busiest `limit` of those matching q (the
// bearer as the page writes it, hex or decimal), each with its rates.
json bearer_rows_json(std::vector<bearer_sample> v, std::string_view q, size_t limit);
// The chart history of the named nodes.
json history_json(face_state const& f, std::vector<std::string> const& ids);
// One bearer's event: its latest counters, in wire order, and its rates.
json bearer_event_json(std::string_view node, bearer_sample const& b, int64_t wall_ms, bool first,
                       std::optional<double> dl, std::optional<double> ul);
json bearer_gone_json(std::string_view node, uint32_t rnti, uint8_t rbid, int64_t wall_ms);

// A lower-case copy, for the case-blind searches.
std::string lower_case(std::string_view s);

}  // namespace pkt_web

#endif
