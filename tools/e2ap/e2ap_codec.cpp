/*
 * Converts E2AP messages between the `pdu` variant and their aligned-PER octets, and describes or
 * diagnoses the result. Encoding visits the variant: an `enc` overload refuses values that do not
 * fit, writes its IEs in a fixed order through a `message_writer`, and only a message without
 * errors is appended to the output. Decoding resets the result, tries a direct reader for short
 * indications, and otherwise splits the PDU into views of its IEs and picks a decoder by kind and
 * procedure code, whose layout table drives `decode_message`. Encoder and decoder must agree on IE
 * order, criticality and ranges, so a change to a `put_` function needs the same change in its
 * `get_` partner. Scratch storage and view lists are thread-local and reused between calls, hence
 * the capacity limits on what is kept.
 */
#include "e2ap_codec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

#include "e2ap_per.h"

/*
 * Encoding. Every value below an IE is small and is written bit by bit into
 * a scratch vector. Only OCTET STRING IEs (an indication message of 128 KiB
 * and more) are large, and their octets are never copied until the last
 * step: a message is first laid out as a rope of small owned pieces and
 * references to the caller's octet strings, each open-type level (IE value,
 * PDU value) framing the rope below it with its length determinant and
 * fragment headers, and the finished rope is appended to the output once.
 *
 * Decoding. The reader walks open types as lists of views into the input
 * (one per fragment), so nested fragmentation costs no copy either; an
 * OCTET STRING is copied once, into its own vector sized in advance.
 */

namespace e2ap {

namespace {

using per::reader;
using per::segments;
using per::writer;
using span = std::span<const uint8_t>;

// The PER fragment unit, 16K. A length below 128 takes one octet, one below 16384 takes two, and
// from 16384 on the contents are cut into blocks that are multiples of this size.
constexpr size_t kFragment = 16384;
// The number of values in a 36-bit range, so the largest id accepted is one less. It serves both
// as the exclusive limit in the checks and as the range handed to constrained().
constexpr uint64_t kRange36 = uint64_t{1} << 36;

// Gives an enumerator's number. An enum variable can hold a number that has no enumerator, which
// is why the encoders compare u(x) with the last valid index before they write it into a field of
// few bits.
template <class E>
constexpr unsigned u(E e)
{
  return static_cast<unsigned>(e);
}

// ================================================================== rope ===

// Storage an encode borrows for its ropes and scratch values and gives
// back, kept per thread: an encoder that runs again and again (the agent's
// indications) allocates only its output. What a huge PDU grew is not kept.
struct piece {
  uint8_t const* ext;  // the caller's octets, or null for the rope's small[off, off + n)
  // An offset and not a pointer, because the rope's small octets move when their vector grows. It
  // is 0 for the caller's octets, where ext already points at the start.
  size_t off;
  size_t n;
};
// The two buffers travel together between the pool and their borrower. A rope uses both; the
// scratch space of a message_writer uses only `small` and hands the store back with an empty
// `segs`.
struct rope_store {
  std::vector<uint8_t> small;
  std::vector<piece> segs;
};
// With the limit below, which applies to each of a store's two vectors, a thread keeps at most 8 x
// (64 + 64) KiB, that is 1 MiB, between encodes.
constexpr size_t kKeptStores = 8;
constexpr size_t kKeptBytes = size_t{64} << 10;

// Being thread-local, the pool needs no lock. It is a stack: take_store pops what give_store
// pushed last, so nested ropes reuse the buffers that were released most recently.
std::vector<rope_store>& store_pool()
{
  thread_local std::vector<rope_store> pool;
  return pool;
}

// Borrows a store, or returns an empty one without allocating when the pool has none. clear()
// drops the old contents but keeps the capacity, which is the whole gain of pooling.
rope_store take_store()
{
  auto& pool = store_pool();
  if (pool.empty()) return {};
  rope_store s = std::move(pool.back());
  pool.pop_back();
  s.small.clear();
  s.segs.clear();
  return s;
}

// Takes a store back, or leaves it to be freed by the caller's temporary when the pool is full or
// a buffer has grown too large.
void give_store(rope_store&& s)
{
  auto& pool = store_pool();
  // Capacity is compared and not size, since capacity is what stays allocated. The piece list is
  // measured in octets as well: with a 24-octet piece, on a 64-bit target, that allows about 2,730
  // entries.
  if (pool.size() >= kKeptStores || s.small.capacity() > kKeptBytes || s.segs.capacity() * sizeof(piece) > kKeptBytes)
    return;
  pool.push_back(std::move(s));
}

// An ordered list of pieces that together form one octet string: short runs stored in small_, and
// references to the caller's octets. Sizes are known without joining anything, so a length can be
// written before the contents it counts. Octets given by reference must stay alive and unmoved
// until flatten has run.
class rope {
 public:
  // Both arguments are only hints for reserve; a rope that outgrows them still works and merely
  // reallocates.
  rope(size_t small_octets, size_t pieces)
  {
    rope_store st = take_store();
    small_ = std::move(st.small);
    segs_ = std::move(st.segs);
    small_.reserve(small_octets);
    segs_.reserve(pieces);
  }
  // Returns the buffers to the pool of the thread that destroys the rope. Copying is deleted so
  // that a store has one owner at a time.
  ~rope() { give_store(rope_store{std::move(small_), std::move(segs_)}); }
  rope(rope const&) = delete;
  rope& operator=(rope const&) = delete;
  void put_small(uint8_t const* p, size_t n)
  {
    if (n == 0) return;
    // Consecutive small writes extend one piece: a 3-octet head followed by a 3-octet IE header
    // gives a single piece of 6. After a referenced piece a new one starts at the present end of
    // small_. This has to be settled before the insert below, because it compares with the size
    // small_ had before the new octets.
    if (!segs_.empty() && segs_.back().ext == nullptr && segs_.back().off + segs_.back().n == small_.size()) {
      segs_.back().n += n;
    } else {
      segs_.push_back({nullptr, small_.size(), n});
    }
    small_.insert(small_.end(), p, p + n);
    size_ += n;
  }
  void put_byte(uint8_t b) { put_small(&b, 1); }
  // Records a reference without copying. Empty input adds nothing, here as in put_small, so a
  // piece always holds at least one octet.
  void put_ext(uint8_t const* p, size_t n)
  {
    if (n == 0) return;
    segs_.push_back({p, 0, n});
    size_ += n;
  }
  void patch(size_t at, uint8_t b) { small_[at] = b; }  // `at` within the first small piece
  size_t size() const { return size_; }
  size_t small_size() const { return small_.size(); }
  size_t pieces() const { return segs_.size(); }

  // Appends the next n octets of `src` from the cursor (seg, off).
  void put_range(rope const& src, size_t& seg, size_t& off, size_t n)
  {
    // The cursor belongs to the caller and survives between calls, so a rope can be taken out
    // block by block. With pieces of 10 and 20000 octets and n = 16384, it takes 10 and then
    // 16374, and leaves the cursor at piece 1, offset 16374. The caller must not ask for more than
    // what remains, since segs_ is indexed without a check.
    while (n > 0) {
      piece const& p = src.segs_[seg];
      size_t take = std::min(n, p.n - off);
      if (p.ext != nullptr) {
        put_ext(p.ext + off, take);
      } else {
        // Small octets are copied into this rope's own small_, so `src` may be destroyed
        // afterwards, while referenced pieces still point at the caller's data. `src` has to be a
        // different rope, as a vector may not insert a range of itself.
        put_small(src.small_.data() + p.off + off, take);
      }
      off += take;
      n -= take;
      // Moves on as soon as a piece is used up, so that the cursor stands at the start of the next
      // one. A later call with n = 0 then touches no piece, even at the end of the rope.
      if (off == p.n) {
        ++seg;
        off = 0;
      }
    }
  }

  // Joins the pieces at the end of `out`, keeping what is already there. `out` must not be a
  // vector that a referenced piece points into, because growing it would move those octets.
  void flatten(std::vector<uint8_t>& out) const
  {
    size_t need = out.size() + size_;
    // At least doubles the capacity when it grows. Reserving just the needed size would reallocate
    // and copy the whole output for each PDU when a caller appends many to one vector.
    if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
    for (piece const& p : segs_) {
      uint8_t const* b = p.ext != nullptr ? p.ext : small_.data() + p.off;
      out.insert(out.end(), b, b + p.n);
    }
  }

 private:
  std::vector<uint8_t> small_;
  std::vector<piece> segs_;
  // Octets of both kinds of piece together. frame_rope reads it to write the length determinant
  // ahead of the contents.
  size_t size_ = 0;
};

void put_length(rope& r, size_t n)
{  // n < 16384
  // 100 is written as 64 (hex), 300 as 81 2c. The limit matters: 16384 would put c0 into the first
  // octet, which a reader takes for the start of a fragment header.
  if (n < 128) {
    r.put_byte(static_cast<uint8_t>(n));
  } else {
    r.put_byte(static_cast<uint8_t>(0x80 | (n >> 8)));
    r.put_byte(static_cast<uint8_t>(n & 0xff));
  }
}

// Length determinant(s) and octets of `b`: fragments of m x 16K while 16K
// remain, then an ordinary length for the rest (00 when nothing is left).
void frame_octets(rope& dst, span b, bool by_reference)
{
  // 40000 octets come out as c2 and 32768 octets, then the length 9c 40 (7232) and the rest. The
  // pointer and the remaining count move together inside `put`.
  uint8_t const* p = b.data();
  size_t left = b.size();
  auto put = [&](size_t n) {
    // References are for octets the caller keeps alive until the output is written. Scratch octets
    // have to be copied, because the next IE overwrites them.
    if (by_reference) {
      dst.put_ext(p, n);
    } else {
      dst.put_small(p, n);
    }
    p += n;
    left -= n;
  };
  while (left >= kFragment) {
    // A fragment header carries a multiplier of 1 to 4, so one fragment holds at most 64K. 100000
    // octets give c4 with 65536 first, then c2 with 32768, then a length of 1696.
    size_t m = std::min<size_t>(left / kFragment, 4);
    dst.put_byte(static_cast<uint8_t>(0xc0 | m));
    put(m * kFragment);
  }
  // Written even when nothing is left: exactly 16384 octets become c1, the octets, and 00. Without
  // the closing 00 a reader would take what follows for another length.
  put_length(dst, left);
  put(left);
}

// Frames a finished rope as the contents of the next outer level. Its size includes the fragment
// headers already inside it, so outer blocks need not line up with inner ones and may cut through
// a referenced string. 70000 octets give c4 with 65536, then 91 70 (4464) with the rest.
void frame_rope(rope& dst, rope const& src)
{
  size_t seg = 0;
  size_t off = 0;
  size_t left = src.size();
  while (left >= kFragment) {
    size_t m = std::min<size_t>(left / kFragment, 4);
    dst.put_byte(static_cast<uint8_t>(0xc0 | m));
    dst.put_range(src, seg, off, m * kFragment);
    left -= m * kFragment;
  }
  put_length(dst, left);
  dst.put_range(src, seg, off, left);
}

// ======================================================== value encoders ===

bool printable_ok(std::string const& s, size_t ub)
{
  // The lower bound is 1, so an empty string is refused, as is one longer than `ub`.
  if (s.empty() || s.size() > ub) return false;
  // Checks letters, digits and the listed punctuation by value. strchr also finds the terminating
  // null of its string, so a null character is ruled out before the call; otherwise a string with
  // an embedded null would pass.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::strchr(" '()+,-./:=?", c) != nullptr);
  });
}

// Number of root values per cause alternative, indexed by cause_kind. With the table below it
// fixes the numbering of cause::value: for index 0, values 0 to 13 are root and 14 to 19 are
// extensions 0 to 5. get_cause uses the same two tables, so encoding and decoding stay in step.
constexpr std::array<uint8_t, 6> kCauseRoots = {14, 3, 1, 2, 7, 4};
constexpr std::array<uint8_t, 6> kCauseExtensions = {6, 0, 0, 0, 0, 0};

// Writes the CHOICE extension bit, a 3-bit alternative index, and then the ENUMERATED value with
// its own extension bit.
bool put_cause(writer& w, cause const& c)
{
  unsigned k = u(c.kind);
  // The test on k comes first because it guards the table lookups that follow. Nothing has been
  // written yet when this refuses.
  if (k >= kCauseRoots.size() || c.value >= kCauseRoots[k] + kCauseExtensions[k]) return false;
  w.bits(0, 1);
  w.bits(k, 3);
  if (c.value < kCauseRoots[k]) {
    w.bits(0, 1);
    w.constrained(c.value, kCauseRoots[k]);
  } else {
    // An extension value is numbered from 0 after the root values: kind 0 with value 15 has 14
    // root values and is written as the bit 1 and the small number 1.
    w.bits(1, 1);
    w.small_number(c.value - kCauseRoots[k]);
  }
  return true;
}

void put_request_id(writer& w, ric_request_id const& id)
{
  w.bits(0, 1);
  w.constrained(id.requestor, 65536);
  w.constrained(id.instance, 65536);
}

// Takes a number of 0 to 4095. The second argument of constrained() is the number of values in the
// range and not its maximum, hence 4096 beside a check against 4095; the same holds wherever
// constrained() is called.
bool put_u12(writer& w, uint16_t v)
{
  if (v > 4095) return false;
  w.constrained(v, 4096);
  return true;
}

// Writes the diagnostics SEQUENCE: an extension bit, five presence bits, then the fields that are
// present in the same order. An empty `ies` vector means the list is absent, because the list
// itself has no encoding for zero entries.
bool put_diagnostics(writer& w, criticality_diagnostics const& d)
{
  if (d.ies.size() > 256) return false;
  if (d.triggering && u(*d.triggering) > 2) return false;
  if (d.procedure_criticality && u(*d.procedure_criticality) > 2) return false;
  // The presence bits have to stand together before the first field, since a reader needs them all
  // to know what follows. get_diagnostics reads them in this same order.
  w.bits(0, 1);
  w.bits(d.procedure_code.has_value(), 1);
  w.bits(d.triggering.has_value(), 1);
  w.bits(d.procedure_criticality.has_value(), 1);
  w.bits(d.request_id.has_value(), 1);
  w.bits(!d.ies.empty(), 1);
  if (d.procedure_code) w.constrained(*d.procedure_code, 256);
  if (d.triggering) w.constrained(u(*d.triggering), 3);
  if (d.procedure_criticality) w.constrained(u(*d.procedure_criticality), 3);
  if (d.request_id) put_request_id(w, *d.request_id);
  if (!d.ies.empty()) {
    // The list holds 1 to 256 entries, so the count goes out less one: 256 entries are written as
    // 255 in one octet.
    w.constrained(d.ies.size() - 1, 256);
    for (ie_diagnostic const& i : d.ies) {
      // This can fail after earlier entries have been written. That does no harm, because
      // message_writer::ie throws the scratch octets away when the value function returns false.
      if (u(i.crit) > 2 || u(i.type) > 1) return false;
      w.bits(0, 1);
      w.constrained(u(i.crit), 3);
      w.constrained(i.id, 65536);
      w.bits(0, 1);
      w.bits(u(i.type), 1);
    }
  }
  return true;
}

// GlobalgNB-ID / GlobalenGNB-ID: {plmn, CHOICE {BIT STRING (22..32), ...}, ...}.
bool put_gnb(writer& w, gnb_id const& g)
{
  // A gNB id has 22 to 32 bits and must not have bits above its length. The shift is tried only
  // below 32 bits, as shifting a 32-bit value by 32 is undefined.
  if (g.bits < 22 || g.bits > 32 || (g.bits < 32 && (g.value >> g.bits) != 0)) return false;
  w.bits(0, 1);
  w.octets(g.plmn.octets);
  w.bits(0, 1);
  // Eleven lengths are possible and the offset from 22 is written, so a 25-bit id is announced as
  // 3. The bits themselves start on an octet boundary, which get_gnb expects too.
  w.constrained(g.bits - 22u, 11);
  w.align();
  w.bits(g.value, g.bits);
  return true;
}

// ENB-ID-Choice of an ng-eNB {macro 20, short 18, long 21, ...}, or ENB-ID
// of an eNB {macro 20, home 28, ..., short 18, long 21}, whose last two are
// extension alternatives (an index and the bits as an open type).
bool put_enb(writer& w, enb_id const& e, bool ng)
{
  // The same length and value rule as for a gNB id; whether the length itself exists for this kind
  // of node is decided when the alternative is chosen below.
  if (e.bits < 32 && (e.value >> e.bits) != 0) return false;
  w.bits(0, 1);
  w.octets(e.plmn.octets);
  // The root alternative's index, or 8 + the extension alternative's.
  int alt = -1;
  // The bit length alone selects the alternative, and the two types number them differently: 18
  // bits is root alternative 1 for an ng-eNB but the first extension (8) for an eNB. A 28-bit id
  // has no place in an ng-eNB and is refused.
  if (ng) {
    alt = e.bits == 20 ? 0 : e.bits == 18 ? 1 : e.bits == 21 ? 2 : -1;
  } else {
    alt = e.bits == 20 ? 0 : e.bits == 28 ? 1 : e.bits == 18 ? 8 : e.bits == 21 ? 9 : -1;
  }
  if (alt < 0) return false;
  if (alt < 8) {
    w.bits(0, 1);
    w.constrained(static_cast<unsigned>(alt), ng ? 3 : 2);
    w.align();
    w.bits(e.value, e.bits);
    return true;
  }
  // An extension alternative is written as its index and then as an open type, so that a reader
  // that does not know it can step over it. A 21-bit eNB id has alt 9, which gives index 1 and a
  // value of 21 bits padded to 3 octets.
  w.bits(1, 1);
  w.small_number(static_cast<unsigned>(alt - 8));
  std::vector<uint8_t> inner;
  writer iw(inner);
  iw.bits(e.value, e.bits);
  iw.finish_pdu();
  w.octet_string(inner);
  return true;
}

// An absent id counts as in range, so callers can test an optional without asking first whether it
// is set.
bool in_range36(std::optional<uint64_t> const& v) { return !v || *v < kRange36; }

// Writes the node id CHOICE: extension bit, 2-bit node type, then the extension bit and presence
// bits of the chosen SEQUENCE. Optional ids of the CU-UP and the DU come last for the three types
// that have them.
bool put_node(writer& w, global_e2node_id const& n)
{
  if (!in_range36(n.cu_up_id) || !in_range36(n.du_id)) return false;
  w.bits(0, 1);
  w.bits(u(n.type), 2);
  w.bits(0, 1);
  switch (n.type) {
    case node_type::gnb:
      // Here and in the cases below, a member that the chosen type cannot carry makes the encode
      // fail. Dropping it silently would send an identity other than the one the caller filled in.
      if (n.enb || n.global_enb) return false;
      w.bits(n.en_gnb.has_value(), 1);
      w.bits(n.cu_up_id.has_value(), 1);
      w.bits(n.du_id.has_value(), 1);
      if (!put_gnb(w, n.gnb)) return false;
      if (n.en_gnb && !put_gnb(w, *n.en_gnb)) return false;
      break;
    // The gNB identity of this type is kept in `gnb`, the same member the previous case uses;
    // `en_gnb` is only the optional second identity of a gNB and must be empty here.
    case node_type::en_gnb:
      if (n.en_gnb || n.enb || n.global_enb) return false;
      w.bits(n.cu_up_id.has_value(), 1);
      w.bits(n.du_id.has_value(), 1);
      if (!put_gnb(w, n.gnb)) return false;
      break;
    case node_type::ng_enb:
      if (!n.enb || n.en_gnb || n.cu_up_id) return false;
      w.bits(n.global_enb.has_value(), 1);
      w.bits(n.du_id.has_value(), 1);
      if (!put_enb(w, *n.enb, true)) return false;
      if (n.global_enb && !put_enb(w, *n.global_enb, false)) return false;
      break;
    case node_type::enb:
      // The eNB alternative has no optional fields, so it returns at once and skips the two ids
      // after the switch.
      if (!n.enb || n.en_gnb || n.global_enb || n.cu_up_id || n.du_id) return false;
      return put_enb(w, *n.enb, false);
    default: return false;
  }
  // The order follows the presence bits written above: CU-UP first, DU second. Swapping them would
  // still encode, but a reader would assign the two numbers the wrong way round.
  if (n.cu_up_id) w.constrained(*n.cu_up_id, kRange36);
  if (n.du_id) w.constrained(*n.du_id, kRange36);
  return true;
}

// A ProtocolIE-SingleContainer: id, criticality, the value as an open type.
template <class F>
bool put_item(writer& w, uint16_t id, criticality c, F&& value)
{
  // The value is built in its own buffer first, because the open type's length stands before it
  // and is known only afterwards. A value function that refuses leaves `w` unchanged.
  std::vector<uint8_t> inner;
  writer iw(inner);
  if (!value(iw)) return false;
  iw.finish_pdu();
  w.constrained(id, 65536);
  w.constrained(u(c), 3);
  w.octet_string(inner);
  return true;
}

// Writes a component id according to its interface: a name, a 36-bit number, or node identities.
bool put_component_id(writer& w, component_id const& c)
{
  // Sorts the interfaces by what identifies their peer, so that the test below can refuse a member
  // that belongs to another group, such as a name on an F1 component.
  bool named = c.kind == component_interface::ng || c.kind == component_interface::s1;
  bool numbered =
      c.kind == component_interface::e1 || c.kind == component_interface::f1 || c.kind == component_interface::w1;
  bool neighbour = c.kind == component_interface::xn || c.kind == component_interface::x2;
  if ((!named && !c.name.empty()) || (!numbered && c.number != 0) || (!neighbour && (c.gnb || c.enb))) return false;
  // Three headers in a row: the CHOICE extension bit, the 3-bit interface index, and the extension
  // bit of the SEQUENCE chosen by it.
  w.bits(0, 1);
  w.bits(u(c.kind), 3);
  w.bits(0, 1);
  switch (c.kind) {
    case component_interface::ng:
    case component_interface::s1:
      if (!printable_ok(c.name, 150)) return false;
      w.printable(c.name, 150);
      return true;
    case component_interface::e1:
    case component_interface::f1:
    case component_interface::w1:
      if (c.number >= kRange36) return false;
      w.constrained(c.number, kRange36);
      return true;
    case component_interface::xn:
      // GlobalNG-RANNode-ID: {gNB, ng-eNB, ...}.
      if (c.gnb.has_value() == c.enb.has_value()) return false;
      // Just one of the two identities is set at this point, so one bit tells them apart: 0 for a
      // gNB, 1 for an ng-eNB.
      w.bits(0, 1);
      w.bits(c.enb.has_value(), 1);
      return c.gnb ? put_gnb(w, *c.gnb) : put_enb(w, *c.enb, true);
    case component_interface::x2:
      // On X2 the two identities are independent, so each has its own presence bit and one, both
      // or neither may be sent. The eNB comes first in the bits and in the values.
      w.bits(c.enb.has_value(), 1);
      w.bits(c.gnb.has_value(), 1);
      if (c.enb && !put_enb(w, *c.enb, false)) return false;
      return !c.gnb || put_gnb(w, *c.gnb);
    default: return false;
  }
}

bool put_interface(writer& w, component_interface i)
{
  if (u(i) > 6) return false;
  w.bits(0, 1);
  w.constrained(u(i), 7);
  return true;
}

// Writes an acknowledgement item: interface, component id, then a nested SEQUENCE with the outcome
// and an optional cause.
bool put_component_ack(writer& w, component_config_ack const& c)
{
  w.bits(0, 1);
  if (!put_interface(w, c.iface) || !put_component_id(w, c.id)) return false;
  // Four bits in this order: extension bit of the nested SEQUENCE, presence of the cause,
  // extension bit of the outcome, and the outcome, where 0 means success. The cause follows them
  // although its presence was announced before the outcome.
  w.bits(0, 1);
  w.bits(c.failure_cause.has_value(), 1);
  w.bits(0, 1);
  w.bits(c.success ? 0 : 1, 1);
  return !c.failure_cause || put_cause(w, *c.failure_cause);
}

// Serves the update list as well as the addition list of a configuration update, since both items
// have the same contents and differ only in their item id.
bool put_component_addition(writer& w, component_config_addition const& c)
{
  w.bits(0, 1);
  if (!put_interface(w, c.iface) || !put_component_id(w, c.id)) return false;
  // Extension bit of the nested SEQUENCE that holds the two configuration parts.
  // get_component_addition has to close that SEQUENCE before the outer one.
  w.bits(0, 1);
  w.octet_string(c.request_part);
  w.octet_string(c.response_part);
  return true;
}

bool put_function_item(writer& w, ran_function_item const& f)
{
  if (!printable_ok(f.oid, 1000)) return false;
  w.bits(0, 1);
  if (!put_u12(w, f.id)) return false;
  w.octet_string(f.definition);
  if (!put_u12(w, f.revision)) return false;
  w.printable(f.oid, 1000);
  return true;
}

bool put_function_id_item(writer& w, ran_function_id_item const& f)
{
  w.bits(0, 1);
  return put_u12(w, f.id) && put_u12(w, f.revision);
}

bool put_function_id_cause(writer& w, ran_function_id_cause const& f)
{
  w.bits(0, 1);
  return put_u12(w, f.id) && put_cause(w, f.cause);
}

// TNLinformation: {tnlAddress BIT STRING (SIZE(1..160, ...)), tnlPort BIT
// STRING (SIZE(16)) OPTIONAL, ...}.
bool put_tnl(writer& w, tnl_information const& t)
{
  unsigned bits = t.address_bits;
  // The address must fill its octets exactly: 32 bits need 4 octets, 33 bits need 5. Because at
  // least 1 bit is required, back() below never meets an empty vector.
  if (bits < 1 || bits > 160 || t.address.size() != (bits + 7) / 8) return false;
  unsigned rest = bits % 8;
  // Bits beyond the address length must be zero. For 12 bits, rest is 4 and the mask 0x0f covers
  // the unused low half of the second octet.
  if (rest != 0 && (t.address.back() & ((1u << (8 - rest)) - 1)) != 0) return false;
  w.bits(0, 1);
  w.bits(t.port.has_value(), 1);
  w.bits(0, 1);
  w.constrained(bits - 1, 160);
  w.align();
  // Bits are left-justified in the stored octets, so the last one gives only its top `rest` bits.
  // For a 12-bit address ending in a0, n is 4 and the value written is a0 >> 4 = a.
  for (size_t i = 0; i < t.address.size(); ++i) {
    unsigned n = (i + 1 == t.address.size() && rest != 0) ? rest : 8;
    w.bits(t.address[i] >> (8 - n), n);
  }
  if (t.port) w.bits(*t.port, 16);
  return true;
}

bool put_usage(writer& w, tnl_usage v)
{
  if (u(v) > 2) return false;
  w.bits(0, 1);
  w.constrained(u(v), 3);
  return true;
}

bool put_connection_item(writer& w, connection_item const& c)
{
  w.bits(0, 1);
  return put_tnl(w, c.tnl) && put_usage(w, c.usage);
}

// Writes the follow-up action as two enumerations. time_to_wait is an index of 0 to 16, one of 17
// values, and not a duration in itself.
bool put_subsequent(writer& w, subsequent_action const& s)
{
  if (u(s.type) > 1 || s.time_to_wait > 16) return false;
  w.bits(0, 1);
  w.bits(0, 1);
  w.constrained(u(s.type), 2);
  w.bits(0, 1);
  w.constrained(s.time_to_wait, 17);
  return true;
}

// RICactionExecutionOrder ::= INTEGER (0..255, ...), kept to the root.
void put_order(writer& w, uint8_t v)
{
  w.bits(0, 1);
  w.constrained(v, 256);
}

// Always returns true; the result is there because put_list expects an item function that can
// refuse.
bool put_action_id_item(writer& w, uint8_t id)
{
  w.bits(0, 1);
  w.constrained(id, 256);
  return true;
}

bool put_action_cause(writer& w, action_cause const& a)
{
  w.bits(0, 1);
  w.constrained(a.id, 256);
  return put_cause(w, a.cause);
}

bool put_time_to_wait(writer& w, time_to_wait t)
{
  if (u(t) > 5) return false;
  w.bits(0, 1);
  w.constrained(u(t), 6);
  return true;
}

// A list SEQUENCE (SIZE(lb..ub)) OF single containers of `item_id`.
template <class T, class F>
bool put_list(writer& w, size_t lb, size_t ub, uint16_t item_id, criticality c, std::vector<T> const& v, F&& item)
{
  // The count is written relative to the lower bound over the number of possible sizes. Three
  // entries in a 1..256 list are written as 2 out of 256, three in a 0..16 list as 3 out of 17.
  // The size check has to come first, as the subtraction would wrap for a list that is too short.
  if (v.size() < lb || v.size() > ub) return false;
  w.constrained(v.size() - lb, ub - lb + 1);
  for (T const& x : v) {
    // An item that does not encode ends the list, and through the false result the whole message.
    if (!put_item(w, item_id, c, [&](writer& iw) { return item(iw, x); })) return false;
  }
  return true;
}

// ===================================================== message container ===

class message_writer {
 public:
  // Collects the IEs of one message. Callers add IEs in message order with ie() and octets(), then
  // call finish() once. The first IE that cannot be encoded makes the writer ignore the rest, so
  // an `enc` overload needs to look only at the result of finish().
  message_writer() : body_(256, 16)
  {
    rope_store st = take_store();
    scratch_ = std::move(st.small);
    scratch_.reserve(64);
    // Three octets stand in for the container's head. They are the first small octets of body_, so
    // finish() can write the IE count to offsets 1 and 2 once it is known.
    const uint8_t head[3] = {0, 0, 0};  // extension bit + padding, IE count
    body_.put_small(head, 3);
  }

  // An IE whose value is small: written by `value` into scratch space.
  template <class F>
  void ie(uint16_t id, criticality c, F&& value)
  {
    if (!ok_) return;
    scratch_.clear();
    writer w(scratch_);
    // The IE's header is written only after its value has succeeded, which keeps count_ equal to
    // the number of IEs really in body_.
    if (!value(w)) {
      ok_ = false;
      return;
    }
    // Completes the value to whole octets before its size is taken, since an open type's length
    // counts octets.
    w.finish_pdu();
    header(id, c);
    frame_octets(body_, scratch_, false);
  }

  // An IE whose value is an OCTET STRING, kept by reference until the end.
  void octets(uint16_t id, criticality c, bytes const& b)
  {
    if (!ok_) return;
    header(id, c);
    // Two lengths are nested here: the IE value is an open type that contains an OCTET STRING with
    // a length of its own. For 300 octets the inner size is 302, so the IE reads 81 2e, then 81
    // 2c, then the octets.
    size_t inner = per::octet_string_size(b.size());
    if (inner < kFragment) {
      put_length(body_, inner);
      frame_octets(body_, b, true);
    } else {
      // At 16K and above the outer level is fragmented too, so the framed string is laid out as a
      // rope of its own and cut again. That rope may be destroyed on return: its small octets are
      // copied into body_, and the large pieces refer directly to `b`, which must outlive
      // finish().
      rope value(16, 16);
      frame_octets(value, b, true);
      frame_rope(body_, value);
    }
  }

  // Adds the PDU head around the collected IEs and appends the whole to `out`. On failure `out` is
  // left as it was.
  bool finish(message_kind k, procedure p, criticality c, std::vector<uint8_t>& out)
  {
    if (!ok_) return false;
    body_.patch(1, static_cast<uint8_t>(count_ >> 8));
    body_.patch(2, static_cast<uint8_t>(count_ & 0xff));
    // The sizes are hints: the body's own small octets and pieces, and some room for the head and
    // for fragment headers.
    rope top(body_.small_size() + 16, body_.pieces() + 16);
    // The first octet holds the CHOICE extension bit (0) and the 2-bit kind, so successful (1)
    // gives 20 and unsuccessful (2) gives 40. The procedure code fills the second octet, and the
    // criticality takes the top two bits of the third.
    const uint8_t head[3] = {static_cast<uint8_t>(u(k) << 5), static_cast<uint8_t>(p), static_cast<uint8_t>(u(c) << 6)};
    top.put_small(head, 3);
    frame_rope(top, body_);
    // The one point at which the octets given by reference are copied.
    top.flatten(out);
    return true;
  }

 private:
  // Writes an IE's id, high octet first, and its criticality in the top two bits of a third octet.
  // Counting here covers both ways of adding an IE.
  void header(uint16_t id, criticality c)
  {
    const uint8_t h[3] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xff),
                          static_cast<uint8_t>(u(c) << 6)};
    body_.put_small(h, 3);
    ++count_;
  }

  rope body_;
  // Holds one IE value at a time. It is borrowed from the same pool as the ropes' buffers and
  // returned by the destructor.
  std::vector<uint8_t> scratch_;
  uint16_t count_ = 0;
  // Cleared by the first IE that fails and not set again, so one bad value condemns the message
  // whatever is added later.
  bool ok_ = true;

 public:
  // Gives back only the scratch buffer; body_ returns its own store in its destructor. Copying is
  // deleted for the same reason as for a rope.
  ~message_writer() { give_store(rope_store{std::move(scratch_), {}}); }
  message_writer(message_writer const&) = delete;
  message_writer& operator=(message_writer const&) = delete;
};

constexpr criticality R = criticality::reject;
constexpr criticality I = criticality::ignore;

void ie_request(message_writer& m, ric_request_id const& id)
{
  m.ie(ie::ric_request_id, R, [&](writer& w) {
    put_request_id(w, id);
    return true;
  });
}
void ie_function(message_writer& m, uint16_t f)
{
  m.ie(ie::ran_function_id, R, [&](writer& w) { return put_u12(w, f); });
}
void ie_transaction(message_writer& m, uint8_t t)
{
  m.ie(ie::transaction_id, R, [&](writer& w) {
    // The extension bit stays 0, since a uint8_t cannot leave the root range 0..255. f_transaction
    // refuses a PDU in which this bit is set.
    w.bits(0, 1);
    w.constrained(t, 256);
    return true;
  });
}
void ie_cause(message_writer& m, criticality c, cause const& v)
{
  m.ie(ie::cause, c, [&](writer& w) { return put_cause(w, v); });
}
void ie_diagnostics(message_writer& m, std::optional<criticality_diagnostics> const& d)
{
  if (d) m.ie(ie::criticality_diagnostics, I, [&](writer& w) { return put_diagnostics(w, *d); });
}
void ie_opt_octets(message_writer& m, uint16_t id, std::optional<bytes> const& b)
{
  // An engaged but empty string still produces an IE, with a string of length zero; only nullopt
  // leaves the IE out. The decoder keeps the same distinction.
  if (b) m.octets(id, R, *b);
}

// ======================================================= message encoders ===

bool enc(e2setup_request const& v, std::vector<uint8_t>& out)
{
  // The `enc` overloads are selected by std::visit in encode(), so one must exist for every
  // alternative of pdu. This one checks its list sizes before a writer is created; put_list would
  // refuse them as well, but only after the earlier IEs had been built.
  if (v.functions.empty() || v.functions.size() > 256) return false;
  if (v.components.empty() || v.components.size() > 1024) return false;
  message_writer m;
  ie_transaction(m, v.transaction_id);
  m.ie(ie::global_e2node_id, R, [&](writer& w) { return put_node(w, v.node); });
  m.ie(ie::ran_functions_added, R,
       [&](writer& w) { return put_list(w, 1, 256, ie::ran_function_item, I, v.functions, put_function_item); });
  m.ie(ie::component_config_addition, R, [&](writer& w) {
    return put_list(w, 1, 1024, ie::component_config_addition_item, R, v.components, put_component_addition);
  });
  return m.finish(message_kind::initiating, procedure::e2_setup, R, out);
}

bool enc(e2setup_response const& v, std::vector<uint8_t>& out)
{
  if (v.accepted.size() > 256 || v.rejected.size() > 256) return false;
  if (v.components.empty() || v.components.size() > 1024) return false;
  // The RIC id is a fixed 20-bit string. A larger number would lose its high bits when it is
  // written below, so it is refused here.
  if (v.ric.ric_id >= (1u << 20)) return false;
  message_writer m;
  ie_transaction(m, v.transaction_id);
  m.ie(ie::global_ric_id, R, [&](writer& w) {
    w.bits(0, 1);
    w.octets(v.ric.plmn.octets);
    w.align();
    w.bits(v.ric.ric_id, 20);
    return true;
  });
  // The list has no encoding for zero entries, so an empty vector leaves the IE out. That is also
  // why the count can be written as size - 1 without wrapping; the rejected list below works the
  // same way.
  if (!v.accepted.empty()) {
    m.ie(ie::ran_functions_accepted, R, [&](writer& w) {
      w.constrained(v.accepted.size() - 1, 256);
      for (ran_function_id_item const& f : v.accepted) {
        bool ok = put_item(w, ie::ran_function_id_item, I, [&](writer& iw) {
          iw.bits(0, 1);
          return put_u12(iw, f.id) && put_u12(iw, f.revision);
        });
        if (!ok) return false;
      }
      return true;
    });
  }
  if (!v.rejected.empty()) {
    m.ie(ie::ran_functions_rejected, R, [&](writer& w) {
      w.constrained(v.rejected.size() - 1, 256);
      for (ran_function_id_cause const& f : v.rejected) {
        bool ok = put_item(w, ie::ran_function_id_cause_item, I, [&](writer& iw) {
          iw.bits(0, 1);
          return put_u12(iw, f.id) && put_cause(iw, f.cause);
        });
        if (!ok) return false;
      }
      return true;
    });
  }
  m.ie(ie::component_config_addition_ack, R, [&](writer& w) {
    return put_list(w, 1, 1024, ie::component_config_addition_ack_item, R, v.components, put_component_ack);
  });
  return m.finish(message_kind::successful, procedure::e2_setup, R, out);
}

bool enc(e2setup_failure const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_transaction(m, v.transaction_id);
  ie_cause(m, I, v.cause);
  // Only a wait that was given is sent. An index above 5 is caught by put_time_to_wait and fails
  // the message.
  if (v.time_to_wait) m.ie(ie::time_to_wait, I, [&](writer& w) { return put_time_to_wait(w, *v.time_to_wait); });
  ie_diagnostics(m, v.diagnostics);
  return m.finish(message_kind::unsuccessful, procedure::e2_setup, R, out);
}

bool put_action(writer& w, ric_action const& a)
{
  if (u(a.type) > 2) return false;
  // Checks the follow-up action before any bit is written; put_subsequent tests the same limits
  // again at the end for its other callers.
  if (a.subsequent && (u(a.subsequent->type) > 1 || a.subsequent->time_to_wait > 16)) return false;
  w.bits(0, 1);
  w.bits(a.definition.has_value(), 1);
  w.bits(a.subsequent.has_value(), 1);
  w.constrained(a.id, 256);
  w.bits(0, 1);
  w.constrained(u(a.type), 3);
  if (a.definition) w.octet_string(*a.definition);
  return !a.subsequent || put_subsequent(w, *a.subsequent);
}

bool enc(ric_subscription_request const& v, std::vector<uint8_t>& out)
{
  // A subscription needs 1 to 16 actions. The limit lets the count be written as size - 1 in a
  // range of 16 below.
  if (v.actions.empty() || v.actions.size() > 16) return false;
  message_writer m;
  ie_request(m, v.request);
  ie_function(m, v.ran_function);
  // The event trigger and the action list share one IE: they are fields of a single SEQUENCE, and
  // not IEs of their own. The decoder therefore reads both in one lambda.
  m.ie(ie::ric_subscription_details, R, [&](writer& w) {
    w.bits(0, 1);
    w.octet_string(v.event_trigger);
    w.constrained(v.actions.size() - 1, 16);
    for (ric_action const& a : v.actions) {
      if (!put_item(w, ie::ric_action_to_be_setup_item, I, [&](writer& iw) { return put_action(iw, a); })) return false;
    }
    return true;
  });
  return m.finish(message_kind::initiating, procedure::ric_subscription, R, out);
}

bool enc(ric_subscription_response const& v, std::vector<uint8_t>& out)
{
  if (v.admitted.empty() || v.admitted.size() > 16) return false;
  if (v.not_admitted && v.not_admitted->size() > 16) return false;
  message_writer m;
  ie_request(m, v.request);
  ie_function(m, v.ran_function);
  m.ie(ie::ric_actions_admitted, R, [&](writer& w) {
    w.constrained(v.admitted.size() - 1, 16);
    for (uint8_t id : v.admitted) {
      // The result is not looked at because this value function cannot refuse: any uint8_t id fits
      // the range of 256.
      put_item(w, ie::ric_action_admitted_item, I, [&](writer& iw) {
        iw.bits(0, 1);
        iw.constrained(id, 256);
        return true;
      });
    }
    return true;
  });
  // This list may have zero entries, so the optional separates "not sent" from "sent and empty",
  // and the count is written as it is in a range of 17 sizes.
  if (v.not_admitted) {
    m.ie(ie::ric_actions_not_admitted, R, [&](writer& w) {
      w.constrained(v.not_admitted->size(), 17);
      for (ric_action_not_admitted const& a : *v.not_admitted) {
        bool ok = put_item(w, ie::ric_action_not_admitted_item, I, [&](writer& iw) {
          iw.bits(0, 1);
          iw.constrained(a.id, 256);
          return put_cause(iw, a.cause);
        });
        if (!ok) return false;
      }
      return true;
    });
  }
  return m.finish(message_kind::successful, procedure::ric_subscription, R, out);
}

bool enc(ric_subscription_failure const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_request(m, v.request);
  ie_function(m, v.ran_function);
  // The cause has criticality reject in this message, while the setup, control and delete failures
  // send it as ignore. The layout tables of the decoders repeat the same choice for each message.
  ie_cause(m, R, v.cause);
  ie_diagnostics(m, v.diagnostics);
  return m.finish(message_kind::unsuccessful, procedure::ric_subscription, R, out);
}

// A RICindication whose PDU value stays below one fragment (about 16 KiB,
// 127 bearers of the PKT model) in one pass: its sizes are known before a
// byte is written, so the PDU goes to the output directly, without the
// ropes, in a few appends (everything before the message's octets, the
// message, the call process id) into one reservation of the exact size:
// the fixed cost of a report is then little more than the copy of its
// message. Byte for byte what the general path writes (the codec's worked
// PDUs hold both to it).
namespace small_indication {

size_t len_size(size_t n) { return n < 128 ? 1 : 2; }
// Id and criticality (3), the open type's length, the string's length, the octets. For n = 126
// that is 3 + 1 + 1 + 126 = 131, but for n = 127 the inner string is 128 octets long and its outer
// length needs two octets: 3 + 2 + 1 + 127 = 133.
size_t octet_ie_size(size_t n) { return 3 + len_size(len_size(n) + n) + len_size(n) + n; }

// The writers below take the cursor and return it moved past what they
// wrote, so that it stays in a register.
uint8_t* put_len(uint8_t* p, size_t n)
{  // n < 16384
  if (n < 128) {
    *p++ = static_cast<uint8_t>(n);
  } else {
    *p++ = static_cast<uint8_t>(0x80 | (n >> 8));
    *p++ = static_cast<uint8_t>(n & 0xff);
  }
  return p;
}

uint8_t* put_u16(uint8_t* p, unsigned v)
{
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v & 0xff);
  return p + 2;
}

// An IE's id and criticality (reject) and its value's length.
uint8_t* put_ie_head(uint8_t* p, uint16_t id, size_t value_octets)
{
  // The criticality is fixed because each IE of an indication is sent as reject. The length passed
  // in must be that of the complete value, including a string's own length octets.
  p = put_u16(p, id);
  *p++ = static_cast<uint8_t>(u(R) << 6);
  return put_len(p, value_octets);
}

// An OCTET STRING IE up to its octets.
uint8_t* put_octets_head(uint8_t* p, uint16_t id, size_t n) { return put_len(put_ie_head(p, id, len_size(n) + n), n); }

// The small IEs' aligned-PER values: RICrequestID (extension bit, then two
// two-octet aligned numbers), RANfunctionID (0..4095, two octets),
// RICactionID (one octet), RICindicationSN (two octets), RICindicationType
// (extension bit, one bit, padded).
constexpr size_t kScalarsMax = (4 + 5) + (4 + 2) + (4 + 1) + (4 + 2) + (4 + 1);

// Writes the IEs of fixed size, in the same order as the general encoder. Each takes 4 octets of
// head and its value, 9 + 6 + 5 + 6 + 5 = 31 in all, or 25 without the sequence number. A change
// here has to be matched in kScalarsMax, from which both the buffer and the announced length are
// computed.
uint8_t* put_scalars(uint8_t* p, ric_indication const& v)
{
  p = put_ie_head(p, ie::ric_request_id, 5);
  *p++ = 0;
  p = put_u16(put_u16(p, v.request.requestor), v.request.instance);
  p = put_u16(put_ie_head(p, ie::ran_function_id, 2), v.ran_function);
  p = put_ie_head(p, ie::ric_action_id, 1);
  *p++ = v.action_id;
  if (v.sn) p = put_u16(put_ie_head(p, ie::ric_indication_sn, 2), *v.sn);
  // The value sits just below the extension bit, so type 1 is written as 40. The caller has
  // already checked that it is 0 or 1.
  p = put_ie_head(p, ie::ric_indication_type, 1);
  *p++ = static_cast<uint8_t>(u(v.type) << 6);
  return p;
}

void append(std::vector<uint8_t>& out, uint8_t const* b, uint8_t const* e) { out.insert(out.end(), b, e); }

}  // namespace small_indication

// Two results are needed: false means the message cannot be encoded by either path, while true
// with *done still false means it is too large for this one. Refusing before the output is touched
// keeps `out` unchanged.
bool enc_small_indication(ric_indication const& v, std::vector<uint8_t>& out, bool* done)
{
  using namespace small_indication;
  *done = false;
  if (v.ran_function > 4095) return false;
  bytes const* cpid = v.call_process_id ? &*v.call_process_id : nullptr;
  // A missing sequence number saves its 4 octets of head and 2 of value.
  size_t const scalars = kScalarsMax - (v.sn ? 0 : 6);
  // The exact size of the PDU value. With a sequence number, a 10-octet header, a 200-octet
  // message and no call process id it is 3 + 31 + 15 + 207 = 256, so the length is 81 00 and the
  // PDU has 261 octets. Every octet written below must be counted here, as the length goes out
  // first.
  size_t const body = 3 + scalars + octet_ie_size(v.header.size()) + octet_ie_size(v.message.size()) +
                      (cpid != nullptr ? octet_ie_size(cpid->size()) : 0);
  if (body >= kFragment) return true;  // not done: the general path fragments
  // Four scalar IEs or five, the header and the message, and the call process id if there is one:
  // 6 to 8 IEs.
  auto const count = static_cast<unsigned>((v.sn ? 5 : 4) + 2 + (cpid != nullptr ? 1 : 0));
  // Reserved, not resized: the octets are written once, without zeroing.
  out.reserve(out.size() + 3 + len_size(body) + body);
  // Up to the message's octets: the PDU and container heads, the scalar
  // IEs, the header IE (its octets too when they are few) and the message
  // IE's head.
  constexpr size_t kInlineHeader = 64;
  // Sized for the largest case: PDU head 3, its length 2, container head 3, scalars 31, the header
  // IE's head 7, an inline header of 64 and the message IE's head 7, together 117 octets. A string
  // IE's head is at most 3 + 2 + 2.
  uint8_t pre[3 + 2 + 3 + kScalarsMax + 7 + kInlineHeader + 7];
  uint8_t* p = pre;
  *p++ = static_cast<uint8_t>(u(message_kind::initiating) << 5);
  *p++ = static_cast<uint8_t>(procedure::ric_indication);
  *p++ = static_cast<uint8_t>(u(I) << 6);
  p = put_len(p, body);
  *p++ = 0;  // the container's extension bit and padding
  p = put_u16(p, count);
  p = put_scalars(p, v);
  p = put_octets_head(p, ie::ric_indication_header, v.header.size());
  // A short header is copied into the buffer, so that everything before the message goes out in
  // one append. A longer one is appended by itself, after which the buffer starts over for the
  // message IE's head.
  if (v.header.size() <= kInlineHeader) {
    // An empty vector may return a null data pointer, which memcpy does not allow even for zero
    // octets.
    if (!v.header.empty()) std::memcpy(p, v.header.data(), v.header.size());
    p += v.header.size();
  } else {
    append(out, pre, p);
    append(out, v.header.data(), v.header.data() + v.header.size());
    p = pre;
  }
  p = put_octets_head(p, ie::ric_indication_message, v.message.size());
  append(out, pre, p);
  append(out, v.message.data(), v.message.data() + v.message.size());
  if (cpid != nullptr) {
    // Starts the buffer again from the front: what it held has been appended already.
    p = put_octets_head(pre, ie::ric_call_process_id, cpid->size());
    append(out, pre, p);
    append(out, cpid->data(), cpid->data() + cpid->size());
  }
  *done = true;
  return true;
}

bool enc(ric_indication const& v, std::vector<uint8_t>& out)
{
  // Checked before the split, because the short path shifts the type into its octet without
  // testing it.
  if (u(v.type) > 1) return false;
  bool done = false;
  if (!enc_small_indication(v, out, &done)) return false;
  if (done) return true;
  // Reached only when the PDU value has 16384 octets or more. The IEs and their order must stay
  // those of the short path, so that the encoding of a report does not depend on its size in any
  // way but the fragments.
  message_writer m;
  ie_request(m, v.request);
  ie_function(m, v.ran_function);
  m.ie(ie::ric_action_id, R, [&](writer& w) {
    w.constrained(v.action_id, 256);
    return true;
  });
  if (v.sn) {
    m.ie(ie::ric_indication_sn, R, [&](writer& w) {
      w.constrained(*v.sn, 65536);
      return true;
    });
  }
  m.ie(ie::ric_indication_type, R, [&](writer& w) {
    w.bits(0, 1);
    w.constrained(u(v.type), 2);
    return true;
  });
  m.octets(ie::ric_indication_header, R, v.header);
  m.octets(ie::ric_indication_message, R, v.message);
  ie_opt_octets(m, ie::ric_call_process_id, v.call_process_id);
  return m.finish(message_kind::initiating, procedure::ric_indication, I, out);
}

bool enc(ric_control_request const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_request(m, v.request);
  ie_function(m, v.ran_function);
  ie_opt_octets(m, ie::ric_call_process_id, v.call_process_id);
  m.octets(ie::ric_control_header, R, v.header);
  m.octets(ie::ric_control_message, R, v.message);
  if (v.ack_request) {
    m.ie(ie::ric_control_ack_request, R, [&](writer& w) {
      // The check sits inside the value function: returning false marks the whole message as
      // failed, just as a check at the top would.
      if (u(*v.ack_request) > 1) return false;
      w.bits(0, 1);
      w.constrained(u(*v.ack_request), 2);
      return true;
    });
  }
  return m.finish(message_kind::initiating, procedure::ric_control, R, out);
}

bool enc(ric_control_acknowledge const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_request(m, v.request);
  ie_function(m, v.ran_function);
  ie_opt_octets(m, ie::ric_call_process_id, v.call_process_id);
  ie_opt_octets(m, ie::ric_control_outcome, v.outcome);
  return m.finish(message_kind::successful, procedure::ric_control, R, out);
}

bool enc(ric_control_failure const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_request(m, v.request);
  ie_function(m, v.ran_function);
  ie_opt_octets(m, ie::ric_call_process_id, v.call_process_id);
  ie_cause(m, I, v.cause);
  ie_opt_octets(m, ie::ric_control_outcome, v.outcome);
  ie_diagnostics(m, v.diagnostics);
  return m.finish(message_kind::unsuccessful, procedure::ric_control, R, out);
}

bool enc(ric_subscription_delete_request const& v, std::vector<uint8_t>& out)
{
  // A delete request and its response carry the same two IEs and differ only in the kind given to
  // finish(); d_request_and_function decodes both.
  message_writer m;
  ie_request(m, v.request);
  ie_function(m, v.ran_function);
  return m.finish(message_kind::initiating, procedure::ric_subscription_delete, R, out);
}

bool enc(ric_subscription_delete_response const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_request(m, v.request);
  ie_function(m, v.ran_function);
  return m.finish(message_kind::successful, procedure::ric_subscription_delete, R, out);
}

bool enc(ric_subscription_delete_failure const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_request(m, v.request);
  ie_function(m, v.ran_function);
  ie_cause(m, I, v.cause);
  ie_diagnostics(m, v.diagnostics);
  return m.finish(message_kind::unsuccessful, procedure::ric_subscription_delete, R, out);
}

bool enc(error_indication const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  // Each IE of this message is optional. With none set the result is still a valid container, with
  // a count of zero.
  if (v.transaction_id) ie_transaction(m, *v.transaction_id);
  if (v.request) ie_request(m, *v.request);
  if (v.ran_function) ie_function(m, *v.ran_function);
  if (v.cause) ie_cause(m, I, *v.cause);
  ie_diagnostics(m, v.diagnostics);
  return m.finish(message_kind::initiating, procedure::error_indication, I, out);
}

bool enc(reset_request const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_transaction(m, v.transaction_id);
  ie_cause(m, I, v.cause);
  return m.finish(message_kind::initiating, procedure::reset, R, out);
}

bool enc(reset_response const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_transaction(m, v.transaction_id);
  ie_diagnostics(m, v.diagnostics);
  return m.finish(message_kind::successful, procedure::reset, R, out);
}

// A list IE left out when its vector is empty (SIZE(1..ub) lists).
template <class T, class F>
void ie_list(message_writer& m, uint16_t id, size_t ub, uint16_t item_id, criticality item_crit,
             std::vector<T> const& v, F&& item)
{
  // An empty vector and an absent IE are the same thing for these lists, so a receiver sees an
  // empty vector in both cases. The lists of 0 to 16 actions differ and go through ie_actions.
  if (v.empty()) return;
  m.ie(id, R, [&](writer& w) { return put_list(w, 1, ub, item_id, item_crit, v, item); });
}

// An action list of procedures 14 and 15: SIZE(0..16), the IE and its items
// of criticality ignore, left out when nullopt.
template <class T, class F>
void ie_actions(message_writer& m, uint16_t id, uint16_t item_id, std::optional<std::vector<T>> const& v, F&& item)
{
  // nullopt sends nothing, while an engaged empty vector sends the IE with a count of 0. Lower
  // bound 0 in put_list is what permits the second case.
  if (!v) return;
  m.ie(id, I, [&](writer& w) { return put_list(w, 0, 16, item_id, I, *v, item); });
}

void ie_time_to_wait(message_writer& m, std::optional<time_to_wait> const& t)
{
  if (t) m.ie(ie::time_to_wait, I, [&](writer& w) { return put_time_to_wait(w, *t); });
}

void ie_node(message_writer& m, global_e2node_id const& n)
{
  m.ie(ie::global_e2node_id, R, [&](writer& w) { return put_node(w, n); });
}

bool enc(ric_service_query const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_transaction(m, v.transaction_id);
  ie_list(m, ie::ran_functions_accepted, 256, ie::ran_function_id_item, I, v.accepted, put_function_id_item);
  return m.finish(message_kind::initiating, procedure::ric_service_query, I, out);
}

bool enc(ric_service_update const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_transaction(m, v.transaction_id);
  // The three lists are independent and each is left out when empty. Added and modified functions
  // share one item format; a deleted one is named by its id and revision only.
  ie_list(m, ie::ran_functions_added, 256, ie::ran_function_item, I, v.added, put_function_item);
  ie_list(m, ie::ran_functions_modified, 256, ie::ran_function_item, I, v.modified, put_function_item);
  ie_list(m, ie::ran_functions_deleted, 256, ie::ran_function_id_item, I, v.deleted, put_function_id_item);
  return m.finish(message_kind::initiating, procedure::ric_service_update, R, out);
}

bool enc(ric_service_update_acknowledge const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_transaction(m, v.transaction_id);
  ie_list(m, ie::ran_functions_accepted, 256, ie::ran_function_id_item, I, v.accepted, put_function_id_item);
  ie_list(m, ie::ran_functions_rejected, 256, ie::ran_function_id_cause_item, I, v.rejected, put_function_id_cause);
  return m.finish(message_kind::successful, procedure::ric_service_update, R, out);
}

bool enc(ric_service_update_failure const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_transaction(m, v.transaction_id);
  ie_cause(m, R, v.cause);
  ie_time_to_wait(m, v.time_to_wait);
  ie_diagnostics(m, v.diagnostics);
  return m.finish(message_kind::unsuccessful, procedure::ric_service_update, R, out);
}

bool put_component_ref(writer& w, component_ref const& c)
{
  w.bits(0, 1);
  return put_interface(w, c.iface) && put_component_id(w, c.id);
}

bool put_tnl_association(writer& w, tnl_association const& a)
{
  w.bits(0, 1);
  return put_tnl(w, a.node) && put_tnl(w, a.ric);
}

bool enc(e2node_configuration_update const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_transaction(m, v.transaction_id);
  if (v.node) ie_node(m, *v.node);
  ie_list(m, ie::component_config_addition, 1024, ie::component_config_addition_item, R, v.additions,
          put_component_addition);
  // Uses the addition's item function with the update's ids, since an updated component is
  // described in full like a new one. A removed component needs only its interface and id.
  ie_list(m, ie::component_config_update, 1024, ie::component_config_update_item, R, v.updates, put_component_addition);
  ie_list(m, ie::component_config_removal, 1024, ie::component_config_removal_item, R, v.removals, put_component_ref);
  ie_list(m, ie::tnl_association_removal, 32, ie::tnl_association_removal_item, R, v.tnl_removals, put_tnl_association);
  return m.finish(message_kind::initiating, procedure::e2node_configuration_update, R, out);
}

bool enc(e2node_configuration_update_acknowledge const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_transaction(m, v.transaction_id);
  ie_list(m, ie::component_config_addition_ack, 1024, ie::component_config_addition_ack_item, R, v.additions,
          put_component_ack);
  ie_list(m, ie::component_config_update_ack, 1024, ie::component_config_update_ack_item, R, v.updates,
          put_component_ack);
  ie_list(m, ie::component_config_removal_ack, 1024, ie::component_config_removal_ack_item, R, v.removals,
          put_component_ack);
  return m.finish(message_kind::successful, procedure::e2node_configuration_update, R, out);
}

bool enc(e2node_configuration_update_failure const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_transaction(m, v.transaction_id);
  ie_cause(m, I, v.cause);
  ie_time_to_wait(m, v.time_to_wait);
  ie_diagnostics(m, v.diagnostics);
  return m.finish(message_kind::unsuccessful, procedure::e2node_configuration_update, R, out);
}

bool put_connection_remove(writer& w, tnl_information const& t)
{
  w.bits(0, 1);
  return put_tnl(w, t);
}

bool put_connection_failed(writer& w, connection_failed_item const& c)
{
  w.bits(0, 1);
  return put_tnl(w, c.tnl) && put_cause(w, c.cause);
}

bool enc(e2connection_update const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_transaction(m, v.transaction_id);
  ie_list(m, ie::connection_update_add, 32, ie::connection_update_item, I, v.add, put_connection_item);
  ie_list(m, ie::connection_update_remove, 32, ie::connection_update_remove_item, I, v.remove, put_connection_remove);
  ie_list(m, ie::connection_update_modify, 32, ie::connection_update_item, I, v.modify, put_connection_item);
  return m.finish(message_kind::initiating, procedure::e2_connection_update, R, out);
}

bool enc(e2connection_update_acknowledge const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_transaction(m, v.transaction_id);
  ie_list(m, ie::connection_setup, 32, ie::connection_update_item, I, v.setup, put_connection_item);
  ie_list(m, ie::connection_setup_failed, 32, ie::connection_setup_failed_item, I, v.setup_failed,
          put_connection_failed);
  return m.finish(message_kind::successful, procedure::e2_connection_update, R, out);
}

bool enc(e2connection_update_failure const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_transaction(m, v.transaction_id);
  // Unlike in the other failure messages, the cause is optional here. The decoder's table has its
  // CauseMandatory argument set to false to match.
  if (v.cause) ie_cause(m, R, *v.cause);
  ie_time_to_wait(m, v.time_to_wait);
  ie_diagnostics(m, v.diagnostics);
  return m.finish(message_kind::unsuccessful, procedure::e2_connection_update, R, out);
}

bool put_subscription_with_cause(writer& w, subscription_with_cause const& s)
{
  w.bits(0, 1);
  put_request_id(w, s.request);
  return put_u12(w, s.ran_function) && put_cause(w, s.cause);
}

bool enc(ric_subscription_delete_required const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  // The list is this message's only content, so an empty vector is an error: put_list refuses it
  // at its lower bound of 1, where ie_list would have left the IE out.
  m.ie(ie::ric_subscription_to_be_removed, I, [&](writer& w) {
    return put_list(w, 1, 1024, ie::ric_subscription_with_cause_item, I, v.subscriptions, put_subscription_with_cause);
  });
  return m.finish(message_kind::initiating, procedure::ric_subscription_delete_required, I, out);
}

bool enc(e2_removal_request const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_transaction(m, v.transaction_id);
  return m.finish(message_kind::initiating, procedure::e2_removal, R, out);
}

bool enc(e2_removal_response const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_transaction(m, v.transaction_id);
  ie_diagnostics(m, v.diagnostics);
  return m.finish(message_kind::successful, procedure::e2_removal, R, out);
}

bool enc(e2_removal_failure const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_transaction(m, v.transaction_id);
  ie_cause(m, I, v.cause);
  ie_diagnostics(m, v.diagnostics);
  return m.finish(message_kind::unsuccessful, procedure::e2_removal, R, out);
}

bool put_action_to_modify(writer& w, action_to_modify const& a)
{
  // Extension bit and three presence bits, followed by the action id and then the optional fields
  // in the order of their bits.
  w.bits(0, 1);
  w.bits(a.definition.has_value(), 1);
  w.bits(a.execution_order.has_value(), 1);
  w.bits(a.subsequent.has_value(), 1);
  w.constrained(a.id, 256);
  if (a.definition) w.octet_string(*a.definition);
  if (a.execution_order) put_order(w, *a.execution_order);
  return !a.subsequent || put_subsequent(w, *a.subsequent);
}

bool put_action_to_add(writer& w, action_to_add const& a)
{
  // In contrast to an action to modify, the definition and the execution order are always sent, so
  // only the follow-up action has a presence bit.
  if (u(a.type) > 2) return false;
  w.bits(0, 1);
  w.bits(a.subsequent.has_value(), 1);
  w.constrained(a.id, 256);
  w.bits(0, 1);
  w.constrained(u(a.type), 3);
  w.octet_string(a.definition);
  put_order(w, a.execution_order);
  return !a.subsequent || put_subsequent(w, *a.subsequent);
}

bool put_action_time_to_wait(writer& w, action_time_to_wait const& a)
{
  if (a.time_to_wait > 16) return false;
  w.bits(0, 1);
  w.constrained(a.id, 256);
  w.bits(0, 1);
  w.constrained(a.time_to_wait, 17);
  return true;
}

bool enc(ric_subscription_modification_request const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_request(m, v.request);
  ie_function(m, v.ran_function);
  // The trigger may be changed alone, or the actions without it; each part of a modification that
  // is absent is simply not sent. Its IEs carry criticality ignore, unlike the two ids.
  if (v.event_trigger) m.octets(ie::ric_event_trigger_to_be_modified, I, *v.event_trigger);
  ie_actions(m, ie::ric_actions_to_be_removed, ie::ric_action_to_be_removed_item, v.remove, put_action_id_item);
  ie_actions(m, ie::ric_actions_to_be_modified, ie::ric_action_to_be_modified_item, v.modify, put_action_to_modify);
  ie_actions(m, ie::ric_actions_to_be_added, ie::ric_action_to_be_added_item, v.add, put_action_to_add);
  return m.finish(message_kind::initiating, procedure::ric_subscription_modification, R, out);
}

bool enc(ric_subscription_modification_response const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_request(m, v.request);
  ie_function(m, v.ran_function);
  // Removal, modification and addition each have a list of successes and one of failures. All six
  // are independent optionals, so a sender can leave out the pairs it was not asked about.
  ie_actions(m, ie::ric_actions_removed, ie::ric_action_removed_item, v.removed, put_action_id_item);
  ie_actions(m, ie::ric_actions_failed_to_be_removed, ie::ric_action_failed_to_be_removed_item, v.failed_to_remove,
             put_action_cause);
  ie_actions(m, ie::ric_actions_modified, ie::ric_action_modified_item, v.modified, put_action_id_item);
  ie_actions(m, ie::ric_actions_failed_to_be_modified, ie::ric_action_failed_to_be_modified_item, v.failed_to_modify,
             put_action_cause);
  ie_actions(m, ie::ric_actions_added, ie::ric_action_added_item, v.added, put_action_id_item);
  ie_actions(m, ie::ric_actions_failed_to_be_added, ie::ric_action_failed_to_be_added_item, v.failed_to_add,
             put_action_cause);
  return m.finish(message_kind::successful, procedure::ric_subscription_modification, R, out);
}

bool enc(ric_subscription_modification_failure const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_request(m, v.request);
  ie_function(m, v.ran_function);
  ie_cause(m, R, v.cause);
  ie_diagnostics(m, v.diagnostics);
  return m.finish(message_kind::unsuccessful, procedure::ric_subscription_modification, R, out);
}

bool enc(ric_subscription_modification_required const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_request(m, v.request);
  ie_function(m, v.ran_function);
  ie_actions(m, ie::ric_actions_required_to_be_modified, ie::ric_action_required_to_be_modified_item, v.to_modify,
             put_action_time_to_wait);
  ie_actions(m, ie::ric_actions_required_to_be_removed, ie::ric_action_required_to_be_removed_item, v.to_remove,
             put_action_cause);
  return m.finish(message_kind::initiating, procedure::ric_subscription_modification_required, R, out);
}

bool enc(ric_subscription_modification_confirm const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_request(m, v.request);
  ie_function(m, v.ran_function);
  // Confirm and refuse are the successful and unsuccessful outcomes of the procedure the node
  // starts with a modification required message, which is why finish() names that procedure and
  // not the modification.
  ie_actions(m, ie::ric_actions_confirmed_for_modification, ie::ric_action_confirmed_for_modification_item,
             v.confirmed_modify, put_action_id_item);
  ie_actions(m, ie::ric_actions_refused_to_be_modified, ie::ric_action_refused_to_be_modified_item, v.refused_modify,
             put_action_cause);
  ie_actions(m, ie::ric_actions_confirmed_for_removal, ie::ric_action_confirmed_for_removal_item, v.confirmed_remove,
             put_action_id_item);
  ie_actions(m, ie::ric_actions_refused_to_be_removed, ie::ric_action_refused_to_be_removed_item, v.refused_remove,
             put_action_cause);
  return m.finish(message_kind::successful, procedure::ric_subscription_modification_required, R, out);
}

bool enc(ric_subscription_modification_refuse const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_request(m, v.request);
  ie_function(m, v.ran_function);
  ie_cause(m, R, v.cause);
  ie_diagnostics(m, v.diagnostics);
  return m.finish(message_kind::unsuccessful, procedure::ric_subscription_modification_required, R, out);
}

bool enc(ric_query_request const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_request(m, v.request);
  ie_function(m, v.ran_function);
  m.octets(ie::ric_query_header, R, v.header);
  m.octets(ie::ric_query_definition, R, v.definition);
  return m.finish(message_kind::initiating, procedure::ric_query, R, out);
}

bool enc(ric_query_response const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_request(m, v.request);
  ie_function(m, v.ran_function);
  m.octets(ie::ric_query_outcome, R, v.outcome);
  return m.finish(message_kind::successful, procedure::ric_query, R, out);
}

bool enc(ric_query_failure const& v, std::vector<uint8_t>& out)
{
  message_writer m;
  ie_request(m, v.request);
  ie_function(m, v.ran_function);
  ie_cause(m, I, v.cause);
  ie_diagnostics(m, v.diagnostics);
  return m.finish(message_kind::unsuccessful, procedure::ric_query, R, out);
}

// ======================================================== value decoders ===

// Extension additions of a SEQUENCE, after its root components: none is
// known in the sequences read here, so each is skipped by its length.
bool skip_additions(reader& r)
{
  // The number of additions is sent less one, then one presence bit for each, then an open type
  // for each that is present. A small number of 2 with the bits 101 means three additions, of
  // which two are skipped. A bitmap of more than 64 is refused.
  size_t n = static_cast<size_t>(r.small_number()) + 1;
  if (!r.ok() || n > 64) return false;
  size_t present = 0;
  for (size_t i = 0; i < n; ++i) present += r.bit();
  segments s;
  for (size_t i = 0; i < present && r.ok(); ++i) r.open_type(s);
  return r.ok();
}

// Opens a SEQUENCE with an extension marker: returns its extension bit.
bool seq_open(reader& r) { return r.bit(); }
// Closes what seq_open opened, once the last root field has been read. Asking r.ok() here lets the
// readers above it leave most of their own reads unchecked.
bool seq_close(reader& r, bool extended) { return r.ok() && (!extended || skip_additions(r)); }

// An ENUMERATED with an extension marker and no known extension values.
bool get_enum(reader& r, unsigned roots, unsigned& v)
{
  // A value outside the root has no enumerator to map to, so it fails the field and not just the
  // one item. `v` is an index the callers cast to their enum.
  if (r.bit()) return false;
  v = static_cast<unsigned>(r.constrained(roots));
  return r.ok();
}

bool get_cause(reader& r, cause& c)
{
  if (r.bit()) return false;  // an alternative added after v03.01
  auto k = static_cast<unsigned>(r.bits(3));
  // Three bits can hold 6 and 7, for which the tables have no entry, so this test has to precede
  // each lookup.
  if (!r.ok() || k >= kCauseRoots.size()) return false;
  unsigned value;
  if (r.bit()) {
    auto e = r.small_number();
    // Only the first alternative has extension values, so for the others any extended value fails
    // here. For kind 0, e = 1 becomes value 15, the inverse of put_cause.
    if (e >= kCauseExtensions[k]) return false;
    value = kCauseRoots[k] + static_cast<unsigned>(e);
  } else {
    value = static_cast<unsigned>(r.constrained(kCauseRoots[k]));
  }
  c.kind = static_cast<cause_kind>(k);
  c.value = static_cast<uint8_t>(value);
  return r.ok();
}

bool get_request_id(reader& r, ric_request_id& id)
{
  bool ext = seq_open(r);
  id.requestor = static_cast<uint16_t>(r.constrained(65536));
  id.instance = static_cast<uint16_t>(r.constrained(65536));
  return seq_close(r, ext);
}

bool get_u12(reader& r, uint16_t& v)
{
  v = static_cast<uint16_t>(r.constrained(4096));
  return r.ok();
}

bool get_diagnostics(reader& r, criticality_diagnostics& d)
{
  bool ext = seq_open(r);
  // The declarators are evaluated from left to right, so the bits are read in the order
  // put_diagnostics wrote them.
  bool has_pc = r.bit(), has_trig = r.bit(), has_crit = r.bit(), has_req = r.bit(), has_ies = r.bit();
  if (has_pc) d.procedure_code = static_cast<uint8_t>(r.constrained(256));
  if (has_trig) d.triggering = static_cast<message_kind>(r.constrained(3));
  if (has_crit) d.procedure_criticality = static_cast<criticality>(r.constrained(3));
  if (has_req) {
    ric_request_id id;
    if (!get_request_id(r, id)) return false;
    d.request_id = id;
  }
  if (has_ies) {
    // The count is stored less one, so 1 to 256 entries are read. The loop also stops at the first
    // failed read, which keeps a truncated PDU from filling the list.
    auto n = static_cast<size_t>(r.constrained(256)) + 1;
    for (size_t i = 0; i < n && r.ok(); ++i) {
      ie_diagnostic item;
      bool item_ext = seq_open(r);
      item.crit = static_cast<criticality>(r.constrained(3));
      item.id = static_cast<uint16_t>(r.constrained(65536));
      unsigned type = 0;
      if (!get_enum(r, 2, type)) return false;
      item.type = static_cast<error_type>(type);
      if (!seq_close(r, item_ext)) return false;
      d.ies.push_back(item);
    }
  }
  return seq_close(r, ext);
}

bool get_plmn(reader& r, plmn_id& p) { return r.copy(p.octets.data(), 3); }

bool get_gnb(reader& r, gnb_id& g)
{
  bool ext = seq_open(r);
  if (!get_plmn(r, g.plmn)) return false;
  if (r.bit()) return false;  // a gNB-ID alternative added later
  // The stored number is the length's offset from 22, giving 22 to 32 bits; the sum is at most 32
  // and fits the 32-bit value read next.
  g.bits = static_cast<uint8_t>(r.constrained(11) + 22);
  r.align();
  g.value = static_cast<uint32_t>(r.bits(g.bits));
  return seq_close(r, ext);
}

bool get_enb(reader& r, enb_id& e, bool ng)
{
  bool ext = seq_open(r);
  if (!get_plmn(r, e.plmn)) return false;
  // Bit lengths by alternative index. The order must match the numbering in put_enb, where an
  // extension of an eNB is counted from 8.
  static constexpr uint8_t kNgRoots[] = {20, 18, 21};
  static constexpr uint8_t kEnbRoots[] = {20, 28};
  static constexpr uint8_t kEnbExtensions[] = {18, 21};
  if (!r.bit()) {
    auto i = static_cast<size_t>(r.constrained(ng ? 3 : 2));
    if (!r.ok()) return false;
    e.bits = ng ? kNgRoots[i] : kEnbRoots[i];
    r.align();
    e.value = static_cast<uint32_t>(r.bits(e.bits));
  } else {
    auto i = r.small_number();
    segments s;
    // An ng-eNB has no extension alternative known here, and an eNB has two. The index is tested
    // before the open type is read and before it is used on the table.
    if (ng || i > 1 || !r.open_type(s)) return false;
    e.bits = kEnbExtensions[i];
    reader ir(s);
    e.value = static_cast<uint32_t>(ir.bits(e.bits));
    // The identifier must fill its open type apart from padding; a longer value would mean that
    // the index and the contents do not belong together.
    if (!ir.ok() || !ir.finished()) return false;
  }
  return seq_close(r, ext);
}

bool get_node(reader& r, global_e2node_id& n)
{
  if (r.bit()) return false;
  // Two bits give four values, and the four node types cover them, so the switch needs no default.
  n.type = static_cast<node_type>(r.bits(2));
  bool ext = seq_open(r);
  bool has_cu = false, has_du = false;
  switch (n.type) {
    case node_type::gnb: {
      bool has_en = r.bit();
      has_cu = r.bit();
      has_du = r.bit();
      if (!get_gnb(r, n.gnb)) return false;
      // emplace() creates the optional and hands its value to the reader in one step. If reading
      // fails, the half-filled message is never delivered, so the engaged optional does not
      // matter.
      if (has_en && !get_gnb(r, n.en_gnb.emplace())) return false;
      break;
    }
    case node_type::en_gnb:
      has_cu = r.bit();
      has_du = r.bit();
      if (!get_gnb(r, n.gnb)) return false;
      break;
    case node_type::ng_enb: {
      bool has_enb = r.bit();
      has_du = r.bit();
      if (!get_enb(r, n.enb.emplace(), true)) return false;
      if (has_enb && !get_enb(r, n.global_enb.emplace(), false)) return false;
      break;
    }
    case node_type::enb:
      if (!get_enb(r, n.enb.emplace(), false)) return false;
      break;
  }
  // Read last and in the order of their presence bits, as put_node writes them. For a plain eNB
  // both flags are still false.
  if (has_cu) n.cu_up_id = r.constrained(kRange36);
  if (has_du) n.du_id = r.constrained(kRange36);
  return seq_close(r, ext);
}

// Reads one list entry: id, criticality and open type. The entry must carry the item id of its
// list, and its value must be consumed exactly, so an entry of another list cannot pass by
// accident.
template <class F>
bool get_item(reader& r, uint16_t id, F&& value)
{
  auto got = r.constrained(65536);
  auto crit = r.bits(2);
  segments s;
  if (!r.open_type(s) || got != id || crit > 2) return false;
  reader ir(s);
  return value(ir) && ir.ok() && ir.finished();
}

bool get_interface(reader& r, component_interface& i)
{
  unsigned v = 0;
  if (!get_enum(r, 7, v)) return false;
  i = static_cast<component_interface>(v);
  return true;
}

bool get_component_id(reader& r, component_id& c)
{
  // An interface from the extension range is refused. An index of 7, which fits the three bits but
  // names no interface, falls to the default case below.
  if (r.bit()) return false;
  c.kind = static_cast<component_interface>(r.bits(3));
  if (!r.ok()) return false;
  bool ext = seq_open(r);
  switch (c.kind) {
    case component_interface::ng:
    case component_interface::s1:
      if (!r.printable(c.name, 150)) return false;
      break;
    case component_interface::e1:
    case component_interface::f1:
    case component_interface::w1: c.number = r.constrained(kRange36); break;
    case component_interface::xn:
      if (r.bit()) return false;  // a GlobalNG-RANNode-ID alternative added later
      // The bit is the alternative's index: 1 for an ng-eNB, 0 for a gNB.
      if (r.bit()) {
        if (!get_enb(r, c.enb.emplace(), true)) return false;
      } else if (!get_gnb(r, c.gnb.emplace())) {
        return false;
      }
      break;
    case component_interface::x2: {
      bool has_enb = r.bit(), has_gnb = r.bit();
      if (has_enb && !get_enb(r, c.enb.emplace(), false)) return false;
      if (has_gnb && !get_gnb(r, c.gnb.emplace())) return false;
      break;
    }
    default: return false;
  }
  return seq_close(r, ext);
}

bool get_component_addition(reader& r, component_config_addition& a)
{
  bool ext = seq_open(r);
  if (!get_interface(r, a.iface) || !get_component_id(r, a.id)) return false;
  bool cext = seq_open(r);
  // The fields and both closings are chained with &&, which fixes their order: inner SEQUENCE
  // first, then the outer. Additions of the inner one stand before those of the outer in the
  // encoding.
  return r.octet_string(a.request_part) && r.octet_string(a.response_part) && seq_close(r, cext) && seq_close(r, ext);
}

bool get_component_ack(reader& r, component_config_ack& a)
{
  bool ext = seq_open(r);
  if (!get_interface(r, a.iface) || !get_component_id(r, a.id)) return false;
  bool aext = seq_open(r);
  bool has_cause = r.bit();
  unsigned outcome = 0;
  if (!get_enum(r, 2, outcome)) return false;
  // Outcome 0 is success, the reverse of the usual true = 1, matching put_component_ack. A cause
  // is read whenever its bit is set, whatever the outcome.
  a.success = outcome == 0;
  if (has_cause && !get_cause(r, a.failure_cause.emplace())) return false;
  return seq_close(r, aext) && seq_close(r, ext);
}

bool get_component_ref(reader& r, component_ref& c)
{
  bool ext = seq_open(r);
  return get_interface(r, c.iface) && get_component_id(r, c.id) && seq_close(r, ext);
}

bool get_function_item(reader& r, ran_function_item& f)
{
  bool ext = seq_open(r);
  return get_u12(r, f.id) && r.octet_string(f.definition) && get_u12(r, f.revision) && r.printable(f.oid, 1000) &&
         seq_close(r, ext);
}

bool get_function_id_item(reader& r, ran_function_id_item& f)
{
  bool ext = seq_open(r);
  return get_u12(r, f.id) && get_u12(r, f.revision) && seq_close(r, ext);
}

bool get_function_id_cause(reader& r, ran_function_id_cause& f)
{
  bool ext = seq_open(r);
  return get_u12(r, f.id) && get_cause(r, f.cause) && seq_close(r, ext);
}

bool get_tnl(reader& r, tnl_information& t)
{
  bool ext = seq_open(r);
  bool has_port = r.bit();
  if (r.bit()) return false;  // an address longer than 160 bits
  // Sizes of 1 to 160 are sent less one. The result still fits the uint8_t it is stored in below.
  auto bits = static_cast<unsigned>(r.constrained(160)) + 1;
  r.align();
  if (!r.ok()) return false;
  t.address_bits = static_cast<uint8_t>(bits);
  t.address.assign((bits + 7) / 8, 0);
  for (size_t i = 0; i < t.address.size(); ++i) {
    // The last octet may hold fewer than 8 bits, which are moved to its top. A 12-bit address
    // reads 8 and then 4 bits, and shifts the second group left by 4; the low bits stay zero, as
    // put_tnl requires if the address is sent on.
    unsigned n = std::min(8u, bits - static_cast<unsigned>(8 * i));
    t.address[i] = static_cast<uint8_t>(r.bits(n) << (8 - n));
  }
  if (has_port) t.port = static_cast<uint16_t>(r.bits(16));
  return seq_close(r, ext);
}

bool get_connection_item(reader& r, connection_item& c)
{
  bool ext = seq_open(r);
  unsigned usage = 0;
  if (!get_tnl(r, c.tnl) || !get_enum(r, 3, usage)) return false;
  c.usage = static_cast<tnl_usage>(usage);
  return seq_close(r, ext);
}

bool get_connection_remove(reader& r, tnl_information& t)
{
  bool ext = seq_open(r);
  return get_tnl(r, t) && seq_close(r, ext);
}

bool get_connection_failed(reader& r, connection_failed_item& c)
{
  bool ext = seq_open(r);
  return get_tnl(r, c.tnl) && get_cause(r, c.cause) && seq_close(r, ext);
}

bool get_tnl_association(reader& r, tnl_association& a)
{
  bool ext = seq_open(r);
  return get_tnl(r, a.node) && get_tnl(r, a.ric) && seq_close(r, ext);
}

bool get_subscription_with_cause(reader& r, subscription_with_cause& s)
{
  bool ext = seq_open(r);
  return get_request_id(r, s.request) && get_u12(r, s.ran_function) && get_cause(r, s.cause) && seq_close(r, ext);
}

// Both values are indexes, 0 to 1 and 0 to 16. They are read into plain integers and stored only
// after both have been accepted.
bool get_subsequent(reader& r, subsequent_action& s)
{
  bool ext = seq_open(r);
  unsigned st = 0, ttw = 0;
  if (!get_enum(r, 2, st) || !get_enum(r, 17, ttw)) return false;
  s.type = static_cast<subsequent_action_type>(st);
  s.time_to_wait = static_cast<uint8_t>(ttw);
  return seq_close(r, ext);
}

bool get_order(reader& r, uint8_t& v)
{
  // The extension bit announces a number above the root range, which the one-octet member cannot
  // hold.
  if (r.bit()) return false;  // beyond 255
  v = static_cast<uint8_t>(r.constrained(256));
  return r.ok();
}

bool get_action_id_item(reader& r, uint8_t& id)
{
  bool ext = seq_open(r);
  id = static_cast<uint8_t>(r.constrained(256));
  return seq_close(r, ext);
}

bool get_action_cause(reader& r, action_cause& a)
{
  bool ext = seq_open(r);
  a.id = static_cast<uint8_t>(r.constrained(256));
  return get_cause(r, a.cause) && seq_close(r, ext);
}

bool get_action_to_modify(reader& r, action_to_modify& a)
{
  bool ext = seq_open(r);
  bool has_def = r.bit(), has_order = r.bit(), has_sub = r.bit();
  a.id = static_cast<uint8_t>(r.constrained(256));
  if (has_def && !r.octet_string(a.definition.emplace())) return false;
  if (has_order && !get_order(r, a.execution_order.emplace())) return false;
  if (has_sub && !get_subsequent(r, a.subsequent.emplace())) return false;
  return seq_close(r, ext);
}

bool get_action_to_add(reader& r, action_to_add& a)
{
  bool ext = seq_open(r);
  bool has_sub = r.bit();
  a.id = static_cast<uint8_t>(r.constrained(256));
  unsigned type = 0;
  if (!get_enum(r, 3, type)) return false;
  a.type = static_cast<action_type>(type);
  // Definition and order are mandatory in this item, so they are read without presence bits, in
  // the order put_action_to_add writes them.
  if (!r.octet_string(a.definition) || !get_order(r, a.execution_order)) return false;
  if (has_sub && !get_subsequent(r, a.subsequent.emplace())) return false;
  return seq_close(r, ext);
}

bool get_action_time_to_wait(reader& r, action_time_to_wait& a)
{
  bool ext = seq_open(r);
  a.id = static_cast<uint8_t>(r.constrained(256));
  unsigned ttw = 0;
  if (!get_enum(r, 17, ttw)) return false;
  a.time_to_wait = static_cast<uint8_t>(ttw);
  return seq_close(r, ext);
}

bool get_action(reader& r, ric_action& a)
{
  bool ext = seq_open(r);
  bool has_def = r.bit(), has_sub = r.bit();
  a.id = static_cast<uint8_t>(r.constrained(256));
  unsigned type = 0;
  if (!get_enum(r, 3, type)) return false;
  a.type = static_cast<action_type>(type);
  if (has_def) {
    a.definition.emplace();
    if (!r.octet_string(*a.definition)) return false;
  }
  if (has_sub && !get_subsequent(r, a.subsequent.emplace())) return false;
  return seq_close(r, ext);
}

// A list SEQUENCE (SIZE(lb..ub)) OF single containers of `id`.
template <class T, class F>
bool get_list(reader& r, size_t lb, size_t ub, uint16_t id, std::vector<T>& out, F&& item)
{
  // Undoes put_list: the stored number plus the lower bound. In a 1..16 list a stored 0 means one
  // entry, in a 0..16 list it means none.
  size_t n = static_cast<size_t>(r.constrained(ub - lb + 1)) + lb;
  if (!r.ok()) return false;
  out.clear();
  for (size_t i = 0; i < n; ++i) {
    // A fresh value for each entry, so that an optional left out of one entry cannot inherit the
    // contents of the one before.
    T v{};
    if (!get_item(r, id, [&](reader& ir) { return item(ir, v); })) return false;
    out.push_back(std::move(v));
  }
  return true;
}

// ======================================================= message decoders ===

struct raw_ie {
  // One IE as found in the container, not yet interpreted. Its value is a range of indexes into
  // the shared segment list and not a pointer, because that list still grows while the container
  // is being read. A value that arrived in fragments has more than one segment.
  uint16_t id;
  criticality crit;
  size_t first;  // into the decoder's segment list
  size_t count;
};

// What a message decoder needs: the result to fill, the IEs with their segments, and the errors
// found so far. It refers to lists of the calling function and lives only for that call.
struct context {
  decode_result& res;
  std::vector<raw_ie> const& ies;
  std::vector<std::span<const uint8_t>> const& segs;
  // Kept apart from res.ies, which meanwhile collects the IEs that were skipped without failing
  // the message. If there is any problem, this list replaces that one.
  std::vector<ie_diagnostic> problems;
};

// One row of a message's layout table. `get` is a plain function pointer, so the tables can be
// constants; the lambdas in them capture nothing and convert to it.
template <class M>
struct field {
  uint16_t id;
  criticality crit;
  bool mandatory;
  bool (*get)(reader&, M&);
};

// A fresh message, which for an indication takes over the octet buffers
// of the one the result held before: a receiver decoding into one result
// allocates nothing per indication once its buffers are large enough.
template <class M>
M recycled(pdu&)
{
  return M{};
}
template <>
ric_indication recycled<ric_indication>(pdu& slot)
{
  ric_indication m{};
  if (auto* old = std::get_if<ric_indication>(&slot)) {
    // swap followed by clear leaves the new message empty but with the old capacity. The old
    // message, which still sits in the result, is left with the empty vectors.
    m.header.swap(old->header);
    m.message.swap(old->message);
    m.header.clear();
    m.message.clear();
    // Engaged only until decode_message learns whether this PDU has one.
    if (old->call_process_id) {
      m.call_process_id = std::move(old->call_process_id);
      m.call_process_id->clear();
    }
  }
  return m;
}

template <class M, size_t N>
void decode_message(context& c, std::array<field<M>, N> const& layout)
{
  // `seen` has one bit for each row, so a table cannot have more than 32.
  static_assert(N <= 32);
  // The message is built in a local and moved into the result only at the end, so a failed decode
  // cannot leave a partly filled message marked as good.
  M m = recycled<M>(c.res.msg);
  uint32_t seen = 0;
  for (raw_ie const& ie : c.ies) {
    // Rows are searched by id, so the IEs of a received message may come in any order, although
    // this codec writes them in a fixed one.
    size_t k = 0;
    while (k < N && layout[k].id != ie.id) ++k;
    if (k == N) {
      // Unknown to this message: skipped by its length; only a reject one
      // fails the message.
      if (ie.crit == criticality::reject) {
        c.problems.push_back({ie.crit, ie.id, error_type::not_understood});
      } else {
        c.res.ies.push_back({ie.crit, ie.id, error_type::not_understood});
      }
      continue;
    }
    // A repeated IE is reported as a problem and its value is not read, so it cannot overwrite
    // what the first one stored.
    if ((seen >> k) & 1u) {
      c.problems.push_back({layout[k].crit, ie.id, error_type::not_understood});
      continue;
    }
    seen |= 1u << k;
    reader r(std::span(c.segs).subspan(ie.first, ie.count));
    // The value must be read without error and be used up. A known IE that fails here makes the
    // message fail even when its criticality is ignore; criticality decides only about ids the
    // table lacks. The loop goes on, so that one answer can name all the IEs at fault.
    if (!layout[k].get(r, m) || !r.ok() || !r.finished()) {
      c.problems.push_back({layout[k].crit, ie.id, error_type::not_understood});
    }
  }
  for (size_t k = 0; k < N; ++k) {
    // Missing IEs are listed after the unreadable ones, in table order and with the criticality
    // from the table, since there is none on the wire to repeat.
    if (layout[k].mandatory && ((seen >> k) & 1u) == 0)
      c.problems.push_back({layout[k].crit, layout[k].id, error_type::missing});
    if constexpr (std::is_same_v<M, ric_indication>) {
      // The previous message's call process id, recycled, when this one has none.
      if (layout[k].id == ie::ric_call_process_id && ((seen >> k) & 1u) == 0) m.call_process_id.reset();
    }
  }
  // The ids a Failure or ErrorIndication answer repeats: every message that
  // carries a mandatory RICrequestID or TransactionID lists it first.
  if constexpr (requires { m.request.requestor; }) {
    // Bit 0 of `seen` belongs to row 0. RICrequestID therefore has to stay the first row of each
    // table whose message holds it as a plain member; the same goes for a plain transaction id
    // below.
    if (seen & 1u) c.res.request_id = m.request;
  } else if constexpr (requires { m.request->requestor; }) {
    // Here the id is optional and may stand in any row, so its own state is asked instead of the
    // bit.
    if (m.request) c.res.request_id = *m.request;
  }
  if constexpr (requires { m.transaction_id.value(); }) {
    c.res.transaction_id = m.transaction_id;
  } else if constexpr (requires { m.transaction_id + 0; }) {
    if (seen & 1u) c.res.transaction_id = m.transaction_id;
  }
  if (!c.problems.empty()) {
    c.res.status = decode_status::ie_error;
    // Replaces the skipped IEs collected so far, so with this status res.ies holds errors only.
    // diagnostics() relies on that when it copies the list into an answer.
    c.res.ies = std::move(c.problems);
    c.res.suggested_cause = {cause_kind::protocol, cause_protocol::abstract_syntax_error_reject};
    return;
  }
  c.res.status = decode_status::ok;
  c.res.msg = std::move(m);
}

// The f_ templates are field readers shared by many tables. A requires expression tells whether
// the message holds the member directly or in an optional; an optional is engaged before it is
// read.
template <class M>
bool f_request(reader& r, M& m)
{
  if constexpr (requires { m.request.requestor; }) {
    return get_request_id(r, m.request);
  } else {
    return get_request_id(r, m.request.emplace());
  }
}
template <class M>
bool f_function(reader& r, M& m)
{
  if constexpr (requires { m.ran_function.value(); }) {
    return get_u12(r, m.ran_function.emplace());
  } else {
    return get_u12(r, m.ran_function);
  }
}
// The assignment works for a plain member and for an optional one alike, so no distinction by
// message type is needed.
template <class M>
bool f_transaction(reader& r, M& m)
{
  if (r.bit()) return false;  // beyond 255
  m.transaction_id = static_cast<uint8_t>(r.constrained(256));
  return r.ok();
}
template <class M>
bool f_cause(reader& r, M& m)
{
  if constexpr (requires { m.cause.value(); }) {
    return get_cause(r, m.cause.emplace());
  } else {
    return get_cause(r, m.cause);
  }
}
template <class M>
bool f_diagnostics(reader& r, M& m)
{
  return get_diagnostics(r, m.diagnostics.emplace());
}
template <class M>
bool f_call_process_id(reader& r, M& m)
{
  // If recycled() left the optional engaged, its buffer is filled again; otherwise a new one is
  // made. Calling emplace() in both cases would discard the kept capacity.
  return r.octet_string(m.call_process_id ? *m.call_process_id : m.call_process_id.emplace());
}
template <class M>
bool f_outcome(reader& r, M& m)
{
  return r.octet_string(m.outcome.emplace());
}
// IEs we accept and do not keep (v3 subscription start and end time).
template <class M>
bool f_skip(reader& r, M&)
{
  while (r.remaining_bits() >= 8) r.bits(8);
  // The whole octets have been read past, so that the finished() test in decode_message does not
  // reject the IE for unread contents.
  return r.ok();
}

// A list IE read into member `Member` of the message: SIZE(Lb..Ub) OF
// single containers `Item`, each read by `Get`. A member that is an
// optional vector (the SIZE(0..16) action lists) is engaged when present.
template <class M, auto Member, size_t Lb, size_t Ub, uint16_t Item, auto Get>
bool f_list(reader& r, M& m)
{
  // The member pointer is a template argument, so each list gets a function of its own that fits
  // the table's pointer type. Testing for emplace() separates optional vectors, where an empty
  // list must still be seen as present, from plain ones.
  auto& field = m.*Member;
  if constexpr (requires { field.emplace(); }) {
    return get_list(r, Lb, Ub, Item, field.emplace(), Get);
  } else {
    return get_list(r, Lb, Ub, Item, field, Get);
  }
}
// The action lists share the bounds 0..16, so only the member, the item id and the item reader are
// left to name.
template <class M, auto Member, uint16_t Item, auto Get>
constexpr auto f_actions = f_list<M, Member, 0, 16, Item, Get>;

template <class M>
bool f_time_to_wait(reader& r, M& m)
{
  unsigned v = 0;
  if (!get_enum(r, 6, v)) return false;
  m.time_to_wait = static_cast<time_to_wait>(v);
  return true;
}

// The d_ functions all work like this one: a constant table names the IEs with criticality,
// whether they are mandatory and how to read them, and decode_message does the rest. To accept a
// further IE, add a row and a member; ids not in the table are skipped or rejected by their
// criticality.
void d_e2setup_request(context& c)
{
  using M = e2setup_request;
  static constexpr std::array<field<M>, 4> layout{{
      {ie::transaction_id, R, true, f_transaction<M>},
      {ie::global_e2node_id, R, true, [](reader& r, M& m) { return get_node(r, m.node); }},
      {ie::ran_functions_added, R, true, f_list<M, &M::functions, 1, 256, ie::ran_function_item, get_function_item>},
      {ie::component_config_addition, R, true,
       f_list<M, &M::components, 1, 1024, ie::component_config_addition_item, get_component_addition>},
  }};
  decode_message(c, layout);
}

void d_e2setup_response(context& c)
{
  using M = e2setup_response;
  static constexpr std::array<field<M>, 5> layout{{
      {ie::transaction_id, R, true, f_transaction<M>},
      {ie::global_ric_id, R, true,
       [](reader& r, M& m) {
         // The inverse of the lambda in the setup response's encoder: extension bit, three octets
         // of PLMN, alignment, 20 bits.
         bool ext = seq_open(r);
         if (!get_plmn(r, m.ric.plmn)) return false;
         r.align();
         m.ric.ric_id = static_cast<uint32_t>(r.bits(20));
         return seq_close(r, ext);
       }},
      {ie::ran_functions_accepted, R, false,
       f_list<M, &M::accepted, 1, 256, ie::ran_function_id_item, get_function_id_item>},
      {ie::ran_functions_rejected, R, false,
       f_list<M, &M::rejected, 1, 256, ie::ran_function_id_cause_item, get_function_id_cause>},
      {ie::component_config_addition_ack, R, true,
       f_list<M, &M::components, 1, 1024, ie::component_config_addition_ack_item, get_component_ack>},
  }};
  decode_message(c, layout);
}

void d_e2setup_failure(context& c)
{
  using M = e2setup_failure;
  static constexpr std::array<field<M>, 4> layout{{
      {ie::transaction_id, R, true, f_transaction<M>},
      {ie::cause, I, true, f_cause<M>},
      {ie::time_to_wait, I, false, f_time_to_wait<M>},
      {ie::criticality_diagnostics, I, false, f_diagnostics<M>},
  }};
  decode_message(c, layout);
}

void d_subscription_request(context& c)
{
  using M = ric_subscription_request;
  // The last two rows only name IEs to be stepped over. Without them such an IE sent with
  // criticality reject would fail the subscription as not understood.
  static constexpr std::array<field<M>, 5> layout{{
      {ie::ric_request_id, R, true, f_request<M>},
      {ie::ran_function_id, R, true, f_function<M>},
      {ie::ric_subscription_details, R, true,
       [](reader& r, M& m) {
         bool ext = seq_open(r);
         if (!r.octet_string(m.event_trigger)) return false;
         return get_list(r, 1, 16, ie::ric_action_to_be_setup_item, m.actions, get_action) && seq_close(r, ext);
       }},
      {62, R, false, f_skip<M>},
      {63, R, false, f_skip<M>},
  }};
  decode_message(c, layout);
}

void d_subscription_response(context& c)
{
  using M = ric_subscription_response;
  static constexpr std::array<field<M>, 4> layout{{
      {ie::ric_request_id, R, true, f_request<M>},
      {ie::ran_function_id, R, true, f_function<M>},
      {ie::ric_actions_admitted, R, true,
       [](reader& r, M& m) {
         return get_list(r, 1, 16, ie::ric_action_admitted_item, m.admitted, [](reader& ir, uint8_t& id) {
           bool ext = seq_open(ir);
           id = static_cast<uint8_t>(ir.constrained(256));
           return seq_close(ir, ext);
         });
       }},
      {ie::ric_actions_not_admitted, R, false,
       [](reader& r, M& m) {
         // emplace() comes first, so a list sent with zero entries gives an engaged empty vector,
         // while an IE that was not sent leaves nullopt.
         return get_list(r, 0, 16, ie::ric_action_not_admitted_item, m.not_admitted.emplace(),
                         [](reader& ir, ric_action_not_admitted& a) {
                           bool ext = seq_open(ir);
                           a.id = static_cast<uint8_t>(ir.constrained(256));
                           return get_cause(ir, a.cause) && seq_close(ir, ext);
                         });
       }},
  }};
  decode_message(c, layout);
}

void d_subscription_failure(context& c)
{
  using M = ric_subscription_failure;
  static constexpr std::array<field<M>, 4> layout{{
      {ie::ric_request_id, R, true, f_request<M>},
      {ie::ran_function_id, R, true, f_function<M>},
      {ie::cause, R, true, f_cause<M>},
      {ie::criticality_diagnostics, I, false, f_diagnostics<M>},
  }};
  decode_message(c, layout);
}

void d_indication(context& c)
{
  using M = ric_indication;
  // Used when dec_small_indication has declined, for instance because of fragments, an unknown IE
  // or a missing one. Both must accept the same IEs: a new row here without a slot there only
  // costs speed, but a changed range or meaning has to be changed in both.
  static constexpr std::array<field<M>, 8> layout{{
      {ie::ric_request_id, R, true, f_request<M>},
      {ie::ran_function_id, R, true, f_function<M>},
      {ie::ric_action_id, R, true,
       [](reader& r, M& m) {
         m.action_id = static_cast<uint8_t>(r.constrained(256));
         return r.ok();
       }},
      {ie::ric_indication_sn, R, false,
       [](reader& r, M& m) {
         m.sn = static_cast<uint16_t>(r.constrained(65536));
         return r.ok();
       }},
      {ie::ric_indication_type, R, true,
       [](reader& r, M& m) {
         unsigned v = 0;
         if (!get_enum(r, 2, v)) return false;
         m.type = static_cast<indication_type>(v);
         return true;
       }},
      {ie::ric_indication_header, R, true, [](reader& r, M& m) { return r.octet_string(m.header); }},
      {ie::ric_indication_message, R, true, [](reader& r, M& m) { return r.octet_string(m.message); }},
      {ie::ric_call_process_id, R, false, f_call_process_id<M>},
  }};
  decode_message(c, layout);
}

void d_control_request(context& c)
{
  using M = ric_control_request;
  static constexpr std::array<field<M>, 6> layout{{
      {ie::ric_request_id, R, true, f_request<M>},
      {ie::ran_function_id, R, true, f_function<M>},
      {ie::ric_call_process_id, R, false, f_call_process_id<M>},
      {ie::ric_control_header, R, true, [](reader& r, M& m) { return r.octet_string(m.header); }},
      {ie::ric_control_message, R, true, [](reader& r, M& m) { return r.octet_string(m.message); }},
      {ie::ric_control_ack_request, R, false,
       [](reader& r, M& m) {
         unsigned v = 0;
         if (!get_enum(r, 2, v)) return false;
         m.ack_request = static_cast<control_ack_request>(v);
         return true;
       }},
  }};
  decode_message(c, layout);
}

void d_control_acknowledge(context& c)
{
  using M = ric_control_acknowledge;
  static constexpr std::array<field<M>, 4> layout{{
      {ie::ric_request_id, R, true, f_request<M>},
      {ie::ran_function_id, R, true, f_function<M>},
      {ie::ric_call_process_id, R, false, f_call_process_id<M>},
      {ie::ric_control_outcome, R, false, f_outcome<M>},
  }};
  decode_message(c, layout);
}

void d_control_failure(context& c)
{
  using M = ric_control_failure;
  static constexpr std::array<field<M>, 6> layout{{
      {ie::ric_request_id, R, true, f_request<M>},
      {ie::ran_function_id, R, true, f_function<M>},
      {ie::ric_call_process_id, R, false, f_call_process_id<M>},
      {ie::cause, I, true, f_cause<M>},
      {ie::ric_control_outcome, R, false, f_outcome<M>},
      {ie::criticality_diagnostics, I, false, f_diagnostics<M>},
  }};
  decode_message(c, layout);
}

template <class M>
void d_request_and_function(context& c)
{
  static constexpr std::array<field<M>, 2> layout{{
      {ie::ric_request_id, R, true, f_request<M>},
      {ie::ran_function_id, R, true, f_function<M>},
  }};
  decode_message(c, layout);
}

void d_delete_failure(context& c)
{
  using M = ric_subscription_delete_failure;
  static constexpr std::array<field<M>, 4> layout{{
      {ie::ric_request_id, R, true, f_request<M>},
      {ie::ran_function_id, R, true, f_function<M>},
      {ie::cause, I, true, f_cause<M>},
      {ie::criticality_diagnostics, I, false, f_diagnostics<M>},
  }};
  decode_message(c, layout);
}

void d_error_indication(context& c)
{
  using M = error_indication;
  // No row is mandatory, so an empty container decodes as ok. Row 0 is the transaction id here;
  // the request id is taken from its optional and does not depend on the row.
  static constexpr std::array<field<M>, 5> layout{{
      {ie::transaction_id, R, false, f_transaction<M>},
      {ie::ric_request_id, R, false, f_request<M>},
      {ie::ran_function_id, R, false, f_function<M>},
      {ie::cause, I, false, f_cause<M>},
      {ie::criticality_diagnostics, I, false, f_diagnostics<M>},
  }};
  decode_message(c, layout);
}

void d_reset_request(context& c)
{
  using M = reset_request;
  static constexpr std::array<field<M>, 2> layout{{
      {ie::transaction_id, R, true, f_transaction<M>},
      {ie::cause, I, true, f_cause<M>},
  }};
  decode_message(c, layout);
}

void d_reset_response(context& c)
{
  using M = reset_response;
  static constexpr std::array<field<M>, 2> layout{{
      {ie::transaction_id, R, true, f_transaction<M>},
      {ie::criticality_diagnostics, I, false, f_diagnostics<M>},
  }};
  decode_message(c, layout);
}

void d_service_query(context& c)
{
  using M = ric_service_query;
  static constexpr std::array<field<M>, 2> layout{{
      {ie::transaction_id, R, true, f_transaction<M>},
      {ie::ran_functions_accepted, R, false,
       f_list<M, &M::accepted, 1, 256, ie::ran_function_id_item, get_function_id_item>},
  }};
  decode_message(c, layout);
}

void d_service_update(context& c)
{
  using M = ric_service_update;
  static constexpr std::array<field<M>, 4> layout{{
      {ie::transaction_id, R, true, f_transaction<M>},
      {ie::ran_functions_added, R, false, f_list<M, &M::added, 1, 256, ie::ran_function_item, get_function_item>},
      {ie::ran_functions_modified, R, false, f_list<M, &M::modified, 1, 256, ie::ran_function_item, get_function_item>},
      {ie::ran_functions_deleted, R, false,
       f_list<M, &M::deleted, 1, 256, ie::ran_function_id_item, get_function_id_item>},
  }};
  decode_message(c, layout);
}

void d_service_update_ack(context& c)
{
  using M = ric_service_update_acknowledge;
  static constexpr std::array<field<M>, 3> layout{{
      {ie::transaction_id, R, true, f_transaction<M>},
      {ie::ran_functions_accepted, R, false,
       f_list<M, &M::accepted, 1, 256, ie::ran_function_id_item, get_function_id_item>},
      {ie::ran_functions_rejected, R, false,
       f_list<M, &M::rejected, 1, 256, ie::ran_function_id_cause_item, get_function_id_cause>},
  }};
  decode_message(c, layout);
}

// The Failure of a global procedure: TransactionID, Cause (of criticality
// `CauseCrit`, mandatory unless the message is E2connectionUpdateFailure),
// TimeToWait, CriticalityDiagnostics.
template <class M, criticality CauseCrit, bool CauseMandatory>
void d_global_failure(context& c)
{
  static constexpr std::array<field<M>, 4> layout{{
      {ie::transaction_id, R, true, f_transaction<M>},
      {ie::cause, CauseCrit, CauseMandatory, f_cause<M>},
      {ie::time_to_wait, I, false, f_time_to_wait<M>},
      {ie::criticality_diagnostics, I, false, f_diagnostics<M>},
  }};
  decode_message(c, layout);
}

void d_configuration_update(context& c)
{
  using M = e2node_configuration_update;
  static constexpr std::array<field<M>, 6> layout{{
      {ie::transaction_id, R, true, f_transaction<M>},
      {ie::global_e2node_id, R, false, [](reader& r, M& m) { return get_node(r, m.node.emplace()); }},
      {ie::component_config_addition, R, false,
       f_list<M, &M::additions, 1, 1024, ie::component_config_addition_item, get_component_addition>},
      {ie::component_config_update, R, false,
       f_list<M, &M::updates, 1, 1024, ie::component_config_update_item, get_component_addition>},
      {ie::component_config_removal, R, false,
       f_list<M, &M::removals, 1, 1024, ie::component_config_removal_item, get_component_ref>},
      {ie::tnl_association_removal, R, false,
       f_list<M, &M::tnl_removals, 1, 32, ie::tnl_association_removal_item, get_tnl_association>},
  }};
  decode_message(c, layout);
}

void d_configuration_update_ack(context& c)
{
  using M = e2node_configuration_update_acknowledge;
  static constexpr std::array<field<M>, 4> layout{{
      {ie::transaction_id, R, true, f_transaction<M>},
      {ie::component_config_addition_ack, R, false,
       f_list<M, &M::additions, 1, 1024, ie::component_config_addition_ack_item, get_component_ack>},
      {ie::component_config_update_ack, R, false,
       f_list<M, &M::updates, 1, 1024, ie::component_config_update_ack_item, get_component_ack>},
      {ie::component_config_removal_ack, R, false,
       f_list<M, &M::removals, 1, 1024, ie::component_config_removal_ack_item, get_component_ack>},
  }};
  decode_message(c, layout);
}

void d_connection_update(context& c)
{
  using M = e2connection_update;
  static constexpr std::array<field<M>, 4> layout{{
      {ie::transaction_id, R, true, f_transaction<M>},
      {ie::connection_update_add, R, false, f_list<M, &M::add, 1, 32, ie::connection_update_item, get_connection_item>},
      {ie::connection_update_remove, R, false,
       f_list<M, &M::remove, 1, 32, ie::connection_update_remove_item, get_connection_remove>},
      {ie::connection_update_modify, R, false,
       f_list<M, &M::modify, 1, 32, ie::connection_update_item, get_connection_item>},
  }};
  decode_message(c, layout);
}

void d_connection_update_ack(context& c)
{
  using M = e2connection_update_acknowledge;
  static constexpr std::array<field<M>, 3> layout{{
      {ie::transaction_id, R, true, f_transaction<M>},
      {ie::connection_setup, R, false, f_list<M, &M::setup, 1, 32, ie::connection_update_item, get_connection_item>},
      {ie::connection_setup_failed, R, false,
       f_list<M, &M::setup_failed, 1, 32, ie::connection_setup_failed_item, get_connection_failed>},
  }};
  decode_message(c, layout);
}

void d_delete_required(context& c)
{
  using M = ric_subscription_delete_required;
  // A mandatory IE of criticality ignore: if it is absent the message still fails, and the entry
  // in the diagnostics carries `ignore`.
  static constexpr std::array<field<M>, 1> layout{{
      {ie::ric_subscription_to_be_removed, I, true,
       f_list<M, &M::subscriptions, 1, 1024, ie::ric_subscription_with_cause_item, get_subscription_with_cause>},
  }};
  decode_message(c, layout);
}

void d_removal_request(context& c)
{
  using M = e2_removal_request;
  static constexpr std::array<field<M>, 1> layout{{{ie::transaction_id, R, true, f_transaction<M>}}};
  decode_message(c, layout);
}

void d_removal_response(context& c)
{
  using M = e2_removal_response;
  static constexpr std::array<field<M>, 2> layout{{
      {ie::transaction_id, R, true, f_transaction<M>},
      {ie::criticality_diagnostics, I, false, f_diagnostics<M>},
  }};
  decode_message(c, layout);
}

void d_removal_failure(context& c)
{
  using M = e2_removal_failure;
  static constexpr std::array<field<M>, 3> layout{{
      {ie::transaction_id, R, true, f_transaction<M>},
      {ie::cause, I, true, f_cause<M>},
      {ie::criticality_diagnostics, I, false, f_diagnostics<M>},
  }};
  decode_message(c, layout);
}

void d_modification_request(context& c)
{
  using M = ric_subscription_modification_request;
  // The two ids are all that a modification has to contain. The action lists become engaged
  // optionals when present, so the receiver can tell an empty list from one that was not sent.
  static constexpr std::array<field<M>, 6> layout{{
      {ie::ric_request_id, R, true, f_request<M>},
      {ie::ran_function_id, R, true, f_function<M>},
      {ie::ric_event_trigger_to_be_modified, I, false,
       [](reader& r, M& m) { return r.octet_string(m.event_trigger.emplace()); }},
      {ie::ric_actions_to_be_removed, I, false,
       f_actions<M, &M::remove, ie::ric_action_to_be_removed_item, get_action_id_item>},
      {ie::ric_actions_to_be_modified, I, false,
       f_actions<M, &M::modify, ie::ric_action_to_be_modified_item, get_action_to_modify>},
      {ie::ric_actions_to_be_added, I, false,
       f_actions<M, &M::add, ie::ric_action_to_be_added_item, get_action_to_add>},
  }};
  decode_message(c, layout);
}

void d_modification_response(context& c)
{
  using M = ric_subscription_modification_response;
  static constexpr std::array<field<M>, 8> layout{{
      {ie::ric_request_id, R, true, f_request<M>},
      {ie::ran_function_id, R, true, f_function<M>},
      {ie::ric_actions_removed, I, false, f_actions<M, &M::removed, ie::ric_action_removed_item, get_action_id_item>},
      {ie::ric_actions_failed_to_be_removed, I, false,
       f_actions<M, &M::failed_to_remove, ie::ric_action_failed_to_be_removed_item, get_action_cause>},
      {ie::ric_actions_modified, I, false,
       f_actions<M, &M::modified, ie::ric_action_modified_item, get_action_id_item>},
      {ie::ric_actions_failed_to_be_modified, I, false,
       f_actions<M, &M::failed_to_modify, ie::ric_action_failed_to_be_modified_item, get_action_cause>},
      {ie::ric_actions_added, I, false, f_actions<M, &M::added, ie::ric_action_added_item, get_action_id_item>},
      {ie::ric_actions_failed_to_be_added, I, false,
       f_actions<M, &M::failed_to_add, ie::ric_action_failed_to_be_added_item, get_action_cause>},
  }};
  decode_message(c, layout);
}

// The Failure of a RIC functional procedure: RICrequestID, RANfunctionID,
// Cause of criticality `CauseCrit`, CriticalityDiagnostics.
template <class M, criticality CauseCrit>
void d_request_failure(context& c)
{
  static constexpr std::array<field<M>, 4> layout{{
      {ie::ric_request_id, R, true, f_request<M>},
      {ie::ran_function_id, R, true, f_function<M>},
      {ie::cause, CauseCrit, true, f_cause<M>},
      {ie::criticality_diagnostics, I, false, f_diagnostics<M>},
  }};
  decode_message(c, layout);
}

void d_modification_required(context& c)
{
  using M = ric_subscription_modification_required;
  static constexpr std::array<field<M>, 4> layout{{
      {ie::ric_request_id, R, true, f_request<M>},
      {ie::ran_function_id, R, true, f_function<M>},
      {ie::ric_actions_required_to_be_modified, I, false,
       f_actions<M, &M::to_modify, ie::ric_action_required_to_be_modified_item, get_action_time_to_wait>},
      {ie::ric_actions_required_to_be_removed, I, false,
       f_actions<M, &M::to_remove, ie::ric_action_required_to_be_removed_item, get_action_cause>},
  }};
  decode_message(c, layout);
}

void d_modification_confirm(context& c)
{
  using M = ric_subscription_modification_confirm;
  // Four optional lists mirror the request's two, each split into what was agreed to and what was
  // refused, with a cause for each refusal.
  static constexpr std::array<field<M>, 6> layout{{
      {ie::ric_request_id, R, true, f_request<M>},
      {ie::ran_function_id, R, true, f_function<M>},
      {ie::ric_actions_confirmed_for_modification, I, false,
       f_actions<M, &M::confirmed_modify, ie::ric_action_confirmed_for_modification_item, get_action_id_item>},
      {ie::ric_actions_refused_to_be_modified, I, false,
       f_actions<M, &M::refused_modify, ie::ric_action_refused_to_be_modified_item, get_action_cause>},
      {ie::ric_actions_confirmed_for_removal, I, false,
       f_actions<M, &M::confirmed_remove, ie::ric_action_confirmed_for_removal_item, get_action_id_item>},
      {ie::ric_actions_refused_to_be_removed, I, false,
       f_actions<M, &M::refused_remove, ie::ric_action_refused_to_be_removed_item, get_action_cause>},
  }};
  decode_message(c, layout);
}

void d_query_request(context& c)
{
  using M = ric_query_request;
  static constexpr std::array<field<M>, 4> layout{{
      {ie::ric_request_id, R, true, f_request<M>},
      {ie::ran_function_id, R, true, f_function<M>},
      {ie::ric_query_header, R, true, [](reader& r, M& m) { return r.octet_string(m.header); }},
      {ie::ric_query_definition, R, true, [](reader& r, M& m) { return r.octet_string(m.definition); }},
  }};
  decode_message(c, layout);
}

void d_query_response(context& c)
{
  using M = ric_query_response;
  static constexpr std::array<field<M>, 3> layout{{
      {ie::ric_request_id, R, true, f_request<M>},
      {ie::ran_function_id, R, true, f_function<M>},
      {ie::ric_query_outcome, R, true, [](reader& r, M& m) { return r.octet_string(m.outcome); }},
  }};
  decode_message(c, layout);
}

using message_decoder = void (*)(context&);

// Indexed by [kind][procedure code]; null where no message exists.
constexpr std::array<std::array<message_decoder, 17>, 3> kDecoders = {{
    {nullptr, d_e2setup_request, d_error_indication, d_reset_request, d_control_request, d_indication, d_service_query,
     d_service_update, d_subscription_request, d_request_and_function<ric_subscription_delete_request>,
     d_configuration_update, d_connection_update, d_delete_required, d_removal_request, d_modification_request,
     d_modification_required, d_query_request},
    {nullptr, d_e2setup_response, nullptr, d_reset_response, d_control_acknowledge, nullptr, nullptr,
     d_service_update_ack, d_subscription_response, d_request_and_function<ric_subscription_delete_response>,
     d_configuration_update_ack, d_connection_update_ack, nullptr, d_removal_response, d_modification_response,
     d_modification_confirm, d_query_response},
    {nullptr, d_e2setup_failure, nullptr, nullptr, d_control_failure, nullptr, nullptr,
     d_global_failure<ric_service_update_failure, R, true>, d_subscription_failure, d_delete_failure,
     d_global_failure<e2node_configuration_update_failure, I, true>,
     d_global_failure<e2connection_update_failure, R, false>, nullptr, d_removal_failure,
     d_request_failure<ric_subscription_modification_failure, R>,
     d_request_failure<ric_subscription_modification_refuse, R>, d_request_failure<ric_query_failure, I>},
}};

// A RICindication whose PDU value lies below one fragment, read straight
// from its octets: the report every peer sends for every period, whose
// walk through the general reader (segment lists, bit cursors, the layout
// table) cost several times the copy of its message. It takes only what
// the general path would accept as it is: every IE one the message knows,
// at most once, each value filling its IE exactly, no fragment and no
// extension anywhere. Anything else returns false before `res` is touched,
// and the general path decodes the PDU with its diagnostics; when it
// returns true, `res` holds what the general path would have given.
namespace small_indication {

// An unconstrained length determinant below 16384 at in[at], either form
// (a peer may send the two-octet form for a short length); a fragment
// header is for the general path. Inline: it runs once per IE.
inline bool get_len(uint8_t const* in, size_t n, size_t& at, size_t& len)
{
  if (at >= n) return false;
  uint8_t const b0 = in[at];
  if ((b0 & 0x80) == 0) {
    len = b0;
    at += 1;
  } else if ((b0 & 0xc0) == 0x80 && n - at >= 2) {
    // The low six bits of the first octet are the high part: 81 2c gives 1 x 256 + 44 = 300. An
    // octet of c0 or above has failed the test before and leads to the general path.
    len = static_cast<size_t>((b0 & 0x3f) << 8 | in[at + 1]);
    at += 2;
  } else {
    return false;
  }
  // The length must fit into what remains. The callers depend on it when they take subspans and
  // advance their index without checking again.
  return len <= n - at;
}

// An OCTET STRING filling its IE value exactly.
bool get_octets(span v, span& out)
{
  size_t at = 0;
  size_t len = 0;
  // The length must account for all of the value. `at` then stands behind one or two length
  // octets, so the subspan is just the string.
  if (!get_len(v.data(), v.size(), at, len) || at + len != v.size()) return false;
  out = v.subspan(at);
  return true;
}

unsigned get_u16(uint8_t const* p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }

void assign(bytes& b, span s) { b.assign(s.begin(), s.end()); }

}  // namespace small_indication

bool dec_small_indication(span in, decode_result& res)
{
  using namespace small_indication;
  // The PDU: CHOICE extension bit and index (initiating), padding; the
  // procedure code; the criticality, padding; the value's length.
  if (in.size() < 4 || (in[0] & 0xe0) != 0 || in[1] != u(procedure::ric_indication)) return false;
  unsigned const crit = in[2] >> 6;
  size_t at = 3;
  size_t len = 0;
  // Two bits can hold 3, which is no criticality; the general path then gives the error its proper
  // cause.
  if (crit > 2 || !get_len(in.data(), in.size(), at, len)) return false;
  // Head, length octets and value, so that a caller can find the end of this PDU in a longer
  // buffer. A value of 256 octets gives 3 + 2 + 256 = 261. Octets after it are not looked at.
  size_t const consumed = at + len;
  span const value = in.subspan(at, len);
  // The container: extension bit (none), padding, the IE count.
  if (value.size() < 3 || (value[0] & 0x80) != 0) return false;
  // A false count does no damage: too large a one runs out of octets in the loop, and too small a
  // one leaves octets over, which the test after the loop notices.
  unsigned const count = get_u16(&value[1]);
  // Where each IE's value lies in `value`, by slot in the order of the
  // message's IE set (offsets, not spans: fewer octets to clear).
  enum { request, function, action, sn, type, header, message, call_process_id, kSlots };
  // 16 bits are enough, because get_len accepts only lengths below 16384 and the offsets lie
  // inside such a value.
  std::array<uint16_t, kSlots> ie_off{};
  std::array<uint16_t, kSlots> ie_len{};
  unsigned seen = 0;
  size_t i = 3;
  for (unsigned k = 0; k < count; ++k) {
    // The subtraction cannot wrap: i starts at 3 in a value of at least 3 octets, and get_len lets
    // it advance only within the value.
    if (value.size() - i < 3 || (value[i + 2] >> 6) > 2) return false;
    unsigned const id = get_u16(&value[i]);
    i += 3;
    if (!get_len(value.data(), value.size(), i, len)) return false;
    unsigned slot = 0;
    switch (id) {
      case ie::ric_request_id: slot = request; break;
      case ie::ran_function_id: slot = function; break;
      case ie::ric_action_id: slot = action; break;
      case ie::ric_indication_sn: slot = sn; break;
      case ie::ric_indication_type: slot = type; break;
      case ie::ric_indication_header: slot = header; break;
      case ie::ric_indication_message: slot = message; break;
      case ie::ric_call_process_id: slot = call_process_id; break;
      // An unknown IE may be harmless or fatal depending on its criticality, and it has to be
      // listed in the result, so it is left to the general path.
      default: return false;
    }
    // A second IE of the same kind is also left to the general path, which reports it.
    if ((seen >> slot) & 1u) return false;
    seen |= 1u << slot;
    ie_off[slot] = static_cast<uint16_t>(i);
    ie_len[slot] = static_cast<uint16_t>(len);
    i += len;
  }
  auto at_slot = [&](unsigned k) { return value.subspan(ie_off[k], ie_len[k]); };
  unsigned const mandatory = 1u << request | 1u << function | 1u << action | 1u << type | 1u << header | 1u << message;
  // All octets must be used and the six mandatory IEs be there. Octets left over may be extension
  // additions, which only the general path can skip.
  if (i != value.size() || (seen & mandatory) != mandatory) return false;
  // The values: RICrequestID {extension bit, padding, two two-octet
  // numbers}, RANfunctionID (0..4095, two octets), RICactionID (one octet),
  // RICindicationSN (two octets), RICindicationType {extension bit, one
  // bit, padding}.
  span const q = at_slot(request);
  span const f = at_slot(function);
  span const t = at_slot(type);
  // Five octets: the extension bit with its padding, then two numbers. The sizes are checked here
  // once, so the fixed indexes used below stay within each value.
  if (q.size() != 5 || (q[0] & 0x80) != 0) return false;
  if (f.size() != 2 || get_u16(f.data()) > 4095) return false;
  if (at_slot(action).size() != 1) return false;
  if ((seen >> sn) & 1u && at_slot(sn).size() != 2) return false;
  if (t.size() != 1 || (t[0] & 0x80) != 0) return false;
  span h, m, c;
  if (!get_octets(at_slot(header), h) || !get_octets(at_slot(message), m)) return false;
  bool const has_cpid = (seen >> call_process_id) & 1u;
  if (has_cpid && !get_octets(at_slot(call_process_id), c)) return false;

  // Accepted: into the message the result holds, whose buffers serve again.
  auto* ind = std::get_if<ric_indication>(&res.msg);
  // The result may still hold another kind of message; emplace destroys it and starts an empty
  // indication. When it already holds an indication, the members are overwritten one by one, so
  // each of them has to be set or reset below.
  if (ind == nullptr) ind = &res.msg.emplace<ric_indication>();
  // The numbers follow the first octet: 00 01 02 00 07 gives requestor 258 and instance 7.
  ind->request = {static_cast<uint16_t>(get_u16(&q[1])), static_cast<uint16_t>(get_u16(&q[3]))};
  ind->ran_function = static_cast<uint16_t>(get_u16(f.data()));
  ind->action_id = at_slot(action)[0];
  if ((seen >> sn) & 1u) {
    ind->sn = static_cast<uint16_t>(get_u16(at_slot(sn).data()));
  } else {
    // Needed because the indication is reused: without the reset, the sequence number of the
    // previous report would appear in this one.
    ind->sn.reset();
  }
  ind->type = static_cast<indication_type>((t[0] >> 6) & 1u);
  assign(ind->header, h);
  assign(ind->message, m);
  // Three cases, so that an existing buffer is filled again, a missing one is created, and an old
  // id does not survive in a report that has none.
  if (!has_cpid) {
    ind->call_process_id.reset();
  } else if (ind->call_process_id) {
    assign(*ind->call_process_id, c);
  } else {
    ind->call_process_id.emplace(c.begin(), c.end());
  }
  // The fields not set here, such as the transaction id and the list of IEs, are still as
  // restart() left them, which is right for an indication without any skipped IE.
  res.status = decode_status::ok;
  res.procedure_code = in[1];
  res.kind = message_kind::initiating;
  res.procedure_criticality = static_cast<criticality>(crit);
  res.request_id = ind->request;
  res.consumed = consumed;
  return true;
}

void restart(decode_result& res)
{
  // Everything but the message is set afresh; the message keeps its
  // storage for the next decode (and is meaningful only when ok).
  res.status = decode_status::undecodable;
  res.procedure_code = 0;
  res.kind = message_kind::initiating;
  res.procedure_criticality = criticality::reject;
  res.request_id.reset();
  res.transaction_id.reset();
  res.ies.clear();
  res.consumed = 0;
  // The cause that stands when dec_general returns early because it cannot read the PDU. Places
  // that know better replace it.
  res.suggested_cause = {cause_kind::protocol, cause_protocol::transfer_syntax_error};
}

// Any PDU, through the general reader; `res` as restart() left it.
void dec_general(span in, decode_result& res)
{
  // For a PDU whose octets could be read but hold a value that does not exist, as opposed to one
  // that ends too early.
  const cause falsely{cause_kind::protocol, cause_protocol::abstract_syntax_error_falsely_constructed_message};
  reader r(in);
  if (r.bit()) {  // an E2AP-PDU alternative added after v03.01
    // On empty input the first read fails too, and the cause stays the transfer syntax error from
    // restart().
    if (r.ok()) res.suggested_cause = falsely;
    return;
  }
  auto kind = static_cast<unsigned>(r.bits(2));
  res.procedure_code = static_cast<uint8_t>(r.constrained(256));
  auto crit = static_cast<unsigned>(r.bits(2));
  // The PDU value's and each IE's views, kept per thread like the lists
  // below: a fragmented indication needs more than the few inline ones.
  thread_local segments value;
  thread_local segments one;
  // A PDU with very many fragments would otherwise keep its list for as long as the thread lives.
  // The check is made on the next call, so the current decode can use the list at any size.
  if (value.capacity() > 64) value = {};
  if (one.capacity() > 64) one = {};
  r.open_type(value);
  if (!r.ok()) return;
  // Each field has two bits, so 3 can arrive without meaning anything. The kind is also an index
  // into the decoder table below, so this test has to come first.
  if (kind > 2 || crit > 2) {
    res.suggested_cause = falsely;
    return;
  }
  res.kind = static_cast<message_kind>(kind);
  res.procedure_criticality = static_cast<criticality>(crit);
  // Set once the value's length is known and before its contents are judged, so a caller can step
  // over a PDU with an unknown procedure or a bad IE and go on with the next.
  res.consumed = r.position();

  // Two ways to be unknown: a code beyond the table, and a pair of kind and procedure that has no
  // message, such as a successful outcome of an indication.
  message_decoder d = res.procedure_code < kDecoders[kind].size() ? kDecoders[kind][res.procedure_code] : nullptr;
  if (d == nullptr) {
    res.status = decode_status::unknown_message;
    // The sender's criticality decides which cause is suggested: reject asks for the procedure to
    // be refused, and ignore and notify share the other.
    res.suggested_cause = {cause_kind::protocol, res.procedure_criticality == criticality::reject
                                                     ? cause_protocol::abstract_syntax_error_reject
                                                     : cause_protocol::abstract_syntax_error_ignore_and_notify};
    return;
  }

  // The container: extension bit, IE count, then id / criticality / open
  // type per IE, kept as views until the message's own decoder reads them.
  reader mr(value);
  bool extended = mr.bit();
  auto count = static_cast<size_t>(mr.constrained(65536));
  // Scratch lists kept per thread, so that a decode allocates only what the
  // message itself owns; a PDU with thousands of IEs does not pin its lists.
  thread_local std::vector<raw_ie> ies;
  // The views point into `in` and mean something only during this call. Later calls clear the
  // lists before using them.
  thread_local std::vector<std::span<const uint8_t>> segs;
  if (ies.capacity() > 256) ies = {};
  if (segs.capacity() > 512) segs = {};
  ies.clear();
  segs.clear();
  // The announced count can be as high as 65535 whatever the size of the PDU, so the loop also
  // ends as soon as the reader fails.
  for (size_t i = 0; i < count && mr.ok(); ++i) {
    auto id = static_cast<uint16_t>(mr.constrained(65536));
    auto c = static_cast<unsigned>(mr.bits(2));
    if (!mr.open_type(one)) break;
    if (c > 2) {
      // Marks the reader as failed, so that the check after the loop treats this like a PDU that
      // cannot be read.
      mr.fail();
      break;
    }
    // segs.size() is taken before the insert below, so it is the index at which this IE's segments
    // are about to start. With the two lines swapped the entry would point behind them.
    ies.push_back({id, static_cast<criticality>(c), segs.size(), one.size()});
    segs.insert(segs.end(), one.begin(), one.end());
  }
  if (extended && mr.ok()) skip_additions(mr);
  // The container has to end where its IEs end. Here the status is still undecodable and the cause
  // a transfer syntax error, as restart() set them.
  if (!mr.ok() || !mr.finished()) {
    res.ies.clear();
    return;
  }
  context ctx{res, ies, segs, {}};
  d(ctx);
  // Decoding may have taken the buffers out of the old message, so after a failure a default
  // message replaces it. The cost is that the next indication allocates anew.
  if (res.status != decode_status::ok) res.msg = pdu{};
}

}  // namespace

// ================================================================= entry ===

bool encode(pdu const& p, std::vector<uint8_t>& out)
{
  // Picks the overload for the alternative held. The PDU is appended to `out`; when the result is
  // false, the contents of `out` are what they were before.
  return std::visit([&](auto const& m) { return enc(m, out); }, p);
}

// A convenience for single PDUs. A receiver of many should keep one decode_result and use the
// overload below, which reuses its buffers.
decode_result decode(std::span<const uint8_t> in)
{
  decode_result res;
  decode(in, res);
  return res;
}

void decode(std::span<const uint8_t> in, decode_result& res)
{
  // Must run before both readers: the short path does not set each field, and the general one
  // returns early and counts on the error status already being there.
  restart(res);
  if (!dec_small_indication(in, res)) dec_general(in, res);
}

// Builds the diagnostics for an answer to a received PDU: which procedure, kind and criticality it
// had, the request it named, and the IEs at fault.
criticality_diagnostics diagnostics(decode_result const& r)
{
  criticality_diagnostics d;
  d.procedure_code = r.procedure_code;
  d.triggering = r.kind;
  d.procedure_criticality = r.procedure_criticality;
  d.request_id = r.request_id;
  // After a successful decode res.ies lists IEs that were merely skipped, which are not errors and
  // are left out here.
  if (r.status != decode_status::ok) {
    // Cut to the 256 entries the IE can hold. With more, put_diagnostics would refuse, and the
    // whole failure message could not be sent.
    d.ies.assign(r.ies.begin(), r.ies.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(r.ies.size(), 256)));
  }
  return d;
}

// ========================================================== descriptions ===

namespace {

// Ties a message type to its procedure, kind and name. The names are string literals, so the
// pointers stay valid for the whole run.
struct info {
  procedure proc;
  message_kind kind;
  char const* name;
};

// The table from type to description, resolved at compile time. A message added to pdu needs a
// line here, and its procedure and kind must equal those its `enc` passes to finish() and its
// place in kDecoders.
template <class M>
constexpr info info_of()
{
  using K = message_kind;
  using P = procedure;
  if constexpr (std::is_same_v<M, e2setup_request>) return {P::e2_setup, K::initiating, "E2setupRequest"};
  if constexpr (std::is_same_v<M, e2setup_response>) return {P::e2_setup, K::successful, "E2setupResponse"};
  if constexpr (std::is_same_v<M, e2setup_failure>) return {P::e2_setup, K::unsuccessful, "E2setupFailure"};
  if constexpr (std::is_same_v<M, ric_subscription_request>)
    return {P::ric_subscription, K::initiating, "RICsubscriptionRequest"};
  if constexpr (std::is_same_v<M, ric_subscription_response>)
    return {P::ric_subscription, K::successful, "RICsubscriptionResponse"};
  if constexpr (std::is_same_v<M, ric_subscription_failure>)
    return {P::ric_subscription, K::unsuccessful, "RICsubscriptionFailure"};
  if constexpr (std::is_same_v<M, ric_indication>) return {P::ric_indication, K::initiating, "RICindication"};
  if constexpr (std::is_same_v<M, ric_control_request>) return {P::ric_control, K::initiating, "RICcontrolRequest"};
  if constexpr (std::is_same_v<M, ric_control_acknowledge>)
    return {P::ric_control, K::successful, "RICcontrolAcknowledge"};
  if constexpr (std::is_same_v<M, ric_control_failure>) return {P::ric_control, K::unsuccessful, "RICcontrolFailure"};
  if constexpr (std::is_same_v<M, ric_subscription_delete_request>)
    return {P::ric_subscription_delete, K::initiating, "RICsubscriptionDeleteRequest"};
  if constexpr (std::is_same_v<M, ric_subscription_delete_response>)
    return {P::ric_subscription_delete, K::successful, "RICsubscriptionDeleteResponse"};
  if constexpr (std::is_same_v<M, ric_subscription_delete_failure>)
    return {P::ric_subscription_delete, K::unsuccessful, "RICsubscriptionDeleteFailure"};
  if constexpr (std::is_same_v<M, error_indication>) return {P::error_indication, K::initiating, "ErrorIndication"};
  if constexpr (std::is_same_v<M, reset_request>) return {P::reset, K::initiating, "ResetRequest"};
  if constexpr (std::is_same_v<M, reset_response>) return {P::reset, K::successful, "ResetResponse"};
  if constexpr (std::is_same_v<M, ric_service_query>) return {P::ric_service_query, K::initiating, "RICserviceQuery"};
  if constexpr (std::is_same_v<M, ric_service_update>)
    return {P::ric_service_update, K::initiating, "RICserviceUpdate"};
  if constexpr (std::is_same_v<M, ric_service_update_acknowledge>)
    return {P::ric_service_update, K::successful, "RICserviceUpdateAcknowledge"};
  if constexpr (std::is_same_v<M, ric_service_update_failure>)
    return {P::ric_service_update, K::unsuccessful, "RICserviceUpdateFailure"};
  if constexpr (std::is_same_v<M, e2node_configuration_update>)
    return {P::e2node_configuration_update, K::initiating, "E2nodeConfigurationUpdate"};
  if constexpr (std::is_same_v<M, e2node_configuration_update_acknowledge>)
    return {P::e2node_configuration_update, K::successful, "E2nodeConfigurationUpdateAcknowledge"};
  if constexpr (std::is_same_v<M, e2node_configuration_update_failure>)
    return {P::e2node_configuration_update, K::unsuccessful, "E2nodeConfigurationUpdateFailure"};
  if constexpr (std::is_same_v<M, e2connection_update>)
    return {P::e2_connection_update, K::initiating, "E2connectionUpdate"};
  if constexpr (std::is_same_v<M, e2connection_update_acknowledge>)
    return {P::e2_connection_update, K::successful, "E2connectionUpdateAcknowledge"};
  if constexpr (std::is_same_v<M, e2connection_update_failure>)
    return {P::e2_connection_update, K::unsuccessful, "E2connectionUpdateFailure"};
  if constexpr (std::is_same_v<M, ric_subscription_delete_required>)
    return {P::ric_subscription_delete_required, K::initiating, "RICsubscriptionDeleteRequired"};
  if constexpr (std::is_same_v<M, e2_removal_request>) return {P::e2_removal, K::initiating, "E2RemovalRequest"};
  if constexpr (std::is_same_v<M, e2_removal_response>) return {P::e2_removal, K::successful, "E2RemovalResponse"};
  if constexpr (std::is_same_v<M, e2_removal_failure>) return {P::e2_removal, K::unsuccessful, "E2RemovalFailure"};
  if constexpr (std::is_same_v<M, ric_subscription_modification_request>)
    return {P::ric_subscription_modification, K::initiating, "RICsubscriptionModificationRequest"};
  if constexpr (std::is_same_v<M, ric_subscription_modification_response>)
    return {P::ric_subscription_modification, K::successful, "RICsubscriptionModificationResponse"};
  if constexpr (std::is_same_v<M, ric_subscription_modification_failure>)
    return {P::ric_subscription_modification, K::unsuccessful, "RICsubscriptionModificationFailure"};
  if constexpr (std::is_same_v<M, ric_subscription_modification_required>)
    return {P::ric_subscription_modification_required, K::initiating, "RICsubscriptionModificationRequired"};
  if constexpr (std::is_same_v<M, ric_subscription_modification_confirm>)
    return {P::ric_subscription_modification_required, K::successful, "RICsubscriptionModificationConfirm"};
  if constexpr (std::is_same_v<M, ric_subscription_modification_refuse>)
    return {P::ric_subscription_modification_required, K::unsuccessful, "RICsubscriptionModificationRefuse"};
  if constexpr (std::is_same_v<M, ric_query_request>) return {P::ric_query, K::initiating, "RICqueryRequest"};
  if constexpr (std::is_same_v<M, ric_query_response>) return {P::ric_query, K::successful, "RICqueryResponse"};
  if constexpr (std::is_same_v<M, ric_query_failure>) return {P::ric_query, K::unsuccessful, "RICqueryFailure"};
}

// The general lambda receives the alternative by reference; decay strips const and reference so
// that the type matches the comparisons above.
info info_of(pdu const& p)
{
  return std::visit([](auto const& m) { return info_of<std::decay_t<decltype(m)>>(); }, p);
}

// The record name of the message a (procedure code, kind) pair stands for,
// or null when this codec has none.
template <size_t... I>
char const* name_by_code(uint8_t code, message_kind kind, std::index_sequence<I...>)
{
  // Goes through all alternatives of pdu by means of the fold expression below. A pair of code and
  // kind belongs to at most one message, so the order of the search does not matter.
  char const* name = nullptr;
  auto one = [&](info i) {
    if (u(i.proc) == code && i.kind == kind) name = i.name;
  };
  (one(info_of<std::variant_alternative_t<I, pdu>>()), ...);
  return name;
}

}  // namespace

std::string describe(decode_result const& r)
{
  // Indexed by message_kind, so the order of the words must follow the enum.
  static char const* const kinds[] = {"initiating", "successful outcome", "unsuccessful outcome"};
  // The name is looked up by code and not taken from r.msg, because after an error that holds only
  // a default message, whose name would be wrong.
  char const* name = name_by_code(r.procedure_code, r.kind, std::make_index_sequence<std::variant_size_v<pdu>>());
  std::string s;
  switch (r.status) {
    case decode_status::ok:
      s = message_name(r.msg);
      for (ie_diagnostic const& d : r.ies) {
        // Skipped IEs are added to the name, as in "RICindication, skipped IE 99". One of
        // criticality notify reads ", IE 99 (notify) not understood", since its sender wanted to
        // hear of it.
        s += d.crit == criticality::notify ? ", IE " : ", skipped IE ";
        s += std::to_string(d.id);
        if (d.crit == criticality::notify) s += " (notify) not understood";
      }
      return s;
    case decode_status::undecodable: return "undecodable PDU";
    case decode_status::unknown_message:
      s = "procedure ";
      s += std::to_string(r.procedure_code);
      s += " (";
      s += kinds[u(r.kind)];
      s += ") not handled";
      return s;
    case decode_status::ie_error:
      s = name != nullptr ? name : "?";
      // A colon before the first entry and commas after it: "RICindication: IE 7 missing, IE 9 not
      // understood".
      for (size_t i = 0; i < r.ies.size(); ++i) {
        s += i == 0 ? ": IE " : ", IE ";
        s += std::to_string(r.ies[i].id);
        s += r.ies[i].type == error_type::missing ? " missing" : " not understood";
      }
      return s;
  }
  return s;
}

procedure procedure_of(pdu const& p) { return info_of(p).proc; }
message_kind kind_of(pdu const& p) { return info_of(p).kind; }
char const* message_name(pdu const& p) { return info_of(p).name; }

}  // namespace e2ap
