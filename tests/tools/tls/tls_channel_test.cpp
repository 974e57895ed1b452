// Connections of the E2 layer over TLS channels on a socket pair: PDUs
// arrive whole in both directions whatever the sizes, back-pressure still
// holds, and a refused handshake is a failed read with the reason kept.

#include "tls/tls_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "e2/connection.h"
#include "tools/support/test_certs.h"

namespace {

using e2io::connection;
using e2io::connection_limits;
using e2io::input_fault;
using e2io::memory_budget;
using pkt_tls::role;
using pkt_tls::tls_channel;
using pkt_tls::tls_context;
using pkt_tls::tls_settings;

// The certificates are made once for the whole suite, because each set takes a run of an external
// script that may last up to 30 seconds. The tests share them through the statics and only read
// them.
class TlsChannel : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    dirs_ = new deploy::scratch();
    // Both CAs issue a certificate for the same node name, so a refusal across them can only come
    // from the issuer. Both runs log to the same two files, and the second overwrites the first.
    ok_ = deploy::make_certs(dirs_->path("a"), {"gnb-001-01-1"}, dirs_->path("")) &&
          deploy::make_certs(dirs_->path("b"), {"--ca-name", "another CA", "gnb-001-01-1"}, dirs_->path(""));
  }
  static void TearDownTestSuite()
  {
    delete dirs_;
    dirs_ = nullptr;
  }
  // Without certificates each test fails here, before a context is built from missing files.
  void SetUp() override { ASSERT_TRUE(ok_); }

  // name is a path in the scratch directory without its extension: "a/ric" gives a/ric.crt and
  // a/ric.key. ca_dir sets whom this side trusts, independently of who issued its own certificate.
  static std::shared_ptr<tls_context> ctx(role r, std::string const& name, std::string const& ca_dir = "a")
  {
    std::string err;
    auto c = tls_context::make(
        tls_settings{r, dirs_->path(name + ".crt"), dirs_->path(name + ".key"), dirs_->path(ca_dir + "/ca.crt"), ""},
        &err);
    EXPECT_NE(c, nullptr) << err;
    return c;
  }

  // A connected pair of non-blocking stream sockets with small buffers, so
  // that large PDUs meet back-pressure.
  static std::pair<int, int> socket_pair()
  {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    for (int fd : fds) {
      int small = 16384;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    }
    return {fds[0], fds[1]};
  }

  static deploy::scratch* dirs_;
  static bool ok_;
};
deploy::scratch* TlsChannel::dirs_ = nullptr;
bool TlsChannel::ok_ = false;

// One side of a connection, driven by turn() on the test's single thread, so the sockets must not
// block.
struct end_point {
  tls_channel* tls = nullptr;
  std::unique_ptr<connection> conn;
  std::vector<std::vector<uint8_t>> got;
  input_fault fault = input_fault::none;
  int err = 0;

  end_point(int fd, std::shared_ptr<tls_context> c, memory_budget* budget)
  {
    auto ch = std::make_unique<tls_channel>(e2io::make_channel(fd, e2io::transport::tcp), std::move(c));
    // Taken before the move below; conn owns the channel, so tls is valid only as long as conn.
    tls = ch.get();
    connection_limits lim;
    // The first test queues 1,151,444 bytes of PDUs before its first turn, well below these 8 MiB.
    lim.out_cap = size_t{8} << 20;
    conn = std::make_unique<connection>(std::move(ch), lim, budget);
    conn->raise_cap();
  }
  void turn()
  {
    // The first fault ends reading, so fault and err keep its cause. Writing goes on, so the peer
    // can still receive what is left to send.
    if (fault == input_fault::none) {
      auto const r = conn->read(size_t{1} << 20, [&](std::span<uint8_t const> p) {
        got.emplace_back(p.begin(), p.end());
        return true;
      });
      fault = r.fault;
      err = r.err;
    }
    int e = 0;
    if (conn->wants_write()) conn->flush(&e);
    // Handshake bytes can be waiting even when the connection has no PDU queued.
    if (tls->has_pending_output()) tls->flush_pending();
  }
};

TEST_F(TlsChannel, PdusArriveWholeBothWays)
{
  // Declared before the end points, which keep a pointer to it, and so destroyed after them.
  memory_budget budget(size_t{256} << 20);
  auto [a, b] = socket_pair();
  end_point ric(a, ctx(role::server, "a/ric"), &budget);
  end_point node(b, ctx(role::client, "a/gnb-001-01-1"), &budget);
  std::vector<std::vector<uint8_t>> up, down;
  // A TLS record carries at most 16384 bytes of plaintext, so these sizes lie far below, around
  // and far above one record.
  for (size_t n : {size_t{1}, size_t{100}, size_t{16383}, size_t{16384}, size_t{70000}, size_t{1} << 20}) {
    std::vector<uint8_t> p(n);
    // Bytes depend on position and size: for n = 100 they start 100, 131, 162. A shifted or
    // swapped piece therefore shows.
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 31 + n);
    up.push_back(p);
    std::reverse(p.begin(), p.end());
    down.push_back(p);
  }
  // The node writes before the handshake is over, as an agent sends its
  // setup request; the RIC answers once it has the first.
  for (auto p : up) ASSERT_TRUE(node.conn->send(std::move(p)));
  bool answered = false;
  // The bound turns a stall into a failed comparison below instead of a hang.
  for (int i = 0; i < 20000 && (ric.got.size() < up.size() || node.got.size() < down.size()); ++i) {
    node.turn();
    ric.turn();
    if (!answered && !ric.got.empty()) {
      EXPECT_EQ(ric.tls->session().peer_cn(), "gnb-001-01-1");
      for (auto p : down) ASSERT_TRUE(ric.conn->send(std::move(p)));
      answered = true;
    }
    ASSERT_EQ(ric.fault, input_fault::none) << ric.tls->session().error();
    ASSERT_EQ(node.fault, input_fault::none) << node.tls->session().error();
  }
  EXPECT_EQ(ric.got, up);
  EXPECT_EQ(node.got, down);
  EXPECT_EQ(node.tls->session().peer_cn(), "pkt-sm-ric");
}

TEST_F(TlsChannel, ARefusedHandshakeIsAFailedReadWithItsReason)
{
  struct row {
    char const* name;
    char const* node_cert;
    char const* node_ca;
    char const* ric_error;
  };
  // Each row breaks trust in one direction only: first the RIC rejects the node's issuer, then the
  // node rejects the RIC's.
  row const rows[] = {
      {"a node of another CA", "b/gnb-001-01-1", "a", "unable to get local issuer"},
      {"a node that does not trust the RIC", "a/gnb-001-01-1", "b", ""},
  };
  for (row const& r : rows) {
    SCOPED_TRACE(r.name);
    memory_budget budget(size_t{1} << 20);
    auto [a, b] = socket_pair();
    end_point ric(a, ctx(role::server, "a/ric"), &budget);
    end_point node(b, ctx(role::client, r.node_cert, r.node_ca), &budget);
    ASSERT_TRUE(node.conn->send(std::vector<uint8_t>(10, 1)));
    // Runs until both sides have failed, since the refused side learns of it only on a later read.
    for (int i = 0; i < 100 && (ric.fault == input_fault::none || node.fault == input_fault::none); ++i) {
      node.turn();
      ric.turn();
    }
    EXPECT_TRUE(ric.got.empty());
    EXPECT_NE(ric.fault, input_fault::none);
    EXPECT_NE(node.fault, input_fault::none);
    EXPECT_NE(ric.tls->session().error().find(r.ric_error), std::string::npos) << ric.tls->session().error();
    EXPECT_TRUE(ric.tls->session().peer_cn().empty());
  }
}

TEST_F(TlsChannel, PlaintextOnATlsListenerIsRefused)
{
  memory_budget budget(size_t{1} << 20);
  auto [a, b] = socket_pair();
  end_point ric(a, ctx(role::server, "a/ric"), &budget);
  // A peer speaking E2AP without TLS: a length prefix and a PDU.
  uint8_t const plain[] = {0, 0, 0, 4, 0x00, 0x01, 0x02, 0x03};
  ASSERT_EQ(write(b, plain, sizeof(plain)), static_cast<ssize_t>(sizeof(plain)));
  // Only the RIC takes turns; the first byte, 0, is no TLS record type, so the handshake fails on
  // it.
  for (int i = 0; i < 10 && ric.fault == input_fault::none; ++i) ric.turn();
  EXPECT_EQ(ric.fault, input_fault::io_error);
  EXPECT_EQ(ric.err, EPROTO);
  EXPECT_TRUE(ric.got.empty());
  // No end point was given b, so the test closes it itself.
  close(b);
}

}  // namespace
