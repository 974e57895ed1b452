#ifndef PKT_SM_WEB_ROUTES_FACE_STATE_H
#define PKT_SM_WEB_ROUTES_FACE_STATE_H

/*
 * What the HTTP face's handlers share: the options, the source, the series
 * reader, the live view the tick keeps (each node's recent totals and chart
 * points, the ranking the streams page through) and the open event streams.
 *
 * The face (http_face.cpp) owns one and derives from it: it alone speaks to
 * the daemon, so what a handler needs of the daemon (resuming a stream) is a
 * virtual member it implements. All of it runs on the face's loop thread.
 */

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/log_limit.h"
#include "web/http_face.h"
#include "web/series_reader.h"
#include "web/web_model.h"

struct MHD_Connection;

namespace pkt_web {

class face_state;

// One open event stream. Owned by the daemon's response (freed through its
// free callback); the face keeps a pointer while it lives.
struct stream {
  face_state* owner = nullptr;
  MHD_Connection* conn = nullptr;  // the face's to use
  std::string node, q;
  // The node table's view: a search over node ids (lower case), a page.
  std::string nq;
  size_t page = 0;
  std::vector<std::string> charted;  // node ids whose points the stream carries, busiest first
  int64_t charted_at = 0;            // monotonic clock of the last change to them
  bool watch_bearer = false;
  uint32_t rnti = 0;
  uint8_t rbid = 0;
  std::string out;  // pending bytes, out_at of them already sent
  size_t out_at = 0;
  // What of the opening (the table and the history) is not sent yet. It is
  // owed in full, outside the backlog bound, which is for what piles up
  // behind a reader that stopped; nothing is added until it is out.
  size_t opening_left = 0;
  bool suspended = false;
  bool closing = false;
  bool have_prev = false;
  bearer_sample prev{};
  int64_t prev_ms = 0;
};

// Per node, the totals of recent ticks and the chart's points.
struct node_history {
  struct raw {
    int64_t tstamp_ms;  // the RAN's time of the node's latest indication at that tick
    uint64_t dl, ul, gaps, indications;
  };
  std::deque<raw> recent;  // the last second of ticks, and one more
  struct point {
    int64_t wall_ms;
    std::optional<double> dl, ul;  // bit/s over the tick
  };
  std::deque<point> points;  // at most kHistoryPoints
  double dl_1s = 0, ul_1s = 0, inds_1s = 0;
  bool seen = false;
};

class face_state {
 public:
  face_state(http_options o, source* s) : opt(std::move(o)), src(s) {}
  virtual ~face_state() = default;

  http_options opt;
  source* src;
  std::unique_ptr<series_reader> reader;  // with a database only
  std::list<stream*> streams;
  bool stopping = false;   // the face is going: streams end, new requests get 503
  uint64_t next_wait = 1;  // ids of suspended requests and series reads
  uint64_t internal_errors = 0;
  uint64_t cut = 0;  // connections shut for the request deadline or to make room

  // The live view. hist: by node id, kept by the tick. The views'
  // overview, ranked busiest first, as of tick view_tick.
  std::map<std::string, node_history, std::less<>> hist;
  uint64_t ticks = 0;
  overview view_ov;
  nlohmann::json view_pipeline;
  std::vector<uint32_t> view_order;  // indices into view_ov.nodes
  size_t view_up = 0, view_stale = 0;
  uint64_t view_tick = UINT64_MAX;

  node_history const* history_of(std::string_view id) const
  {
    auto const it = hist.find(id);
    return it != hist.end() ? &it->second : nullptr;
  }

  void log(std::string const& line) const
  {
    if (opt.log) opt.log(line);
  }
  // Lines a client can make the face write at will: a few a second of each
  // kind, the rest counted (tools/common/log_limit.h).
  void log_limited(char const* kind, std::string const& line);
  // A handler's fault off a request (a stream, a deferred outcome): counted
  // and logged at a bounded rate; the loop never sees it.
  void internal_error_off_request(char const* where, char const* what) noexcept;

  // The daemon's part, the face's to implement: a suspended stream has more
  // to send.
  virtual void resume(stream* s) = 0;

  pkt_common::log_limiter limiter{10, 1000};
};

}  // namespace pkt_web

#endif
