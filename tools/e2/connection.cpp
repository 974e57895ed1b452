#include "e2/connection.h"

#include <algorithm>
#include <cstring>

namespace e2io {

char const* input_fault_text(input_fault f)
{
  switch (f) {
    case input_fault::none: return "no fault";
    case input_fault::peer_closed: return "closed by the peer";
    case input_fault::closed_mid_pdu: return "closed in the middle of a PDU; the partial PDU is discarded";
    case input_fault::io_error: return "socket error";
    case input_fault::too_big: return "PDU above the size cap";
    case input_fault::empty_pdu: return "zero length prefix";
    case input_fault::over_budget: return "input memory budget exhausted";
    case input_fault::not_e2ap: return "a message of another protocol (SCTP payload protocol id not E2AP's 70)";
  }
  return "?";
}

// messages_ asks the member ch_, which is initialised first; the parameter ch is already empty by
// then.
connection::connection(std::unique_ptr<channel> ch, connection_limits const& lim, memory_budget* budget)
    : ch_(std::move(ch)), lim_(lim), budget_(budget), cap_(lim.setup_pdu_cap), messages_(ch_->preserves_messages())
{
}

connection::~connection() { release_input(); }

// Leaves capacity_ at zero, so a repeated call, as from the destructor, gives nothing back twice.
void connection::release_input()
{
  buf_.reset();
  budget_->give(capacity_);
  capacity_ = len_ = pos_ = 0;
}

bool connection::reserve(size_t room)
{
  if (capacity_ - len_ >= room) return true;
  if (pos_ > 0) {
    memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
    if (capacity_ - len_ >= room) return true;
  }
  // Geometric growth keeps a large PDU's copies linear; the bound keeps
  // capacity within about twice what arrived plus one read, and never much
  // past the PDU in progress or the cap.
  size_t const frame = messages_ ? 0 : kLengthPrefixLen;
  // With 64 KiB reads, a full 256 KiB buffer and need_ at 300 KiB, least is 320 KiB and limit 364
  // KiB. Doubling would give 512 KiB, so target becomes 364 KiB and only the 108 KiB of growth is
  // charged.
  size_t const least = len_ + room;
  size_t limit = cap_ + frame + lim_.read_chunk;
  if (need_ > 0) limit = std::min(limit, need_ + lim_.read_chunk);
  size_t const target = std::max(least, std::min(2 * capacity_, limit));
  if (!budget_->take(target - capacity_)) return false;
  // new[] without () leaves the bytes uninitialised: nothing is zero-filled
  // ahead of the peer's bytes.
  std::unique_ptr<uint8_t[]> fresh(new uint8_t[target]);
  if (len_ > 0) memcpy(fresh.get(), buf_.get(), len_);
  buf_ = std::move(fresh);
  capacity_ = target;
  return true;
}

void connection::compact_or_release()
{
  if (pos_ == len_) {
    pos_ = len_ = 0;
    if (capacity_ > lim_.keep_bytes) release_input();
    return;
  }
  if (pos_ > 0) {
    memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
}

bool connection::deliver(sink s, void* f)
{
  if (messages_) {
    if (len_ > cap_) {
      fault_ = input_fault::too_big;
      return false;
    }
    if (!eom_) return true;
    eom_ = false;
    if (len_ == 0) {
      // No E2AP PDU is empty, whatever a transport lets through.
      fault_ = input_fault::empty_pdu;
      return false;
    }
    size_t const n = len_;
    len_ = 0;
    return s(f, std::span<uint8_t const>(buf_.get(), n));
  }
  size_t used = 0;
  bool const ok = deliver_stream(std::span<uint8_t const>(buf_.get() + pos_, len_ - pos_), &used, s, f);
  pos_ += used;
  return ok;
}

bool connection::deliver_stream(std::span<uint8_t const> in, size_t* used, sink s, void* f)
{
  size_t at = 0;
  for (;;) {
    *used = at;
    size_t const held = in.size() - at;
    prefix_result const p = read_length_prefix(in.subspan(at), cap_);
    switch (p.status) {
      case prefix_status::need_more: need_ = 0; return true;
      case prefix_status::empty: fault_ = input_fault::empty_pdu; return false;
      case prefix_status::too_big:
        fault_ = input_fault::too_big;
        announced_ = p.length;
        return false;
      case prefix_status::pdu: break;
    }
    need_ = kLengthPrefixLen + p.length;
    if (held < need_) return true;
    std::span<uint8_t const> const pdu = in.subspan(at + kLengthPrefixLen, p.length);
    at += need_;
    *used = at;
    need_ = 0;
    if (!s(f, pdu)) return false;
  }
}

namespace {

// The buffer stream reads land in while a connection holds nothing, one per
// thread: a thousand idle connections hold no input memory, and a read of
// whole PDUs is delivered where it landed, without a copy.
// Set while PDUs are delivered from it: a sink that reads another
// connection (none does today) makes that one read into its own buffer.
thread_local bool t_shared_busy = false;

std::span<uint8_t> shared_read_buffer(size_t n)
{
  thread_local std::unique_ptr<uint8_t[]> buf;
  thread_local size_t size = 0;
  if (size < n) {
    buf.reset(new uint8_t[n]);
    size = n;
  }
  return {buf.get(), n};
}

}  // namespace

bool connection::read_shared(read_outcome& r, size_t room, sink s, void* f, bool* more)
{
  *more = false;
  std::span<uint8_t> const in = shared_read_buffer(room);
  io_result const io = ch_->read(in);
  if (io.k == io_result::kind::again) return true;
  if (io.k == io_result::kind::closed) {
    fault_ = input_fault::peer_closed;
    return false;
  }
  if (io.k == io_result::kind::failed) {
    fault_ = input_fault::io_error;
    r.err = io.err;
    return false;
  }
  r.bytes += io.n;
  size_t used = 0;
  t_shared_busy = true;
  bool const ok = deliver_stream(in.first(io.n), &used, s, f);
  t_shared_busy = false;
  if (!ok && fault_ != input_fault::none) return false;
  // What was not delivered (a partial PDU, or PDUs after the sink stopped)
  // becomes this connection's own.
  size_t const rest = io.n - used;
  if (rest > 0) {
    if (!reserve(rest)) {
      fault_ = input_fault::over_budget;
      return false;
    }
    memcpy(buf_.get() + len_, in.data() + used, rest);
    len_ += rest;
  }
  *more = ok && io.n == room;
  return ok;
}

read_outcome connection::read_impl(size_t byte_budget, sink s, void* f)
{
  read_outcome r;
  auto faulted = [&] {
    r.fault = fault_;
    r.announced = announced_;
    return r;
  };
  if (fault_ != input_fault::none) return faulted();
  if (!deliver(s, f)) {
    if (fault_ != input_fault::none) return faulted();
    return r;
  }
  while (r.bytes < byte_budget) {
    size_t const room = lim_.read_chunk;
    if (!messages_ && len_ == pos_ && !t_shared_busy) {
      pos_ = len_ = 0;
      bool more = false;
      if (!read_shared(r, room, s, f, &more)) {
        if (fault_ != input_fault::none) return faulted();
        return r;  // the sink stopped; what is held waits for the next call
      }
      if (!more) break;
      continue;
    }
    if (!reserve(room)) {
      fault_ = input_fault::over_budget;
      return faulted();
    }
    io_result const io = ch_->read(std::span<uint8_t>(buf_.get() + len_, room));
    if (io.k == io_result::kind::again) break;
    if (io.k == io_result::kind::closed) {
      fault_ = len_ > pos_ ? input_fault::closed_mid_pdu : input_fault::peer_closed;
      return faulted();
    }
    if (io.k == io_result::kind::failed) {
      fault_ = input_fault::io_error;
      r.err = io.err;
      return faulted();
    }
    if (io.k == io_result::kind::foreign) {
      fault_ = input_fault::not_e2ap;
      announced_ = io.ppid;
      return faulted();
    }
    len_ += io.n;
    r.bytes += io.n;
    if (io.end_of_message) eom_ = true;
    if (!deliver(s, f)) {
      if (fault_ != input_fault::none) return faulted();
      return r;  // the sink stopped; what is held waits for the next call
    }
    // A stream read that did not fill the room found the socket drained.
    if (!messages_ && io.n < room) break;
  }
  compact_or_release();
  return r;
}

bool connection::send(std::vector<uint8_t>&& pdu)
{
  // unsent_ may exceed out_cap after one large PDU: 5 MiB queued under a 4 MiB cap. The min then
  // makes the free room zero instead of letting the unsigned subtraction wrap. A refused pdu is
  // not moved from and stays with the caller.
  size_t const add = pdu.size() + (messages_ ? 0 : kLengthPrefixLen);
  // One PDU always fits an empty queue, so a cap below a PDU's size slows
  // the peer down rather than wedging it.
  if (!out_.empty() && add > lim_.out_cap - std::min(unsent_, lim_.out_cap)) return false;
  out_pdu o;
  put_length_prefix(o.prefix, static_cast<uint32_t>(pdu.size()));
  o.body = std::move(pdu);
  out_.push_back(std::move(o));
  unsent_ += add;
  ++queued_;
  return true;
}

connection::write_status connection::flush(int* err)
{
  while (!out_.empty()) {
    if (messages_) {
      out_pdu& o = out_.front();
      iovec v{o.body.data(), o.body.size()};
      io_result const io = ch_->write(std::span<iovec const>(&v, 1));
      if (io.k == io_result::kind::again) return write_status::blocked;
      if (io.k != io_result::kind::ok) {
        *err = io.err;
        return write_status::failed;
      }
      unsent_ -= o.body.size();
      ++written_;
      out_.pop_front();
      continue;
    }
    // Stream: prefixes and bodies of up to 32 PDUs in one call.
    iovec v[64];
    // Each PDU needs up to two entries, and skip applies to the front one only, resuming a partial
    // write inside its prefix or body.
    size_t nv = 0;
    size_t skip = front_done_;
    for (auto it = out_.begin(); it != out_.end() && nv + 2 <= std::size(v); ++it) {
      size_t const plen = kLengthPrefixLen;
      if (skip < plen) v[nv++] = iovec{it->prefix + skip, plen - skip};
      size_t const bskip = skip > plen ? skip - plen : 0;
      if (bskip < it->body.size()) v[nv++] = iovec{it->body.data() + bskip, it->body.size() - bskip};
      skip = 0;
    }
    io_result const io = ch_->write(std::span<iovec const>(v, nv));
    if (io.k == io_result::kind::again) return write_status::blocked;
    if (io.k != io_result::kind::ok) {
      *err = io.err;
      return write_status::failed;
    }
    size_t n = io.n;
    unsent_ -= n;
    // If the front PDU is 104 bytes with its prefix, 100 of them written, a write of 10 finishes
    // it with 4 and leaves front_done_ at 6 for the next.
    while (n > 0) {
      size_t const whole = kLengthPrefixLen + out_.front().body.size();
      size_t const left = whole - front_done_;
      if (n < left) {
        front_done_ += n;
        break;
      }
      n -= left;
      front_done_ = 0;
      ++written_;
      out_.pop_front();
    }
    // A write that took nothing ends the loop, which would otherwise spin on the same bytes.
    if (io.n == 0) return write_status::blocked;
  }
  return write_status::done;
}

}  // namespace e2io
