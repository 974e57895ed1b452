#ifndef PKT_SM_TRANSPORT_H
#define PKT_SM_TRANSPORT_H

/*
 * Sockets of the deployment's programs: SCTP (one-to-one, SOCK_STREAM) where
 * the kernel offers it, TCP otherwise, both carrying e2_frame frames. Every
 * descriptor made here is non-blocking and close-on-exec and belongs to the
 * caller, who closes it.
 */

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace e2net {

enum class transport { tcp, sctp };
enum class transport_choice { tcp, sctp, automatic };

char const* transport_name(transport t);

// "sctp", "tcp" or "auto".
bool parse_transport_choice(std::string_view s, transport_choice* out);

// Whether this kernel lets a program open an SCTP stream socket.
bool sctp_available();

// The transport a choice comes to on this machine: auto takes SCTP where the
// kernel offers it. False (and *err set) when SCTP is asked for and absent.
bool resolve_transport(transport_choice c, transport* out, std::string* err);

// "A.B.C.D:PORT" (IPv4, numeric). Port 0 is accepted only when allow_port0
// (a listener the kernel picks the port for).
bool parse_endpoint(std::string_view s, sockaddr_in* out, bool allow_port0, std::string* err);

std::string endpoint_name(sockaddr_in const& a);

// The local and remote ends of a connected or bound socket as "ip:port".
std::string local_name(int fd);
std::string peer_name(int fd);

// A listening socket on at. Returns -1 and sets *err on failure.
int listen_on(sockaddr_in const& at, transport t, std::string* err);

// Connects to at within timeout_ms. Returns the connected socket, or -1 and
// sets *err.
int connect_to(sockaddr_in const& at, transport t, int timeout_ms, std::string* err);

// Low latency on a connected socket (Nagle off); best effort.
void set_low_latency(int fd, transport t);

// Bytes waiting to be written to one socket, front first.
class out_queue {
 public:
  std::vector<uint8_t>& tail() { return buf_; }  // append frames here
  size_t pending() const { return buf_.size() - off_; }
  // Bytes written so far, ever: a frame is on its way once this passes the
  // position its last byte had in the queue (written() + pending() after the
  // append).
  uint64_t written() const { return written_; }

  enum class status { done, blocked, failed };
  // Writes what the socket takes now.
  status flush(int fd);
  void clear();

 private:
  std::vector<uint8_t> buf_;
  size_t off_ = 0;  // buf_[0, off_) is written
  uint64_t written_ = 0;
};

// The node ids the RIC accepts at E2 setup and an agent may be given:
// 1 to kMaxNodeId bytes of printable ASCII without spaces. They end up in
// log lines, the live view and the store, so nothing else gets through.
inline constexpr size_t kMaxNodeId = 64;
bool valid_node_id(std::string_view s);

// A whole decimal number in [lo, hi], nothing before or after it.
bool parse_u64(char const* s, uint64_t lo, uint64_t hi, uint64_t* out);

// SIGINT and SIGTERM stop both programs through their event loop. Blocked
// in main before any thread starts (the store's writers), so that no thread
// takes a stop signal's default action; the loop then reads them from the
// descriptor stop_signal_fd returns (non-blocking, close-on-exec, -1 on
// failure).
void block_stop_signals();
int stop_signal_fd();

int64_t wall_ms();       // CLOCK_REALTIME, ms since the epoch
int64_t monotonic_ms();  // CLOCK_MONOTONIC

}  // namespace e2net

#endif
