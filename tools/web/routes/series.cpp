// GET /api/nodes/{node}/bearers/{rnti}/{rbid}/series?from=&to=: one bearer's
// recorded series, read off the loop by the series reader; the request waits
// suspended for its answer.

#include "common/clock.h"
#include "common/rnti_text.h"
#include "web/routes/route.h"

namespace pkt_web::series {

// Checks the bearer and time window, then queues the question for the reader's worker thread, so
// the database is never touched here. One id links query, waiting request and series_answer.
answer read(face_state& f, call& c)
{
  // For a path ending "/bearers/0x4601/3/series" this is "0x4601/3", split at its first slash.
  std::string_view const rest = c.cap[1];
  uint32_t rnti = 0;
  uint64_t rbid = 0;
  size_t const slash = rest.find('/');
  if (slash == std::string_view::npos || !pkt_common::parse_rnti(rest.substr(0, slash), &rnti) ||
      !parse_u64_text(rest.substr(slash + 1), 255, &rbid))
    return answer::error(404, "no such bearer: /api/nodes/ID/bearers/RNTI/RBID/series (RNTI as 0x4601 or 17921)");
  if (!f.reader) return answer::error(501, "no SQLite database to read series from");
  char const* from = c.arg("from");
  char const* to = c.arg("to");
  series_query q;
  q.to_ms = pkt_common::wall_ms();
  if (to != nullptr && !parse_i64_text(to, &q.to_ms))
    return answer::error(400, "\"to\" is not a time in ms since the epoch");
  // Needs the final q.to_ms, hence "to" is parsed first: to=100000 alone gives from=40000.
  q.from_ms = q.to_ms - 60000;
  if (from != nullptr && !parse_i64_text(from, &q.from_ms))
    return answer::error(400, "\"from\" is not a time in ms since the epoch");
  if (q.from_ms > q.to_ms) return answer::error(400, "\"from\" is after \"to\"");
  q.node = std::string(c.cap[0]);
  q.rnti = rnti;
  q.rbid = static_cast<uint8_t>(rbid);
  q.id = f.next_wait++;
  // Submitted before wait_on, so a full queue is refused without leaving a request registered.
  if (!f.reader->submit(q)) return answer::error(503, "too many series reads waiting");
  c.wait_on(q.id);
  answer a;
  a.what = answer::kind::wait;
  // Counts from submission, so time spent queued behind other reads uses it up too.
  a.deadline_ms = pkt_common::monotonic_ms() + kSeriesTimeoutMs;
  return a;
}

}  // namespace pkt_web::series
