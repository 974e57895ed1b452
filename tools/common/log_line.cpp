/*
 * Builds each log line once as "PREFIX: text\n", copies it into a bounded backlog while one is
 * being kept, then hands it to the session's sink or, with no session open, straight to standard
 * error. Prefix, sink and backlog are file-wide state used without a lock.
 */
#include "common/log_line.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <memory>

#include "common/out_sink.h"

namespace pkt_common {
namespace {

std::string g_prefix = "?";
std::unique_ptr<out_sink> g_sink;  // set while a log_session is open

struct kept_lines {
  size_t max_lines = 0;
  std::deque<std::string> lines;
  uint64_t dropped = 0;
};
std::unique_ptr<kept_lines> g_keep;  // set between log_keep_start and log_keep_take

}  // namespace

void set_log_prefix(std::string prefix) { g_prefix = std::move(prefix); }

void log_text(char const* line) { log_text_as(g_prefix, line); }

void log_text_as(std::string const& prefix, char const* line)
{
  std::string s = prefix;
  s += ": ";
  s += line;
  s += '\n';
  if (g_keep != nullptr) {
    g_keep->lines.push_back(s);
    // With max_lines at 2, a third line pushes out the first and dropped becomes 1.
    if (g_keep->lines.size() > g_keep->max_lines) {
      g_keep->lines.pop_front();
      ++g_keep->dropped;
    }
  }
  if (g_sink != nullptr)
    g_sink->put(s);
  else
    fputs(s.c_str(), stderr);
}

void log_line(char const* fmt, ...)
{
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  // Text past 1023 bytes is cut here; the newline is added afterwards, so a cut line still ends
  // properly.
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  log_text(line);
}

void log_flush()
{
  if (g_sink != nullptr) g_sink->flush();
}

void log_keep_start(size_t max_lines)
{
  // Starting again discards whatever an earlier start had kept.
  g_keep = std::make_unique<kept_lines>();
  g_keep->max_lines = std::max<size_t>(max_lines, 1);
}

std::string log_keep_take()
{
  std::string out;
  if (g_keep == nullptr) return out;
  if (g_keep->dropped > 0)
    out = g_prefix + ": (" + std::to_string(g_keep->dropped) +
          " earlier log lines shown under the live view are not repeated)\n";
  for (std::string const& l : g_keep->lines) out += l;
  g_keep.reset();
  return out;
}

log_session::log_session(size_t cap, int drain_ms) : drain_ms_(drain_ms)
{
  // The prefix is read now, so a later set_log_prefix does not change the string given to the
  // sink.
  g_sink = std::make_unique<out_sink>(STDERR_FILENO, cap, g_prefix + ": ");
}

log_session::~log_session()
{
  g_sink->drain(drain_ms_);
  g_sink.reset();
}

}  // namespace pkt_common
