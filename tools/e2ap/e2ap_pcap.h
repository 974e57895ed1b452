#ifndef PKT_SM_E2AP_PCAP_H
#define PKT_SM_E2AP_PCAP_H

/*
 * A capture of E2AP PDUs that Wireshark opens as is: every PDU is one record
 * of the exported-PDU link type, tagged with the "e2ap" dissector name and
 * the IPv4 addresses and TCP ports of the connection it travelled on.
 *
 * The writer owns its file; close() (or the destructor) flushes and closes
 * it. Not thread-safe: one writer per thread.
 */

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace e2ap {

struct pcap_endpoint {
  uint32_t ipv4 = 0;  // host order, 127.0.0.1 = 0x7f000001
  uint16_t port = 0;
};

class pcap_writer {
 public:
  // Creates (truncates) `path`. On failure returns nullptr and sets `error`
  // to one line naming the path and the reason.
  static std::unique_ptr<pcap_writer> open(std::string const& path, std::string& error);
  // No file of its own: the capture's bytes go to `out`, the file header
  // at once, then each record whole in one call, for an owner that must not
  // wait on its file (the programs write through a non-blocking sink).
  using sink = std::function<void(std::span<const uint8_t>)>;
  static std::unique_ptr<pcap_writer> open(sink out, std::string& error);
  ~pcap_writer();
  pcap_writer(pcap_writer const&) = delete;
  pcap_writer& operator=(pcap_writer const&) = delete;

  // One record holding `pdu`, stamped `unix_us` microseconds since the epoch.
  // Returns false once the file cannot be written (the error is kept).
  bool write(pcap_endpoint src, pcap_endpoint dst, int64_t unix_us, std::span<const uint8_t> pdu);
  bool flush();
  // Flushes and closes; further writes return false.
  bool close();
  std::string const& error() const { return error_; }

 private:
  pcap_writer() = default;
  struct impl;
  std::unique_ptr<impl> impl_;
  std::string error_;
};

}  // namespace e2ap

#endif
