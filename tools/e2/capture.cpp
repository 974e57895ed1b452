#include "e2/capture.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>

#include "common/clock.h"
#include "common/log_line.h"
#include "e2/loop.h"

namespace e2io {
namespace {

using pkt_common::log_line;

e2ap::pcap_endpoint endpoint_of(sockaddr_in const& a) { return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)}; }

// Held for a reader that stalls: beyond it, packets are dropped. Above the
// largest record (the writer cuts a PDU at 256 KiB).
constexpr size_t kHeldBytes = size_t{4} << 20;
constexpr int kDrainMs = 1000;
// Records are handed to the sink in runs of up to this many bytes or this
// age, as libpcap's own buffer did: one write per PDU would cost a system
// call per indication.
constexpr size_t kRunBytes = size_t{64} << 10;
constexpr int64_t kRunMs = 100;

}  // namespace

std::unique_ptr<capture> capture::open(std::string const& path, std::string* err)
{
  // Non-blocking from the start: a pipe without a reader fails with ENXIO
  // here instead of waiting for one.
  int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    *err =
        path + ": " +
        (errno == ENXIO ? std::string("a pipe with no reader; start its reader first") : std::string(strerror(errno)));
    return nullptr;
  }
  auto c = std::unique_ptr<capture>(new capture());
  c->path_ = path;
  c->fd_ = fd;
  c->sink_ = std::make_unique<pkt_common::out_sink>(fd, kHeldBytes, "");
  std::string e;
  capture* raw = c.get();
  c->w_ = e2ap::pcap_writer::open(
      [raw](std::span<uint8_t const> b) {
        if (raw->failed_) return;
        if (raw->run_.empty()) raw->run_since_ms_ = pkt_common::monotonic_ms();
        raw->run_.append(reinterpret_cast<char const*>(b.data()), b.size());
        ++raw->run_records_;
      },
      e);
  if (c->w_ != nullptr) c->hand_on();  // the file header at once
  if (c->w_ == nullptr || c->failed_) {
    *err = path + ": " + (c->failed_ ? c->error_ : e);
    return nullptr;
  }
  return c;
}

capture::~capture()
{
  close();
  if (fd_ >= 0) ::close(fd_);
}

void capture::hand_on()
{
  if (run_.empty() || failed_) return;
  bool const taken = sink_->put(run_);
  uint64_t const records = run_records_;
  run_.clear();
  run_records_ = 0;
  if (taken) return;
  if (sink_->broken()) {
    fail(strerror(sink_->error()));
    return;
  }
  dropped_ += records;
  if (!stall_told_) {
    stall_told_ = true;
    log_line("--pcap %s: its reader does not keep up; packets are dropped (counted) until it reads again",
             path_.c_str());
  }
}

void capture::fail(std::string why)
{
  if (failed_) return;
  failed_ = true;
  error_ = path_ + ": " + why;
  log_line("--pcap %s: %s; the capture stops, the program serves on", path_.c_str(), why.c_str());
}

bool capture::record(sockaddr_in const& from, sockaddr_in const& to, std::span<uint8_t const> pdu)
{
  if (failed_ || closed_) return false;
  uint64_t const dropped = dropped_;
  ++records_;
  if (!w_->write(endpoint_of(from), endpoint_of(to), pkt_common::wall_ms() * 1000, pdu) && !failed_) fail(w_->error());
  if (run_.size() >= kRunBytes || pkt_common::monotonic_ms() - run_since_ms_ >= kRunMs) hand_on();
  return !failed_ && dropped_ == dropped;
}

void capture::flush()
{
  if (failed_ || closed_) return;
  hand_on();
  sink_->flush();
  if (sink_->broken()) fail(strerror(sink_->error()));
}

void capture::close()
{
  if (closed_ || sink_ == nullptr) return;
  closed_ = true;
  w_->close();
  hand_on();
  if (!failed_) {
    sink_->drain(kDrainMs);
    if (sink_->broken()) fail(strerror(sink_->error()));
  }
  if (dropped_ > 0)
    log_line("--pcap %s: %" PRIu64 " of %" PRIu64 " packets dropped while its reader stalled", path_.c_str(), dropped_,
             records_);
}

}  // namespace e2io
