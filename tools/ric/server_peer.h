#ifndef PKT_SM_RIC_SERVER_PEER_H
#define PKT_SM_RIC_SERVER_PEER_H

/*
 * What the files of ric::server share and nobody else sees: its constants
 * and one peer, an accepted connection. The server owns its peers (peers_);
 * a peer borrows the server, its node's entry in the node table (valid
 * while the node is up) and, through its link, the loop.
 */

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/log_line.h"
#include "e2/link.h"
#include "e2/session/ric_session.h"
#include "ric/ric_server.h"
#include "store/pipeline.h"

namespace ric {

// Bytes taken from one socket per readiness event, so that one busy agent
// cannot starve the others (the loop is level-triggered and comes back).
constexpr size_t kReadBudget = size_t{1} << 20;
// How long a connection the session closes may take to get its last answer
// out before it is closed regardless.
constexpr int64_t kLingerMs = 1000;
// EMFILE/ENFILE at accept: the listener rests this long instead of spinning.
constexpr int64_t kAcceptPauseMs = 100;
constexpr int64_t kViewMs = 1000;
// The loop's own lag: a timer due at this rate, and the histogram's bounds.
constexpr int64_t kLagProbeMs = 100;
constexpr std::array<double, 11> kLagBoundsS = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5};
// A RAN time stamp further than this from the RIC's clock is no time at all:
// the store's latency rule.
constexpr int64_t kPlausibleMs = pkt_store::k_plausible_clock_ms;

// A session's control outcome as the HTTP face reports it.
inline pkt_web::control_result web_result(e2sess::ric_event const& ev)
{
  using k = pkt_web::control_result::kind;
  return {ev.status == e2sess::control_status::acknowledged ? k::acknowledged
          : ev.status == e2sess::control_status::not_sent   ? k::gone
          : ev.status == e2sess::control_status::timed_out  ? k::timed_out
                                                            : k::failed,
          ev.text};
}

// One accepted connection: its link, its session, and the host faces the
// session and the link call back through.
struct server::peer final : e2sess::ric_host {
  server* srv = nullptr;
  uint64_t id = 0;
  std::unique_ptr<e2io::link> link;
  std::unique_ptr<e2sess::ric_session> sess;
  std::string address;
  std::string node;  // once admitted
  // The node's entry in nodes_, once admitted: entries of connected nodes
  // are never forgotten, so it outlives the connection's use of it.
  node_table::node* entry = nullptr;
  pkt_store::node_handle stored;  // the node in the store, once admitted
  std::string closing_why;        // the session's reason, when it asked to close
  std::string refused_why;        // the host's reason for refusing the setup
  bool gone = false;              // closed; freed after the handler returns
  bool want_control = false;
  int64_t up_ms = 0;  // when the node's setup was accepted

  e2sess::setup_answer admit(e2ap::e2setup_request const& req, std::string const& node_text) override
  {
    return srv->admit(*this, req, node_text);
  }
  void on_indication(e2sess::decoded_indication&& ind) override { srv->indication(*this, std::move(ind)); }

  // The link's calls (e2/link.h).
  void link_decoded(e2ap::decode_result const& d)
  {
    srv->out_.clear();
    sess->on_decoded(d, srv->loop_.now_ms(), srv->out_);
    srv->apply(*this, srv->out_);
  }
  void link_timer()
  {
    if (gone) return;
    srv->out_.clear();
    sess->on_timer(srv->loop_.now_ms(), srv->out_);
    srv->apply(*this, srv->out_);
  }
  int64_t link_deadline() const { return sess->deadline(); }
  void link_not_encoded()
  {
    pkt_common::log_line("%s: a message of the session could not be encoded; not sent", address.c_str());
  }
  // The --control request goes after what the session queued with the
  // indication that asked for it.
  void link_sent()
  {
    if (!want_control) return;
    want_control = false;
    e2sess::ric_output more;
    if (std::optional<e2sm::control_bytes> const enc = srv->model_.control(*srv->s_.control))
      sess->submit_control(*enc, srv->loop_.now_ms(), more);
    pkt_common::log_line("node %s: control request sent (action %u)", node.c_str(), srv->s_.control->msg.action);
    srv->apply(*this, more);
  }
  void link_down(e2io::link_end const& e) { srv->link_down(*this, e); }
};

}  // namespace ric

#endif
