#ifndef PKT_SM_OUT_SINK_H
#define PKT_SM_OUT_SINK_H

// Terminal and log output that never blocks the event loop: text is kept in
// a bounded buffer and written as far as the descriptor takes it now. When
// the reader stalls (a live view piped into a pager nobody scrolls, a full
// journal) whole pieces that do not fit are dropped and counted, and once
// the output flows again one note says how many. A reader that went away
// (EPIPE) ends writing; the rest is counted too.
//
// The descriptor's own flags are left alone: standard output is often a
// terminal or pipe shared with the shell that started the program, and
// making it non-blocking there would break the shell. A pipe or terminal is
// opened afresh (its own open file, non-blocking); a socket is written with
// MSG_DONTWAIT; a regular file is written as it is.
//
// A binary stream (a capture) has no room for a note: with an empty
// note_prefix nothing but the pieces put is ever written, and the owner
// tells of the drops itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pkt_common {

class out_sink {
 public:
  // note_prefix begins the note about dropped output ("pkt-sm-ric: "); empty:
  // no note.
  out_sink(int fd, size_t cap, std::string note_prefix);
  ~out_sink();
  out_sink(out_sink const&) = delete;
  out_sink& operator=(out_sink const&) = delete;

  // Takes text whole, or drops it whole (false, counted). Writes what it can.
  bool put(std::string_view text);
  // Writes what the descriptor takes now; never waits.
  void flush();
  // At exit: keeps writing for at most timeout_ms; what is left is dropped.
  void drain(int timeout_ms);

  size_t pending() const { return buf_.size() - off_; }
  uint64_t dropped_pieces() const { return dropped_pieces_; }
  uint64_t dropped_bytes() const { return dropped_bytes_; }
  bool broken() const { return broken_; }
  // errno of the write that broke it.
  int error() const { return error_; }

 private:
  enum class how { file, plain, reopened, socket };
  // Bytes written now (0: would block); -1 when the descriptor failed.
  long write_some(char const* p, size_t n);

  int fd_;
  int own_ = -1;  // the non-blocking reopening, when made
  how how_ = how::plain;
  size_t cap_;
  std::string prefix_;
  std::string buf_;
  size_t off_ = 0;
  uint64_t dropped_pieces_ = 0, dropped_bytes_ = 0;
  uint64_t untold_ = 0;  // pieces dropped since the last note
  bool broken_ = false;
  int error_ = 0;
};

}  // namespace pkt_common

#endif
