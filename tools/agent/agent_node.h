#ifndef PKT_SM_AGENT_NODE_H
#define PKT_SM_AGENT_NODE_H

/*
 * One E2 node of the agent host: one connection to a RIC at a time, the E2
 * agent session on it, reconnects with exponential backoff, and the counts
 * of what reached the socket. It borrows the event loop (which several
 * nodes of one process share) and the capture; it owns its RAN (a
 * simulated cell, or a recording played back) with the model its sessions
 * reach it through (agent/node_ran.h).
 *
 * Flow per connection: a non-blocking connect under a timeout; the session
 * sends E2setupRequest; every PDU the connection assembles is decoded and
 * fed to the session; the session's messages are encoded into the
 * connection's output queue; its deadline is one loop timer (all of it the
 * E2 link's pump, e2/link.h; the node is its host). The session
 * asking to close, a framing fault, or the RIC going away ends the
 * connection, and after the backoff a new one starts again at E2 setup.
 * A refusal (an E2setupFailure; a TLS handshake the RIC refused or that
 * cannot happen, one side speaking TLS and the other not; a close without
 * an answer to the setup) is told apart from a lost connection: it is
 * logged with what to do, waited on longer, and max_refusals of them in a
 * row end the node.
 * With a count, the last indication's last byte on the socket half-closes
 * the connection, and the node is done when the RIC closes (or after a
 * bound); so is it at the end of a replay, or when stopped.
 *
 * A replay rides on the session's reporting timer: a report falls due at
 * every period, and one whose recorded indication is not due yet is held
 * back (as the session holds back a report when the host is congested), so
 * the recording goes out at its pace within one period, and never faster
 * than one indication per period.
 */

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "e2/capture.h"
#include "e2/connection.h"
#include "e2/link.h"
#include "e2/loop.h"
#include "e2/session/agent_session.h"
#include "e2/transport.h"
#include "agent/node_ran.h"
#include "e2ap/e2ap_msg.h"
#include "hosts/sim_ran.h"
#include "sim/replay.h"
#include "tls/tls_session.h"

namespace agent {

struct settings {
  std::string ric = "127.0.0.1:36421";
  e2ap::global_e2node_id node;
  std::string node_text;  // the canonical text of node
  uint32_t ues = 4;
  uint32_t bearers = 2;
  uint64_t seed = 1;
  std::string scenario;                // the simulated RAN's scenario file; empty: a fixed population of ues x bearers
  std::string replay_db, replay_node;  // replay this recorded node instead of simulating
  double speed = 1;                    // the replay's pace against the recorded one
  uint64_t count = 0;                  // 0: until a signal
  std::string lib;
  e2io::transport_choice tchoice = e2io::transport_choice::automatic;
  int64_t retry_min_ms = 100;
  int64_t retry_max_ms = 5000;
  // After a refusal (the RIC answered, and the answer was no) the wait
  // starts here and doubles up to refusal_max_ms: asking again at once
  // changes nothing until someone changes something. A TimeToWait the RIC
  // gives is waited at least.
  int64_t refusal_retry_ms = 5000;
  int64_t refusal_max_ms = 60000;
  // Refusals in a row (no setup accepted between) after which the node
  // gives up; 0: never.
  uint32_t max_refusals = 5;
  std::string pcap;
  // The queue of unsent bytes towards the RIC; a report due while it is
  // fuller than this is skipped (and counted), so a stalled RIC costs
  // bounded memory.
  size_t out_cap = size_t{64} << 20;
  size_t in_cap = size_t{1} << 20;  // the RIC sends small PDUs only
  int64_t connect_timeout_ms = 2000;
  int64_t drain_timeout_ms = 3000;
  // TLS towards the RIC: certificate, key and CA together, or none. name:
  // what the RIC's certificate must name (default: the address connected to).
  std::string tls_cert, tls_key, tls_ca, tls_name;
};

// What a node's exit summary counts, to be added up over nodes.
struct node_totals {
  uint64_t indications = 0;
  sums sent;
  uint64_t ctrl_received = 0, connects = 0, ticks_skipped = 0, ticks_missed = 0;
  void add(node_totals const& o);
};

class agent_node {
 public:
  // ran: the node's RAN and its model (agent/node_ran.h); the replay, when
  // it has one, paces the reports. done runs once, on the loop, when the
  // node has finished.
  agent_node(settings s, e2io::transport t, std::vector<sockaddr_in> ric, e2io::loop& loop,
             std::unique_ptr<node_ran> ran, e2io::capture* cap, std::shared_ptr<pkt_tls::tls_context> tls,
             std::function<void()> done);
  ~agent_node();
  agent_node(agent_node const&) = delete;
  agent_node& operator=(agent_node const&) = delete;
  // Starts connecting; the loop runs it from there.
  void start();
  // Ends the node's run now (a stop signal): the connection is dropped.
  void stop();
  bool done() const { return done_; }
  // It stopped after max_refusals refusals in a row.
  bool gave_up() const { return gave_up_; }
  // One JSON line on standard output: what reached the socket.
  void print_summary() const;
  node_totals totals() const;
  std::string const& node_text() const { return s_.node_text; }

  // The link's calls (e2/link.h), on the loop.
  void link_decoded(e2ap::decode_result const& d);
  void link_timer();
  int64_t link_deadline() const;
  void link_not_encoded();
  void link_queued(e2ap::pdu const& m, uint64_t number);
  void link_written();
  void link_down(e2io::link_end const& e);

 private:
  void try_connect();
  void on_connecting(uint32_t events);
  void connected();
  void lose(std::string const& why);
  // The RIC turned this connection down: why, in words with what to do.
  void refused(std::string const& why, int64_t wait_at_least_ms = 0);
  void end_connection();
  void schedule_retry();
  std::string refusal_text(e2sess::agent_event const& ev) const;
  std::string tls_refusal_text() const;
  void apply(e2sess::agent_output& out);
  void start_draining();
  void drop_connection();
  // The timers and a connect in progress: what both stop() and the
  // destructor hand back to the loop.
  void release_timers_and_connect();
  __attribute__((format(printf, 2, 3))) void say(char const* fmt, ...) const;

  settings s_;
  e2io::transport transport_;
  std::vector<sockaddr_in> ric_;  // one, or the addresses of a multi-homed RIC
  e2io::capture* cap_;
  std::shared_ptr<pkt_tls::tls_context> tls_;

  e2io::loop& loop_;
  std::function<void()> done_cb_;
  bool done_ = false;
  std::string log_prefix_;  // "pkt-sm-agent[NODE]"
  std::unique_ptr<node_ran> ran_;
  e2io::memory_budget budget_{size_t{64} << 20};
  int connecting_fd_ = -1;
  std::unique_ptr<e2io::link> link_;
  std::unique_ptr<e2sess::agent_session> sess_;
  e2sess::agent_output out_;
  e2ap::decode_result decoded_;  // the PDU being handled; its buffers serve the next
  // The RIC's refusal of the setup, told once the link has closed.
  std::optional<e2sess::agent_event> refusal_;
  e2io::loop::timer_id retry_timer_ = 0, connect_timer_ = 0, drain_timer_ = 0;
  int64_t retry_ms_;
  int64_t refusal_ms_;
  uint32_t refusals_in_row_ = 0;
  uint64_t refusals_ = 0;
  bool gave_up_ = false;
  bool got_pdu_ = false;  // something came from the RIC on this connection
  bool draining_ = false;

  struct in_flight {
    uint64_t pdu;  // the connection's PDU number after which it is written
    sums what;
  };
  std::deque<in_flight> flight_;
  uint64_t sent_ = 0;  // indications whose last byte reached the socket
  sums sent_sums_;
  uint64_t connects_ = 0, skipped_ = 0, missed_ = 0;
  uint64_t replay_waits_ = 0;  // reports held back because the recording's next was not due yet
  size_t last_rows_ = 0;       // bearers of the last indication read
  int64_t period_ms_ = 0;
};

}  // namespace agent

#endif
