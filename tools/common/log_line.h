#ifndef PKT_SM_LOG_LINE_H
#define PKT_SM_LOG_LINE_H

// The log of a deployment program: one line "PREFIX: text" per call, on
// standard error. While a log_session is open the lines go through a bounded
// out_sink written without waiting, so that a stalled reader (a full pipe, a
// stopped journal) never holds the event loop; what does not fit is dropped
// and counted. Before and after a session they are written directly.
// Everything here is for the loop's thread.

#include <cstddef>
#include <string>

namespace pkt_common {

// The text in front of every line ("pkt-sm-ric", "pkt-sm-agent[gnb-001-01-1]").
void set_log_prefix(std::string prefix);

__attribute__((format(printf, 1, 2))) void log_line(char const* fmt, ...);
// A line already formatted.
void log_text(char const* line);
// A line under a prefix of its own, for a program whose parts speak for
// themselves (each node of a many-node agent).
void log_text_as(std::string const& prefix, char const* line);
// Writes what standard error takes now; never waits.
void log_flush();

// While a live view holds the terminal, the lines written under it scroll
// away with its screen: from log_keep_start on, the last max_lines lines are
// also kept, and log_keep_take hands them over (each "PREFIX: text\n", in
// order, after one line that counts those no longer kept) and stops keeping.
void log_keep_start(size_t max_lines);
std::string log_keep_take();

// Opens the buffered log for its lifetime; at its end what is held gets at
// most drain_ms to go out.
class log_session {
 public:
  log_session(size_t cap, int drain_ms);
  ~log_session();
  log_session(log_session const&) = delete;
  log_session& operator=(log_session const&) = delete;

 private:
  int drain_ms_;
};

}  // namespace pkt_common

#endif
