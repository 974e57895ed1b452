#ifndef PKT_SM_TESTS_SUPPORT_ALLOC_HOOK_H
#define PKT_SM_TESTS_SUPPORT_ALLOC_HOOK_H

// Counts, sizes and (on request) fails the allocations made by the code of a
// test binary linked with pkt_sm_test(... WRAP_ALLOC): malloc, calloc, realloc
// and free are wrapped at link time (-Wl,--wrap), so the library's own calls
// land here while the C++ runtime and gtest are left alone.

#include <stddef.h>

#include <vector>

namespace alloc_hook {

struct counts {
  size_t allocs = 0;          // successful malloc + calloc + realloc calls
  size_t frees = 0;           // free of a non-null pointer
  std::vector<size_t> sizes;  // requested size of each allocation, in order
};

// Starts counting afresh; also cancels a pending failure.
void reset();
counts snapshot();

// The k-th allocation from now (1-based) returns NULL; 0 disarms.
void fail_nth(size_t k);

}  // namespace alloc_hook

#endif
