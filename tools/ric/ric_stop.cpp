/*
 * Takes the server from the first stop request to its final account. begin_stop() closes the
 * listener and has every session stop; as the peers are erased, finish_if_stopped() sees the map
 * empty and ends the loop. After that finish() calls close_store(), which waits on a helper thread
 * while still listening for a second signal, and then summary(), which needs the store's final
 * counters.
 */
#include "ric/server_peer.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "common/out_sink.h"

namespace ric {

using pkt_common::log_line;

void server::begin_stop()
{
  if (stopping_) return;
  // Set before the sessions are stopped, because link_down() reads it to keep their closes out of
  // the refused count and probe_lag() to stop repeating.
  stopping_ = true;
  if (listen_ >= 0) {
    // A paused listener is taken to be off the loop already.
    if (!accepting_paused_) loop_.remove(listen_);
    close(listen_);
    listen_ = -1;
  }
  for (auto const& [id, p] : peers_) {
    if (p->gone) continue;
    // out_ is shared by all peers and must be emptied, or one session's output would go to the
    // next peer as well.
    out_.clear();
    p->sess->stop(loop_.now_ms(), out_);
    apply(*p, out_);
  }
  // Whatever a session does, the stop ends within its bound and a second.
  stop_bound_ = loop_.after(s_.stop_timeout_ms + 1000, [this] {
    stop_bound_ = 0;
    for (auto const& [id, p] : peers_) close_peer(*p, "the RIC stops", false);
  });
  // With no peers there is no erase to trigger the check, so it is queued here once.
  loop_.defer([this] { finish_if_stopped(); });
}

void server::finish_if_stopped()
{
  if (!stopping_ || !peers_.empty()) return;
  loop_.cancel(stop_bound_);
  loop_.stop();
}

void server::close_store()
{
  // The loop has ended and reads no signal: this wait watches for the
  // operator's second one itself (the stop signals stay blocked, so a
  // signalfd of its own receives them).
  sigset_t const set = e2io::stop_signal_set();
  int const sig = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  int const done = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Without both descriptors the store is closed on this thread, and a signal that arrives during
  // the wait cannot shorten it.
  if (sig < 0 || done < 0) {
    if (sig >= 0) close(sig);
    if (done >= 0) close(done);
    if (abandon_store_) store_->abandon();
    store_->close();
    return;
  }
  // close() may block, so it runs on its own thread and wakes the poll below through the eventfd
  // when it is done.
  std::thread closer([this, done] {
    store_->close();
    uint64_t const one = 1;
    ssize_t const w = write(done, &one, sizeof(one));
    (void)w;
  });
  // This may run while close() is in progress on the other thread, so the store has to accept both
  // calls at once.
  if (abandon_store_) store_->abandon();
  for (;;) {
    pollfd p[2] = {{done, POLLIN, 0}, {sig, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((p[0].revents & POLLIN) != 0) break;
    signalfd_siginfo si;
    // The signal is read even when abandon_store_ is already set; left unread, it would make
    // poll() return again and again.
    if ((p[1].revents & POLLIN) != 0 && read(sig, &si, sizeof(si)) == static_cast<ssize_t>(sizeof(si)) &&
        !abandon_store_) {
      abandon_store_ = true;
      log_line("signal %u again: no more waiting for the store", si.ssi_signo);
      // tick() no longer runs to flush the log, so the line is pushed out here.
      pkt_common::log_flush();
      store_->abandon();
    }
  }
  // Joined before the descriptors are closed, because the thread still writes to done.
  closer.join();
  close(sig);
  close(done);
}

// Adds the live sessions' counters to too_fast_, so a second call would count them twice.
void server::summary()
{
  pkt_store::store_counters const sc = store_->counters();
  std::map<std::string, pkt_store::node_counters const*> per_node;
  // The map points into sc.nodes, so sc must stay alive and unchanged while it is used.
  for (auto const& nc : sc.nodes) per_node[nc.node_id] = &nc;
  for (auto const& [id, p] : peers_)
    if (!p->gone) too_fast_ += p->sess->counters().indications_dropped;
  // Standard output may be a pipe nobody reads: the summary goes through a
  // bounded buffer and is given a second at most.
  pkt_common::out_sink out(STDOUT_FILENO, size_t{4} << 20, "pkt-sm-ric: ");
  char line[1024];
  // The totals start from the nodes the table has forgotten, so they can exceed the sum of the
  // node lines.
  uint64_t inds = nodes_.forgotten().indications, samples = nodes_.forgotten().samples;
  nodes_.each([&](node_table::node const& n) {
    auto const it = per_node.find(n.id());
    // A node the store has no counters for is printed with 0 stored and 0 dropped.
    snprintf(line, sizeof(line),
             "pkt-sm-ric: summary node=%s indications=%" PRIu64 " samples=%" PRIu64 " stored=%" PRIu64
             " dropped=%" PRIu64 "\n",
             n.id().c_str(), n.indications(), n.samples(), it != per_node.end() ? it->second->samples_stored : 0,
             it != per_node.end() ? it->second->samples_dropped : 0);
    out.put(line);
    inds += n.indications();
    samples += n.samples();
  });
  snprintf(line, sizeof(line),
           "pkt-sm-ric: summary total nodes=%zu indications=%" PRIu64 " samples=%" PRIu64 " stored=%" PRIu64
           " dropped=%" PRIu64 " batches=%" PRIu64 " latency_p50_ms=%.2f latency_p99_ms=%.2f refused=%" PRIu64
           " closed=%" PRIu64 " turned_away=%" PRIu64 " too_fast=%" PRIu64 " too_many_bearers=%" PRIu64
           " silent_closed=%" PRIu64 " accept_pauses=%" PRIu64 " log_suppressed=%" PRIu64 " transport=%s%s%s\n",
           nodes_.size() + nodes_.forgotten().nodes, inds, samples, sc.samples_stored, sc.samples_dropped, sc.batches,
           sc.latency_p50_ms, sc.latency_p99_ms, refused_, closed_, turned_away_, too_fast_, too_many_bearers_,
           silent_closed_, accept_pauses_, limiter_.total_suppressed(), e2io::transport_name(transport_),
           tls_ != nullptr ? " tls=on" : "", sc.failed ? " recording=stopped" : "");
  out.put(line);
  out.drain(1000);
}

}  // namespace ric
