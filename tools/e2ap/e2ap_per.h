#ifndef PKT_SM_E2AP_PER_H
#define PKT_SM_E2AP_PER_H

/*
 * The aligned-PER pieces E2AP is made of: a bit writer that appends to a
 * vector, and a bit reader that never reads past its input. The reader's
 * input is one span or a list of them (the fragments of an open type, as
 * views into the PDU), read as if they were contiguous.
 *
 * Bits go MSB first. "Aligned" means padded with zero bits to the next octet
 * of the current buffer. Both sides keep a bit position; the reader turns
 * every short read into a sticky failure (ok() false, reads return 0) so a
 * decoder can read a whole structure and check once.
 */

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace e2ap::per {

class writer {
 public:
  explicit writer(std::vector<uint8_t>& out) : out_(out), start_(out.size()) {}

  void bits(uint64_t v, unsigned n);  // n <= 64, low n bits of v
  void align();
  void octets(std::span<const uint8_t> b);  // aligned first
  // Constrained whole number v - lb in range r = ub - lb + 1 (r >= 1).
  void constrained(uint64_t v_minus_lb, uint64_t range);
  // Unconstrained length determinant for n; for n >= 16384 this writes only
  // the first fragment header (use octet_string / open types instead).
  void length(size_t n);
  // Unconstrained OCTET STRING (length + octets, fragmented from 16384).
  void octet_string(std::span<const uint8_t> b);
  // Normally small non-negative whole number (extension indices).
  void small_number(uint64_t n);
  // PrintableString (SIZE(1..ub, ...)), 8 bits a character.
  void printable(std::string_view s, size_t ub);
  // Bytes written to the vector since construction, counting a partial
  // octet as whole.
  size_t size() const { return out_.size() - start_; }
  // Pads the last octet; an empty encoding becomes one zero octet (as an
  // open type's content must).
  void finish_pdu();
  std::vector<uint8_t>& buffer() { return out_; }
  size_t start() const { return start_; }

 private:
  std::vector<uint8_t>& out_;
  size_t start_;
  unsigned bit_ = 0;  // bits used in out_.back(), 0 means octet boundary
};

// Bytes of an open type's content as it lies in the input: one span when
// the content was not fragmented, one per fragment (or input segment) when
// it was. The spans point into the caller's input.
// Nearly every open type is one span, so a few are kept inline and only a
// fragmented one allocates.
class segments {
 public:
  using value_type = std::span<const uint8_t>;
  void clear()
  {
    n_ = 0;
    heap_.clear();
  }
  void push_back(value_type s)
  {
    if (heap_.empty() && n_ < inline_.size()) {
      inline_[n_++] = s;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(n_));
    heap_.push_back(s);
    n_ = heap_.size();
  }
  size_t size() const { return n_; }
  // Views held beyond the inline ones without allocating again.
  size_t capacity() const { return heap_.capacity(); }
  value_type const* begin() const { return heap_.empty() ? inline_.data() : heap_.data(); }
  value_type const* end() const { return begin() + n_; }
  std::span<const value_type> view() const { return {begin(), n_}; }

 private:
  std::array<value_type, 4> inline_{};
  std::vector<value_type> heap_;
  size_t n_ = 0;
};

class reader {
 public:
  explicit reader(std::span<const uint8_t> in) : one_(in), segs_(&one_, 1), total_(in.size() * 8) {}
  explicit reader(std::span<const std::span<const uint8_t>> segs) : segs_(segs)
  {
    for (auto s : segs) total_ += s.size() * 8;
  }
  explicit reader(segments const& segs) : reader(segs.view()) {}
  // A reader may point at its own single segment: not copyable.
  reader(reader const&) = delete;
  reader& operator=(reader const&) = delete;

  bool ok() const { return ok_; }
  void fail() { ok_ = false; }
  uint64_t bits(unsigned n);  // n <= 64; inline below, as every field starts here
  bool bit() { return bits(1) != 0; }
  void align();
  // n aligned octets copied to dst / skipped / referenced into `out`.
  bool copy(uint8_t* dst, size_t n);
  bool append(std::vector<uint8_t>& out, size_t n);
  bool skip(size_t n);
  bool collect(size_t n, segments& out);
  uint64_t constrained(uint64_t range);  // returns v - lb; fails when >= range
  // Unconstrained length determinant. Sets `fragment` when the octet was a
  // fragment header (the value is then m * 16384).
  size_t length(bool& fragment);
  // Unconstrained OCTET STRING, fragments joined with one allocation.
  bool octet_string(std::vector<uint8_t>& out);
  // An open type's content, as views (no copy).
  bool open_type(segments& out);
  uint64_t small_number();
  // PrintableString (SIZE(1..ub, ...)); refuses an extended size and
  // characters outside the alphabet.
  bool printable(std::string& out, size_t ub);
  // Octets fully or partly read.
  size_t position() const { return (used_ + 7) / 8; }
  size_t remaining_bits() const { return total_ - used_; }
  // True when what was read covers the input up to its padding: the test
  // that an open type held exactly one value (an empty value being one 00).
  bool finished() const { return position() * 8 == total_ || (used_ == 0 && total_ == 8); }

 private:
  struct mark {
    size_t si, off, used;
  };
  void normalize();
  // The next n octets when the reader is on an octet boundary and they lie in
  // one segment (the common case), else null; advance() then consumes them.
  uint8_t const* contiguous(size_t n);
  void advance(size_t n)
  {
    off_ += 8 * n;
    used_ += 8 * n;
  }
  mark save() const { return {si_, off_, used_}; }
  void restore(mark m) { si_ = m.si, off_ = m.off, used_ = m.used; }

  std::span<const uint8_t> one_;
  std::span<const std::span<const uint8_t>> segs_;
  size_t si_ = 0;     // current segment
  size_t off_ = 0;    // bit offset in it
  size_t used_ = 0;   // bits consumed overall
  size_t total_ = 0;  // bits available overall
  bool ok_ = true;
};

// Segments are whole octets and alignment is relative to the start of the
// first one, so an octet boundary of the whole is one of the segment too.

inline void reader::normalize()
{
  while (si_ < segs_.size() && off_ == segs_[si_].size() * 8) {
    ++si_;
    off_ = 0;
  }
}

inline uint8_t const* reader::contiguous(size_t n)
{
  if (!ok_ || used_ % 8 != 0) return nullptr;
  normalize();
  if (si_ >= segs_.size() || off_ / 8 + n > segs_[si_].size()) return nullptr;
  return segs_[si_].data() + off_ / 8;
}

inline uint64_t reader::bits(unsigned n)
{
  if (!ok_ || n > remaining_bits()) {
    ok_ = false;
    return 0;
  }
  uint64_t v = 0;
  used_ += n;
  while (n > 0) {
    normalize();
    uint8_t const* seg = segs_[si_].data();
    size_t seg_bits = segs_[si_].size() * 8;
    auto used = static_cast<unsigned>(off_ % 8);
    if (used == 0 && n >= 8 && off_ + 8 <= seg_bits) {  // a whole octet
      v = (v << 8) | seg[off_ / 8];
      off_ += 8;
      n -= 8;
      continue;
    }
    unsigned room = 8 - used;
    unsigned take = n < room ? n : room;
    unsigned octet = seg[off_ / 8];
    unsigned chunk = (octet >> (room - take)) & ((1u << take) - 1);
    v = (v << take) | chunk;
    off_ += take;
    n -= take;
  }
  return v;
}

inline void reader::align()
{
  size_t pad = (8 - used_ % 8) % 8;
  if (pad == 0) return;
  if (pad > remaining_bits()) {
    ok_ = false;
    return;
  }
  off_ += pad;
  used_ += pad;
}

// Octets n takes as a length determinant + content when unfragmented, and
// the whole size (with fragment headers) in general.
size_t octet_string_size(size_t n);

}  // namespace e2ap::per

#endif
