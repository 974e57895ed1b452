#include "common/log_line.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "common/out_sink.h"

namespace pkt_common {
namespace {

std::string g_prefix = "?";
std::unique_ptr<out_sink> g_sink;  // set while a log_session is open

}  // namespace

void set_log_prefix(std::string prefix) { g_prefix = std::move(prefix); }

void log_text(char const* line) { log_text_as(g_prefix, line); }

void log_text_as(std::string const& prefix, char const* line)
{
  std::string s = prefix;
  s += ": ";
  s += line;
  s += '\n';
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
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  log_text(line);
}

void log_flush()
{
  if (g_sink != nullptr) g_sink->flush();
}

log_session::log_session(size_t cap, int drain_ms) : drain_ms_(drain_ms)
{
  g_sink = std::make_unique<out_sink>(STDERR_FILENO, cap, g_prefix + ": ");
}

log_session::~log_session()
{
  g_sink->drain(drain_ms_);
  g_sink.reset();
}

}  // namespace pkt_common
