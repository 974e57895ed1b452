/*
 * Turns E2 messages into length-prefixed frames and back, with one table of message kinds ruling
 * both directions. The decoder may be called again as bytes arrive: it refuses a bad start, or
 * says how many bytes it needs, or yields views into the input. The encoder appends to a vector
 * after checking the parts against the same table.
 */
#include "net/e2_frame.h"

#include <bit>
#include <cstring>

#include "util/sm_check.h"

static_assert(std::endian::native == std::endian::little, "the frame header is written in host order");

namespace e2net {
namespace {

// What a type may carry: how many parts, and which of them have a fixed size
// (0: any size up to the cap).
struct kind {
  char const* name;
  size_t parts;
  size_t fixed[kFrameParts];
};

// Indexed by the numeric message type, so the order must follow e2_msg_type. Entry 0 only supplies
// the name for unknown types.
constexpr kind kKinds[] = {
    {"unknown", 0, {}},
    {"setup_request", 5, {0, 4, 0, 0, 0}},
    {"setup_response", 0, {}},
    {"setup_failure", 1, {}},
    {"subscription_request", 3, {4, 0, 0}},
    {"indication", 3, {}},
    {"control_request", 2, {}},
    {"control_outcome", 1, {}},
};

// Null for 0 and for values past the table, so a byte straight from the wire may be passed in.
kind const* kind_of(uint8_t t)
{
  if (t == 0 || t >= std::size(kKinds)) return nullptr;
  return &kKinds[t];
}

uint32_t load_u32(uint8_t const* p)
{
  // Copied rather than read through a cast pointer, as the bytes may not be aligned for a
  // uint32_t.
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

void store_u32(uint8_t* p, uint32_t v) { memcpy(p, &v, sizeof(v)); }

}  // namespace

char const* e2_msg_type_name(e2_msg_type t)
{
  kind const* k = kind_of(static_cast<uint8_t>(t));
  return k != nullptr ? k->name : kKinds[0].name;
}

decode_result decode_e2_frame(std::span<uint8_t const> bytes, e2_frame* out, size_t part_cap)
{
  decode_result r;
  // The header is judged byte by byte as it arrives: a peer that opens with
  // garbage is refused at its first wrong byte, not after 24 of them.
  if (!bytes.empty() && bytes[0] != kFrameMagic0) return {decode_status::bad_frame, 0, "bad magic"};
  if (bytes.size() > 1 && bytes[1] != kFrameMagic1) return {decode_status::bad_frame, 0, "bad magic"};
  if (bytes.size() > 2 && bytes[2] != kFrameVersion) return {decode_status::bad_frame, 0, "unsupported version"};
  kind const* k = nullptr;
  if (bytes.size() > 3) {
    k = kind_of(bytes[3]);
    if (k == nullptr) return {decode_status::bad_frame, 0, "unknown message type"};
  }
  // Past this return the type byte has been looked up, so k is not null below.
  if (bytes.size() < kFrameHeaderLen) return r;

  size_t len[kFrameParts];
  size_t total = 0;
  for (size_t i = 0; i < kFrameParts; ++i) {
    len[i] = load_u32(bytes.data() + 4 + 4 * i);
    if (i >= k->parts && len[i] != 0) return {decode_status::bad_frame, 0, "part not used by this message type"};
    if (len[i] > part_cap) return {decode_status::bad_frame, 0, "part length above the cap"};
    if (k->fixed[i] != 0 && len[i] != k->fixed[i]) return {decode_status::bad_frame, 0, "fixed-size part of the wrong length"};
    total += len[i];  // each already within the cap: the sum cannot overflow
  }
  // Parts can pass singly and fail here: two of 10 MiB exceed a 16 MiB cap together.
  if (total > part_cap) return {decode_status::bad_frame, 0, "parts together above the cap"};
  r.needed = kFrameHeaderLen + total;
  // The status is still need_more, now with the full size: parts of 4, 10 and 0 bytes need 24 + 14
  // = 38.
  if (bytes.size() < r.needed) return r;

  // *out is written only from here on, so the other results leave the caller's frame untouched.
  out->type = static_cast<e2_msg_type>(bytes[3]);
  size_t at = kFrameHeaderLen;
  for (size_t i = 0; i < kFrameParts; ++i) {
    // In range because bytes holds at least r.needed; the view lasts only as long as the caller's
    // buffer.
    out->part[i] = bytes.subspan(at, len[i]);
    at += len[i];
  }
  out->size = at;
  r.status = decode_status::frame;
  return r;
}

void encode_e2_frame(e2_msg_type t, std::span<std::span<uint8_t const> const> parts, std::vector<uint8_t>* out,
                     size_t part_cap)
{
  kind const* k = kind_of(static_cast<uint8_t>(t));
  SM_CHECK(k != nullptr);
  SM_CHECK(parts.size() <= k->parts);
  size_t total = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    SM_CHECK(parts[i].size() <= part_cap);
    SM_CHECK(k->fixed[i] == 0 || parts[i].size() == k->fixed[i]);
    total += parts[i].size();
  }
  // A part left out counts as empty, which a fixed-size part may not be: a subscription request
  // without its 4-byte request id stops here.
  for (size_t i = parts.size(); i < k->parts; ++i) SM_CHECK(k->fixed[i] == 0);
  SM_CHECK(total <= part_cap);

  size_t const start = out->size();
  // Growing may move the buffer, so p is taken afterwards, and the parts must not point into *out.
  out->resize(start + kFrameHeaderLen + total);
  uint8_t* p = out->data() + start;
  p[0] = kFrameMagic0;
  p[1] = kFrameMagic1;
  p[2] = kFrameVersion;
  p[3] = static_cast<uint8_t>(t);
  // All five lengths are written, with 0 for parts not given, as the decoder demands of unused
  // ones.
  for (size_t i = 0; i < kFrameParts; ++i)
    store_u32(p + 4 + 4 * i, i < parts.size() ? static_cast<uint32_t>(parts[i].size()) : 0);
  size_t at = kFrameHeaderLen;
  for (auto const& part : parts) {
    // An empty span may hold a null pointer, which memcpy must not get even for 0 bytes.
    if (!part.empty()) memcpy(p + at, part.data(), part.size());
    at += part.size();
  }
  SM_CHECK(start + at == out->size());
}

}  // namespace e2net
