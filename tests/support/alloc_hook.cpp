/*
 * Stands in for malloc, calloc, realloc and free, records each call and passes it on to the real
 * function. The wrappers share one mutex, one set of counters and one failure countdown, and drop
 * the lock before the real call.
 */
#include "support/alloc_hook.h"

#include <stdlib.h>

#include <atomic>
#include <mutex>

extern "C" {
void* __real_malloc(size_t n);
void* __real_calloc(size_t n, size_t sz);
void* __real_realloc(void* p, size_t n);
void __real_free(void* p);
void* __wrap_malloc(size_t n);
void* __wrap_calloc(size_t n, size_t sz);
void* __wrap_realloc(void* p, size_t n);
void __wrap_free(void* p);
}

namespace {

std::mutex g_mu;
alloc_hook::counts g_counts;
size_t g_fail_in = 0;  // allocations left until the failing one; 0 = disarmed

// True when this allocation must fail; otherwise records it.
bool take(size_t size)
{
  std::lock_guard<std::mutex> lock(g_mu);
  // After fail_nth(2), the first call lowers the count to 1 and is recorded; the second reaches 0
  // and fails unrecorded. Zero also disarms, so later calls succeed.
  if (g_fail_in != 0 && --g_fail_in == 0) return true;
  ++g_counts.allocs;
  // The vector grows through operator new, which is not wrapped; otherwise this would re-enter
  // take and lock the mutex twice.
  g_counts.sizes.push_back(size);
  return false;
}

}  // namespace

namespace alloc_hook {

void reset()
{
  std::lock_guard<std::mutex> lock(g_mu);
  g_counts = counts{};
  g_fail_in = 0;
}

counts snapshot()
{
  std::lock_guard<std::mutex> lock(g_mu);
  return g_counts;
}

void fail_nth(size_t k)
{
  std::lock_guard<std::mutex> lock(g_mu);
  g_fail_in = k;
}

}  // namespace alloc_hook

extern "C" void* __wrap_malloc(size_t n)
{
  if (take(n)) return nullptr;
  return __real_malloc(n);
}

extern "C" void* __wrap_calloc(size_t n, size_t sz)
{
  if (take(n * sz)) return nullptr;
  return __real_calloc(n, sz);
}

extern "C" void* __wrap_realloc(void* p, size_t n)
{
  if (take(n)) return nullptr;
  return __real_realloc(p, n);
}

extern "C" void __wrap_free(void* p)
{
  if (p != nullptr) {
    std::lock_guard<std::mutex> lock(g_mu);
    ++g_counts.frees;
  }
  __real_free(p);
}
