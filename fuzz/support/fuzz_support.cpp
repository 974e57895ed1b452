#include "support/fuzz_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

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

// Atomic only so that a library thread could never tear them; the targets
// themselves are single-threaded, hence relaxed.
std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_frees{0};

void count_alloc(void const* p)
{
  if (p != nullptr) g_allocs.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" void* __wrap_malloc(size_t n)
{
  void* const p = __real_malloc(n);
  count_alloc(p);
  return p;
}

extern "C" void* __wrap_calloc(size_t n, size_t sz)
{
  void* const p = __real_calloc(n, sz);
  count_alloc(p);
  return p;
}

extern "C" void* __wrap_realloc(void* p, size_t n)
{
  void* const q = __real_realloc(p, n);
  if (p == nullptr) {
    count_alloc(q);
  } else if (q == nullptr && n == 0) {
    // The block was released (the behaviour of glibc and of the sanitizer
    // allocators for a zero size); a failed growth keeps it.
    g_frees.fetch_add(1, std::memory_order_relaxed);
  }
  return q;
}

extern "C" void __wrap_free(void* p)
{
  if (p != nullptr) g_frees.fetch_add(1, std::memory_order_relaxed);
  __real_free(p);
}

namespace fuzz {

uint64_t live_blocks() { return g_allocs.load(std::memory_order_relaxed) - g_frees.load(std::memory_order_relaxed); }

uint64_t allocations() { return g_allocs.load(std::memory_order_relaxed); }

void trap(char const* cond, char const* file, int line)
{
  // Descriptor 2 directly: stderr may point at /dev/null by now.
  dprintf(STDERR_FILENO, "%s:%d: fuzz oracle failed: %s\n", file, line, cond);
  abort();
}

void quiet_library_stdio()
{
  if (getenv("PKT_SM_FUZZ_VERBOSE") != nullptr) return;
  // glibc's stdin/stdout/stderr are plain variables that may be assigned; the
  // library reads them at every call, while descriptors 1 and 2 stay open.
  FILE* const null = fopen("/dev/null", "w");
  if (null == nullptr) return;
  stdout = null;
  stderr = null;
}

}  // namespace fuzz
