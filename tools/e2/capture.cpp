/*
 * Converts both socket addresses to host byte order and passes them with each PDU and the wall
 * time to the pcap writer. The first failure latches failed_ and its text, and record refuses
 * everything after it.
 */
#include "e2/capture.h"

#include <arpa/inet.h>

#include "e2/loop.h"

namespace e2io {
namespace {

e2ap::pcap_endpoint endpoint_of(sockaddr_in const& a) { return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)}; }

}  // namespace

std::unique_ptr<capture> capture::open(std::string const& path, std::string* err)
{
  std::string e;
  auto w = e2ap::pcap_writer::open(path, e);
  if (w == nullptr) {
    *err = e;
    return nullptr;
  }
  auto c = std::unique_ptr<capture>(new capture());
  c->w_ = std::move(w);
  return c;
}

bool capture::record(sockaddr_in const& from, sockaddr_in const& to, std::span<uint8_t const> pdu)
{
  if (failed_) return false;
  if (!w_->write(endpoint_of(from), endpoint_of(to), wall_ms() * 1000, pdu)) {
    failed_ = true;
    error_ = w_->error();
    return false;
  }
  return true;
}

void capture::close()
{
  // The writer is closed even after an earlier failure; failed_ is tested last, so the first error
  // text survives.
  if (w_ != nullptr && !w_->close() && !failed_) {
    failed_ = true;
    error_ = w_->error();
  }
}

}  // namespace e2io
