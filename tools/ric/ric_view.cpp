#include "ric/ric_view.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "common/out_sink.h"

namespace ric {

namespace {

struct top_bearer {
  std::string const* node;
  e2io::bearer_view const* b;
};

void add(std::string& s, char const* fmt, ...) __attribute__((format(printf, 2, 3)));
void add(std::string& s, char const* fmt, ...)
{
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  s += line;
}

}  // namespace

std::string render_view(view_header const& h, e2io::live_snapshot const& snap, pkt_store::store_counters const& sc,
                        bool terminal)
{
  std::string s;
  if (!terminal) {
    add(s,
        "pkt-sm-ric: t=%.0fs nodes=%zu/%zu stored=%" PRIu64 " queued=%" PRIu64 " dropped=%" PRIu64 " refused=%" PRIu64
        " turned_away=%" PRIu64 "%s\n",
        h.up_s, h.nodes_up, h.nodes_known, sc.samples_stored, sc.samples_queued, sc.samples_dropped, h.refused,
        h.turned_away, sc.failed ? " recording=stopped" : "");
    for (auto const& n : snap.nodes) {
      if (n.status == e2io::node_status::down) continue;
      add(s,
          "pkt-sm-ric:   node=%s state=%s bearers=%u dl_mbps=%.2f ul_mbps=%.2f txbuf_kib=%.1f rxbuf_kib=%.1f "
          "ind_per_s=%.0f stored=%" PRIu64 " drops=%" PRIu64 "\n",
          n.node_id.c_str(), e2io::node_status_name(n.status), n.bearers, n.dl_mbps, n.ul_mbps,
          static_cast<double>(n.txbuf_bytes) / 1024.0, static_cast<double>(n.rxbuf_bytes) / 1024.0, n.inds_per_s,
          n.stored, n.dropped);
    }
    return s;
  }
  s = "\x1b[H\x1b[2J";
  add(s,
      "pkt-sm-ric  %s %s  up %.0f s  nodes %zu/%zu  stored %" PRIu64 "  queued %" PRIu64 "  dropped %" PRIu64
      "  refused %" PRIu64 "  turned away %" PRIu64 "%s\n\n",
      h.listen.c_str(), h.transport, h.up_s, h.nodes_up, h.nodes_known, sc.samples_stored, sc.samples_queued,
      sc.samples_dropped, h.refused, h.turned_away, sc.failed ? "  RECORDING STOPPED" : "");
  add(s, "%-24s %-5s %7s %10s %10s %10s %10s %7s %12s %9s\n", "node", "state", "bearers", "DL Mbit/s", "UL Mbit/s",
      "txbuf KiB", "rxbuf KiB", "ind/s", "stored", "drops");
  std::vector<top_bearer> top;
  for (auto const& n : snap.nodes) {
    add(s, "%-24.24s %-5s %7u %10.2f %10.2f %10.1f %10.1f %7.0f %12" PRIu64 " %9" PRIu64 "\n", n.node_id.c_str(),
        e2io::node_status_name(n.status), n.bearers, n.dl_mbps, n.ul_mbps,
        static_cast<double>(n.txbuf_bytes) / 1024.0, static_cast<double>(n.rxbuf_bytes) / 1024.0, n.inds_per_s,
        n.stored, n.dropped);
    for (auto const& b : n.bearer_list) top.push_back({&n.node_id, &b});
  }
  size_t const k = std::min<size_t>(top.size(), 8);
  std::partial_sort(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(k), top.end(),
                    [](top_bearer const& a, top_bearer const& b) {
                      return a.b->dl_mbps + a.b->ul_mbps > b.b->dl_mbps + b.b->ul_mbps;
                    });
  if (k > 0) {
    add(s, "\ntop %zu of %zu bearers by throughput\n%-24s %8s %4s %10s %10s %10s\n", k, top.size(), "node", "rnti",
        "rb", "DL Mbit/s", "UL Mbit/s", "txbuf KiB");
    for (size_t i = 0; i < k; ++i)
      add(s, "%-24.24s   0x%04" PRIX32 " %4u %10.2f %10.2f %10.1f\n", top[i].node->c_str(), top[i].b->rnti,
          top[i].b->rbid, top[i].b->dl_mbps, top[i].b->ul_mbps, static_cast<double>(top[i].b->txbuf_occ_bytes) / 1024.0);
  }
  return s;
}

view_writer::view_writer(int fd) : fd_(fd), t_([this] { run(); }) {}

view_writer::~view_writer()
{
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
  }
  cv_.notify_one();
  t_.join();
}

void view_writer::post(std::string frame)
{
  {
    std::lock_guard<std::mutex> g(m_);
    if (has_) ++replaced_;
    pending_ = std::move(frame);
    has_ = true;
  }
  cv_.notify_one();
}

uint64_t view_writer::replaced() const
{
  std::lock_guard<std::mutex> g(m_);
  return replaced_;
}

void view_writer::run()
{
  // Written without waiting, through a bounded buffer: a reader that stalls
  // loses whole frames (counted, and told once it reads again), and the
  // writer still ends when asked instead of hanging in write().
  pkt_common::out_sink sink(fd_, size_t{1} << 20, "pkt-sm-ric: ");
  std::unique_lock<std::mutex> lk(m_);
  for (;;) {
    cv_.wait_for(lk, std::chrono::milliseconds(sink.pending() > 0 ? 50 : 1000), [this] { return has_ || stop_; });
    if (has_) {
      std::string frame = std::move(pending_);
      has_ = false;
      lk.unlock();
      sink.put(frame);
      lk.lock();
    } else if (sink.pending() > 0) {
      lk.unlock();
      sink.flush();
      lk.lock();
    }
    if (stop_ && !has_) {
      lk.unlock();
      sink.drain(500);
      return;
    }
  }
}

}  // namespace ric
