// Connections over a scripted channel: PDUs cut anywhere, the caps before
// and after setup, the shared budget, growth with the bytes that arrived,
// memory given back, and the output queue under partial writes and its
// bound.

#include "e2/connection.h"

#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <string>
#include <vector>

namespace {

using namespace e2io;

using bytes = std::vector<uint8_t>;

// A channel played by the test: reads hand out the scripted chunks (a read
// never crosses a chunk, as a socket's read never crosses a segment it has
// not received); writes take at most take_per_write bytes per call.
class script_channel : public channel {
 public:
  // One message may span several chunks; only the chunk that ends it sets eom.
  struct chunk {
    bytes b;
    bool eom = false;
  };
  explicit script_channel(bool message_mode) : messages_(message_mode) {}
  int fd() const override { return -1; }
  bool preserves_messages() const override { return messages_; }
  io_result read(std::span<uint8_t> into) override
  {
    // Queued chunks go out before the close is reported, so a test can set closed together with
    // the last bytes.
    if (in.empty()) return {closed ? io_result::kind::closed : io_result::kind::again, 0, false, 0};
    chunk& c = in.front();
    size_t const n = std::min(into.size(), c.b.size());
    std::copy(c.b.begin(), c.b.begin() + static_cast<std::ptrdiff_t>(n), into.begin());
    c.b.erase(c.b.begin(), c.b.begin() + static_cast<std::ptrdiff_t>(n));
    // The end is told only with the read that empties the chunk: 100 bytes read 60 at a time give
    // 60 without it, then 40 with it. An empty chunk with eom gives a successful read of zero
    // bytes, which is how an empty message is played.
    bool const eom = c.b.empty() && c.eom;
    if (c.b.empty()) in.pop_front();
    return {io_result::kind::ok, n, eom, 0};
  }
  io_result write(std::span<iovec const> parts) override
  {
    if (take_per_write == 0) return {io_result::kind::again, 0, false, 0};
    size_t total = 0;
    for (auto const& v : parts) total += v.iov_len;
    // A stream takes what fits and reports a short count. A message goes whole or not at all, so
    // one that is too long gets "again" and leaves no trace in messages.
    size_t n = messages_ ? total : std::min(total, take_per_write);
    if (messages_) {
      if (total > take_per_write) return {io_result::kind::again, 0, false, 0};
      messages.emplace_back();
    }
    // The accepted bytes are shared out over the parts in order: with 5 taken from parts of 4 and
    // 9 bytes, the first gives 4 and the second 1.
    size_t left = n;
    for (auto const& v : parts) {
      size_t const k = std::min(left, v.iov_len);
      auto const* p = static_cast<uint8_t const*>(v.iov_base);
      (messages_ ? messages.back() : out).insert((messages_ ? messages.back() : out).end(), p, p + k);
      left -= k;
    }
    ++writes;
    return {io_result::kind::ok, n, false, 0};
  }
  void shutdown_write() override {}

  std::deque<chunk> in;
  bool closed = false;
  // SIZE_MAX takes everything offered; 0 plays a peer that has stopped reading.
  size_t take_per_write = SIZE_MAX;
  bytes out;
  std::vector<bytes> messages;
  size_t writes = 0;

 private:
  bool messages_;
};

// The contents follow from size and seed, so a test can rebuild the expected PDU instead of
// keeping it. pdu_of(3, 1) is 1, 8, 15; values wrap at 256.
bytes pdu_of(size_t n, uint8_t seed)
{
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// The prefix counts the body alone, so a PDU of 2000 bytes takes 2004 on the stream.
bytes framed(std::vector<bytes> const& pdus)
{
  bytes s;
  for (auto const& p : pdus) {
    uint8_t pre[4];
    put_length_prefix(pre, static_cast<uint32_t>(p.size()));
    s.insert(s.end(), pre, pre + 4);
    s.insert(s.end(), p.begin(), p.end());
  }
  return s;
}

// The budget is declared before the connection and so destroyed after it, since a closing
// connection gives its memory back to the budget. ch points into the channel that the connection
// owns and is valid only as long as c is.
struct harness {
  memory_budget budget{size_t{64} << 20};
  script_channel* ch = nullptr;
  std::unique_ptr<connection> c;
  std::vector<bytes> got;
  explicit harness(bool message_mode, connection_limits lim = {})
  {
    auto owned = std::make_unique<script_channel>(message_mode);
    ch = owned.get();
    c = std::make_unique<connection>(std::move(owned), lim, &budget);
  }
  read_outcome read(size_t budget_bytes = SIZE_MAX)
  {
    // The span is only a view, so the bytes are copied out. Returning true asks for the next PDU.
    return c->read(budget_bytes, [&](std::span<uint8_t const> p) {
      got.emplace_back(p.begin(), p.end());
      return true;
    });
  }
};

TEST(Connection, PdusCutAnywhereComeOutWholeAndInOrder)
{
  std::vector<bytes> const pdus = {pdu_of(1, 1), pdu_of(300, 2), pdu_of(70000, 3), pdu_of(5, 4)};
  bytes const stream = framed(pdus);
  // Every single cut of the first 400 bytes (the prefixes and the small
  // PDUs), then fixed chunk sizes over the whole stream.
  std::vector<std::vector<size_t>> cuts;
  // The first two PDUs end at byte 309 with their prefixes, so these cuts also pass through the
  // third prefix and into its body.
  for (size_t at = 1; at < 400; ++at) cuts.push_back({at});
  for (size_t step : {1, 2, 3, 4, 5, 7, 4096, 65536}) {
    std::vector<size_t> c;
    for (size_t at = step; at < stream.size(); at += step) c.push_back(at);
    cuts.push_back(c);
  }
  for (auto const& cut : cuts) {
    SCOPED_TRACE("first cut at " + std::to_string(cut.front()) + ", " + std::to_string(cut.size()) + " cuts");
    harness h(false);
    h.c->raise_cap();
    size_t from = 0;
    for (size_t at : cut) {
      h.ch->in.push_back({bytes(stream.begin() + static_cast<std::ptrdiff_t>(from),
                                stream.begin() + static_cast<std::ptrdiff_t>(at))});
      from = at;
    }
    h.ch->in.push_back({bytes(stream.begin() + static_cast<std::ptrdiff_t>(from), stream.end())});
    // One read call per chunk, as readiness events would come.
    for (size_t i = 0; i <= cut.size(); ++i) ASSERT_EQ(h.read().fault, input_fault::none);
    ASSERT_EQ(h.got, pdus);
    EXPECT_EQ(h.c->input_held(), 0u);
    // A close between PDUs is an ordinary end, unlike the closed_mid_pdu that a partly received
    // one gives.
    h.ch->closed = true;
    EXPECT_EQ(h.read().fault, input_fault::peer_closed);
  }
}

TEST(Connection, FaultsOfTheFramingAreReportedAndNothingOfTheirPduDelivered)
{
  struct fault_case {
    char const* name;
    bool raised;  // E2 setup done
    bytes stream;
    bool then_close;
    input_fault fault;
    size_t announced;
    size_t delivered;  // PDUs before the fault
  };
  connection_limits const lim{};
  bytes over_setup_cap = framed({pdu_of(lim.setup_pdu_cap + 1, 9)});
  // Only the prefix is sent, so the refusal has to come from the announced length, before any body
  // arrives.
  bytes over_cap_prefix(4);
  put_length_prefix(over_cap_prefix.data(), static_cast<uint32_t>(lim.pdu_cap + 1));
  bytes huge_prefix = {0xff, 0xff, 0xff, 0xff};
  bytes truncated = framed({pdu_of(10, 1), pdu_of(100, 2)});
  // The second PDU now has 99 of its 100 body bytes; the first is complete and must still be
  // delivered before the fault.
  truncated.resize(truncated.size() - 1);
  bytes half_prefix = framed({pdu_of(10, 1)});
  half_prefix.insert(half_prefix.end(), {0, 0});
  bytes empty_then = framed({pdu_of(3, 1)});
  empty_then.insert(empty_then.end(), {0, 0, 0, 0, 1, 2, 3});
  fault_case const cases[] = {
      {"setup-sized cap before setup", false, over_setup_cap, false, input_fault::too_big, lim.setup_pdu_cap + 1, 0},
      {"the same PDU after setup", true, over_setup_cap, false, input_fault::none, 0, 1},
      {"above the cap after setup", true, over_cap_prefix, false, input_fault::too_big, lim.pdu_cap + 1, 0},
      {"the largest prefix", true, huge_prefix, false, input_fault::too_big, 0xffffffff, 0},
      {"zero length after a PDU", true, empty_then, false, input_fault::empty_pdu, 0, 1},
      {"close inside a body", true, truncated, true, input_fault::closed_mid_pdu, 0, 1},
      {"close inside a prefix", true, half_prefix, true, input_fault::closed_mid_pdu, 0, 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    harness h(false);
    if (c.raised) h.c->raise_cap();
    h.ch->in.push_back({c.stream});
    h.ch->closed = c.then_close;
    read_outcome r = h.read();
    // The first call may return without a fault once it has taken the bytes; the close then shows
    // on the next one.
    if (r.fault == input_fault::none && c.then_close) r = h.read();
    EXPECT_EQ(r.fault, c.fault);
    if (c.fault == input_fault::too_big) {
      EXPECT_EQ(r.announced, c.announced);
    }
    EXPECT_EQ(h.got.size(), c.delivered);
    // The fault sticks: nothing more comes out of this connection.
    h.ch->in.push_back({framed({pdu_of(2, 2)})});
    if (c.fault != input_fault::none) {
      EXPECT_EQ(h.read().fault, c.fault);
      EXPECT_EQ(h.got.size(), c.delivered);
    }
  }
}

TEST(Connection, InputGrowsWithTheBytesThatArrivedNotWithTheAnnouncedLength)
{
  harness h(false);
  h.c->raise_cap();
  connection_limits const lim{};
  bytes start(4);
  // The prefix announces the largest PDU allowed while only these four bytes arrive, so memory
  // reserved by the announced length would break the bound below.
  put_length_prefix(start.data(), static_cast<uint32_t>(lim.pdu_cap));
  h.ch->in.push_back({start});
  ASSERT_EQ(h.read().fault, input_fault::none);
  size_t arrived = 4;
  for (int i = 0; i < 20; ++i) {
    h.ch->in.push_back({bytes(10000, 0x5a)});
    arrived += 10000;
    ASSERT_EQ(h.read().fault, input_fault::none);
    // The factor of two leaves room for a buffer that doubles as it grows.
    EXPECT_LE(h.c->input_capacity(), 2 * (arrived + lim.read_chunk)) << "after " << arrived << " bytes";
    // The budget is charged for the capacity reserved, not just for the bytes held.
    EXPECT_EQ(h.budget.used(), h.c->input_capacity());
  }
  // The PDU must stay unfinished: the loop sends 200000 body bytes, so the test relies on pdu_cap
  // being larger than that.
  EXPECT_TRUE(h.got.empty());
}

// A stream connection between PDUs holds no input memory, so that the
// budget bounds the bytes in flight, not the connections: thousands of idle
// ones cost nothing. Only the part of a PDU still to come is kept.
TEST(Connection, BetweenPdusAStreamHoldsNoInputMemory)
{
  bytes const two = framed({pdu_of(2000, 1), pdu_of(2000, 2)});
  bytes const third = framed({pdu_of(3000, 3)});
  struct step {
    char const* what;
    std::vector<bytes> chunks;
    // delivered is the running total over all steps. held includes prefix bytes: the 100 bytes
    // past the first PDU are a prefix of 4 and 96 of the body.
    size_t delivered, held;
  };
  step const steps[] = {
      {"two whole PDUs", {two}, 2, 0},
      {"a whole PDU and the start of the next", {bytes(two.begin(), two.begin() + 2004 + 100)}, 3, 100},
      {"the rest of it", {bytes(two.begin() + 2004 + 100, two.end())}, 4, 0},
      {"a prefix alone", {bytes(third.begin(), third.begin() + 3)}, 4, 3},
      {"the rest", {bytes(third.begin() + 3, third.end())}, 5, 0},
  };
  harness h(false);
  h.c->raise_cap();
  for (auto const& st : steps) {
    SCOPED_TRACE(st.what);
    for (auto const& c : st.chunks) h.ch->in.push_back({c});
    ASSERT_EQ(h.read().fault, input_fault::none);
    EXPECT_EQ(h.got.size(), st.delivered);
    EXPECT_EQ(h.c->input_held(), st.held);
    // With nothing held the capacity must be exactly zero; a partial PDU may keep its own bytes
    // and up to one read chunk more.
    EXPECT_LE(h.c->input_capacity(), st.held == 0 ? 0 : connection_limits{}.read_chunk + st.held);
    EXPECT_EQ(h.budget.used(), h.c->input_capacity());
  }
  EXPECT_EQ(h.got[3], pdu_of(2000, 2)) << "the PDU cut across two reads";
  EXPECT_EQ(h.got[4], pdu_of(3000, 3));
}

TEST(Connection, OneBudgetBoundsAllConnectionsAndComesBackAfterALargePdu)
{
  connection_limits lim{};
  lim.read_chunk = 16 << 10;
  // With at least 380 of the 512 KiB taken by the first connection, at most 132 remain, too few
  // for the second's 300 KiB PDU.
  memory_budget budget(size_t{512} << 10);
  std::vector<bytes> got;
  auto sink = [&](std::span<uint8_t const> p) {
    got.emplace_back(p.begin(), p.end());
    return true;
  };
  auto ch1 = std::make_unique<script_channel>(false);
  auto ch2 = std::make_unique<script_channel>(false);
  // Ownership of the channels moves into the connections below, so the raw pointers for scripting
  // them are taken first.
  script_channel* a = ch1.get();
  script_channel* b = ch2.get();
  {
    connection c1(std::move(ch1), lim, &budget);
    connection c2(std::move(ch2), lim, &budget);
    c1.raise_cap();
    c2.raise_cap();
    bytes const big = framed({pdu_of(400 << 10, 1)});
    // The first holds most of a 400 KiB PDU, in chunks as a socket gives them.
    size_t const held = 380 << 10;
    for (size_t at = 0; at < held; at += 16 << 10)
      a->in.push_back({bytes(big.begin() + static_cast<std::ptrdiff_t>(at),
                             big.begin() + static_cast<std::ptrdiff_t>(std::min(held, at + (16 << 10))))});
    EXPECT_EQ(c1.read(SIZE_MAX, sink).fault, input_fault::none);
    // The second cannot grow past what is left of the budget.
    b->in.push_back({framed({pdu_of(300 << 10, 2)})});
    EXPECT_EQ(c2.read(SIZE_MAX, sink).fault, input_fault::over_budget);
    EXPECT_LE(budget.used(), budget.limit());
    // The first completes; its buffer above keep_bytes goes back.
    a->in.push_back({bytes(big.begin() + static_cast<std::ptrdiff_t>(held), big.end())});
    // The refused connection is still alive here, so the first must finish its PDU beside whatever
    // the other one holds.
    EXPECT_EQ(c1.read(SIZE_MAX, sink).fault, input_fault::none);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), size_t{400} << 10);
    EXPECT_EQ(c1.input_capacity(), 0u) << "a large PDU's buffer is given back";
  }
  EXPECT_EQ(budget.used(), 0u) << "closed connections give back what they held";
}

TEST(Connection, ASinkThatStopsLeavesTheRestHeldForLater)
{
  harness h(false);
  h.c->raise_cap();
  std::vector<bytes> const pdus = {pdu_of(10, 1), pdu_of(20, 2), pdu_of(30, 3)};
  h.ch->in.push_back({framed(pdus)});
  std::vector<bytes> got;
  // Returning false stops delivery after this PDU, which counts as taken and is not offered again.
  auto one = [&](std::span<uint8_t const> p) {
    got.emplace_back(p.begin(), p.end());
    return false;
  };
  EXPECT_EQ(h.c->read(SIZE_MAX, one).fault, input_fault::none);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(h.c->deliver_held(one) == false);
  EXPECT_EQ(got.size(), 2u);
  // Nothing new was queued, so the third PDU has to come out of the bytes already received.
  EXPECT_EQ(h.read().fault, input_fault::none);
  got.insert(got.end(), h.got.begin(), h.got.end());
  EXPECT_EQ(got, pdus);
}

TEST(Connection, MessageTransportsCutAtTheirEndsAndCapAsBytesArrive)
{
  harness h(true);
  // Without eom the message goes on in the next chunk: 100 and 50 bytes come out as one PDU of
  // 150. The third chunk is a message of its own.
  h.ch->in.push_back({pdu_of(100, 1), false});
  h.ch->in.push_back({pdu_of(50, 2), true});
  h.ch->in.push_back({pdu_of(7, 3), true});
  EXPECT_EQ(h.read().fault, input_fault::none);
  ASSERT_EQ(h.got.size(), 2u);
  bytes first = pdu_of(100, 1);
  bytes const tail = pdu_of(50, 2);
  first.insert(first.end(), tail.begin(), tail.end());
  EXPECT_EQ(h.got[0], first);
  EXPECT_EQ(h.got[1], pdu_of(7, 3));
  // Before setup a message is capped as it grows, before its end arrives.
  connection_limits const lim{};
  h.ch->in.push_back({pdu_of(lim.setup_pdu_cap + 1, 4), false});
  EXPECT_EQ(h.read().fault, input_fault::too_big);

  // A fresh connection is needed because the fault above sticks to the first one.
  harness e(true);
  e.ch->in.push_back({pdu_of(3, 1), true});
  e.ch->in.push_back({{}, true});
  EXPECT_EQ(e.read().fault, input_fault::empty_pdu) << "an empty message is no PDU";
  EXPECT_EQ(e.got.size(), 1u);
}

TEST(Connection, OutputSurvivesPartialWritesOfAnySizeAndIsBounded)
{
  std::vector<bytes> const pdus = {pdu_of(1, 1), pdu_of(9, 2), pdu_of(3000, 3)};
  bytes const expect = framed(pdus);
  // Takes of 1 to 3 stop inside a prefix, 4 right after it, 5 at the end of the first PDU and 6
  // one byte into the next prefix.
  for (size_t take : {1, 2, 3, 4, 5, 6, 13, 1000, 4096}) {
    SCOPED_TRACE("take " + std::to_string(take));
    harness h(false);
    h.ch->take_per_write = take;
    for (auto p : pdus) ASSERT_TRUE(h.c->send(std::move(p)));
    // Unsent bytes include the prefixes: 3010 of body and 3 times 4 make 3022.
    EXPECT_EQ(h.c->unsent(), expect.size());
    int err = 0;
    connection::write_status s = connection::write_status::blocked;
    // Each flush should move at least one byte, so this many rounds suffice even at one byte a
    // time; the guard keeps a stuck queue from looping forever.
    for (size_t guard = 0; guard < expect.size() + 1 && s != connection::write_status::done; ++guard)
      s = h.c->flush(&err);
    EXPECT_EQ(s, connection::write_status::done);
    EXPECT_EQ(h.ch->out, expect);
    EXPECT_EQ(h.c->unsent(), 0u);
    EXPECT_EQ(h.c->pdus_written(), pdus.size());
    EXPECT_FALSE(h.c->wants_write());
  }

  connection_limits lim{};
  lim.out_cap = 10000;
  harness h(false, lim);
  h.ch->take_per_write = 0;  // a peer that reads nothing
  // The first PDU is twice out_cap and is still accepted, since it could otherwise never be sent.
  // With it queued, even one more byte is refused.
  EXPECT_TRUE(h.c->send(pdu_of(20000, 1))) << "one PDU always fits an empty queue";
  EXPECT_FALSE(h.c->send(pdu_of(1, 2)));
  EXPECT_EQ(h.c->pdus_queued(), 1u);
  int err = 0;
  EXPECT_EQ(h.c->flush(&err), connection::write_status::blocked);
  EXPECT_TRUE(h.c->wants_write());
}

TEST(Connection, MessageTransportsSendEachPduWholeOrNotYet)
{
  harness h(true);
  h.ch->take_per_write = 100;
  ASSERT_TRUE(h.c->send(pdu_of(60, 1)));
  ASSERT_TRUE(h.c->send(pdu_of(150, 2)));
  int err = 0;
  // The 60-byte message fits the limit of 100 and goes out; the 150-byte one does not, and stays
  // queued whole rather than in part.
  EXPECT_EQ(h.c->flush(&err), connection::write_status::blocked);
  EXPECT_EQ(h.ch->messages, (std::vector<bytes>{pdu_of(60, 1)}));
  EXPECT_EQ(h.c->unsent(), 150u) << "no length prefix on a message transport";
  h.ch->take_per_write = 1000;
  EXPECT_EQ(h.c->flush(&err), connection::write_status::done);
  EXPECT_EQ(h.ch->messages, (std::vector<bytes>{pdu_of(60, 1), pdu_of(150, 2)}));
}

}  // namespace
