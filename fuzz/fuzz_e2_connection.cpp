// A connection's input assembly, as the RIC and the agent run it on every
// byte from a socket. Input: a selector byte (bit 0: set up, i.e. the full
// cap; bit 1: a message transport), then pieces, each a length byte (the
// read size, 1..256; bit 7 of the selector's successor marks a message end
// on a message transport) followed by that many bytes.
//
// Oracle: every PDU delivered is 1..cap bytes and, on a stream, is exactly
// the bytes behind its length prefix in the input; a fault ends the
// connection and nothing after it is delivered; when the connection is
// gone the shared budget holds nothing.

#include <string.h>

#include <deque>

#include "e2/connection.h"
#include "support/fuzz_support.h"

namespace {

class pieces_channel : public e2io::channel {
 public:
  explicit pieces_channel(bool messages) : messages_(messages) {}
  int fd() const override { return -1; }
  bool preserves_messages() const override { return messages_; }
  e2io::io_result read(std::span<uint8_t> into) override
  {
    if (pieces.empty()) return {e2io::io_result::kind::closed, 0, false, 0};
    auto& p = pieces.front();
    size_t const n = std::min(into.size(), p.first.size());
    if (n > 0) memcpy(into.data(), p.first.data(), n);
    p.first.erase(p.first.begin(), p.first.begin() + static_cast<std::ptrdiff_t>(n));
    bool const eom = p.first.empty() && p.second;
    if (p.first.empty()) pieces.pop_front();
    return {e2io::io_result::kind::ok, n, eom, 0};
  }
  e2io::io_result write(std::span<iovec const>) override { return {e2io::io_result::kind::again, 0, false, 0}; }
  void shutdown_write() override {}
  std::deque<std::pair<std::vector<uint8_t>, bool>> pieces;

 private:
  bool messages_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  fuzz::fields in(data, size);
  uint8_t const sel = in.byte();
  bool const set_up = (sel & 1) != 0, messages = (sel & 2) != 0;
  auto ch = std::make_unique<pieces_channel>(messages);
  std::vector<uint8_t> stream;
  for (;;) {
    std::vector<uint8_t> len = in.take(1);
    if (len.empty()) break;
    std::vector<uint8_t> piece = in.take(size_t{len[0] & 0x7fu} * 2 + 1);
    stream.insert(stream.end(), piece.begin(), piece.end());
    ch->pieces.emplace_back(std::move(piece), (len[0] & 0x80) != 0);
  }
  e2io::connection_limits lim;
  lim.setup_pdu_cap = 300;
  lim.pdu_cap = 5000;
  lim.read_chunk = 64;
  lim.keep_bytes = 256;
  e2io::memory_budget budget(size_t{1} << 20);
  {
    e2io::connection c(std::move(ch), lim, &budget);
    if (set_up) c.raise_cap();
    size_t at = 0;  // stream: where the next prefix must be
    bool faulted = false;
    for (int round = 0; round < 100000 && !faulted; ++round) {
      e2io::read_outcome const r = c.read(SIZE_MAX, [&](std::span<uint8_t const> pdu) {
        FUZZ_REQUIRE(!pdu.empty() && pdu.size() <= c.cap());
        if (!messages) {
          FUZZ_REQUIRE(at + 4 + pdu.size() <= stream.size());
          FUZZ_REQUIRE(memcmp(stream.data() + at + 4, pdu.data(), pdu.size()) == 0);
          at += 4 + pdu.size();
        }
        return true;
      });
      FUZZ_REQUIRE(budget.used() == c.input_capacity());
      faulted = r.fault != e2io::input_fault::none;
    }
    FUZZ_REQUIRE(faulted);  // the channel ends closed
  }
  FUZZ_REQUIRE(budget.used() == 0);
  return 0;
}
