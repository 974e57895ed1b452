#ifndef PKT_SM_DIAG_H
#define PKT_SM_DIAG_H

// Internal to the two faces (C++ only). The host interface has no error
// channel, so a rejected input or an unsupported call is told to a person by
// one line on standard error, and to the host by the recognisable empty
// result each procedure documents. One fputs per line: stdio locks the
// stream, so concurrent procedures never interleave within a line.

#include <stdio.h>
#include <string.h>

namespace pkt_sm_diag {

inline void say(char const* func, char const* text)
{
  char line[256];
  int const n = snprintf(line, sizeof(line), "pkt_sm: %s: %s\n", func, text);
  if (n > 0) fputs(line, stderr);
}

}  // namespace pkt_sm_diag

#endif
