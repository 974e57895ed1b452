#ifndef PKT_SM_REGULAR_FILE_H
#define PKT_SM_REGULAR_FILE_H

// Input files named on a command line (a scenario, a recording to replay, a
// token file) are read whole at start-up, so they must be regular files: a
// FIFO would hold the start waiting for a writer that may never come, and a
// device could be read for ever. Header-only, for the libraries the cross
// builds take too.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace pkt_common {

// Whether path names a regular file (after symbolic links); *why otherwise.
inline bool is_regular_file(char const* path, std::string* why)
{
  struct stat st {};
  if (stat(path, &st) != 0) {
    *why = strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = S_ISFIFO(st.st_mode) ? "a pipe, not a regular file" : "not a regular file";
    return false;
  }
  return true;
}

// Opens a regular file for reading without ever waiting at the open (a FIFO
// is refused, not waited on); nullptr with *why otherwise.
inline FILE* open_regular_file(char const* path, std::string* why)
{
  int const fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *why = strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = S_ISFIFO(st.st_mode) ? "a pipe, not a regular file" : "not a regular file";
    close(fd);
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* f = fdopen(fd, "r");
  if (f == nullptr) {
    *why = strerror(errno);
    close(fd);
  }
  return f;
}

}  // namespace pkt_common

#endif
