#ifndef PKT_SM_E2_CONNECTION_H
#define PKT_SM_E2_CONNECTION_H

/*
 * One E2 connection's bytes: the input assembled into whole PDUs under a cap
 * and a memory budget shared with every other connection, and an output
 * queue of whole PDUs under a bound on unsent bytes.
 *
 * Input grows as bytes arrive, geometrically, within twice what arrived plus
 * one read (read_chunk): a peer announcing 16 MiB and sending slowly holds
 * what it sent, not what it announced, and nothing is zero-filled. Until the E2
 * setup completes the cap is small (a setup request is a few KiB); the
 * session's host raises it after. A PDU that cannot fit (announced or grown
 * above the cap, or more than the budget has left) is a fault reported once;
 * the owner logs one line and closes, and nothing of that PDU is delivered.
 * After a large PDU the buffer is given back, so a peer's one big message
 * does not pin memory for the connection's life.
 *
 * The connection owns its channel (and so the socket). It does not know
 * the loop: the owner calls read() on readiness and flush() when the socket
 * takes more, and watches for EPOLLOUT while wants_write().
 */

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "e2/transport.h"

namespace e2io {

// The input memory all connections of a process may hold between them.
// Single-threaded (the loop's).
class memory_budget {
 public:
  explicit memory_budget(size_t limit) : limit_(limit) {}
  bool take(size_t n)
  {
    if (n > limit_ - used_) return false;
    used_ += n;
    return true;
  }
  void give(size_t n) { used_ -= n; }
  size_t used() const { return used_; }
  size_t limit() const { return limit_; }

 private:
  size_t limit_;
  size_t used_ = 0;
};

struct connection_limits {
  size_t setup_pdu_cap = size_t{64} << 10;  // largest PDU before the E2 setup completes
  size_t pdu_cap = size_t{16} << 20;        // after
  size_t out_cap = size_t{4} << 20;         // unsent output bytes
  size_t read_chunk = size_t{64} << 10;     // most bytes one read asks for
  size_t keep_bytes = 0;                    // input capacity kept while idle (a stream keeps none)
};

enum class input_fault {
  none,
  peer_closed,     // orderly close between PDUs
  closed_mid_pdu,  // orderly close with part of a PDU held (discarded)
  io_error,        // the socket failed (err)
  too_big,         // a PDU above the cap (announced: its length, 0 when unknown)
  empty_pdu,       // a zero length prefix
  over_budget,     // the shared budget has no room for the bytes arriving
  not_e2ap,        // a message of another protocol (SCTP; announced: its PPID)
};
char const* input_fault_text(input_fault f);

struct read_outcome {
  input_fault fault = input_fault::none;
  size_t bytes = 0;      // taken from the channel by this call
  size_t announced = 0;  // too_big: the announced length, if any; not_e2ap: the PPID
  int err = 0;           // io_error
};

class connection {
 public:
  // Takes the channel. budget is shared and must outlive the connection.
  connection(std::unique_ptr<channel> ch, connection_limits const& lim, memory_budget* budget);
  ~connection();  // gives the input memory back to the budget
  connection(connection const&) = delete;
  connection& operator=(connection const&) = delete;

  int fd() const { return ch_->fd(); }
  channel& chan() { return *ch_; }

  // From the E2 setup on, PDUs up to pdu_cap are taken.
  void raise_cap() { cap_ = lim_.pdu_cap; }
  size_t cap() const { return cap_; }

  // Reads from the channel until it has nothing more, byte_budget bytes were
  // taken, on_pdu returned false, or a fault. on_pdu(span) sees each whole
  // PDU in arrival order; the span lives until on_pdu returns. After false
  // from on_pdu the rest stays held for a later call.
  template <class F>
  read_outcome read(size_t byte_budget, F&& on_pdu)
  {
    using fn = std::remove_reference_t<F>;
    return read_impl(
        byte_budget, [](void* f, std::span<uint8_t const> p) -> bool { return (*static_cast<fn*>(f))(p); },
        static_cast<void*>(&on_pdu));
  }
  // Whole PDUs already held (read but not delivered because on_pdu stopped).
  template <class F>
  bool deliver_held(F&& on_pdu)
  {
    using fn = std::remove_reference_t<F>;
    return deliver([](void* f, std::span<uint8_t const> p) -> bool { return (*static_cast<fn*>(f))(p); },
                   static_cast<void*>(&on_pdu));
  }
  size_t input_held() const { return len_ - pos_; }
  size_t input_capacity() const { return capacity_; }

  // Queues one PDU (moved in). False, with nothing queued, when the unsent
  // bytes would pass out_cap: the peer reads too slowly.
  bool send(std::vector<uint8_t>&& pdu);
  enum class write_status { done, blocked, failed };
  // Writes what the socket takes now. failed: *err holds the errno.
  write_status flush(int* err);
  bool wants_write() const { return !out_.empty(); }
  size_t unsent() const { return unsent_; }
  // PDUs queued and PDUs whose last byte the kernel took, since the start.
  uint64_t pdus_queued() const { return queued_; }
  uint64_t pdus_written() const { return written_; }

 private:
  using sink = bool (*)(void*, std::span<uint8_t const>);
  read_outcome read_impl(size_t byte_budget, sink s, void* f);
  // Delivers the whole PDUs held; false when the sink stopped or a framing
  // fault was found (fault_ set).
  bool deliver(sink s, void* f);
  // The whole PDUs at the front of in, a stream's length-prefixed frames;
  // *used: the bytes they took. False as deliver.
  bool deliver_stream(std::span<uint8_t const> in, size_t* used, sink s, void* f);
  // A stream read while nothing is held: into the thread's shared buffer,
  // whole PDUs delivered from there, only a remainder copied in. False on a
  // fault or a sink that stopped; *more: the read filled the room.
  bool read_shared(read_outcome& r, size_t room, sink s, void* f, bool* more);
  bool reserve(size_t room);  // false: over budget
  void compact_or_release();
  void release_input();

  struct out_pdu {
    uint8_t prefix[kLengthPrefixLen];
    std::vector<uint8_t> body;
  };

  std::unique_ptr<channel> ch_;
  connection_limits lim_;
  memory_budget* budget_;
  size_t cap_;
  bool messages_;

  // Input: buf_[pos_, len_) is held, capacity_ bytes are owned (and counted
  // against the budget). In message mode pos_ is 0 and eom_ says the bytes
  // held end a PDU.
  std::unique_ptr<uint8_t[]> buf_;
  size_t capacity_ = 0, len_ = 0, pos_ = 0;
  size_t need_ = 0;  // stream: the whole size (prefix + PDU) of the PDU at pos_, once known
  bool eom_ = false;
  input_fault fault_ = input_fault::none;
  size_t announced_ = 0;

  std::deque<out_pdu> out_;
  size_t front_done_ = 0;  // bytes of out_.front() (prefix included) written
  size_t unsent_ = 0;
  uint64_t queued_ = 0, written_ = 0;
};

}  // namespace e2io

#endif
