#include "util/sm_check.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// Appends as much of `s` as fits; the line is cut rather than allocated.
struct line_buf {
  char data[1024];
  size_t len = 0;

  void put(char const* s) noexcept
  {
    size_t const n = strlen(s);
    // One byte stays free for the newline that ends every diagnostic.
    size_t const room = sizeof(data) - 1 - len;
    size_t const k = n < room ? n : room;
    memcpy(data + len, s, k);
    len += k;
  }

  void put_int(int v) noexcept
  {
    char digits[16];
    size_t n = 0;
    unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0) digits[n++] = '-';
    char out[16];
    for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    out[n] = '\0';
    put(out);
  }
};

}  // namespace

extern "C" void sm_check_fail(char const* cond, char const* file, int line, char const* func, char const* msg)
{
  line_buf b;
  b.put(file);
  b.put(":");
  b.put_int(line);
  b.put(": ");
  b.put(func);
  b.put(": Assertion '");
  b.put(cond);
  b.put("' failed.");
  if (msg != nullptr) {
    b.put(" ");
    b.put(msg);
  }
  b.data[b.len++] = '\n';
  // write(2) instead of stdio: unbuffered, no locale, no allocation. A short
  // write is not retried; the process is about to stop either way.
  ssize_t const w = write(STDERR_FILENO, b.data, b.len);
  (void)w;
  abort();
}
