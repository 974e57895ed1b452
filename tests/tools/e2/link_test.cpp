// The E2 link in-process: a real loop over one end of a socketpair, the test
// playing the peer on the other and the host through a small recorder. PDUs
// cut anywhere arrive whole and in order, a frame with bytes after its PDU is
// not taken as that PDU, output the socket refuses waits for EPOLLOUT, the
// deadline runs the host's timer, every way the link ends is reported once,
// and the channel's own pending bytes hold the link busy like queued ones.
//
// Time is the loop's manual clock: turning the loop serves the sockets and
// never moves it; a case moves it with loop::advance, so the deadline and
// the linger run at the millisecond the case names, and nothing waits on
// the machine's clock.

#include "e2/link.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace e2io;
using bytes = std::vector<uint8_t>;

e2ap::pdu indication(uint16_t sn, size_t message_len)
{
  e2ap::ric_indication m;
  m.request = {1, 2};
  m.ran_function = 149;
  m.sn = sn;
  m.header = {1, 2, 3};
  m.message.assign(message_len, static_cast<uint8_t>(sn));
  return m;
}

bytes framed(bytes const& body)
{
  bytes b(kLengthPrefixLen);
  put_length_prefix(b.data(), static_cast<uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

bytes encoded(e2ap::pdu const& p)
{
  bytes b;
  EXPECT_TRUE(e2ap::encode(p, b));
  return b;
}

void write_all(int fd, bytes const& b)
{
  size_t off = 0;
  while (off < b.size()) {
    ssize_t const n = ::write(fd, b.data() + off, b.size() - off);
    ASSERT_GT(n, 0) << strerror(errno);
    off += static_cast<size_t>(n);
  }
}

// A channel over the socket's own with bytes of its own to send first, as
// TLS has its handshake; the test says when the socket may take them, and
// what the channel's failure says.
class own_bytes_channel final : public channel {
 public:
  explicit own_bytes_channel(int fd) : inner_(make_channel(fd, transport::tcp)) {}
  int fd() const override { return inner_->fd(); }
  bool preserves_messages() const override { return false; }
  io_result read(std::span<uint8_t> into) override
  {
    if (!fail_with.empty()) return {io_result::kind::failed, 0, false, EPROTO};
    return inner_->read(into);
  }
  // As TLS does: nothing of the connection's before the channel's own.
  io_result write(std::span<iovec const> parts) override
  {
    if (!own.empty() && flush_pending().k != io_result::kind::ok) return {io_result::kind::again, 0, false, 0};
    return inner_->write(parts);
  }
  void shutdown_write() override { inner_->shutdown_write(); }
  size_t pending_output() const override { return own.size(); }
  io_result flush_pending() override
  {
    if (!socket_takes) return {io_result::kind::again, 0, false, 0};
    iovec v{own.data(), own.size()};
    io_result const r = inner_->write(std::span<iovec const>(&v, 1));
    if (r.k == io_result::kind::ok) own.erase(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(r.n));
    return own.empty() ? io_result{} : io_result{io_result::kind::again, 0, false, 0};
  }
  std::string failure() const override { return fail_with; }

  bytes own;
  bool socket_takes = false;
  std::string fail_with;

 private:
  std::unique_ptr<channel> inner_;
};

// The host: records what the link tells it; answers each PDU with `answer`
// (and each timer run with `on_timer`), asks for `deadline`.
struct recorder {
  e2io::link* l = nullptr;
  e2io::loop* lp = nullptr;
  std::vector<int64_t> timer_at;  // the loop's time at each timer run
  std::vector<e2ap::decode_status> statuses;
  std::vector<uint16_t> sns;  // of the indications decoded, in order
  std::vector<link_end> downs;
  int timers = 0, not_encoded = 0;
  uint64_t queued = 0;
  int64_t deadline = e2io::link::kNoDeadline;
  struct output {
    std::vector<e2ap::pdu> send;
    bool close = false;
    void clear()
    {
      send.clear();
      close = false;
    }
  };
  output answer, out;

  void link_decoded(e2ap::decode_result const& d)
  {
    statuses.push_back(d.status);
    if (d.status == e2ap::decode_status::ok)
      if (auto const* ind = std::get_if<e2ap::ric_indication>(&d.msg)) sns.push_back(ind->sn.value_or(0));
    out = answer;
    l->apply(*this, out);
  }
  void link_timer()
  {
    ++timers;
    timer_at.push_back(lp->now_ms());
    deadline = e2io::link::kNoDeadline;
    out.clear();
    l->apply(*this, out);
  }
  int64_t link_deadline() const { return deadline; }
  void link_not_encoded() { ++not_encoded; }
  void link_queued(e2ap::pdu const&, uint64_t n) { queued = n; }
  void link_down(link_end const& e) { downs.push_back(e); }
};

// Where the manual clock starts: a machine up for a while.
constexpr int64_t kStartMs = 86'400'000;

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    std::string err;
    ASSERT_TRUE(lp.open(&err)) << err;
    pair();
  }
  void pair()
  {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    mine = sv[0];
    peer = sv[1];
  }
  void TearDown() override
  {
    l.reset();
    if (peer >= 0) close(peer);
    peer = -1;
  }
  // A new socketpair and host for the next case of a table.
  void fresh()
  {
    TearDown();
    host = recorder{};
    got.clear();
    pair();
  }
  // The link over our end; own: the channel with bytes of its own instead.
  void make(link_options o = {}, bool own = false)
  {
    std::unique_ptr<channel> ch;
    if (own) {
      auto c = std::make_unique<own_bytes_channel>(mine);
      chan = c.get();
      ch = std::move(c);
    } else {
      ch = make_channel(mine, transport::tcp);
    }
    l = std::make_unique<e2io::link>(lp, std::move(ch), o, &budget, nullptr, &decoded);
    host.l = l.get();
    host.lp = &lp;
    l->start(host);
  }
  void turn(int n = 1)
  {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(lp.run_once(0));
  }
  // What the peer has received, cut into PDUs.
  std::vector<bytes> peer_pdus()
  {
    uint8_t buf[65536];
    for (;;) {
      ssize_t const n = ::read(peer, buf, sizeof(buf));
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    std::vector<bytes> pdus;
    size_t off = 0;
    for (;;) {
      prefix_result const r = read_length_prefix(std::span<uint8_t const>(got).subspan(off), SIZE_MAX);
      if (r.status != prefix_status::pdu || got.size() - off - kLengthPrefixLen < r.length) break;
      auto const* b = got.data() + off + kLengthPrefixLen;
      pdus.emplace_back(b, b + r.length);
      off += kLengthPrefixLen + r.length;
    }
    return pdus;
  }

  loop lp{loop::manual_clock(kStartMs)};
  memory_budget budget{size_t{64} << 20};
  e2ap::decode_result decoded;
  recorder host;
  std::unique_ptr<e2io::link> l;
  own_bytes_channel* chan = nullptr;
  int mine = -1, peer = -1;
  bytes got;
};

TEST_F(LinkTest, PdusCutAnywhereArriveWholeAndInOrder)
{
  make();
  bytes stream;
  for (uint16_t sn = 1; sn <= 3; ++sn) {
    bytes const f = framed(encoded(indication(sn, 100u * sn)));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // One PDU whose frame holds bytes after it: the frame is what the peer
  // sent as one PDU, so it is not taken as the PDU at its front.
  bytes padded = encoded(indication(9, 10));
  padded.push_back(0);
  bytes const bad = framed(padded);
  stream.insert(stream.end(), bad.begin(), bad.end());

  // In the prefix, at its end, inside a PDU, at a frame's end.
  for (size_t cut : {size_t{2}, kLengthPrefixLen, size_t{57}, stream.size() - bad.size()}) {
    write_all(peer, bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)));
    turn();
    write_all(peer, bytes(stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end()));
    turn();
  }
  std::vector<uint16_t> want;
  std::vector<e2ap::decode_status> want_status;
  for (int rep = 0; rep < 4; ++rep) {
    want.insert(want.end(), {1, 2, 3});
    want_status.insert(want_status.end(), {e2ap::decode_status::ok, e2ap::decode_status::ok, e2ap::decode_status::ok,
                                           e2ap::decode_status::undecodable});
  }
  EXPECT_EQ(host.sns, want);
  EXPECT_EQ(host.statuses, want_status);
  EXPECT_TRUE(host.downs.empty());
}

TEST_F(LinkTest, OutputTheSocketRefusesWaitsForEpollout)
{
  int const small = 4096;
  ASSERT_EQ(setsockopt(mine, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  make();
  recorder::output out;
  for (uint16_t sn = 1; sn <= 40; ++sn) out.send.push_back(indication(sn, 20000));
  l->apply(host, out);
  EXPECT_TRUE(out.send.empty());
  EXPECT_EQ(host.queued, 40u);
  ASSERT_TRUE(l->conn().wants_write());
  EXPECT_LT(l->conn().pdus_written(), 40u);
  // The peer reads; each turn the loop reports room and the link writes on.
  std::vector<bytes> pdus;
  for (int i = 0; i < 1000 && pdus.size() < 40; ++i) {
    turn();
    pdus = peer_pdus();
  }
  ASSERT_EQ(pdus.size(), 40u);
  for (uint16_t sn = 1; sn <= 40; ++sn) EXPECT_EQ(pdus[sn - 1], encoded(indication(sn, 20000))) << sn;
  EXPECT_FALSE(l->conn().wants_write());
  EXPECT_TRUE(l->idle());
  EXPECT_TRUE(host.downs.empty());
}

TEST_F(LinkTest, DeadlineRunsTheHostsTimerOnceAndCloseCancelsIt)
{
  make();
  host.deadline = lp.now_ms() + 3600 * 1000;
  l->arm(host);
  turn();
  EXPECT_EQ(host.timers, 0);
  // Armed again at now: due at the next turn, and once (the timer run asks
  // for none).
  host.deadline = lp.now_ms();
  l->arm(host);
  turn(3);
  EXPECT_EQ(host.timers, 1);
  host.deadline = lp.now_ms();
  l->arm(host);
  l->close();
  turn();
  EXPECT_EQ(host.timers, 1);
  EXPECT_TRUE(host.downs.empty());  // a close of the host's own is not reported
  EXPECT_FALSE(lp.watching(mine));
}

TEST_F(LinkTest, TheDeadlineFiresAtItsMillisecondNotOneBeforeAndReArmingMovesIt)
{
  make();
  int64_t const t0 = lp.now_ms();
  // Moved earlier before it came: the first time is gone, the second holds.
  host.deadline = t0 + 250;
  l->arm(host);
  host.deadline = t0 + 100;
  l->arm(host);
  ASSERT_TRUE(lp.advance(99));
  EXPECT_EQ(host.timers, 0);
  ASSERT_TRUE(lp.advance(1));
  EXPECT_EQ(host.timer_at, std::vector<int64_t>{t0 + 100});
  // Moved later: nothing at the first time, once at the second.
  host.deadline = t0 + 200;
  l->arm(host);
  host.deadline = t0 + 400;
  l->arm(host);
  ASSERT_TRUE(lp.advance(299));
  EXPECT_EQ(host.timers, 1);
  ASSERT_TRUE(lp.advance(1));
  ASSERT_TRUE(lp.advance(10000));
  EXPECT_EQ(host.timer_at, (std::vector<int64_t>{t0 + 100, t0 + 400}));
  EXPECT_EQ(lp.timers(), 0u);
  EXPECT_TRUE(host.downs.empty());
}

TEST_F(LinkTest, EveryEndIsReportedOnceAfterTheSocketIsLetGo)
{
  struct end_case {
    char const* name;
    bytes peer_sends;  // then the peer closes its end (unless over_cap)
    link_end::kind k;
    input_fault fault;
    size_t out_cap;  // the link's output bound; the host answers each PDU with two big ones
  };
  bytes const one = framed(encoded(indication(1, 10)));
  bytes half(one.begin(), one.begin() + 9);
  end_case const cases[] = {
      {"peer closes between PDUs", one, link_end::kind::input, input_fault::peer_closed, SIZE_MAX},
      {"peer closes inside a PDU", half, link_end::kind::input, input_fault::closed_mid_pdu, SIZE_MAX},
      {"zero length", {0, 0, 0, 0}, link_end::kind::input, input_fault::empty_pdu, SIZE_MAX},
      {"above the cap", {0x01, 0, 0, 0}, link_end::kind::input, input_fault::too_big, SIZE_MAX},
      {"answer over the output cap", one, link_end::kind::output_full, input_fault::none, 1000},
  };
  for (end_case const& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    link_options o;
    o.limits.out_cap = c.out_cap;
    make(o);
    if (c.k == link_end::kind::output_full) host.answer.send = {indication(2, 5000), indication(3, 5000)};
    write_all(peer, c.peer_sends);
    if (c.k == link_end::kind::input) shutdown(peer, SHUT_WR);
    turn(3);
    ASSERT_EQ(host.downs.size(), 1u);
    EXPECT_EQ(host.downs[0].k, c.k);
    if (c.k == link_end::kind::input) {
      EXPECT_EQ(host.downs[0].fault.fault, c.fault);
    }
    EXPECT_TRUE(l->ended());
    EXPECT_FALSE(lp.watching(mine));
    // Nothing more reaches the host, whatever the peer does next (the
    // peer's end may be shut already).
    ssize_t const w = send(peer, one.data(), one.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)w;
    recorder::output more;
    more.send.push_back(indication(3, 10));
    l->apply(host, more);
    turn();
    EXPECT_EQ(host.downs.size(), 1u);
    EXPECT_TRUE(more.send.empty());
  }
}

TEST_F(LinkTest, SessionCloseWritesWhatIsQueuedAndReadsNothingMore)
{
  struct close_case {
    char const* name;
    int64_t linger_ms;
    bool peer_reads;  // before the link is let go
    bool written;     // in the report
  };
  close_case const cases[] = {
      {"linger: ends once all is written", 60000, true, true},
      {"no linger: ends after the one flush", 0, false, false},
  };
  int const small = 4096;
  for (close_case const& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ASSERT_EQ(setsockopt(mine, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    link_options o;
    o.linger_ms = c.linger_ms;
    make(o);
    // The session answers the first PDU with much output and a close; the
    // second, which came in the same read, is not handed on.
    for (uint16_t sn = 1; sn <= 20; ++sn) host.answer.send.push_back(indication(sn, 20000));
    host.answer.close = true;
    bytes two = framed(encoded(indication(1, 10)));
    bytes const second = framed(encoded(indication(2, 10)));
    two.insert(two.end(), second.begin(), second.end());
    write_all(peer, two);
    turn();
    EXPECT_TRUE(l->closing() || l->ended());
    write_all(peer, framed(encoded(indication(7, 10))));  // nor what comes after
    std::vector<bytes> pdus;
    for (int i = 0; i < 1000 && c.peer_reads && host.downs.empty(); ++i) {
      turn();
      pdus = peer_pdus();
    }
    ASSERT_EQ(host.downs.size(), 1u);
    EXPECT_EQ(host.downs[0].k, link_end::kind::session_closed);
    EXPECT_EQ(host.downs[0].written, c.written);
    if (c.written) {
      EXPECT_EQ(peer_pdus().size(), 20u);
    }
    EXPECT_EQ(host.sns, std::vector<uint16_t>{1});
  }
}

// A peer that reads nothing holds a closing link for the linger and no
// longer; the end takes the session's deadline with it.
TEST_F(LinkTest, AClosingLinkThePeerDoesNotReadEndsAtTheLingerBound)
{
  int const small = 4096;
  ASSERT_EQ(setsockopt(mine, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  link_options o;
  o.linger_ms = 1000;
  make(o);
  recorder::output out;
  for (uint16_t sn = 1; sn <= 20; ++sn) out.send.push_back(indication(sn, 20000));
  out.close = true;
  host.deadline = lp.now_ms() + 5000;
  l->apply(host, out);
  ASSERT_TRUE(l->closing());
  ASSERT_TRUE(lp.advance(999));
  EXPECT_TRUE(host.downs.empty()) << "the peer may still read";
  EXPECT_TRUE(lp.watching(mine));
  ASSERT_TRUE(lp.advance(1));
  ASSERT_EQ(host.downs.size(), 1u);
  EXPECT_EQ(host.downs[0].k, link_end::kind::session_closed);
  EXPECT_FALSE(host.downs[0].written);
  EXPECT_FALSE(lp.watching(mine));
  ASSERT_TRUE(lp.advance(10000));
  EXPECT_EQ(host.timers, 0) << "the deadline ended with the link";
  EXPECT_EQ(host.downs.size(), 1u);
  EXPECT_EQ(lp.timers(), 0u);
}

TEST_F(LinkTest, TheChannelsOwnBytesGoFirstAndCountAsUnsent)
{
  make({}, true);
  // A handshake's bytes alone, nothing of the session's yet: the link is
  // busy, and watches for room although its queue is empty.
  chan->own = {0xaa, 0xbb, 0xcc};
  recorder::output out;
  l->apply(host, out);
  EXPECT_FALSE(l->idle());
  chan->socket_takes = true;
  turn();
  EXPECT_TRUE(l->idle());
  (void)peer_pdus();
  EXPECT_EQ(got, (bytes{0xaa, 0xbb, 0xcc}));
  got.clear();

  // Bytes of its own again, and a PDU behind them: neither goes before the
  // socket takes the channel's.
  chan->own = {0xdd};
  chan->socket_takes = false;
  out.send.push_back(indication(1, 10));
  l->apply(host, out);
  EXPECT_FALSE(l->idle());
  EXPECT_TRUE(peer_pdus().empty());
  EXPECT_TRUE(got.empty());
  chan->socket_takes = true;
  turn();
  EXPECT_TRUE(l->idle());
  (void)peer_pdus();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], 0xdd);
  got.erase(got.begin());
  std::vector<bytes> const pdus = peer_pdus();
  ASSERT_EQ(pdus.size(), 1u);
  EXPECT_EQ(pdus[0], encoded(indication(1, 10)));

  // A failure of the channel's own reaches the host as an input fault with
  // its words beside it.
  chan->fail_with = "TLS alert: bad certificate";
  write_all(peer, {0});
  turn();
  ASSERT_EQ(host.downs.size(), 1u);
  EXPECT_EQ(host.downs[0].fault.fault, input_fault::io_error);
  EXPECT_EQ(l->chan().failure(), "TLS alert: bad certificate");
}

}  // namespace
