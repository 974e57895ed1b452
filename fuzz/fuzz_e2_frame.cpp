// The frame decoder the RIC and the agent run on every byte from a socket.
// Input: one selector byte (the part cap: 64 B, 4 KiB or the default), then
// a byte stream that is decoded frame after frame, as a connection's input
// buffer is.
//
// Oracle: a frame's size is the header plus its announced lengths and lies
// within the input; its parts are back to back after the header; encoding
// its type and parts again gives exactly the bytes it was decoded from. "Need
// more" never asks for fewer bytes than are there, and after a bad frame
// there is a reason. The decoder allocates nothing.

#include <string.h>

#include "net/e2_frame.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  fuzz::fields in(data, size);
  size_t const caps[] = {64, 4096, e2net::kDefaultPartCap};
  size_t const cap = caps[in.byte() % 3];
  std::vector<uint8_t> const stream = in.rest();

  uint64_t const allocs = fuzz::allocations();
  std::span<uint8_t const> rest(stream);
  for (;;) {
    e2net::e2_frame f;
    e2net::decode_result const r = e2net::decode_e2_frame(rest, &f, cap);
    FUZZ_REQUIRE(fuzz::allocations() == allocs);
    if (r.status == e2net::decode_status::bad_frame) {
      FUZZ_REQUIRE(r.reason != nullptr);
      break;
    }
    if (r.status == e2net::decode_status::need_more) {
      FUZZ_REQUIRE(r.needed > rest.size());
      FUZZ_REQUIRE(r.needed <= e2net::kFrameHeaderLen + cap);
      break;
    }
    size_t total = 0;
    uint8_t const* at = rest.data() + e2net::kFrameHeaderLen;
    for (auto const& p : f.part) {
      FUZZ_REQUIRE(p.size() == 0 || p.data() == at);
      FUZZ_REQUIRE(p.size() <= cap);
      at += p.size();
      total += p.size();
    }
    FUZZ_REQUIRE(total <= cap);
    FUZZ_REQUIRE(f.size == e2net::kFrameHeaderLen + total && f.size <= rest.size());

    std::vector<std::span<uint8_t const>> parts(std::begin(f.part), std::end(f.part));
    // Trailing empty parts are the ones a type does not use.
    while (!parts.empty() && parts.back().empty()) parts.pop_back();
    std::vector<uint8_t> again;
    // A type with fewer parts than the list would stop the encoder: the
    // decoder has already refused such a frame, so this is part of the
    // oracle (a trap here is a decoder that let one through).
    e2net::encode_e2_frame(f.type, parts, &again, cap);
    FUZZ_REQUIRE(again.size() == f.size && memcmp(again.data(), rest.data(), f.size) == 0);
    rest = rest.subspan(f.size);
  }
  return 0;
}
