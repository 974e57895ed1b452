/*
 * Encodes and decodes the aligned PER primitives, with each reader method undoing its writer
 * counterpart. Both sides take field widths from bits_for and octets_for and split long content at
 * the same fragment size, so a change to one side needs the same change in the other. Most fields
 * go through bits(), while runs of octets are aligned and moved in bulk. The reader consumes a
 * list of segments, and its first failure sticks.
 */
#include "e2ap_per.h"

#include <algorithm>
#include <cstring>

namespace e2ap::per {

namespace {

constexpr size_t kFragment = 16384;

// Bits needed for a value in 0..range-1 (range >= 1).
unsigned bits_for(uint64_t range)
{
  // A range of 1 needs 0 bits, 5 needs 3 and 256 needs 8. The bound on n avoids a shift by 64.
  unsigned n = 0;
  while (n < 64 && (uint64_t{1} << n) < range) ++n;
  return n;
}

// Octets needed for v (at least 1).
unsigned octets_for(uint64_t v)
{
  unsigned n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

}  // namespace

// ---------------------------------------------------------------- writer ---

void writer::bits(uint64_t v, unsigned n)
{
  // Takes v from its top bits down, filling what is left of the last octet first. On a boundary,
  // bits(5, 3) appends a0 and leaves bit_ at 3.
  while (n > 0) {
    if (bit_ == 0) out_.push_back(0);
    unsigned room = 8 - bit_;
    unsigned take = n < room ? n : room;
    auto chunk = static_cast<uint8_t>((v >> (n - take)) & ((1u << take) - 1));
    out_.back() = static_cast<uint8_t>(out_.back() | (chunk << (room - take)));
    bit_ = (bit_ + take) & 7;
    n -= take;
  }
}

// Octets are appended as zero, so the unused low bits are already the padding.
void writer::align() { bit_ = 0; }

void writer::octets(std::span<const uint8_t> b)
{
  align();
  out_.insert(out_.end(), b.begin(), b.end());
}

void writer::constrained(uint64_t v, uint64_t range)
{
  if (range <= 1) return;
  if (range <= 255) {
    bits(v, bits_for(range));
  } else if (range == 256) {
    // Ranges 255 and 256 both take 8 bits, but only from 256 on is the field aligned.
    align();
    bits(v, 8);
  } else if (range <= 65536) {
    align();
    bits(v, 16);
  } else {
    // Large range: the octet count less one in a bit field sized for the
    // largest count, then the value's minimal octets.
    unsigned max_octets = octets_for(range - 1);
    unsigned n = octets_for(v);
    // For range 2^32 and v = 300: max_octets is 4, so the count 2 goes out as 1 in two bits, then
    // 01 2c after alignment.
    bits(n - 1, bits_for(max_octets));
    align();
    bits(v, 8 * n);
  }
}

void writer::length(size_t n)
{
  align();
  if (n < 128) {
    bits(n, 8);
  } else if (n < kFragment) {
    // The top bits 10 mark the two-octet form: 200 becomes 80 c8.
    bits(0x8000 | n, 16);
  } else {
    size_t m = std::min<size_t>(n / kFragment, 4);
    bits(0xc0 | m, 8);
  }
}

void writer::octet_string(std::span<const uint8_t> b)
{
  align();
  size_t left = b.size();
  uint8_t const* p = b.data();
  // Fragments of m x 16K while at least 16K remain, then an ordinary length
  // for the rest, which is 0 (one 00 octet) when nothing remains.
  while (left >= kFragment) {
    size_t m = std::min<size_t>(left / kFragment, 4);
    // Appending directly is valid only because bit_ is 0 here. For 40000 octets: c2, 32768 octets,
    // then length 9c 40 and the last 7232.
    out_.push_back(static_cast<uint8_t>(0xc0 | m));
    out_.insert(out_.end(), p, p + m * kFragment);
    p += m * kFragment;
    left -= m * kFragment;
  }
  length(left);
  out_.insert(out_.end(), p, p + left);
}

void writer::small_number(uint64_t n)
{
  if (n < 64) {
    bits(n, 7);
  } else {
    // From a boundary, 64 is written as 80 01 40.
    bits(1, 1);
    align();
    unsigned k = octets_for(n);
    length(k);
    bits(n, 8 * k);
  }
}

void writer::printable(std::string_view s, size_t ub)
{
  bits(0, 1);  // within the root size
  // s must hold 1 to ub characters, since the size is sent less one.
  constrained(s.size() - 1, ub);
  align();
  out_.insert(out_.end(), s.begin(), s.end());
}

void writer::finish_pdu()
{
  align();
  // Compared with start_, as the vector may already hold earlier content.
  if (out_.size() == start_) out_.push_back(0);
}

size_t octet_string_size(size_t n)
{
  size_t total = 0;
  size_t left = n;
  // Follows the loop in writer::octet_string and must stay in step with it: 40000 gives 1 + 32768
  // + 2 + 7232 = 40003.
  while (left >= kFragment) {
    size_t m = std::min<size_t>(left / kFragment, 4);
    total += 1 + m * kFragment;
    left -= m * kFragment;
  }
  return total + (left < 128 ? 1 : 2) + left;
}

// ---------------------------------------------------------------- reader ---

bool reader::copy(uint8_t* dst, size_t n)
{
  align();
  // Checked for all n octets before any is consumed; dividing the remainder avoids overflow in 8 *
  // n.
  if (!ok_ || n > remaining_bits() / 8) return ok_ = false;
  used_ += 8 * n;
  while (n > 0) {
    // Steps past used-up and empty segments, so take is at least 1 and the loop advances.
    normalize();
    size_t at = off_ / 8;
    size_t take = std::min(n, segs_[si_].size() - at);
    if (dst != nullptr) {
      std::memcpy(dst, segs_[si_].data() + at, take);
      dst += take;
    }
    off_ += 8 * take;
    n -= take;
  }
  return true;
}

bool reader::append(std::vector<uint8_t>& out, size_t n)
{
  align();
  if (!ok_ || n > remaining_bits() / 8) return ok_ = false;
  used_ += 8 * n;
  while (n > 0) {
    normalize();
    size_t at = off_ / 8;
    size_t take = std::min(n, segs_[si_].size() - at);
    uint8_t const* p = segs_[si_].data() + at;
    out.insert(out.end(), p, p + take);
    off_ += 8 * take;
    n -= take;
  }
  return true;
}

bool reader::skip(size_t n) { return copy(nullptr, n); }

bool reader::collect(size_t n, segments& out)
{
  align();
  if (!ok_ || n > remaining_bits() / 8) return ok_ = false;
  used_ += 8 * n;
  while (n > 0) {
    normalize();
    size_t at = off_ / 8;
    size_t take = std::min(n, segs_[si_].size() - at);
    // A run that crosses segments yields one view for each piece.
    out.push_back(segs_[si_].subspan(at, take));
    off_ += 8 * take;
    n -= take;
  }
  return true;
}

uint64_t reader::constrained(uint64_t range)
{
  if (range <= 1) return 0;
  uint64_t v;
  if (range <= 255) {
    v = bits(bits_for(range));
  } else if (range == 256) {
    align();
    if (uint8_t const* p = contiguous(1)) {
      advance(1);
      return p[0];
    }
    v = bits(8);
  } else if (range <= 65536) {
    align();
    if (uint8_t const* p = contiguous(2)) {
      advance(2);
      v = static_cast<uint64_t>(p[0]) << 8 | p[1];
    } else {
      v = bits(16);
    }
  } else {
    unsigned max_octets = octets_for(range - 1);
    auto n = static_cast<unsigned>(bits(bits_for(max_octets))) + 1;
    align();
    // The count field can exceed the maximum: range 65537 allows 3 octets, but its two bits can
    // say 4.
    if (n > max_octets) {
      ok_ = false;
      return 0;
    }
    v = bits(8 * n);
  }
  // A bit field can hold more than the range: 5 values use 3 bits, so 5 to 7 are refused.
  if (v >= range) {
    ok_ = false;
    return 0;
  }
  return v;
}

size_t reader::length(bool& fragment)
{
  fragment = false;
  align();
  if (uint8_t const* p = contiguous(1); p != nullptr && (p[0] & 0x80) == 0) {
    advance(1);
    return p[0];
  }
  if (uint8_t const* p = contiguous(2); p != nullptr && (p[0] & 0xc0) == 0x80) {
    advance(2);
    return static_cast<size_t>((p[0] & 0x3f) << 8 | p[1]);
  }
  // Reached for fragment headers, a length split across segments, or too little input. A failed
  // read gives 0 with fragment false, which ends the callers' loops.
  auto b0 = bits(8);
  if ((b0 & 0x80) == 0) return static_cast<size_t>(b0);
  if ((b0 & 0xc0) == 0x80) return static_cast<size_t>(((b0 & 0x3f) << 8) | bits(8));
  size_t m = b0 & 0x3f;
  if (m < 1 || m > 4) {
    ok_ = false;
    return 0;
  }
  fragment = true;
  return m * kFragment;
}

bool reader::octet_string(std::vector<uint8_t>& out)
{
  // A first walk over the fragment headers sizes the result, so that the
  // octets are copied once into one allocation.
  mark start = save();
  size_t total = 0;
  for (bool frag = true; frag && ok_;) {
    size_t n = length(frag);
    skip(n);
    total += n;
  }
  if (!ok_) return false;
  // Puts back the position but not ok_, so failure is tested first.
  restore(start);
  // Reserved, not resized: the octets are written once, without zeroing.
  out.clear();
  out.reserve(total);
  // The first walk has proved that these same headers and octets are present, so ok_ need not be
  // tested each time.
  for (bool frag = true; frag;) {
    size_t n = length(frag);
    append(out, n);
  }
  return ok_;
}

// After a failure, out may still hold views of the fragments read before it.
bool reader::open_type(segments& out)
{
  out.clear();
  for (bool frag = true; frag && ok_;) {
    size_t n = length(frag);
    collect(n, out);
  }
  return ok_;
}

uint64_t reader::small_number()
{
  if (!bit()) return bits(6);
  bool frag = false;
  size_t k = length(frag);
  // The value must fit 64 bits, so only 1 to 8 octets are accepted.
  if (!ok_ || frag || k < 1 || k > 8) {
    ok_ = false;
    return 0;
  }
  return bits(static_cast<unsigned>(8 * k));
}

bool reader::printable(std::string& out, size_t ub)
{
  if (bit()) return ok_ = false;  // an extended size: nothing we talk to sends one
  auto n = static_cast<size_t>(constrained(ub)) + 1;
  if (!ok_) return false;
  out.resize(n);
  if (!copy(reinterpret_cast<uint8_t*>(out.data()), n)) return false;
  // strchr also matches the terminating zero, so a zero character is excluded explicitly.
  for (char c : out) {
    // PrintableString's alphabet: letters, digits, space and '()+,-./:=?
    bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                (c != 0 && std::strchr(" '()+,-./:=?", c) != nullptr);
    if (!good) return ok_ = false;
  }
  return true;
}

}  // namespace e2ap::per
