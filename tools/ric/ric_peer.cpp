/*
 * Turns what a link or a session reports about one agent's connection into log lines, counters
 * and, where needed, the end of that connection. apply() goes through a session's events first and
 * then hands the same output to the link. An event that ends the session leaves its reason in
 * closing_why, which link_down() reads once the link says the session closed. link_down() picks a
 * reason and a refused flag for each way a link can end and passes both to close_peer(). That runs
 * once per peer, settles the counts, and leaves the peer object to a deferred call.
 */
#include "ric/server_peer.h"

#include <cstring>
#include <string>

#include "common/clock.h"

namespace ric {

using pkt_common::log_line;

void server::link_down(peer& p, e2io::link_end const& e)
{
  using k = e2io::link_end::kind;
  switch (e.k) {
    case k::input: break;
    case k::write_failed: close_peer(p, strerror(e.err), false); return;
    case k::output_full: close_peer(p, "the agent reads nothing; output queue over its cap", true); return;
    case k::session_closed:
      // During a stop a session's close is not counted as refused. Otherwise it is refused when
      // the link reports e.written as false, or when apply() recorded a reason, even if everything
      // was written.
      close_peer(p, p.closing_why.empty() ? "closed by the session" : p.closing_why,
                 !stopping_ && (!e.written || !p.closing_why.empty()));
      return;
  }
  // Only kind::input gets this far; every other kind returned above, so e.fault is read for input
  // faults alone.
  e2io::read_outcome const& r = e.fault;
  switch (r.fault) {
    case e2io::input_fault::peer_closed: close_peer(p, "closed by the agent", false); return;
    case e2io::input_fault::io_error: {
      std::string const failure = p.link->chan().failure();
      if (!failure.empty()) {
        // A TLS failure counts as refused and uses the channel's own text, while a plain socket
        // error below is an ordinary disconnect described by errno.
        close_peer(
            p,
            "TLS: " + failure +
                (p.link->chan().security().peer_plaintext ? "; an agent without --tls-cert/--tls-key/--tls-ca?" : ""),
            true);
        return;
      }
      close_peer(p, strerror(r.err), false);
      return;
    }
    case e2io::input_fault::too_big:
      // A TLS record read as a length prefix: 22 (handshake), then 3 (the
      // record's major version).
      if (p.node.empty() && tls_ == nullptr && (r.announced >> 24) == 22 && ((r.announced >> 16) & 0xff) == 3) {
        // For example, an announced length of 0x16030102 has 22 in its top byte and 3 in the next,
        // so the operator is told about TLS instead of a PDU of 369295618 bytes.
        close_peer(
            p,
            "it opens a TLS handshake and this RIC runs without TLS: give the RIC --tls-cert/--tls-key/--tls-ca, "
            "or the agent none",
            true);
        return;
      }
      // An announced length of 0 stands for a size that is not known, and is worded that way.
      close_peer(p,
                 "PDU of " + (r.announced != 0 ? std::to_string(r.announced) + " bytes" : std::string("unknown size")) +
                     " above the " + std::to_string(p.link->conn().cap()) + "-byte cap" +
                     (p.node.empty() ? " before E2 setup" : ""),
                 true);
      return;
    default: close_peer(p, e2io::input_fault_text(r.fault), true); return;
  }
}

// The events must be handled before link->apply(): the link may close as it takes the output, and
// link_down() then needs the closing_why set here.
void server::apply(peer& p, e2sess::ric_output& out)
{
  for (auto& ev : out.events) {
    switch (ev.kind) {
      case e2sess::ric_event_kind::node_up:
        p.link->conn().raise_cap();
        // tick() measures silence from this moment until the first indication arrives.
        p.up_ms = loop_.now_ms();
        log_line("node %s up from %s; subscribing at %s", p.node.c_str(), p.address.c_str(), s_.period.c_str());
        break;
      case e2sess::ric_event_kind::control_outcome: {
        // An outcome the HTTP face accepts for its ticket is not logged. Of the others, only the
        // first per node entry is logged, so repeated controls do not fill the log.
        if (web_ != nullptr && web_->control_outcome({p.id, ev.ticket}, web_result(ev))) break;
        if (p.entry == nullptr || p.entry->outcomes++ == 0) log_line("node %s: %s", p.node.c_str(), ev.text.c_str());
        break;
      }
      case e2sess::ric_event_kind::node_down:
      case e2sess::ric_event_kind::subscribed:
      case e2sess::ric_event_kind::unsubscribed: break;
      // How each node's stop ended: every delete answered, or how many were
      // not (an operator's one sign that the last indications may be lost).
      case e2sess::ric_event_kind::stopped: log_line("%s", ev.text.c_str()); break;
      case e2sess::ric_event_kind::indications_dropped:
        log_limited("too-fast", "%s node %s: %s", p.address.c_str(), p.node.c_str(), ev.text.c_str());
        break;
      case e2sess::ric_event_kind::service_update:
      case e2sess::ric_event_kind::configuration_update:
      case e2sess::ric_event_kind::delete_required:
      case e2sess::ric_event_kind::modification_required:
        // Procedures the node started, answered: worth a line, not a reason to close.
        log_limited(e2sess::ric_event_kind_name(ev.kind), "%s: %s", p.address.c_str(), ev.text.c_str());
        break;
      case e2sess::ric_event_kind::setup_refused:
      case e2sess::ric_event_kind::setup_timed_out:
      case e2sess::ric_event_kind::removed:
        // These close the connection: its closing line says why, once.
        p.closing_why = p.refused_why.empty() ? ev.text : p.refused_why;
        break;
      // Any other kind is taken as the reason the session ends: it is logged now, limited per
      // kind, and kept for the closing line.
      default:
        p.closing_why = ev.text;
        log_limited(e2sess::ric_event_kind_name(ev.kind), "%s%s%s: %s", p.address.c_str(),
                    p.node.empty() ? "" : " node ", p.node.c_str(), ev.text.c_str());
        break;
    }
  }
  p.link->apply(p, out);
}

// Safe to call again for the same peer, since gone makes later calls return at once. The peer
// stays in peers_ until the deferred erase, so callers may close peers while they iterate over the
// map.
void server::close_peer(peer& p, std::string const& why, bool refused)
{
  if (p.gone) return;
  p.gone = true;
  ++closed_;
  // Taken over here because the session goes away with the peer; summary() adds the counters of
  // peers that are not gone, so none is counted twice.
  too_fast_ += p.sess->counters().indications_dropped;
  if (refused) {
    ++refused_;
    log_limited("refused", "closing %s%s%s: %s", p.address.c_str(), p.node.empty() ? "" : " node ", p.node.c_str(),
                why.c_str());
  }
  // A local output, because the shared out_ may still be in use by the caller, as when
  // begin_stop() passes it to apply(). Only its control outcomes are read; nothing in it is sent.
  e2sess::ric_output lost;
  p.sess->on_connection_lost(loop_.now_ms(), lost);
  // Control requests of the HTTP face still waiting end with the connection.
  if (web_ != nullptr)
    for (auto const& ev : lost.events)
      if (ev.kind == e2sess::ric_event_kind::control_outcome)
        web_->control_outcome({p.id, ev.ticket}, {pkt_web::control_result::kind::gone, why});
  // A connection without an entry has no node to mark down; if it also was not refused, it ends
  // without a line and shows only in the counts.
  if (p.entry != nullptr) {
    nodes_.down(*p.entry, loop_.now_ms());
    store_->node_down(p.node, pkt_common::wall_ms());
    if (!refused) log_limited("node-down", "node %s disconnected: %s", p.node.c_str(), why.c_str());
  }
  p.link->close();
  uint64_t const id = p.id;
  // The peer may be the one whose handler runs now: freed after it returns.
  loop_.defer([this, id] {
    peers_.erase(id);
    // Checked after the erase, so that during a stop the last peer to go ends the loop.
    finish_if_stopped();
  });
}

}  // namespace ric
