// The length prefix over TCP, endpoints and transports as options name them,
// and a TCP channel over a real loopback connection.

#include "e2/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace e2io;

// A prefix shorter than four bytes asks for more, a zero length is its own status, and the cap is
// inclusive: with cap 100, length 100 is a PDU and 101 is too big. The length is compared in
// refused cases too, so a too-big prefix must still report what it announced.
TEST(Transport, LengthPrefixEdgeCases)
{
  struct prefix_case {
    char const* name;
    std::vector<uint8_t> in;
    size_t cap;
    prefix_status status;
    uint32_t length;
  };
  // Bytes 1, 0, 0, 0 must read as 0x01000000, which is over the cap of 100; read the other way
  // round they would give 1 and pass as a PDU.
  prefix_case const cases[] = {
      {"nothing", {}, 100, prefix_status::need_more, 0},
      {"three bytes", {0, 0, 0}, 100, prefix_status::need_more, 0},
      {"zero", {0, 0, 0, 0}, 100, prefix_status::empty, 0},
      {"one", {0, 0, 0, 1}, 100, prefix_status::pdu, 1},
      {"exactly the cap", {0, 0, 0, 100}, 100, prefix_status::pdu, 100},
      {"one above the cap", {0, 0, 0, 101}, 100, prefix_status::too_big, 101},
      {"big-endian, not little", {1, 0, 0, 0}, 100, prefix_status::too_big, 0x01000000},
      {"every byte counts", {0x01, 0x02, 0x03, 0x04}, 0x01020304, prefix_status::pdu, 0x01020304},
      {"the largest", {0xff, 0xff, 0xff, 0xff}, SIZE_MAX, prefix_status::pdu, 0xffffffff},
      {"body bytes after it are not read", {0, 0, 0, 2, 0xaa}, 100, prefix_status::pdu, 2},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    prefix_result const r = read_length_prefix(c.in, c.cap);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.length, c.length);
  }
  // Lengths on both sides of the one-byte and two-byte limits, then the largest values, so a wrong
  // shift in either the writer or the reader shows up.
  for (uint32_t len : {1u, 255u, 256u, 65535u, 65536u, 0x7fffffffu, 0xffffffffu}) {
    uint8_t b[4];
    put_length_prefix(b, len);
    prefix_result const r = read_length_prefix(b, SIZE_MAX);
    EXPECT_EQ(r.status, prefix_status::pdu);
    EXPECT_EQ(r.length, len);
  }
}

TEST(Transport, EndpointsAndTransportNames)
{
  struct endpoint_case {
    char const* text;
    bool allow0;
    bool ok;
    char const* name;  // nullptr: the text itself
  };
  endpoint_case const cases[] = {
      {"127.0.0.1:36421", false, true, nullptr},
      {"0.0.0.0:0", true, true, nullptr},
      {"0.0.0.0:0", false, false, nullptr},
      // A port alone, with or without its colon, is loopback (as --http).
      {"36421", false, true, "127.0.0.1:36421"},
      {":36421", false, true, "127.0.0.1:36421"},
      {"0", true, true, "127.0.0.1:0"},
      {"0", false, false, nullptr},
      {"127.0.0.1:65536", false, false, nullptr},
      {"localhost:1", false, false, nullptr},
      {"127.0.0.1", false, false, nullptr},
      {"127.0.0.1:1x", false, false, nullptr},
      {"127.0.0.1:", false, false, nullptr},
      {"::1:5", false, false, nullptr},
      {"", false, false, nullptr},
      {":", false, false, nullptr},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    sockaddr_in a{};
    std::string err;
    EXPECT_EQ(parse_endpoint(c.text, &a, c.allow0, &err), c.ok) << err;
    if (c.ok) {
      // Without a separate name, the formatted address has to give back the parsed text unchanged.
      EXPECT_EQ(endpoint_name(a), c.name != nullptr ? c.name : c.text);
    }
  }
  // Several addresses of one host (SCTP multi-homing), all on the port.
  struct several_case {
    char const* text;
    size_t n;  // 0: refused
    char const* name;
  };
  several_case const several[] = {
      {"127.0.0.1:36421", 1, "127.0.0.1:36421"},
      {"36421", 1, "127.0.0.1:36421"},
      {"127.1.0.1,127.2.0.1:36421", 2, "127.1.0.1,127.2.0.1:36421"},
      {"127.1.0.1,127.2.0.1:0", 2, "127.1.0.1,127.2.0.1:0"},
      {"127.1.0.1,127.1.0.1:36421", 0, nullptr},  // twice
      {"127.1.0.1,:36421", 0, nullptr},
      {",127.1.0.1:36421", 0, nullptr},
      {"127.1.0.1,localhost:36421", 0, nullptr},
      {"127.1.0.1,127.2.0.1", 0, nullptr},
      {"127.0.0.1,127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6,127.0.0.7,127.0.0.8:1", 8,
       "127.0.0.1,127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6,127.0.0.7,127.0.0.8:1"},
      {"127.0.0.1,127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6,127.0.0.7,127.0.0.8,127.0.0.9:1", 0, nullptr},
  };
  for (auto const& c : several) {
    SCOPED_TRACE(c.text);
    std::vector<sockaddr_in> v;
    std::string err;
    // Port 0 is allowed for the whole table, so no refusal here is due to the port number; the
    // limit shown is eight addresses, the ninth being refused.
    EXPECT_EQ(parse_endpoints(c.text, &v, true, &err), c.n != 0) << err;
    if (c.n != 0) {
      EXPECT_EQ(v.size(), c.n);
      EXPECT_EQ(endpoints_name(v), c.name);
    }
  }
  {
    // TCP takes one address: several are refused before any socket is made.
    std::vector<sockaddr_in> v;
    std::string err;
    ASSERT_TRUE(parse_endpoints("127.0.0.1,127.0.0.2:0", &v, true, &err));
    EXPECT_EQ(listen_on(v, transport::tcp, &err), -1);
    EXPECT_NE(err.find("SCTP only"), std::string::npos) << err;
    EXPECT_EQ(start_connect(v, transport::tcp, &err), -1);
  }
  // What automatic resolves to depends on the host, so the expectations follow sctp_available()
  // and the test holds with or without SCTP in the kernel.
  transport_choice tc{};
  EXPECT_TRUE(parse_transport_choice("auto", &tc));
  EXPECT_EQ(tc, transport_choice::automatic);
  EXPECT_FALSE(parse_transport_choice("udp", &tc));
  transport t{};
  std::string err;
  ASSERT_TRUE(resolve_transport(transport_choice::automatic, &t, &err));
  EXPECT_EQ(t, sctp_available() ? transport::sctp : transport::tcp);
  EXPECT_EQ(resolve_transport(transport_choice::sctp, &t, &err), sctp_available());
}

// Waits up to five seconds for one descriptor. poll also reports errors and hang-ups that were not
// asked for, so true means something happened, not that the operation succeeded.
bool wait_ready(int fd, short events)
{
  pollfd p{fd, events, 0};
  return poll(&p, 1, 5000) == 1;
}

TEST(Transport, ATcpChannelCarriesGatheredWritesAndReportsTheClose)
{
  sockaddr_in at{};
  std::string err;
  // Port 0 lets the kernel pick a free port; local_address() then reads the real one back for the
  // client to connect to.
  ASSERT_TRUE(parse_endpoint("127.0.0.1:0", &at, true, &err));
  int const lfd = listen_on(at, transport::tcp, &err);
  ASSERT_GE(lfd, 0) << err;
  sockaddr_in const bound = local_address(lfd);
  int const cfd = start_connect(bound, transport::tcp, &err);
  ASSERT_GE(cfd, 0) << err;
  ASSERT_TRUE(wait_ready(lfd, POLLIN));
  int const sfd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ASSERT_GE(sfd, 0);
  // A non-blocking connect has finished once the socket polls writable, but that holds for failure
  // too, so the result is read from connect_error().
  ASSERT_TRUE(wait_ready(cfd, POLLOUT));
  EXPECT_EQ(connect_error(cfd), 0);
  EXPECT_EQ(endpoint_name(peer_address(cfd)), endpoint_name(bound));
  auto client = make_channel(cfd, transport::tcp);
  auto server = make_channel(sfd, transport::tcp);
  EXPECT_FALSE(client->preserves_messages());

  uint8_t a[] = {1, 2, 3}, b[] = {4, 5};
  iovec const parts[] = {{a, sizeof(a)}, {b, sizeof(b)}};
  io_result const w = client->write(parts);
  ASSERT_EQ(w.k, io_result::kind::ok);
  EXPECT_EQ(w.n, 5u);
  std::vector<uint8_t> got;
  // TCP keeps no write boundaries: the five bytes of the two parts may arrive over several reads,
  // so they are gathered before comparing.
  while (got.size() < 5) {
    ASSERT_TRUE(wait_ready(sfd, POLLIN));
    uint8_t buf[16];
    io_result const r = server->read(buf);
    ASSERT_EQ(r.k, io_result::kind::ok);
    got.insert(got.end(), buf, buf + r.n);
  }
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  uint8_t buf[16];
  // Drained but still open must read as again; the same call reads as closed only after the client
  // has shut down its writing side.
  EXPECT_EQ(server->read(buf).k, io_result::kind::again);
  client->shutdown_write();
  ASSERT_TRUE(wait_ready(sfd, POLLIN));
  EXPECT_EQ(server->read(buf).k, io_result::kind::closed);
  close(lfd);
}

TEST(Transport, AConnectToAClosedPortFailsThroughTheLoopNotAtOnce)
{
  sockaddr_in at{};
  std::string err;
  ASSERT_TRUE(parse_endpoint("127.0.0.1:0", &at, true, &err));
  int const lfd = listen_on(at, transport::tcp, &err);
  ASSERT_GE(lfd, 0) << err;
  sockaddr_in const bound = local_address(lfd);
  // Binding and then closing yields a port number that was just free, without hard-coding one.
  close(lfd);  // nobody listens there now
  int const fd = start_connect(bound, transport::tcp, &err);
  // The kernel may refuse a loopback connect inside the call itself, so an immediate failure is
  // accepted as well.
  if (fd < 0) {
    SUCCEED() << "refused at once: " << err;
    return;
  }
  // A refused connect also wakes the poll, and the reason is then fetched from the socket.
  ASSERT_TRUE(wait_ready(fd, POLLOUT));
  EXPECT_EQ(connect_error(fd), ECONNREFUSED);
  close(fd);
}

}  // namespace
