#ifndef PKT_SM_RIC_TERMINAL_H
#define PKT_SM_RIC_TERMINAL_H

/*
 * The RIC's live view on its standard output, as the server holds it: the
 * frame writer (ric/ric_view.h), and on a terminal the terminal's
 * foreground and size followed. The table holds the terminal only while the
 * RIC is in the terminal's foreground process group (a job started with &
 * or put in the background draws nothing over the shell; fg brings it
 * back); log lines on the same terminal get rows of their own below it.
 * Loop thread only.
 */

#include <functional>
#include <memory>
#include <string>

#include "e2/loop.h"
#include "ric/ric_view.h"

namespace ric {

class terminal_view {
 public:
  terminal_view() = default;
  terminal_view(terminal_view const&) = delete;
  terminal_view& operator=(terminal_view const&) = delete;
  ~terminal_view();

  // Starts writing frames to standard output; on a terminal, a resize
  // (SIGWINCH, blocked in main) read through l calls redraw.
  void open(e2io::loop& l, std::function<void()> redraw);
  // The normal screen back and the log lines under it again.
  void close();
  bool is_open() const { return writer_ != nullptr; }
  // Whether a frame would be seen now (follows the foreground first): a
  // terminal the RIC does not hold gets its log lines and nothing else.
  bool ready();
  bool terminal() const { return terminal_; }
  void post(view_header const& h, live_snapshot const& snap, pkt_store::store_counters const& sc);

 private:
  // Takes the terminal for the table or gives it back (with the log lines
  // written under it), as the RIC comes to or leaves the foreground.
  void follow_foreground();
  void hide();
  void follow_size();

  e2io::loop* loop_ = nullptr;
  std::unique_ptr<view_writer> writer_;
  bool terminal_ = false;    // standard output is a terminal: the redrawn table
  bool shown_ = false;       // the table holds the terminal now
  bool log_region_ = false;  // standard error is that terminal too: rows kept for its lines
  view_geometry geometry_{};
  int winch_ = -1;
};

}  // namespace ric

#endif
