#ifndef PKT_SM_E2_LOOP_H
#define PKT_SM_E2_LOOP_H

/*
 * The one event loop of a deployment program: epoll over descriptors, an
 * ordered set of one-shot timers behind one timerfd, stop signals
 * through a signalfd, and work deferred until the running handler returns.
 *
 * Nothing here blocks but epoll_wait itself. Handlers run on the loop's
 * thread, one at a time. A handler may remove any descriptor, including its
 * own, and cancel any timer; the removed handler object lives until the
 * current dispatch returns, and no event of a removed descriptor is
 * delivered afterwards even if the kernel reuses its number (events carry a
 * registration token, not the descriptor). A connection closed inside its
 * own handler is released through defer(), after the handler returns (what
 * Redis calls freeClientAsync).
 *
 * The loop owns no descriptor it is given: remove() unregisters, the caller
 * closes. It owns the epoll and signal descriptors it makes.
 *
 * Its time is the monotonic clock, or, for tests that run a host's timers
 * step by step, a manual one: a count that only advance() moves. On the
 * manual clock no timer wakes a wait (epoll waits for descriptors only) and
 * advance() gives each due time the turn the timerfd would have woken.
 */

#include <signal.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace e2io {

// Every signal whose default action would end the process either stops
// the program cleanly or is ignored (the table in docs/deployment.md,
// "Signals"):
// - stop, like SIGTERM: SIGINT, SIGTERM, SIGHUP (a closed terminal or SSH
//   session), SIGQUIT, SIGXCPU (the soft CPU limit), SIGPWR;
// - ignored: SIGPIPE and SIGXFSZ (the write fails instead, and says so),
//   SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGSTKFLT where
//   it exists, and the real-time signals the C library leaves to programs;
// - left to their default: SIGKILL (cannot be caught) and the signals of a
//   fault in the program itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
//   SIGSYS, SIGTRAP), after which nothing could be flushed safely.
// The stop set, as the loop and the RIC's last wait for the store read it.
sigset_t stop_signal_set();
// Blocks the stop set and ignores the rest of the table. In main before any
// thread starts (the store's writers), so that no thread takes a stop
// signal's default action; the loop reads them through watch_stop_signals.
void block_stop_signals();
// Whether a stop signal is pending (blocked and not yet read): for work
// before the loop runs, such as opening the store.
bool stop_signal_pending();

class loop {
 public:
  using fd_handler = std::function<void(uint32_t events)>;  // EPOLLIN, EPOLLOUT, EPOLLHUP, EPOLLERR bits
  using timer_handler = std::function<void()>;
  using timer_id = uint64_t;  // 0 is never a timer

  // The clock a loop reads: the monotonic one, or a manual one from start_ms.
  struct clock_choice {
    bool manual = false;
    int64_t start_ms = 0;
  };
  static constexpr clock_choice manual_clock(int64_t start_ms) { return {true, start_ms}; }

  loop() = default;
  explicit loop(clock_choice c) : manual_(c.manual), now_ms_(c.manual ? c.start_ms : 0) {}
  loop(loop const&) = delete;
  loop& operator=(loop const&) = delete;
  ~loop();

  // Makes the epoll descriptor. False (and *err set) on failure.
  bool open(std::string* err);

  // Watches fd for events (EPOLLIN and/or EPOLLOUT; level-triggered). The
  // handler is kept until remove(fd). False if epoll refuses.
  bool add(int fd, uint32_t events, fd_handler h);
  void modify(int fd, uint32_t events);
  void remove(int fd);
  bool watching(int fd) const { return fds_.count(fd) != 0; }

  // A one-shot timer at now_ms() + after_ms. The handler is dropped once it
  // has run or been cancelled; cancelling a timer that ran is harmless.
  timer_id after(int64_t after_ms, timer_handler h);
  void cancel(timer_id& id);  // sets id to 0

  // The stop signals, once block_stop_signals() holds them, reach h with
  // their number. False (and *err set) if no signalfd can be made.
  bool watch_stop_signals(std::function<void(int signo)> h, std::string* err);

  // Runs f after the handler now running returns (or at the next turn when
  // called outside one), in the order deferred.
  void defer(std::function<void()> f);

  // Serves events until stop(). False if epoll_wait fails for a reason other
  // than a signal.
  bool run();
  // One turn: waits at most max_wait_ms (-1: until the next timer or event;
  // 0: not at all), dispatches what is ready and what is due.
  bool run_once(int max_wait_ms);
  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }

  // The time of the current turn (read once per turn, so every handler of
  // one turn sees the same instant).
  int64_t now_ms() const { return now_ms_; }
  // The clock read now, not the turn's instant (on the manual clock, the same).
  int64_t clock_ms() const;
  size_t timers() const { return timers_.size(); }

  // The manual clock moved on by ms (a contract: the monotonic clock stops
  // the process). One turn, as run_once(0), at each due time on the way, in
  // due order, and one at the end: the timers run with now_ms() reading
  // their due time, each with its deferred work, the descriptors ready then
  // between them. Stops early once stop() is called (the clock still moves).
  // False as run_once.
  bool advance(int64_t ms);

 private:
  struct watch {
    int fd;
    uint64_t token;
    fd_handler h;
  };
  void run_deferred();
  void run_due_timers();
  void arm_timerfd();

  int ep_ = -1;
  int sig_ = -1;
  int tfd_ = -1;
  int64_t armed_ms_ = -1;  // the due time tfd_ is armed at; 0: disarmed, -1: unknown
  bool manual_ = false;    // no timerfd: now_ms_ moves by advance() only
  bool stopped_ = false;
  int64_t now_ms_ = 0;
  uint64_t next_token_ = 2;
  timer_id next_timer_ = 1;
  std::unordered_map<int, std::shared_ptr<watch>> fds_;
  std::unordered_map<uint64_t, std::shared_ptr<watch>> by_token_;
  std::vector<std::shared_ptr<watch>> removed_;  // alive until the dispatch returns
  std::map<std::pair<int64_t, timer_id>, timer_handler> timers_;
  std::unordered_map<timer_id, int64_t> timer_due_;
  std::vector<std::function<void()>> deferred_;
  std::function<void(int)> on_signal_;
};

}  // namespace e2io

#endif
