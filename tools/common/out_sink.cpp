/*
 * Queues pieces of text in buf_ and hands them to a descriptor as it takes them. The constructor
 * picks a way of writing from the descriptor's type, and write_some reduces each way to one
 * answer: bytes taken, 0 for try later, -1 for failed. put appends and calls flush, which moves
 * off_ past what was written. A failure sets broken_, after which put refuses further text; drain
 * alone waits for room.
 */
#include "common/out_sink.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "common/clock.h"

namespace pkt_common {

out_sink::out_sink(int fd, size_t cap, std::string note_prefix) : fd_(fd), cap_(cap), prefix_(std::move(note_prefix))
{
  struct stat st {};
  if (fstat(fd, &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    how_ = how::file;
  } else if (S_ISSOCK(st.st_mode)) {
    how_ = how::socket;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    // If this open fails, how_ stays plain and write_some asks poll before each write.
    own_ = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own_ >= 0) how_ = how::reopened;
  }
}

out_sink::~out_sink()
{
  // fd_ stays open, since it belongs to the caller.
  if (own_ >= 0) close(own_);
}

long out_sink::write_some(char const* p, size_t n)
{
  ssize_t w = -1;
  switch (how_) {
    case how::file: w = write(fd_, p, n); break;
    case how::socket: w = send(fd_, p, n, MSG_DONTWAIT | MSG_NOSIGNAL); break;
    case how::reopened: w = write(own_, p, n); break;
    case how::plain: {
      // Where no non-blocking opening could be made, write only what poll
      // says fits: POSIX promises room for PIPE_BUF's minimum then.
      pollfd q{fd_, POLLOUT, 0};
      if (poll(&q, 1, 0) != 1 || (q.revents & POLLOUT) == 0) {
        if (q.revents & (POLLERR | POLLHUP)) {
          error_ = EPIPE;
          return -1;
        }
        return 0;
      }
      w = write(fd_, p, n < 512 ? n : 512);
      break;
    }
  }
  if (w >= 0) return static_cast<long>(w);
  // An interrupted write counts as no room, so the text stays queued for the next flush.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  error_ = errno;
  return -1;
}

bool out_sink::put(std::string_view text)
{
  // Room is judged before flushing: with a cap of 100 and 80 pending, a piece of 30 is dropped,
  // and the flush below helps only later pieces.
  if (broken_ || pending() + text.size() > cap_) {
    ++dropped_pieces_;
    ++untold_;
    dropped_bytes_ += text.size();
    flush();
    return false;
  }
  if (untold_ > 0 && pending() == 0 && !broken_ && !prefix_.empty()) {
    // The reader caught up: say what it missed before what follows.
    char note[160];
    int const n = snprintf(note, sizeof(note), "%s%llu pieces of output dropped while the reader stalled\n",
                           prefix_.c_str(), static_cast<unsigned long long>(untold_));
    // snprintf returns the untruncated length, so it is clamped to the 159 characters note can
    // hold.
    if (n > 0) buf_.append(note, static_cast<size_t>(n) < sizeof(note) ? static_cast<size_t>(n) : sizeof(note) - 1);
    untold_ = 0;
  }
  buf_.append(text);
  flush();
  return true;
}

void out_sink::flush()
{
  while (!broken_ && off_ < buf_.size()) {
    long const w = write_some(buf_.data() + off_, buf_.size() - off_);
    if (w < 0) {
      broken_ = true;
      // The unwritten rest counts as one piece, however many puts it came from.
      dropped_bytes_ += buf_.size() - off_;
      ++dropped_pieces_;
      break;
    }
    if (w == 0) break;
    off_ += static_cast<size_t>(w);
  }
  if (broken_) {
    buf_.clear();
    off_ = 0;
  } else if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  } else if (off_ > cap_ / 2) {
    buf_.erase(0, off_);  // keep the buffer within twice the cap
    off_ = 0;
  }
}

void out_sink::drain(int timeout_ms)
{
  int64_t const t0 = monotonic_ms();
  for (;;) {
    flush();
    if (broken_ || pending() == 0) return;
    int64_t const left = timeout_ms - (monotonic_ms() - t0);
    if (left <= 0) break;
    pollfd q{how_ == how::reopened ? own_ : fd_, POLLOUT, 0};
    // Waits in slices of at most 50 ms, then flushes and checks the deadline again.
    poll(&q, 1, static_cast<int>(left < 50 ? left : 50));
  }
  dropped_bytes_ += pending();
  ++dropped_pieces_;
  buf_.clear();
  off_ = 0;
}

}  // namespace pkt_common
