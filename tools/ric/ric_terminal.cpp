/*
 * Decides when the live table may use standard output, and moves the terminal between the table
 * and the normal screen. shown_ holds the current state: follow_foreground() compares it with the
 * terminal's foreground group and acts only on a change. ready() has to be asked before post(),
 * since it makes that check. Output that is not a terminal skips all of this and gets every frame
 * posted.
 */
#include "ric/ric_terminal.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log_line.h"

namespace ric {

terminal_view::~terminal_view() { close(); }

void terminal_view::open(e2io::loop& l, std::function<void()> redraw)
{
  loop_ = &l;
  writer_ = std::make_unique<view_writer>(STDOUT_FILENO);
  terminal_ = isatty(STDOUT_FILENO) == 1;
  if (!terminal_) return;
  // Log lines on the same terminal get rows of their own below the
  // table, where no redraw overwrites them.
  struct stat o {
  }, e{};
  // st_rdev identifies the terminal device itself, so two descriptors opened separately on the
  // same terminal still match.
  log_region_ = isatty(STDERR_FILENO) == 1 && fstat(STDOUT_FILENO, &o) == 0 && fstat(STDERR_FILENO, &e) == 0 &&
                o.st_rdev == e.st_rdev;
  follow_foreground();
  sigset_t winch;
  sigemptyset(&winch);
  sigaddset(&winch, SIGWINCH);
  winch_ = signalfd(-1, &winch, SFD_NONBLOCK | SFD_CLOEXEC);
  if (winch_ >= 0)
    l.add(winch_, EPOLLIN, [this, redraw = std::move(redraw)](uint32_t) {
      signalfd_siginfo si;
      // Reads all that is queued, so several quick resizes lead to one redraw.
      while (read(winch_, &si, sizeof(si)) == static_cast<ssize_t>(sizeof(si))) {}
      // While the table is hidden the size is left alone; follow_foreground() measures it when the
      // table returns.
      if (shown_) follow_size();
      redraw();
    });
}

void terminal_view::close()
{
  if (winch_ >= 0) {
    loop_->remove(winch_);
    ::close(winch_);
    winch_ = -1;
  }
  if (writer_ == nullptr) return;
  // hide() uses the writer, so it must come before the reset. A second close(), as from the
  // destructor, finds nothing left to do.
  hide();
  writer_.reset();
}

bool terminal_view::ready()
{
  if (writer_ == nullptr) return false;
  follow_foreground();
  return !terminal_ || shown_;
}

void terminal_view::post(view_header const& h, live_snapshot const& snap, pkt_store::store_counters const& sc)
{
  writer_->post(render_view(h, snap, sc, terminal_, geometry_));
}

void terminal_view::follow_foreground()
{
  if (!terminal_ || writer_ == nullptr) return;
  pid_t const fg = tcgetpgrp(STDOUT_FILENO);
  // A failed tcgetpgrp() gives -1 and counts as background, so the table is taken down or stays
  // hidden.
  bool const foreground = fg >= 0 && fg == getpgrp();
  if (foreground == shown_) return;
  if (!foreground) {
    hide();
    return;
  }
  shown_ = true;
  // The lines that scroll in the table's log region vanish with its screen:
  // kept, to be written again below it.
  if (log_region_) pkt_common::log_keep_start(500);
  follow_size();
}

void terminal_view::hide()
{
  if (!shown_) return;
  shown_ = false;
  // Hands the kept log lines to the writer as it leaves the table's screen, so they can be written
  // again.
  writer_->leave(pkt_common::log_keep_take());
}

void terminal_view::follow_size()
{
  geometry_ = terminal_geometry(STDOUT_FILENO, log_region_);
  writer_->set_geometry(geometry_);
}

}  // namespace ric
