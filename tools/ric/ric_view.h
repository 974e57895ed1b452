#ifndef PKT_SM_RIC_VIEW_H
#define PKT_SM_RIC_VIEW_H

/*
 * The RIC's live view: a snapshot of the live statistics and the store's
 * counters rendered once a second, as a redrawn table on a terminal or as
 * plain lines otherwise, and written by a thread of its own so that a
 * terminal or pipe that does not keep up never holds the loop: the loop
 * hands over the latest frame and goes on; a frame not yet written when the
 * next arrives is replaced (and counted).
 */

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "e2/live_stats.h"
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

// The whole screen (terminal: home, clear, table) or the plain lines.
std::string render_view(view_header const& h, e2io::live_snapshot const& snap, pkt_store::store_counters const& sc,
                        bool terminal);

// Writes frames to a descriptor from its own thread. The descriptor stays
// the caller's.
class view_writer {
 public:
  explicit view_writer(int fd);
  ~view_writer();  // writes the frame pending, then joins
  view_writer(view_writer const&) = delete;
  view_writer& operator=(view_writer const&) = delete;
  void post(std::string frame);
  uint64_t replaced() const;

 private:
  void run();
  int fd_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string pending_;
  bool has_ = false, stop_ = false;
  uint64_t replaced_ = 0;
  std::thread t_;
};

}  // namespace ric

#endif
