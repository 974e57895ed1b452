#include "e2ap_pcap.h"

namespace e2ap {

struct pcap_writer::impl {};
pcap_writer::~pcap_writer() = default;
std::unique_ptr<pcap_writer> pcap_writer::open(const std::string& path, std::string& error) {
  error = path + ": not implemented yet";
  return nullptr;
}
bool pcap_writer::write(pcap_endpoint, pcap_endpoint, int64_t, std::span<const uint8_t>) { return false; }
bool pcap_writer::flush() { return false; }
bool pcap_writer::close() { return false; }

}  // namespace e2ap
