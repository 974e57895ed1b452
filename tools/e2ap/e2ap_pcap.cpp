#include "e2ap_pcap.h"

#include <pcap/pcap.h>

#include <stdio.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

/*
 * Record layout (LINKTYPE_WIRESHARK_UPPER_PDU): a list of tags, each a
 * big-endian 16-bit type and 16-bit length followed by the value, closed by
 * the end tag (0, 0), then the PDU itself. The tags name the dissector
 * ("e2ap") and give the addresses and TCP ports, which Wireshark shows as
 * the packet's source and destination.
 */

namespace e2ap {

namespace {

constexpr int kLinkTypeUpperPdu = 252;
// libpcap's largest snapshot length; a PDU beyond it is cut in the capture
// (its original length is kept in the record header).
constexpr int kSnapLen = 262144;

constexpr uint16_t kTagEnd = 0;
constexpr uint16_t kTagProtoName = 12;
constexpr uint16_t kTagIpv4Src = 20;
constexpr uint16_t kTagIpv4Dst = 21;
constexpr uint16_t kTagPortType = 24;
constexpr uint16_t kTagSrcPort = 25;
constexpr uint16_t kTagDstPort = 26;
constexpr uint32_t kPortTypeTcp = 2;

void put16(std::vector<uint8_t>& b, uint32_t v)
{
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& b, uint32_t v)
{
  put16(b, v >> 16);
  put16(b, v & 0xffff);
}

void tag32(std::vector<uint8_t>& b, uint16_t tag, uint32_t v)
{
  put16(b, tag);
  put16(b, 4);
  put32(b, v);
}

}  // namespace

struct pcap_writer::impl {
  pcap_t* handle = nullptr;
  pcap_dumper_t* dumper = nullptr;
  std::vector<uint8_t> record;  // reused for every record
  std::string path;
  // The sink form: libpcap writes into `held` through a FILE of our own,
  // and each record is handed on whole.
  sink out;
  std::vector<uint8_t> held;
  void hand_on()
  {
    if (out && !held.empty()) out(held);
    held.clear();
  }
  static ssize_t held_write(void* cookie, char const* buf, size_t n)
  {
    auto* i = static_cast<impl*>(cookie);
    i->held.insert(i->held.end(), buf, buf + n);
    return static_cast<ssize_t>(n);
  }
};

std::unique_ptr<pcap_writer> pcap_writer::open(sink out, std::string& error)
{
  std::unique_ptr<pcap_writer> w(new pcap_writer());
  w->impl_ = std::make_unique<impl>();
  w->impl_->path = "capture";
  w->impl_->out = std::move(out);
  w->impl_->handle = pcap_open_dead(kLinkTypeUpperPdu, kSnapLen);
  cookie_io_functions_t io{};
  io.write = impl::held_write;
  FILE* f = w->impl_->handle != nullptr ? fopencookie(w->impl_.get(), "w", io) : nullptr;
  if (f == nullptr) {
    error = "cannot set up a capture";
    return nullptr;
  }
  // Unbuffered: every byte libpcap writes is in `held` when it returns.
  setvbuf(f, nullptr, _IONBF, 0);
  w->impl_->dumper = pcap_dump_fopen(w->impl_->handle, f);
  if (w->impl_->dumper == nullptr) {
    error = std::string("capture: ") + pcap_geterr(w->impl_->handle);
    fclose(f);
    return nullptr;
  }
  w->impl_->hand_on();
  return w;
}

std::unique_ptr<pcap_writer> pcap_writer::open(std::string const& path, std::string& error)
{
  std::unique_ptr<pcap_writer> w(new pcap_writer());
  w->impl_ = std::make_unique<impl>();
  w->impl_->path = path;
  w->impl_->handle = pcap_open_dead(kLinkTypeUpperPdu, kSnapLen);
  if (w->impl_->handle == nullptr) {
    error = path + ": cannot set up a capture";
    return nullptr;
  }
  w->impl_->dumper = pcap_dump_open(w->impl_->handle, path.c_str());
  if (w->impl_->dumper == nullptr) {
    error = path + ": " + pcap_geterr(w->impl_->handle);
    return nullptr;
  }
  return w;
}

pcap_writer::~pcap_writer()
{
  if (impl_) {
    close();
    if (impl_->handle != nullptr) pcap_close(impl_->handle);
  }
}

bool pcap_writer::write(pcap_endpoint src, pcap_endpoint dst, int64_t unix_us, std::span<const uint8_t> pdu)
{
  if (!impl_ || impl_->dumper == nullptr || !error_.empty()) return false;
  std::vector<uint8_t>& r = impl_->record;
  r.clear();
  put16(r, kTagProtoName);
  put16(r, 4);
  r.insert(r.end(), {'e', '2', 'a', 'p'});
  tag32(r, kTagIpv4Src, src.ipv4);
  tag32(r, kTagIpv4Dst, dst.ipv4);
  tag32(r, kTagPortType, kPortTypeTcp);
  tag32(r, kTagSrcPort, src.port);
  tag32(r, kTagDstPort, dst.port);
  put16(r, kTagEnd);
  put16(r, 0);
  r.insert(r.end(), pdu.begin(), pdu.end());

  pcap_pkthdr h{};
  int64_t sec = unix_us >= 0 ? unix_us / 1000000 : (unix_us - 999999) / 1000000;
  h.ts.tv_sec = static_cast<decltype(h.ts.tv_sec)>(sec);
  h.ts.tv_usec = static_cast<decltype(h.ts.tv_usec)>(unix_us - sec * 1000000);
  h.len = static_cast<bpf_u_int32>(r.size());
  h.caplen = static_cast<bpf_u_int32>(r.size() < size_t{kSnapLen} ? r.size() : size_t{kSnapLen});
  pcap_dump(reinterpret_cast<u_char*>(impl_->dumper), &h, r.data());
  impl_->hand_on();
  if (std::ferror(pcap_dump_file(impl_->dumper)) != 0) {
    error_ = impl_->path + ": write failed";
    return false;
  }
  return true;
}

bool pcap_writer::flush()
{
  if (!impl_ || impl_->dumper == nullptr) return false;
  if (pcap_dump_flush(impl_->dumper) != 0 && error_.empty()) error_ = impl_->path + ": " + std::strerror(errno);
  return error_.empty();
}

bool pcap_writer::close()
{
  if (!impl_ || impl_->dumper == nullptr) return false;
  bool ok = flush();
  pcap_dump_close(impl_->dumper);
  impl_->dumper = nullptr;
  return ok;
}

}  // namespace e2ap
