#ifndef PKT_SM_E2_CAPTURE_H
#define PKT_SM_E2_CAPTURE_H

/*
 * --pcap FILE of both programs: every E2AP PDU sent and received, with the
 * two ends' addresses and ports and the time, through the codec's capture
 * writer (one exported-PDU record per PDU, tagged for the e2ap dissector).
 *
 * The file is written through the same non-blocking sink as the log
 * (common/out_sink.h), in runs of whole records (64 KiB or 100 ms at most),
 * so that it never holds the loop: a pipe whose reader stalls (a stuck
 * tshark) costs whole packets, counted and said once, never a turn of the
 * loop. A pipe without a reader is refused at open (opening
 * it would wait for one). A write failure (disk full, the reader gone)
 * stops the capture with one line; the programs serve on. Lines go to the
 * programs' log (common/log_line.h).
 */

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/out_sink.h"
#include "e2ap/e2ap_pcap.h"

namespace e2io {

class capture {
 public:
  // Creates (truncates) path, or opens the pipe it names; nullptr with *err
  // set on failure.
  static std::unique_ptr<capture> open(std::string const& path, std::string* err);
  ~capture();
  capture(capture const&) = delete;
  capture& operator=(capture const&) = delete;

  // from -> to; false once the capture failed, or when this packet was
  // dropped because the reader stalls.
  bool record(sockaddr_in const& from, sockaddr_in const& to, std::span<uint8_t const> pdu);
  // Writes what the file takes now (the loop's tick, so that a reader that
  // catches up gets the tail without waiting for the next packet).
  void flush();
  // At exit: what is held gets at most a second; the drops are told.
  void close();
  std::string const& error() const { return error_; }
  bool failed() const { return failed_; }
  uint64_t dropped() const { return dropped_; }

 private:
  capture() = default;
  // The run of records held so far to the sink, or counted as dropped.
  void hand_on();
  void fail(std::string why);

  std::string path_;
  int fd_ = -1;
  std::unique_ptr<pkt_common::out_sink> sink_;
  std::unique_ptr<e2ap::pcap_writer> w_;
  std::string error_;
  bool failed_ = false;
  bool stall_told_ = false;
  bool closed_ = false;
  uint64_t records_ = 0, dropped_ = 0;
  std::string run_;  // whole records not yet handed to the sink
  uint64_t run_records_ = 0;
  int64_t run_since_ms_ = 0;
};

}  // namespace e2io

#endif
