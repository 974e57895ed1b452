#ifndef PKT_SM_TEST_PROC_STATS_H
#define PKT_SM_TEST_PROC_STATS_H

// What a child process costs, read from /proc: resident memory and CPU
// time; and its descriptor limit, set from outside.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace deploy {

// VmRSS in KiB, or -1 once the process is gone.
inline long rss_kib(pid_t pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// User + system CPU of every thread, in ms, or -1 once the process is gone.
inline long cpu_ms(pid_t pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t const close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream f(s.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; f >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// Sets a running process's descriptor limit (soft and hard).
inline bool set_nofile(pid_t pid, rlim_t n)
{
  rlimit const r{n, n};
  return prlimit(pid, RLIMIT_NOFILE, &r, nullptr) == 0;
}

}  // namespace deploy

#endif
