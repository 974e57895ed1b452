#ifndef PKT_SM_FUZZ_SUPPORT_H
#define PKT_SM_FUZZ_SUPPORT_H

// What every fuzz target shares (C++ only): the trap its oracles use, a
// reader that cuts one input into fields, exact-size copies of those fields,
// and a count of the heap blocks the library holds.
//
// The count comes from link-time wrappers (-Wl,--wrap=malloc,calloc,realloc,
// free, set up by fuzz/CMakeLists.txt), so it sees the allocations of the
// library and of the target's own C code, and not those of the C++ runtime
// (operator new), which the targets use for their scratch copies. A target
// compares the count before and after each input: a difference is a leak of
// that very input, found at once instead of by LeakSanitizer at exit.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

namespace fuzz {

[[noreturn]] void trap(char const* cond, char const* file, int line);

// Blocks obtained from malloc/calloc/realloc(NULL, n) minus blocks released.
uint64_t live_blocks();
// Successful allocations so far (a realloc that moves counts as none).
uint64_t allocations();

// The library writes one line per rejected input to stderr, and the agent
// face one per control request to stdout; at fuzzing speed that is megabytes
// a second. Points both stdio streams at /dev/null unless PKT_SM_FUZZ_VERBOSE
// is set. A stopping check writes with write(2) to descriptor 2, and the
// sanitizers and libFuzzer keep their own handle on it, so no report is lost.
void quiet_library_stdio();

// Cuts an input into fields front to back; past the end every read is empty.
class fields {
 public:
  fields(uint8_t const* data, size_t size) : p_(data), n_(size) {}

  uint8_t byte()
  {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }

  // Up to n bytes, in a block of exactly their size, so that AddressSanitizer
  // sees a read one byte past the field.
  std::vector<uint8_t> take(size_t n)
  {
    size_t const k = n < n_ ? n : n_;
    std::vector<uint8_t> out(p_, p_ + k);
    p_ += k;
    n_ -= k;
    return out;
  }

  std::vector<uint8_t> rest() { return take(n_); }

 private:
  uint8_t const* p_;
  size_t n_;
};

// A field as a procedure data record carries it: no buffer when empty.
inline uint8_t* buf_or_null(std::vector<uint8_t>& v) { return v.empty() ? nullptr : v.data(); }

inline uint32_t le32(uint8_t const* p)
{
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

inline int64_t le64(uint8_t const* p)
{
  int64_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

// A record filled with a pattern before a decoder is handed it, to show that
// a rejection left it untouched.
template <typename T>
void fill_canary(T* t)
{
  memset(static_cast<void*>(t), 0xA5, sizeof(T));
}

template <typename T>
bool is_canary(T const* t)
{
  unsigned char const* b = reinterpret_cast<unsigned char const*>(t);
  for (size_t i = 0; i < sizeof(T); ++i) {
    if (b[i] != 0xA5) return false;
  }
  return true;
}

}  // namespace fuzz

// One expression, like the library's own check, but independent of it: the
// oracle must not trust the code it judges.
#define FUZZ_REQUIRE(cond) ((cond) ? (void)0 : ::fuzz::trap(#cond, __FILE__, __LINE__))

#endif
