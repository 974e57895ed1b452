#ifndef PKT_SM_RIC_VIEW_H
#define PKT_SM_RIC_VIEW_H

/*
 * The RIC's live view: a snapshot of the live statistics and the store's
 * counters rendered once a second (and at once when the terminal is
 * resized), as a table that fits the terminal and is redrawn in place on its
 * alternate screen, or as plain lines when standard output is not a
 * terminal; written by a thread of its own. Nodes that are down show what
 * they have left (stored, drops), not the live figures of their last
 * connection.
 */

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "ric/node_table.h"
#include "store/sample_store.h"

namespace ric {

struct view_header {
  std::string listen;
  char const* transport = "tcp";
  double up_s = 0;
  size_t nodes_up = 0, nodes_known = 0;
  // Connections refused (a cap, a bad setup, an impostor, a time-out) and
  // turned away at accept (--max-agents), since the start.
  uint64_t refused = 0, turned_away = 0;
};

// The screen the table is drawn on: its size, and how many of its rows at
// the bottom are left to the log lines (0 when standard error goes
// elsewhere).
struct view_geometry {
  int rows = 24, cols = 80;
  int log_rows = 0;
  int view_rows() const { return rows - log_rows; }
};

// The terminal's size from TIOCGWINSZ on fd; 24 x 80 when it gives none.
view_geometry terminal_geometry(int fd, bool log_region);

// Plain lines (terminal false), or the table for a terminal of geometry g:
// every line cut to g.cols (a cut name ends in "…"), at most g.view_rows()
// lines, the header (stored, queued, dropped) first and always; nodes that
// do not fit are summarised ("+N more"), the busiest bearers shown where
// rows remain. For a terminal each line is placed by cursor position and
// cleared to its end, so the frame redraws in place without scrolling.
std::string render_view(view_header const& h, live_snapshot const& snap, pkt_store::store_counters const& sc,
                        bool terminal, view_geometry const& g = {});

// Writes frames to a descriptor from its own thread, so that a terminal or
// pipe that does not keep up never holds the loop: the loop hands over the
// latest frame and goes on; a frame not yet written when the next arrives is
// replaced (and counted). The descriptor stays the caller's.
//
// On a terminal (set_geometry called) the writer takes the alternate screen,
// keeps the bottom log_rows rows as a scrolling region where standard error's
// lines appear, and draws each frame above it with the cursor saved and
// restored around it; stopping gives the normal screen back. Frames go out
// without waiting, through a bounded buffer: a reader that stalls loses whole
// frames, counted, and never holds the RIC.
class view_writer {
 public:
  explicit view_writer(int fd);
  ~view_writer();  // writes the frame pending, then joins
  view_writer(view_writer const&) = delete;
  view_writer& operator=(view_writer const&) = delete;
  void post(std::string frame);
  // The terminal's geometry, applied before the next frame is written; the
  // first call (and the first after leave) takes the alternate screen.
  void set_geometry(view_geometry const& g);
  // Gives the normal screen back, if the writer holds the alternate one, and
  // writes `after` below what was there (the log lines that scrolled under
  // the view); a frame not yet written is dropped. Frames posted after it go
  // out as they are, until set_geometry takes the screen again.
  void leave(std::string after);
  uint64_t replaced() const;

 private:
  void run();
  int fd_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string pending_;
  bool has_ = false, stop_ = false;
  bool geometry_dirty_ = false, on_terminal_ = false;
  bool leave_ = false;
  std::string after_;
  view_geometry geometry_{};
  uint64_t replaced_ = 0;
  std::thread t_;
};

}  // namespace ric

#endif
