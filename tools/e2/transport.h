#ifndef PKT_SM_E2_TRANSPORT_H
#define PKT_SM_E2_TRANSPORT_H

/*
 * Sockets of the deployment's programs and the one seam between a socket and
 * the E2AP PDUs above it.
 *
 * SCTP is E2AP's transport: one PDU per SCTP user message, payload protocol
 * id 70, stream 0; the RIC listens on 36421 by default. Where the kernel has
 * no SCTP (this machine and the CI refuse socket(IPPROTO_SCTP)), the programs
 * run TCP, and since E2AP defines no mapping onto a byte stream, each PDU is
 * preceded by its length as 4 bytes, big-endian: this project's own framing,
 * chosen over the PDUs' own APER length because a receiver can check it
 * before the body arrives and resynchronising needs no decoder.
 *
 * A channel moves bytes between one socket and its connection; everything
 * above it (input assembly, output queue, sessions) is the same for both
 * transports. It is also where a TLS layer would go: a channel over a
 * channel, bytes in and bytes out.
 *
 * Every descriptor made here is non-blocking and close-on-exec.
 */

#include <netinet/in.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace e2io {

inline constexpr uint16_t kE2apPort = 36421;
inline constexpr uint32_t kE2apPpid = 70;  // "E2-CP"
// Send buffer asked for on each SCTP socket (four 1,024-bearer indications);
// the receive buffer is four times it.
inline constexpr int kSctpSendBufferBytes = 1 << 20;

enum class transport { tcp, sctp };
enum class transport_choice { tcp, sctp, automatic };

char const* transport_name(transport t);
// "sctp", "tcp" or "auto".
bool parse_transport_choice(std::string_view s, transport_choice* out);
// Whether this kernel lets a program open an SCTP stream socket.
bool sctp_available();
// auto takes SCTP where the kernel offers it. False (and *err set) when SCTP
// is asked for and absent.
bool resolve_transport(transport_choice c, transport* out, std::string* err);

// "A.B.C.D:PORT" (IPv4, numeric). Port 0 only when allow_port0 (a listener
// the kernel picks the port for).
bool parse_endpoint(std::string_view s, sockaddr_in* out, bool allow_port0, std::string* err);
std::string endpoint_name(sockaddr_in const& a);
// "A.B.C.D[,A.B.C.D...]:PORT": one address, or several of one host for a
// multi-homed SCTP association, all on PORT (at most kMaxAddresses, none
// twice). Only port 0 when allow_port0.
inline constexpr size_t kMaxAddresses = 8;
bool parse_endpoints(std::string_view s, std::vector<sockaddr_in>* out, bool allow_port0, std::string* err);
// "A,B:PORT" (the port of the first).
std::string endpoints_name(std::span<sockaddr_in const> a);
// The ends of a bound or connected socket; zeroed when unknown.
sockaddr_in local_address(int fd);
sockaddr_in peer_address(int fd);

// A listening socket, or -1 with *err set. The caller owns it. Several
// addresses (SCTP only; TCP refuses them) are bound together
// (sctp_bindx): an association may then use any of them, and outlives any
// one going down. With port 0 the kernel picks one port for all.
int listen_on(sockaddr_in const& at, transport t, std::string* err);
int listen_on(std::span<sockaddr_in const> at, transport t, std::string* err);
// A socket connecting to at without waiting: connected or in progress.
// Watch it for EPOLLOUT, then ask connect_error. -1 with *err set when the
// attempt fails at once. The caller owns it. Several addresses of the peer
// (SCTP only) are given to the one association (sctp_connectx).
int start_connect(sockaddr_in const& at, transport t, std::string* err);
int start_connect(std::span<sockaddr_in const> at, transport t, std::string* err);
// 0 once a started connect succeeded, else its errno.
int connect_error(int fd);
void set_low_latency(int fd, transport t);
// A receiver that answers rarely (the RIC) acknowledges TCP data late
// instead of after every read: the kernel's delayed ACK, which it leaves
// after one delayed-ACK timeout, so this is repeated after each read that
// took bytes. An ACK per read is a segment sent per indication, and on
// loopback the sender's receive path runs in this thread too. No-op for
// SCTP, whose SACK timing is set once per socket (transport.cpp).
void delay_acks(int fd, transport t);

// --- The length prefix over TCP ---------------------------------------------

inline constexpr size_t kLengthPrefixLen = 4;

void put_length_prefix(uint8_t out[kLengthPrefixLen], uint32_t pdu_len);

enum class prefix_status {
  need_more,  // fewer than 4 bytes so far
  pdu,        // length holds the PDU's length, 1..cap
  empty,      // a zero length: no E2AP PDU is empty
  too_big,    // length above cap (length holds what was announced)
};
struct prefix_result {
  prefix_status status;
  uint32_t length;
};
// Reads the prefix at the front of in. Reads nothing past in.
prefix_result read_length_prefix(std::span<uint8_t const> in, size_t cap);

// --- Channels ---------------------------------------------------------------

struct io_result {
  // foreign: a message transport delivered a message of another protocol
  // (its PPID in ppid); nothing of it is delivered.
  enum class kind { ok, again, closed, failed, foreign };
  kind k = kind::ok;
  size_t n = 0;                 // bytes moved (ok)
  bool end_of_message = false;  // read, message transports: these bytes end a PDU
  int err = 0;                  // failed: the errno
  uint32_t ppid = 0;            // foreign
};

// What a channel that secures its bytes (TLS) knows of its handshake and
// its peer, for the host's words when a connection is refused; a plain
// socket knows none of it.
struct channel_security {
  bool secured = false;          // the channel authenticates and encrypts
  bool established = false;      // its handshake completed
  bool peer_plaintext = false;   // it failed: the peer answered without TLS
  bool refused_by_peer = false;  // it failed: the peer's alert refused this end (its certificate, most often)
  std::string own_name;          // the CN of this end's certificate
  std::string peer_name;         // the CN the peer's certificate proves, once verified
};

class channel {
 public:
  virtual ~channel() = default;
  virtual int fd() const = 0;
  // Whether the transport marks where each PDU ends (SCTP) or carries a byte
  // stream the length prefix cuts (TCP).
  virtual bool preserves_messages() const = 0;
  // Reads at most into.size() bytes.
  virtual io_result read(std::span<uint8_t> into) = 0;
  // Stream: writes what the socket takes now of parts, in order. Message:
  // sends parts as one PDU, all of it or nothing (again).
  virtual io_result write(std::span<iovec const> parts) = 0;
  // Half-close: no more writes from this end.
  virtual void shutdown_write() = 0;

  // Bytes of the channel's own that the socket has not taken yet (a TLS
  // handshake message, an alert). They are not in the connection's queue,
  // so the owner flushes them first and watches for EPOLLOUT while any are
  // left. A plain socket has none.
  virtual size_t pending_output() const { return 0; }
  // Writes what the socket takes of them now: ok once none is left, again
  // while some are, failed (err) when the socket fails.
  virtual io_result flush_pending() { return {}; }
  // Why the channel failed in a layer of its own, in words (an alert, a
  // certificate that does not verify): empty while it has not, and always
  // for a plain socket, whose failures an errno tells.
  virtual std::string failure() const { return {}; }
  virtual channel_security security() const { return {}; }
};

// The channel of a connected socket; it owns fd and closes it.
std::unique_ptr<channel> make_channel(int fd, transport t);

}  // namespace e2io

#endif
