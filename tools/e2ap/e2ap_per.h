#ifndef PKT_SM_E2AP_PER_H
#define PKT_SM_E2AP_PER_H

/*
 * The aligned-PER pieces E2AP is made of: a bit writer that appends to a
 * vector and a bit reader over a span that never reads past it.
 *
 * Bits go MSB first. "Aligned" means padded with zero bits to the next octet
 * of the current buffer. Both sides keep a bit position; the reader turns
 * every short read into a sticky failure (ok() false, reads return 0) so a
 * decoder can read a whole structure and check once.
 */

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

class reader {
 public:
  explicit reader(std::span<const uint8_t> in) : in_(in) {}

  bool ok() const { return ok_; }
  void fail() { ok_ = false; }
  uint64_t bits(unsigned n);
  bool bit() { return bits(1) != 0; }
  void align();
  // n aligned octets as a view into the input; empty span and failure when
  // short.
  std::span<const uint8_t> octets(size_t n);
  uint64_t constrained(uint64_t range);  // returns v - lb
  // Unconstrained length determinant. Sets `fragment` when the octet was a
  // fragment header (the value is then m * 16384).
  size_t length(bool& fragment);
  // Unconstrained OCTET STRING, fragments joined. One allocation.
  bool octet_string(std::vector<uint8_t>& out);
  // An open type's content: a view when unfragmented; a fragmented one is
  // joined into `store` and the view points there.
  std::span<const uint8_t> open_type(std::vector<uint8_t>& store);
  uint64_t small_number();
  bool printable(std::string& out, size_t ub);
  // Octets fully or partly read.
  size_t position() const { return (bit_pos_ + 7) / 8; }
  size_t remaining_bits() const { return in_.size() * 8 - bit_pos_; }
  std::span<const uint8_t> input() const { return in_; }

 private:
  std::span<const uint8_t> in_;
  size_t bit_pos_ = 0;
  bool ok_ = true;
};

// Octets n takes as a length determinant + content when unfragmented, and
// the whole size (with fragment headers) in general.
size_t octet_string_size(size_t n);

}  // namespace e2ap::per

#endif
