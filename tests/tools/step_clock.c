/* Preloaded into the demo host by demo_rates_test.sh: a wall clock that
 * starts at a known epoch and moves one millisecond every second reading, so
 * that anything stamped from it at a 1 ms period would share stamps in pairs.
 * Every other clock is the real one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
#include <time.h>

int clock_gettime(clockid_t id, struct timespec* ts)
{
  static long readings;
  if (id != CLOCK_REALTIME) {
    int (*real)(clockid_t, struct timespec*) = NULL;
    void* sym = dlsym(RTLD_NEXT, "clock_gettime");
    memcpy(&real, &sym, sizeof(sym));
    return real(id, ts);
  }
  long const ms = __atomic_fetch_add(&readings, 1, __ATOMIC_RELAXED) / 2;
  ts->tv_sec = 1700000000 + ms / 1000;
  ts->tv_nsec = (ms % 1000) * 1000000;
  return 0;
}
