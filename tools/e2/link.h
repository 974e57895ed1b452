#ifndef PKT_SM_E2_LINK_H
#define PKT_SM_E2_LINK_H

/*
 * One E2 connection as both programs run it: the connection (and so its
 * channel and socket), the capture of what passes, the session's deadline as
 * one loop timer, and the pump between them, written once:
 *
 *   readable -> whole PDUs -> capture -> decode -> host's session
 *   host's output -> encode -> capture -> queue -> flush -> deadline armed
 *
 * The host (the agent's node, the RIC's peer) owns the session and says what
 * its events mean and when the connection ends; the link calls it back at
 * fixed points (link_host below). Host is a template parameter of the calls,
 * so the per-PDU path costs a direct call, as when each host had its own
 * copy of the pump. The decode result is the host's and is reused for every
 * PDU (the RIC keeps one for all its peers).
 *
 * A session that asks to close (its output's close) ends the link once what
 * is queued is written, or after linger_ms, whichever comes first; nothing
 * is read meanwhile. With linger_ms 0 it ends right after the flush that
 * follows.
 *
 * The link ends once: it reports link_down (with why) after it has stopped
 * watching its socket and cancelled its timers, and calls the host no more.
 * A host that ends it itself calls close(), and hears nothing. Either way the
 * link may be inside one of its own calls: the host frees it after the
 * handler returns (loop::defer). The channel's own output (a TLS handshake
 * or alert) goes before the queue and keeps EPOLLOUT watched like it.
 */

#include <netinet/in.h>
#include <sys/epoll.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "e2/capture.h"
#include "e2/connection.h"
#include "e2/loop.h"
#include "e2/transport.h"
#include "e2ap/e2ap_codec.h"
#include "e2ap/e2ap_msg.h"

namespace e2io {

// How a link ended by itself.
struct link_end {
  enum class kind {
    input,           // a read found a fault (fault: which, with its details)
    write_failed,    // the socket refused output (err)
    output_full,     // the session's output would pass the queue's cap: the peer reads too slowly
    session_closed,  // the session asked to close (written: all its output went first, else the linger passed)
  };
  kind k = kind::input;
  read_outcome fault;  // input
  int err = 0;         // write_failed
  bool written = false;
};

// What a link calls on its host. Required:
//   link_decoded(d)    a whole PDU, decoded into d (d.status says whether it
//                      decoded); the host feeds its session and hands the
//                      output to link::apply.
//   link_timer()       the armed deadline came: the session's timer, then apply.
//   link_deadline()    the session's next deadline (loop time), or no_deadline.
//   link_not_encoded() a message of the session could not be encoded and is
//                      not sent (the host logs it).
//   link_down(e)       the link ended by itself (once, last).
// Optional, called when the host has them:
//   link_queued(m, n)  m went into the output queue as PDU number n
//                      (connection::pdus_queued()).
//   link_sent()        all of one output is queued, nothing flushed yet: the
//                      host may apply more of its own now.
//   link_written()     after each write to the socket, failed or not:
//                      pdus_written() may have moved.
template <class H>
concept link_host = requires(H& h, e2ap::decode_result const& d, link_end const& e)
{
  h.link_decoded(d);
  h.link_timer();
  {
    h.link_deadline()
    } -> std::convertible_to<int64_t>;
  h.link_not_encoded();
  h.link_down(e);
};

struct link_options {
  connection_limits limits;
  size_t read_budget = size_t{1} << 20;  // bytes taken per readiness event, so one busy peer cannot starve the rest
  int64_t linger_ms = 0;                 // see the top
  // A receiver that answers rarely (the RIC) acks late: e2io::delay_acks
  // after each read that took bytes.
  bool delay_acks = false;
  transport t = transport::tcp;  // for delay_acks
};

class link {
 public:
  // Takes the channel. Borrows the loop, the budget, the capture (nullptr:
  // none) and the decode result, which must all outlive the link. Nothing is
  // watched until start().
  link(loop& l, std::unique_ptr<channel> ch, link_options const& o, memory_budget* budget, capture* cap,
       e2ap::decode_result* decoded);
  ~link();  // close()
  link(link const&) = delete;
  link& operator=(link const&) = delete;

  // Watches the socket for h; h must outlive the link's watch.
  template <link_host H>
  void start(H& h)
  {
    loop_.add(conn_.fd(), EPOLLIN, [this, &h](uint32_t ev) { on_event(h, ev); });
    watched_ = true;
  }

  // Encodes, captures and queues out.send in order, then flushes and arms
  // the deadline; out.close starts the close (top). out is cleared. A link
  // already ended takes nothing.
  template <link_host H, class Output>
  void apply(H& h, Output& out)
  {
    if (ended_) {
      out.clear();
      return;
    }
    for (e2ap::pdu const& m : out.send) {
      switch (queue(m)) {
        case queued:
          if constexpr (requires { h.link_queued(m, uint64_t{}); }) h.link_queued(m, conn_.pdus_queued());
          break;
        case not_encoded: h.link_not_encoded(); break;
        case over_cap:
          out.clear();
          end(h, link_end{link_end::kind::output_full, {}, 0, false});
          return;
      }
    }
    bool const close_after = out.close;
    out.clear();
    if constexpr (requires { h.link_sent(); }) {
      h.link_sent();
      if (ended_) return;
    }
    if (close_after && !closing_) begin_closing(h);
    flush(h);
    if (ended_) return;
    if (closing_ && o_.linger_ms == 0) {
      end(h, link_end{link_end::kind::session_closed, {}, 0, false});
      return;
    }
    arm(h);
  }

  // Writes what the socket takes now: the channel's own bytes, then the
  // queue; watches EPOLLOUT while anything is left.
  template <link_host H>
  void flush(H& h)
  {
    if (ended_) return;
    int err = 0;
    bool chan_blocked = false;
    if (conn_.chan().pending_output() > 0) {
      io_result const r = conn_.chan().flush_pending();
      if (r.k == io_result::kind::failed) {
        end(h, link_end{link_end::kind::write_failed, {}, r.err, false});
        return;
      }
      chan_blocked = conn_.chan().pending_output() > 0;
    }
    connection::write_status st = conn_.flush(&err);
    if constexpr (requires { h.link_written(); }) {
      h.link_written();
      if (ended_) return;
    }
    if (st == connection::write_status::failed) {
      end(h, link_end{link_end::kind::write_failed, {}, err, false});
      return;
    }
    if (st == connection::write_status::done && chan_blocked) st = connection::write_status::blocked;
    if (closing_) {
      if (st == connection::write_status::done) end(h, link_end{link_end::kind::session_closed, {}, 0, true});
      return;
    }
    watch_output(st == connection::write_status::blocked);
  }

  // Sets the timer at the host's deadline (cancelling the one before).
  template <link_host H>
  void arm(H& h)
  {
    loop_.cancel(deadline_);
    if (ended_) return;
    int64_t const d = h.link_deadline();
    if (d == kNoDeadline) return;
    deadline_ = loop_.after(d - loop_.now_ms(), [this, &h] {
      deadline_ = 0;
      if (!ended_) h.link_timer();
    });
  }
  void disarm() { loop_.cancel(deadline_); }

  // Ends the link without a report: the socket unwatched, the timers
  // cancelled. Idempotent.
  void close();
  bool ended() const { return ended_; }
  // The session asked to close; the output is on its way.
  bool closing() const { return closing_; }

  int fd() const { return conn_.fd(); }
  connection& conn() { return conn_; }
  connection const& conn() const { return conn_; }
  channel& chan() { return conn_.chan(); }
  sockaddr_in const& local() const { return local_; }
  sockaddr_in const& remote() const { return remote_; }
  // Nothing queued and nothing of the channel's own left to write.
  bool idle() { return !conn_.wants_write() && conn_.chan().pending_output() == 0; }

  // The sessions' "no deadline" (e2/session/session_common.h).
  static constexpr int64_t kNoDeadline = INT64_MAX;

 private:
  enum queue_result { queued, not_encoded, over_cap };
  queue_result queue(e2ap::pdu const& m);
  void watch_output(bool want);

  template <link_host H>
  void on_event(H& h, uint32_t ev)
  {
    if ((ev & EPOLLOUT) != 0) flush(h);
    if (!ended_ && !closing_ && (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) on_readable(h);
  }

  template <link_host H>
  void on_readable(H& h)
  {
    read_outcome const r = conn_.read(o_.read_budget, [&](std::span<uint8_t const> pdu) {
      if (cap_ != nullptr) cap_->record(remote_, local_, pdu);
      e2ap::decode_result& d = *decoded_;
      e2ap::decode(pdu, d);
      // The length prefix (or the SCTP message) framed exactly one PDU.
      if (d.status == e2ap::decode_status::ok && d.consumed != pdu.size()) d.status = e2ap::decode_status::undecodable;
      h.link_decoded(d);
      return !ended_ && !closing_;
    });
    if (ended_) return;
    if (conn_.chan().pending_output() > 0) flush(h);
    if (!ended_ && o_.delay_acks && r.fault == input_fault::none && r.bytes > 0) delay_acks(conn_.fd(), o_.t);
    if (ended_ || closing_ || r.fault == input_fault::none) return;
    end(h, link_end{link_end::kind::input, r, 0, false});
  }

  template <link_host H>
  void begin_closing(H& h)
  {
    closing_ = true;
    // Output only from now: nothing more is read.
    if (watched_) loop_.modify(conn_.fd(), EPOLLOUT);
    watching_out_ = true;
    if (o_.linger_ms > 0)
      linger_ = loop_.after(o_.linger_ms, [this, &h] {
        linger_ = 0;
        end(h, link_end{link_end::kind::session_closed, {}, 0, false});
      });
  }

  template <link_host H>
  void end(H& h, link_end const& e)
  {
    if (ended_) return;
    close();
    h.link_down(e);
  }

  loop& loop_;
  connection conn_;
  link_options o_;
  capture* cap_;
  e2ap::decode_result* decoded_;
  sockaddr_in local_{}, remote_{};
  bool watched_ = false;
  bool watching_out_ = false;
  bool closing_ = false;
  bool ended_ = false;
  loop::timer_id deadline_ = 0, linger_ = 0;
};

}  // namespace e2io

#endif
