#include "e2/transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/sctp.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <vector>

namespace e2io {
namespace {

int protocol_of(transport t) { return t == transport::sctp ? IPPROTO_SCTP : IPPROTO_TCP; }

// Reads errno at the time of the call, so the error paths below build their text before close(),
// which may change errno.
std::string errno_text(std::string const& what) { return what + ": " + strerror(errno); }

// The options every SCTP socket of the programs carries, set before bind
// or connect: the buffer sizes and the stream counts go into the INIT and
// INIT ACK, and an accepted socket inherits them all from its listener.
// docs/deployment.md explains each choice.
void prepare_sctp(int fd)
{
  int const one = 1;
  // Each PDU goes out as soon as it is queued: E2AP sends one message when
  // it has one, and an indication waiting for the next would be late.
  setsockopt(fd, IPPROTO_SCTP, SCTP_NODELAY, &one, sizeof(one));
  // Buffers: the receiver's must hold what the sender may have in flight
  // (at most its send buffer) as the kernel counts it, which on loopback's
  // 64 KiB packets is about twice the data; short of that, arriving chunks
  // are discarded and wait for retransmission, and a PDU stuck behind a
  // retransmission timer stalls the association for seconds. So the receive
  // buffer is four times the send buffer: asked for past net.core.rmem_max
  // where the program may (CAP_NET_ADMIN), else capped there by the kernel
  // (docs/deployment.md: raise it for nodes of thousands of bearers).
  int const snd = kSctpSendBufferBytes, rcv = 4 * kSctpSendBufferBytes;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &snd, sizeof(snd)) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof(snd));
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof(rcv)) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
  // E2AP's non-UE-associated signalling, which is all of it, has one pair
  // of streams; a second inbound one is taken from a peer that asks.
  sctp_initmsg init{};
  init.sinit_num_ostreams = 1;
  init.sinit_max_instreams = 2;
  init.sinit_max_attempts = 4;
  init.sinit_max_init_timeo = 2000;
  setsockopt(fd, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof(init));
  // The PPID of each read (checked: E2AP is 70), the association's changes
  // (the only way the end of a SHUTDOWN this side started is seen) and the
  // peer's SHUTDOWN.
  sctp_event_subscribe ev{};
  ev.sctp_data_io_event = 1;
  ev.sctp_association_event = 1;
  ev.sctp_shutdown_event = 1;
  setsockopt(fd, IPPROTO_SCTP, SCTP_EVENTS, &ev, sizeof(ev));
  // A PDU larger than the receive window is handed up in parts from 64 KiB
  // on (each read without MSG_EOR until its last), so the window reopens
  // as the program reads rather than only when the whole PDU is in.
  uint32_t const pd_point = 64 << 10;
  setsockopt(fd, IPPROTO_SCTP, SCTP_PARTIAL_DELIVERY_POINT, &pd_point, sizeof(pd_point));
  // Every packet is acknowledged at once. With the default (every second
  // packet, else after 200 ms) and a window that admits one 64 KiB
  // fragment of a large indication at a time (loopback's MTU), each
  // fragment waited the whole 200 ms for its SACK: a 1,024-bearer node
  // got one indication through every ~0.6 s.
  sctp_sack_info sack{};
  sack.sack_assoc_id = 0;
  sack.sack_delay = 0;
  sack.sack_freq = 1;
  setsockopt(fd, IPPROTO_SCTP, SCTP_DELAYED_SACK, &sack, sizeof(sack));
  // A path that stops answering is noticed within seconds, not minutes:
  // heartbeats every 2 s, a path given up after 3 misses (the other
  // addresses of a multi-homed peer then carry the traffic), the
  // association after 8. Retransmissions are at most 1 s apart (the
  // default backs off to 60 s): a PDU whose chunk a busy receiver dropped
  // waits that long at worst, within the RIC's 2 s for delete answers.
  sctp_rtoinfo rto{};
  rto.srto_initial = 1000;
  rto.srto_min = 200;
  rto.srto_max = 1000;
  setsockopt(fd, IPPROTO_SCTP, SCTP_RTOINFO, &rto, sizeof(rto));
  sctp_paddrparams pp{};
  pp.spp_hbinterval = 2000;
  pp.spp_pathmaxrxt = 3;
  pp.spp_flags = SPP_HB_ENABLE;
  setsockopt(fd, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof(pp));
  sctp_assocparams ap{};
  ap.sasoc_asocmaxrxt = 8;
  setsockopt(fd, IPPROTO_SCTP, SCTP_ASSOCINFO, &ap, sizeof(ap));
}

class socket_channel : public channel {
 public:
  explicit socket_channel(int fd) : fd_(fd) {}
  ~socket_channel() override { close(fd_); }
  int fd() const override { return fd_; }
  void shutdown_write() override { shutdown(fd_, SHUT_WR); }

 protected:
  static io_result from_errno()
  {
    io_result r;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      r.k = io_result::kind::again;
    else {
      r.k = io_result::kind::failed;
      r.err = errno;
    }
    return r;
  }
  int fd_;
};

class tcp_channel final : public socket_channel {
 public:
  using socket_channel::socket_channel;
  bool preserves_messages() const override { return false; }
  io_result read(std::span<uint8_t> into) override
  {
    for (;;) {
      // into must not be empty: recv with no room also returns 0, which would be reported as
      // closed.
      ssize_t const n = recv(fd_, into.data(), into.size(), 0);
      if (n > 0) return {io_result::kind::ok, static_cast<size_t>(n), false, 0};
      if (n == 0) return {io_result::kind::closed, 0, false, 0};
      if (errno != EINTR) return from_errno();
    }
  }
  io_result write(std::span<iovec const> parts) override
  {
    msghdr m{};
    // The cast is needed because msghdr has no const form; sendmsg only reads the parts.
    m.msg_iov = const_cast<iovec*>(parts.data());
    m.msg_iovlen = parts.size();
    for (;;) {
      // Without MSG_NOSIGNAL a write after the peer has gone would raise SIGPIPE, which by default
      // ends the program. n may be less than the total of the parts, and the caller then has to
      // send the rest later.
      ssize_t const n = sendmsg(fd_, &m, MSG_NOSIGNAL);
      if (n >= 0) return {io_result::kind::ok, static_cast<size_t>(n), false, 0};
      if (errno != EINTR) return from_errno();
    }
  }
};

// One-to-one SCTP: recvmsg reports MSG_EOR on the last bytes of a user
// message and, with the data I/O event subscribed (prepare_sctp), each
// read's stream and PPID in an SCTP_SNDRCV control message; sendmsg of a
// whole PDU is atomic on a non-blocking socket (it queues all of it or
// returns EAGAIN), with PPID and stream in the same control message.
//
// Notifications arrive in the data's own order among the reads. The end of
// the association is what they are read for: the initiator of a graceful
// SHUTDOWN (an agent whose run is over) learns it is complete only from
// SCTP_SHUTDOWN_COMP, since its socket is never marked read-shut the way
// the receiving side's is.
class sctp_channel final : public socket_channel {
 public:
  using socket_channel::socket_channel;
  bool preserves_messages() const override { return true; }
  io_result read(std::span<uint8_t> into) override
  {
    for (;;) {
      iovec v{into.data(), into.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(sctp_sndrcvinfo))];
      msghdr m{};
      m.msg_iov = &v;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof(control);
      ssize_t const n = recvmsg(fd_, &m, 0);
      if (n > 0) {
        if ((m.msg_flags & MSG_NOTIFICATION) != 0)
          return on_notification(into.first(static_cast<size_t>(n)), m.msg_flags);
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
          if (c->cmsg_level != IPPROTO_SCTP || c->cmsg_type != SCTP_SNDRCV) continue;
          sctp_sndrcvinfo info;
          memcpy(&info, CMSG_DATA(c), sizeof(info));
          uint32_t const ppid = ntohl(info.sinfo_ppid);
          // 0 is "unspecified" (RFC 9260): taken, as E2AP is all this
          // association carries; any other protocol's id is not.
          if (ppid != kE2apPpid && ppid != 0) {
            io_result r;
            r.k = io_result::kind::foreign;
            r.ppid = ppid;
            return r;
          }
        }
        return {io_result::kind::ok, static_cast<size_t>(n), (m.msg_flags & MSG_EOR) != 0, 0};
      }
      if (n == 0) return {io_result::kind::closed, 0, false, 0};
      if (errno != EINTR) return from_errno();
    }
  }

 private:
  // A notification read whole (they are a few dozen bytes; a longer one's
  // tail is skipped with it): the association's end is the channel's
  // close, everything else is nothing to deliver.
  io_result on_notification(std::span<uint8_t const> n, int flags)
  {
    io_result r;  // ok, no bytes
    if (skipping_) {
      skipping_ = (flags & MSG_EOR) == 0;
      return r;
    }
    skipping_ = (flags & MSG_EOR) == 0;
    sctp_notification note{};
    memcpy(&note, n.data(), std::min(n.size(), sizeof(note)));
    if (n.size() < sizeof(note.sn_header) || note.sn_header.sn_type != SCTP_ASSOC_CHANGE ||
        n.size() < sizeof(sctp_assoc_change))
      return r;
    switch (note.sn_assoc_change.sac_state) {
      case SCTP_SHUTDOWN_COMP: r.k = io_result::kind::closed; break;
      case SCTP_COMM_LOST:
      case SCTP_CANT_STR_ASSOC:
        r.k = io_result::kind::failed;
        r.err = ECONNRESET;
        break;
      default: break;
    }
    return r;
  }
  bool skipping_ = false;

 public:
  io_result write(std::span<iovec const> parts) override
  {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(sctp_sndrcvinfo))] = {};
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(parts.data());
    m.msg_iovlen = parts.size();
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_SCTP;
    c->cmsg_type = SCTP_SNDRCV;
    c->cmsg_len = CMSG_LEN(sizeof(sctp_sndrcvinfo));
    sctp_sndrcvinfo info{};
    info.sinfo_stream = 0;
    info.sinfo_ppid = htonl(kE2apPpid);
    memcpy(CMSG_DATA(c), &info, sizeof(info));
    for (;;) {
      ssize_t const n = sendmsg(fd_, &m, MSG_NOSIGNAL);
      if (n >= 0) return {io_result::kind::ok, static_cast<size_t>(n), false, 0};
      if (errno != EINTR) return from_errno();
    }
  }
};

}  // namespace

char const* transport_name(transport t) { return t == transport::sctp ? "sctp" : "tcp"; }

bool parse_transport_choice(std::string_view s, transport_choice* out)
{
  if (s == "tcp")
    *out = transport_choice::tcp;
  else if (s == "sctp")
    *out = transport_choice::sctp;
  else if (s == "auto")
    *out = transport_choice::automatic;
  else
    return false;
  return true;
}

bool sctp_available()
{
  // Opening a socket is the test, since building against the SCTP headers says nothing of the
  // running kernel.
  int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_SCTP);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool resolve_transport(transport_choice c, transport* out, std::string* err)
{
  switch (c) {
    case transport_choice::tcp: *out = transport::tcp; return true;
    case transport_choice::automatic: *out = sctp_available() ? transport::sctp : transport::tcp; return true;
    case transport_choice::sctp:
      if (!sctp_available()) {
        *err = "this kernel offers no SCTP (socket(IPPROTO_SCTP) refused); use --transport tcp or auto";
        return false;
      }
      *out = transport::sctp;
      return true;
  }
  return false;
}

bool parse_endpoint(std::string_view s, sockaddr_in* out, bool allow_port0, std::string* err)
{
  // "PORT" and ":PORT" are loopback, as for --http: the safe place to listen
  // and the usual place to connect on one machine.
  size_t const colon = s.rfind(':');
  std::string const host =
      colon == std::string_view::npos || colon == 0 ? "127.0.0.1" : std::string(s.substr(0, colon));
  std::string_view const port_text = colon == std::string_view::npos ? s : s.substr(colon + 1);
  unsigned port = 0;
  auto const [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || (port == 0 && !allow_port0)) {
    *err = colon == std::string_view::npos ? "expected ADDR:PORT or PORT, got '" + std::string(s) + "'"
                                           : "bad port in '" + std::string(s) + "'";
    return false;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    *err = "bad IPv4 address in '" + std::string(s) + "'";
    return false;
  }
  *out = a;
  return true;
}

bool parse_endpoints(std::string_view s, std::vector<sockaddr_in>* out, bool allow_port0, std::string* err)
{
  size_t const colon = s.rfind(':');
  std::string_view const hosts = colon == std::string_view::npos ? std::string_view() : s.substr(0, colon);
  if (hosts.find(',') == std::string_view::npos) {
    sockaddr_in a{};
    if (!parse_endpoint(s, &a, allow_port0, err)) return false;
    out->assign(1, a);
    return true;
  }
  std::string_view const port = s.substr(colon);  // ":PORT"
  std::vector<sockaddr_in> all;
  for (size_t from = 0; from <= hosts.size();) {
    size_t const comma = std::min(hosts.find(',', from), hosts.size());
    std::string_view const host = hosts.substr(from, comma - from);
    if (host.empty()) {
      *err = "an empty address in '" + std::string(s) + "'";
      return false;
    }
    sockaddr_in a{};
    if (!parse_endpoint(std::string(host) + std::string(port), &a, allow_port0, err)) return false;
    for (sockaddr_in const& b : all)
      if (b.sin_addr.s_addr == a.sin_addr.s_addr) {
        *err = "address " + std::string(host) + " given twice in '" + std::string(s) + "'";
        return false;
      }
    all.push_back(a);
    from = comma + 1;
  }
  if (all.size() > kMaxAddresses) {
    // Appends, not "..." + std::string: GCC 12 at -O3 on 32-bit ARM takes
    // the prepend for an overlapping copy (-Werror=restrict).
    *err =
        std::string("more than ").append(std::to_string(kMaxAddresses)).append(" addresses in '").append(s).append("'");
    return false;
  }
  *out = std::move(all);
  return true;
}

std::string endpoints_name(std::span<sockaddr_in const> a)
{
  if (a.empty()) return "?";
  std::string n;
  for (sockaddr_in const& x : a) {
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &x.sin_addr, ip, sizeof(ip));
    // Appends, not "," + ip: GCC 12 at -O3 takes the prepend for an
    // overlapping copy (-Werror=restrict).
    if (!n.empty()) n += ',';
    n += ip;
  }
  return n + ":" + std::to_string(ntohs(a[0].sin_port));
}

std::string endpoint_name(sockaddr_in const& a)
{
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

sockaddr_in local_address(int fd)
{
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  // A failure or another address family gives the zeroed address, never a half-filled one.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) a = sockaddr_in{};
  return a;
}

sockaddr_in peer_address(int fd)
{
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) a = sockaddr_in{};
  return a;
}

int listen_on(sockaddr_in const& at, transport t, std::string* err) { return listen_on(std::span(&at, 1), t, err); }

int listen_on(std::span<sockaddr_in const> at, transport t, std::string* err)
{
  if (at.empty() || (at.size() > 1 && t != transport::sctp)) {
    *err = at.empty() ? "no address" : "several addresses are for SCTP only (multi-homing); TCP listens on one";
    return -1;
  }
  int const fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol_of(t));
  if (fd < 0) {
    *err = errno_text("socket");
    return -1;
  }
  if (t == transport::sctp) prepare_sctp(fd);
  // A restarted RIC binds again at once, past the old connections' TIME_WAIT.
  int const one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<sockaddr const*>(&at[0]), sizeof(at[0])) != 0) {
    *err = errno_text("bind " + endpoint_name(at[0]));
    close(fd);
    return -1;
  }
  if (at.size() > 1) {
    // The others on the port the first got (the kernel's pick for port 0).
    std::vector<sockaddr_in> more(at.begin() + 1, at.end());
    for (sockaddr_in& a : more) a.sin_port = local_address(fd).sin_port;
    if (setsockopt(fd, IPPROTO_SCTP, SCTP_SOCKOPT_BINDX_ADD, more.data(),
                   static_cast<socklen_t>(more.size() * sizeof(sockaddr_in))) != 0) {
      *err = errno_text("bind " + endpoints_name(more));
      close(fd);
      return -1;
    }
  }
  if (listen(fd, 512) != 0) {
    *err = errno_text("listen");
    close(fd);
    return -1;
  }
  return fd;
}

int start_connect(sockaddr_in const& at, transport t, std::string* err)
{
  return start_connect(std::span(&at, 1), t, err);
}

int start_connect(std::span<sockaddr_in const> at, transport t, std::string* err)
{
  if (at.empty() || (at.size() > 1 && t != transport::sctp)) {
    *err = at.empty() ? "no address" : "several addresses are for SCTP only (multi-homing); TCP connects to one";
    return -1;
  }
  int const fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol_of(t));
  if (fd < 0) {
    *err = errno_text("socket");
    return -1;
  }
  if (t == transport::sctp) prepare_sctp(fd);
  int rc = 0;
  if (at.size() == 1) {
    rc = connect(fd, reinterpret_cast<sockaddr const*>(&at[0]), sizeof(at[0]));
  } else {
    // sctp_connectx without libsctp: the packed addresses to one association
    // (the call returns its id; EINPROGRESS as for connect).
    rc = setsockopt(fd, IPPROTO_SCTP, SCTP_SOCKOPT_CONNECTX, at.data(),
                    static_cast<socklen_t>(at.size() * sizeof(sockaddr_in)));
    if (rc > 0) rc = 0;
  }
  if (rc != 0 && errno != EINPROGRESS) {
    *err = errno_text("connect " + endpoints_name(at));
    close(fd);
    return -1;
  }
  return fd;
}

int connect_error(int fd)
{
  int so_error = 0;
  socklen_t len = sizeof(so_error);
  // Reading SO_ERROR also clears it, so a second call would report 0 for a connect that failed.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return errno;
  return so_error;
}

void set_low_latency(int fd, transport t)
{
  int const one = 1;
  if (t == transport::tcp)
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  else
    setsockopt(fd, IPPROTO_SCTP, SCTP_NODELAY, &one, sizeof(one));
}

void delay_acks(int fd, transport t)
{
  int const zero = 0;
  if (t == transport::tcp) setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &zero, sizeof(zero));
}

void put_length_prefix(uint8_t out[kLengthPrefixLen], uint32_t pdu_len)
{
  // Most significant octet first: 300 becomes 00 00 01 2C.
  out[0] = static_cast<uint8_t>(pdu_len >> 24);
  out[1] = static_cast<uint8_t>(pdu_len >> 16);
  out[2] = static_cast<uint8_t>(pdu_len >> 8);
  out[3] = static_cast<uint8_t>(pdu_len);
}

prefix_result read_length_prefix(std::span<uint8_t const> in, size_t cap)
{
  if (in.size() < kLengthPrefixLen) return {prefix_status::need_more, 0};
  // The octets are widened before the shift, as shifting a promoted octet by 24 could overflow
  // int. The prefix is not consumed: the caller has to skip the 4 octets itself.
  uint32_t const len = uint32_t{in[0]} << 24 | uint32_t{in[1]} << 16 | uint32_t{in[2]} << 8 | uint32_t{in[3]};
  if (len == 0) return {prefix_status::empty, 0};
  if (len > cap) return {prefix_status::too_big, len};
  return {prefix_status::pdu, len};
}

std::unique_ptr<channel> make_channel(int fd, transport t)
{
  if (t == transport::sctp) return std::make_unique<sctp_channel>(fd);
  return std::make_unique<tcp_channel>(fd);
}

}  // namespace e2io
