/*
 * Turns transport choices and ADDR:PORT texts into values, opens the stream sockets that use them,
 * and queues the bytes written to those sockets. Resolving a choice, parsing an endpoint,
 * listening and connecting report failure as false or -1 with the reason in err, and leave no
 * descriptor open behind them. The two stop-signal functions share one signal set and have an
 * order: the signals must be blocked before the descriptor can receive them.
 */
#include "net/transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace e2net {
namespace {

// From the kernel's SCTP header, which a machine without libsctp-dev still
// has as linux/sctp.h; only this one option is needed.
constexpr int kSolSctp = 132;
constexpr int kSctpNodelay = 3;

int protocol_of(transport t) { return t == transport::sctp ? IPPROTO_SCTP : IPPROTO_TCP; }

std::string errno_text(char const* what)
{
  // Reads errno, so a caller builds this text before close() or another call can overwrite it.
  return std::string(what) + ": " + strerror(errno);
}

std::string name_of(sockaddr_in const& a)
{
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

char const* transport_name(transport t) { return t == transport::sctp ? "sctp" : "tcp"; }

bool parse_transport_choice(std::string_view s, transport_choice* out)
{
  if (s == "tcp") *out = transport_choice::tcp;
  else if (s == "sctp") *out = transport_choice::sctp;
  else if (s == "auto") *out = transport_choice::automatic;
  else return false;
  return true;
}

bool sctp_available()
{
  // The probe is the real call with the real arguments, so its answer covers a missing module as
  // well as a missing permission. The socket is closed at once; only the answer is kept.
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
      // An explicit sctp does not fall back to TCP, unlike auto: the caller gets an error it can
      // show.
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
  size_t const colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    *err = "expected ADDR:PORT, got '" + std::string(s) + "'";
    return false;
  }
  std::string const host(s.substr(0, colon));
  std::string_view const port_text = s.substr(colon + 1);
  unsigned port = 0;
  auto const [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is no digit, so end must reach the end of the
  // text: "80x" fails there, an empty port fails through ec, and "70000" fails the range test.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || (port == 0 && !allow_port0)) {
    *err = "bad port in '" + std::string(s) + "'";
    return false;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton takes dotted-quad text only; a host name or an empty host ends here. The result is
  // built in a local, so *out is untouched on failure.
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    *err = "bad IPv4 address in '" + std::string(s) + "'";
    return false;
  }
  *out = a;
  return true;
}

std::string endpoint_name(sockaddr_in const& a) { return name_of(a); }

std::string local_name(int fd)
{
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return "?";
  return name_of(a);
}

std::string peer_name(int fd)
{
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return "?";
  return name_of(a);
}

int listen_on(sockaddr_in const& at, transport t, std::string* err)
{
  int const fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol_of(t));
  if (fd < 0) {
    *err = errno_text("socket");
    return -1;
  }
  // A restarted RIC binds again at once, past the old connections' TIME_WAIT.
  int const one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<sockaddr const*>(&at), sizeof(at)) != 0) {
    *err = errno_text(("bind " + name_of(at)).c_str());
    close(fd);
    return -1;
  }
  if (listen(fd, 128) != 0) {
    *err = errno_text("listen");
    close(fd);
    return -1;
  }
  return fd;
}

int connect_to(sockaddr_in const& at, transport t, int timeout_ms, std::string* err)
{
  int const fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol_of(t));
  if (fd < 0) {
    *err = errno_text("socket");
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr const*>(&at), sizeof(at)) != 0) {
    // A non-blocking connect normally reports EINPROGRESS and finishes later; another errno is a
    // final refusal. A connect that succeeds at once skips the wait below.
    if (errno != EINPROGRESS) {
      *err = errno_text(("connect " + name_of(at)).c_str());
      close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int const n = poll(&p, 1, timeout_ms);
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    if (n <= 0) {
      *err = "connect " + name_of(at) + ": " + (n == 0 ? std::string("timed out") : std::string(strerror(errno)));
      close(fd);
      return -1;
    }
    // POLLOUT only says that the attempt is over, not that it worked. SO_ERROR holds the outcome,
    // and strerror must be given that value because errno was not set by the failed connect.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
      *err = "connect " + name_of(at) + ": " + strerror(so_error != 0 ? so_error : errno);
      close(fd);
      return -1;
    }
  }
  return fd;
}

void set_low_latency(int fd, transport t)
{
  int const one = 1;
  if (t == transport::tcp) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  else setsockopt(fd, kSolSctp, kSctpNodelay, &one, sizeof(one));
}

out_queue::status out_queue::flush(int fd)
{
  while (off_ < buf_.size()) {
    ssize_t const n = send(fd, buf_.data() + off_, buf_.size() - off_, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The socket's buffer is full: what is left stays queued, and the caller flushes again once
      // the socket is writable.
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return status::failed;
    }
    off_ += static_cast<size_t>(n);
    written_ += static_cast<uint64_t>(n);
  }
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
    return status::done;
  }
  // Keep the queue from growing at its front: move the rest down once the
  // written part is the larger.
  if (off_ > buf_.size() / 2) {
    // With 100 bytes queued and 60 written, the remaining 40 move to the front; with 40 written
    // nothing moves. Each move thus copies fewer bytes than were written since the last one.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
    off_ = 0;
  }
  return status::blocked;
}

void out_queue::clear()
{
  // Drops what is unsent but leaves written_ alone, since that counts bytes over the queue's whole
  // life.
  buf_.clear();
  off_ = 0;
}

int64_t wall_ms()
{
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

int64_t monotonic_ms()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

bool valid_node_id(std::string_view s)
{
  if (s.empty() || s.size() > kMaxNodeId) return false;
  // The range leaves out space (0x20), control characters and DEL (0x7f). Bytes from 0x80 up fail
  // whether char is signed or not.
  return std::all_of(s.begin(), s.end(), [](char ch) { return ch >= 0x21 && ch <= 0x7e; });
}

bool parse_u64(char const* s, uint64_t lo, uint64_t hi, uint64_t* out)
{
  char* end = nullptr;
  // strtoull reports overflow only through errno and leaves it alone on success, so an old value
  // has to be cleared first.
  errno = 0;
  unsigned long long const v = strtoull(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || s[0] == '-' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

namespace {

sigset_t stop_signals()
{
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_stop_signals()
{
  sigset_t const set = stop_signals();
  // Sets the mask of the calling thread only; threads it creates afterwards inherit it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int stop_signal_fd()
{
  sigset_t const set = stop_signals();
  // A signalfd delivers only signals that are blocked; without block_stop_signals first, they
  // would still take their default action.
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

}  // namespace e2net
