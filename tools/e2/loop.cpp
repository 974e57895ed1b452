#include "e2/loop.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "common/clock.h"

namespace e2io {
namespace {

constexpr uint64_t kSignalToken = 0;
constexpr uint64_t kTimerToken = 1;  // registrations start at 2

}  // namespace

sigset_t stop_signal_set()
{
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGPWR}) sigaddset(&set, s);
  return set;
}

void block_stop_signals()
{
  sigset_t const set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (int s : {SIGPIPE, SIGXFSZ, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO}) signal(s, SIG_IGN);
#ifdef SIGSTKFLT
  signal(SIGSTKFLT, SIG_IGN);
#endif
  // SIGRTMIN is above the ones the C library keeps for its threads.
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) signal(s, SIG_IGN);
}

bool stop_signal_pending()
{
  sigset_t pending, stop = stop_signal_set();
  if (sigpending(&pending) != 0) return false;
  for (int s = 1; s < NSIG; ++s)
    if (sigismember(&stop, s) == 1 && sigismember(&pending, s) == 1) return true;
  return false;
}

loop::~loop()
{
  if (tfd_ >= 0) close(tfd_);
  if (sig_ >= 0) close(sig_);
  if (ep_ >= 0) close(ep_);
}

bool loop::open(std::string* err)
{
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) {
    *err = std::string("epoll_create1: ") + strerror(errno);
    return false;
  }
  if (manual_) return true;  // advance() runs the timers
  // Timers wake the loop through one timerfd armed at the earliest due
  // time: to the nanosecond, where epoll_wait's millisecond timeout would
  // round a 1 ms period up to two.
  tfd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = kTimerToken;
  if (tfd_ < 0 || epoll_ctl(ep_, EPOLL_CTL_ADD, tfd_, &e) != 0) {
    *err = std::string("timerfd: ") + strerror(errno);
    return false;
  }
  now_ms_ = pkt_common::monotonic_ms();
  return true;
}

bool loop::add(int fd, uint32_t events, fd_handler h)
{
  if (fds_.count(fd) != 0) return false;
  auto w = std::make_shared<watch>(watch{fd, next_token_++, std::move(h)});
  epoll_event e{};
  e.events = events;
  e.data.u64 = w->token;
  if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e) != 0) return false;
  by_token_.emplace(w->token, w);
  fds_.emplace(fd, std::move(w));
  return true;
}

void loop::modify(int fd, uint32_t events)
{
  auto const it = fds_.find(fd);
  if (it == fds_.end()) return;
  epoll_event e{};
  e.events = events;
  e.data.u64 = it->second->token;
  epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &e);
}

void loop::remove(int fd)
{
  auto const it = fds_.find(fd);
  if (it == fds_.end()) return;
  epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  by_token_.erase(it->second->token);
  removed_.push_back(std::move(it->second));
  fds_.erase(it);
}

loop::timer_id loop::after(int64_t after_ms, timer_handler h)
{
  timer_id const id = next_timer_++;
  int64_t const due = now_ms_ + std::max<int64_t>(after_ms, 0);
  timers_.emplace(std::make_pair(due, id), std::move(h));
  timer_due_.emplace(id, due);
  return id;
}

void loop::cancel(timer_id& id)
{
  auto const it = timer_due_.find(id);
  if (it != timer_due_.end()) {
    timers_.erase(std::make_pair(it->second, id));
    timer_due_.erase(it);
  }
  id = 0;
}

bool loop::watch_stop_signals(std::function<void(int)> h, std::string* err)
{
  sigset_t const set = stop_signal_set();
  sig_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sig_ < 0) {
    *err = std::string("signalfd: ") + strerror(errno);
    return false;
  }
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = kSignalToken;
  if (epoll_ctl(ep_, EPOLL_CTL_ADD, sig_, &e) != 0) {
    *err = std::string("epoll_ctl: ") + strerror(errno);
    return false;
  }
  on_signal_ = std::move(h);
  return true;
}

void loop::defer(std::function<void()> f) { deferred_.push_back(std::move(f)); }

void loop::run_deferred()
{
  // A deferred task may defer more; those run in this same pass.
  for (size_t i = 0; i < deferred_.size(); ++i) {
    auto f = std::move(deferred_[i]);
    f();
  }
  deferred_.clear();
}

void loop::arm_timerfd()
{
  int64_t const due = timers_.empty() ? 0 : timers_.begin()->first.first;
  if (due == armed_ms_) return;
  armed_ms_ = due;
  itimerspec its{};
  if (due != 0) {
    // Absolute, on the clock pkt_common::monotonic_ms reads: it fires once that clock
    // reads due or later. A due time in the past fires at once (0 would
    // disarm, hence the floor of 1 ns).
    its.it_value.tv_sec = static_cast<time_t>(due / 1000);
    its.it_value.tv_nsec = static_cast<long>((due % 1000) * 1000000);
    if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0) its.it_value.tv_nsec = 1;
  }
  timerfd_settime(tfd_, TFD_TIMER_ABSTIME, &its, nullptr);
}

void loop::run_due_timers()
{
  // Only timers due at this turn's instant run: one that re-arms itself at
  // 0 ms runs again next turn, after the descriptors had their chance.
  int64_t const now = now_ms_;
  timer_id const newer = next_timer_;  // armed during this pass: next turn
  while (!timers_.empty() && !stopped_) {
    auto it = timers_.begin();
    // Due order is (time, id) and a timer armed now is due at now at the
    // earliest, so the first newer one ends the pass.
    if (it->first.first > now || it->first.second >= newer) break;
    timer_handler h = std::move(it->second);
    timer_due_.erase(it->first.second);
    timers_.erase(it);
    h();
    run_deferred();
  }
}

bool loop::run_once(int max_wait_ms)
{
  // Work deferred outside a handler is ready work: this turn does not wait.
  bool const had_work = !deferred_.empty();
  run_deferred();
  if (!manual_) arm_timerfd();
  // Room for the readiness of many connections per wakeup: a RIC of a
  // thousand nodes finds hundreds ready at once.
  epoll_event ev[256];
  int const n = epoll_wait(ep_, ev, 256, had_work || !deferred_.empty() ? 0 : max_wait_ms);
  if (n < 0 && errno != EINTR) return false;
  if (!manual_) now_ms_ = pkt_common::monotonic_ms();
  for (int i = 0; i < n && !stopped_; ++i) {
    uint64_t const token = ev[i].data.u64;
    if (token == kTimerToken) {
      uint64_t expirations;
      if (read(tfd_, &expirations, sizeof(expirations)) < 0) {
        // EAGAIN: a re-arm raced the expiry; the due timers run below anyway.
      }
      armed_ms_ = -1;  // expired: arm again before the next wait
    } else if (token == kSignalToken) {
      signalfd_siginfo si;
      while (read(sig_, &si, sizeof(si)) == static_cast<ssize_t>(sizeof(si)))
        if (on_signal_) on_signal_(static_cast<int>(si.ssi_signo));
    } else {
      auto const it = by_token_.find(token);
      if (it == by_token_.end()) continue;  // removed earlier in this batch
      // A handler that removes its own descriptor leaves it in removed_,
      // alive until this dispatch ends.
      watch* const w = it->second.get();
      w->h(ev[i].events);
    }
    run_deferred();
  }
  removed_.clear();
  run_due_timers();
  removed_.clear();
  return true;
}

int64_t loop::clock_ms() const { return manual_ ? now_ms_ : pkt_common::monotonic_ms(); }

bool loop::advance(int64_t ms)
{
  if (!manual_) {
    fprintf(stderr, "e2io::loop::advance: the loop runs on the monotonic clock\n");
    abort();
  }
  int64_t const to = now_ms_ + std::max<int64_t>(ms, 0);
  // A timer armed by one that ran is due at that time at the earliest, so
  // this walks every due time up to `to` once, in order.
  while (!stopped_ && !timers_.empty() && timers_.begin()->first.first <= to) {
    now_ms_ = timers_.begin()->first.first;
    if (!run_once(0)) return false;
  }
  now_ms_ = to;
  return stopped_ || run_once(0);
}

bool loop::run()
{
  while (!stopped_)
    if (!run_once(-1)) return false;
  run_deferred();
  return true;
}

}  // namespace e2io
