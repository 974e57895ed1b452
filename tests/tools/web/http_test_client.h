/*
 * http_exchange connects to a loopback port, writes text such as request builds, reads the reply
 * and splits it into status, head and body. The end of a reply is the peer closing, not its
 * Content-Length, so the Connection: close header decides how soon an exchange returns. A server
 * that kept the connection open would hold the caller for the full five-second read limit.
 */
#ifndef PKT_SM_TEST_HTTP_TEST_CLIENT_H
#define PKT_SM_TEST_HTTP_TEST_CLIENT_H

// A plain HTTP/1.1 client on raw sockets for the web face's tests: one
// request per connection ("Connection: close"), every wait bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace http_test {

inline int64_t steady_ms()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline int connect_to(uint16_t port)
{
  int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes, at most timeout_ms; returns what came.
inline std::string read_all(int fd, int timeout_ms, size_t stop_after = SIZE_MAX, bool* closed = nullptr)
{
  std::string got;
  int64_t const end = steady_ms() + timeout_ms;
  if (closed != nullptr) *closed = false;
  while (got.size() < stop_after) {
    // Recomputed before each poll, so a peer that trickles bytes can't stretch the total past
    // timeout_ms.
    int64_t const left = end - steady_ms();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[65536];
    ssize_t const n = read(fd, buf, sizeof(buf));
    // A read error counts as closed too; a timeout leaves the flag false.
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

struct response {
  int status = 0;
  std::string head, body;
};

inline response http_exchange(uint16_t port, std::string const& req)
{
  response r;
  int const fd = connect_to(port);
  if (fd < 0) return r;
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return r;
  }
  std::string const all = read_all(fd, 5000);
  close(fd);
  size_t const sp = all.find(' ');
  // For "HTTP/1.1 404 Not Found" the number after the first space gives 404; an empty reply keeps
  // 0.
  if (sp != std::string::npos) r.status = atoi(all.c_str() + sp + 1);
  size_t const end = all.find("\r\n\r\n");
  // Without a blank line end is npos, so head takes the whole reply and body stays empty.
  r.head = all.substr(0, end);
  if (end != std::string::npos) r.body = all.substr(end + 4);
  return r;
}

inline std::string request(std::string const& method, std::string const& path, std::string const& headers = "",
                           std::string const& body = "")
{
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers;
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

}  // namespace http_test

#endif
