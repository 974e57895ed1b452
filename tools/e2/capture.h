#ifndef PKT_SM_E2_CAPTURE_H
#define PKT_SM_E2_CAPTURE_H

/*
 * --pcap FILE of both programs: every E2AP PDU sent and received, with the
 * two ends' addresses and ports and the time, through the codec's capture
 * writer (one exported-PDU record per PDU, tagged for the e2ap dissector).
 * A write failure stops the capture with one line and nothing else: the
 * programs serve on.
 */

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "e2ap/e2ap_pcap.h"

namespace e2io {

class capture {
 public:
  // Creates (truncates) path; nullptr with *err set on failure.
  static std::unique_ptr<capture> open(std::string const& path, std::string* err);
  // from -> to; false once the file failed (the first failure is in error()).
  bool record(sockaddr_in const& from, sockaddr_in const& to, std::span<uint8_t const> pdu);
  void close();
  std::string const& error() const { return error_; }
  bool failed() const { return failed_; }

 private:
  std::unique_ptr<e2ap::pcap_writer> w_;
  std::string error_;
  bool failed_ = false;
};

}  // namespace e2io

#endif
