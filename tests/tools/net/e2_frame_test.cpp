/*
 * Checks the E2 frame encoder and decoder against each other and against headers built by hand.
 * One table of good messages is encoded and decoded whole, cut at each shorter length, and joined
 * into a stream that is read frame by frame. A second table holds damaged headers, each of which
 * must be refused with its own reason and without touching the caller's frame. The death tests
 * close the circle: parts that the decoder would refuse must stop the encoder in the sender.
 */
#include "net/e2_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace e2net;

std::span<uint8_t const> bytes_of(std::string const& s)
{
  return std::span<uint8_t const>(reinterpret_cast<uint8_t const*>(s.data()), s.size());
}

// Builds a header with no body: two magic bytes, version and type, then the part lengths as 4-byte
// numbers from offset 4. The resize fills with zeros, so lengths not given are 0. For {4, 16, 0}
// the 4 goes to offset 4 and the 16 to offset 8.
std::vector<uint8_t> header(uint8_t type, std::initializer_list<uint32_t> lens)
{
  std::vector<uint8_t> h = {kFrameMagic0, kFrameMagic1, kFrameVersion, type};
  h.resize(kFrameHeaderLen);
  size_t i = 0;
  for (uint32_t l : lens) memcpy(h.data() + 4 + 4 * i++, &l, 4);
  return h;
}

struct good_case {
  char const* name;
  e2_msg_type type;
  std::vector<std::string> parts;
};

// Every type, with empty, short and binary parts.
std::vector<good_case> const kGood = {
    {"setup", e2_msg_type::setup_request, {"node-1", std::string("\x95\0\1\0", 4), "E2SM-PKT", "1.3.6", "PKT"}},
    {"setup_response", e2_msg_type::setup_response, {}},
    {"setup_failure", e2_msg_type::setup_failure, {"no"}},
    {"subscription", e2_msg_type::subscription_request, {std::string("\1\0\0\0", 4), std::string("\x0a\0\0\0", 4), ""}},
    {"indication", e2_msg_type::indication, {std::string(4, '\0'), std::string(12 + 128 * 3, '\x5a'), ""}},
    {"indication_with_cpid", e2_msg_type::indication, {"hdr", "msg", "cp"}},
    {"control", e2_msg_type::control_request, {std::string(4, '\0'), std::string(2004, 'c')}},
    {"control_outcome_empty", e2_msg_type::control_outcome, {""}},
};

std::vector<uint8_t> encode(good_case const& c)
{
  // These spans point into the strings of c.parts, which must stay alive and unchanged until the
  // encoder returns.
  std::vector<std::span<uint8_t const>> parts;
  for (auto const& p : c.parts) parts.push_back(bytes_of(p));
  std::vector<uint8_t> out = {0xAA};  // the encoder appends
  encode_e2_frame(c.type, parts, &out);
  out.erase(out.begin());
  return out;
}

TEST(E2Frame, RoundTripAndEveryTruncatedPrefix)
{
  for (auto const& c : kGood) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> const wire = encode(c);
    size_t body = 0;
    for (auto const& p : c.parts) body += p.size();
    ASSERT_EQ(wire.size(), kFrameHeaderLen + body);

    e2_frame f;
    decode_result r = decode_e2_frame(wire, &f);
    ASSERT_EQ(r.status, decode_status::frame);
    EXPECT_EQ(f.type, c.type);
    EXPECT_EQ(f.size, wire.size());
    // Parts the message didn't have must read as empty, so the loop runs over all kFrameParts
    // slots.
    for (size_t i = 0; i < kFrameParts; ++i) {
      std::string const want = i < c.parts.size() ? c.parts[i] : "";
      EXPECT_EQ(std::string(f.part[i].begin(), f.part[i].end()), want) << "part " << i;
    }

    for (size_t n = 0; n < wire.size(); ++n) {
      r = decode_e2_frame(std::span<uint8_t const>(wire).first(n), &f);
      ASSERT_EQ(r.status, decode_status::need_more) << n << " bytes";
      // Before the header is complete the decoder can't know the lengths, so it asks for the
      // header alone; from then on it asks for the whole frame.
      EXPECT_EQ(r.needed, n < kFrameHeaderLen ? kFrameHeaderLen : wire.size()) << n << " bytes";
    }
  }
}

TEST(E2Frame, FramesBackToBackDecodeInOrder)
{
  std::vector<uint8_t> wire;
  for (auto const& c : kGood) {
    auto const one = encode(c);
    wire.insert(wire.end(), one.begin(), one.end());
  }
  std::span<uint8_t const> rest(wire);
  for (auto const& c : kGood) {
    SCOPED_TRACE(c.name);
    e2_frame f;
    ASSERT_EQ(decode_e2_frame(rest, &f).status, decode_status::frame);
    EXPECT_EQ(f.type, c.type);
    // f.size covers header and body, so it is the step to the next frame.
    rest = rest.subspan(f.size);
  }
  EXPECT_TRUE(rest.empty());
}

TEST(E2Frame, BadFramesAreRefusedFromTheirHeader)
{
  // Takes the header by value, so ok stays intact for the next case.
  auto with = [](std::vector<uint8_t> h, size_t at, uint8_t v) {
    h[at] = v;
    return h;
  };
  // A valid indication header, from which the one-byte cases each change a single byte. No body
  // follows, so a check that failed to fire would show as need_more. The garbage case is just five
  // bytes: bad magic must be told without waiting for a full header.
  std::vector<uint8_t> const ok = header(5, {4, 16, 0});
  struct bad_case {
    char const* name;
    std::vector<uint8_t> bytes;
    // The cap holds for each part and for their sum: with 1024, a part of 1025 fails alone, while
    // 4 and 1024 pass one by one and fail together at 1028.
    size_t cap;
    char const* reason;
  };
  bad_case const cases[] = {
      {"garbage", {'G', 'E', 'T', ' ', '/'}, kDefaultPartCap, "bad magic"},
      {"first magic byte", with(ok, 0, 'e'), kDefaultPartCap, "bad magic"},
      {"second magic byte", with(ok, 1, '3'), kDefaultPartCap, "bad magic"},
      {"version", with(ok, 2, 2), kDefaultPartCap, "unsupported version"},
      {"type 0", with(ok, 3, 0), kDefaultPartCap, "unknown message type"},
      {"type past the last", with(ok, 3, 8), kDefaultPartCap, "unknown message type"},
      {"type 255", with(ok, 3, 255), kDefaultPartCap, "unknown message type"},
      {"part above the default cap", header(5, {4, (16u << 20) + 1, 0}), kDefaultPartCap, "part length above the cap"},
      {"part of 4 GiB - 1", header(5, {0xffffffffu, 0, 0}), kDefaultPartCap, "part length above the cap"},
      {"part above a small cap", header(5, {4, 1025, 0}), 1024, "part length above the cap"},
      {"parts together above the cap", header(5, {4, 1024, 0}), 1024, "parts together above the cap"},
      {"unused part of a response", header(2, {1}), kDefaultPartCap, "part not used by this message type"},
      {"fourth part of an indication", header(5, {4, 16, 0, 1}), kDefaultPartCap, "part not used by this message type"},
      {"setup id/rev of 3 bytes", header(1, {1, 3, 1, 0, 0}), kDefaultPartCap, "fixed-size part of the wrong length"},
      {"subscription request id of 8", header(4, {8, 4, 0}), kDefaultPartCap, "fixed-size part of the wrong length"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    e2_frame f;
    // A marker value that a refused decode must not overwrite.
    f.size = 77;
    decode_result const r = decode_e2_frame(c.bytes, &f, c.cap);
    ASSERT_EQ(r.status, decode_status::bad_frame);
    EXPECT_STREQ(r.reason, c.reason);
    EXPECT_EQ(f.size, 77u) << "a refused frame leaves the output alone";
  }
}

// Each statement runs in a child process that has to abort, and the text is a regular expression
// matched against the child's stderr, hence the escaped parentheses. The three bytes are one part
// too many for a setup response, one byte short for the request id of a subscription, and one
// above a cap of 2.
TEST(E2FrameDeathTest, EncodingWhatThePeerWouldRefuseStops)
{
  std::vector<uint8_t> out;
  std::string const three = "abc";
  EXPECT_DEATH(encode_e2_frame(static_cast<e2_msg_type>(9), {}, &out), "k != nullptr");
  EXPECT_DEATH(encode_e2_frame(e2_msg_type::setup_response, {bytes_of(three)}, &out), "parts.size\\(\\) <= k->parts");
  EXPECT_DEATH(encode_e2_frame(e2_msg_type::subscription_request, {bytes_of(three)}, &out), "k->fixed");
  EXPECT_DEATH(encode_e2_frame(e2_msg_type::indication, {bytes_of(three)}, &out, 2), "part_cap");
}

}  // namespace
