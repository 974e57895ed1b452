#ifndef PKT_SM_RIC_SERVER_H
#define PKT_SM_RIC_SERVER_H

/*
 * The RIC host's network side: the listening socket, one connection and one
 * RIC session per agent, the node table (ric/node_table.h) that the view, the
 * HTTP face and the summary read, the store the decoded indications go to,
 * and the stop sequence. One thread, one loop; the
 * store and the view write on threads of their own.
 *
 * Everything a peer sends is hostile until checked: a PDU that breaks the
 * framing or passes a cap, a message out of order, a setup without the
 * model's RAN function, or an indication the model refuses closes that
 * connection alone (after the answer the session gives, if any), with one
 * log line, and nothing of it is recorded. Before its E2 setup completes a
 * connection may hold a small PDU only, and must complete it within the
 * setup timeout; all connections' unfinished input shares one budget.
 *
 * Stop (a stop signal, e2/loop.h): the listener closes, every session deletes its
 * subscription and closes when answered or after a bound, what arrives
 * meanwhile is recorded, the store is flushed, and the summary printed.
 *
 * One class, its members defined by job in the files tools/ric/CMakeLists.txt
 * lists; what they share privately (the peer, the constants) is in
 * ric/server_peer.h.
 */

#include <array>
#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "e2/capture.h"
#include "e2/connection.h"
#include "e2/link.h"
#include "ric/node_table.h"
#include "e2/loop.h"
#include "e2/session/ric_session.h"
#include "common/log_limit.h"
#include "common/out_sink.h"
#include "e2/transport.h"
#include "guard/admission.h"
#include "model/pkt_ric_model.h"
#include "ric/ric_terminal.h"
#include "ric/ric_view.h"
#include "tls/tls_session.h"
#include "store/sample_store.h"
#include "web/http_face.h"

namespace ric {

struct settings {
  std::string listen = "127.0.0.1:36421";
  std::string period = "10_ms";
  std::string lib;
  e2io::transport_choice tchoice = e2io::transport_choice::automatic;
  std::optional<pkt_ctrl_req_data_t> control;
  bool quiet = false;
  size_t max_agents = 1024;
  size_t pdu_cap = size_t{16} << 20;        // largest PDU once set up
  size_t setup_pdu_cap = size_t{64} << 10;  // before
  size_t input_budget = size_t{256} << 20;  // all connections' unfinished input
  size_t out_cap = size_t{4} << 20;         // unsent bytes towards one agent
  int64_t setup_timeout_ms = 5000;          // accept -> E2 setup done (TLS handshake included)
  // SIGTERM -> exit: subscriptions deleted, the store flushed; what is not
  // written by then is counted as dropped.
  int64_t stop_timeout_ms = 10000;
  int64_t stale_periods = 10;       // silent this many periods (at least 1 s): shown stale
  int64_t silent_close_ms = 30000;  // silent this long: closed
  size_t max_bearers = 8192;        // per node and indication; more: refused, counted
  // TLS: certificate, key and CA together, or none. allow: node ids admitted.
  std::string tls_cert, tls_key, tls_ca, tls_allow;
  bool insecure = false;  // listen beyond loopback without TLS
  std::string pcap;
  pkt_store::store_options store;
  bool http = false;  // the operations face (web/http_face.h), off by default
  pkt_web::http_options web;
};

class server {
 public:
  // model: borrowed, outlives the server. clock: the loop's (a test's
  // manual one, moved by advance()).
  server(settings s, e2io::transport t, std::vector<sockaddr_in> at, e2sm::pkt_ric_model const& model,
         std::unique_ptr<pkt_store::sample_store> store, e2io::capture* cap, e2io::loop::clock_choice clock = {});
  // Loads the TLS files and the allow-list the settings name. False (with
  // *err) when one cannot be used; call before run().
  bool load_credentials(std::string* err);
  ~server();
  // Serves until a stop signal and the stop sequence are done. False when
  // it could not start (a line was logged).
  bool run();
  // Whether run() got as far as serving (listening, its HTTP face up): a
  // start that failed before that leaves no file of its own behind.
  bool served() const { return serving_; }

  // run() in its parts, for a host that turns the loop itself (the tests):
  // start() is all of run() up to serving, turn() one turn of the loop,
  // finish() all after it (the store closed, the summary printed). done():
  // the stop sequence has ended the loop.
  bool start();
  bool turn(int max_wait_ms) { return loop_.run_once(max_wait_ms); }
  // On a manual clock: moves it on, running what comes due (loop::advance).
  bool advance(int64_t ms) { return loop_.advance(ms); }
  int64_t now_ms() const { return loop_.now_ms(); }
  bool done() const { return loop_.stopped(); }
  void finish();
  // Serves a connected socket as if accepted (takes fd).
  void adopt(int fd);
  void stop() { begin_stop(); }
  node_table const& nodes() const { return nodes_; }

 private:
  struct peer;
  struct web_source;

  void accept_all();
  void pause_accepting();
  // The session's events, then its messages through the peer's link.
  void apply(peer& p, e2sess::ric_output& out);
  // The link ended by itself: the closing line and its count.
  void link_down(peer& p, e2io::link_end const& e);
  void close_peer(peer& p, std::string const& why, bool refused);
  e2sess::setup_answer admit(peer& p, e2ap::e2setup_request const& req, std::string const& node);
  void indication(peer& p, e2sess::decoded_indication&& ind);
  void tick();
  void draw(pkt_store::store_counters const& sc);
  std::unique_ptr<pkt_web::source> make_web_source();
  // A log line of a kind a peer can repeat at will: at most a burst a second,
  // the rest counted and told.
  __attribute__((format(printf, 3, 4))) void log_limited(char const* kind, char const* fmt, ...);
  void begin_stop();
  // Closes the store; a stop signal meanwhile ends the wait for it.
  void close_store();
  void finish_if_stopped();
  void summary();
  // The loop's lag: the timer due at due_ms runs, measures how late, and
  // sets itself again.
  void probe_lag(int64_t due_ms);

  settings s_;
  e2io::transport transport_;
  std::vector<sockaddr_in> at_;  // one, or the addresses of a multi-homed listener
  e2sm::pkt_ric_model const& model_;
  std::unique_ptr<pkt_store::sample_store> store_;
  e2io::capture* cap_;

  e2io::loop loop_;
  e2io::memory_budget budget_;
  // Every node ever admitted, up or down, until forgotten: fed here only
  // (admit, indication, close_peer, tick).
  node_table nodes_;
  terminal_view view_;  // open unless --quiet
  int listen_ = -1;
  std::string listen_name_;
  bool accepting_paused_ = false;
  bool stopping_ = false;
  bool serving_ = false;  // run() is past its start (served())
  bool failure_logged_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::unique_ptr<peer>> peers_;
  e2sess::ric_output out_;
  e2ap::decode_result decoded_;  // the PDU being handled; its buffers serve the next
  int64_t start_ms_ = 0;
  uint64_t refused_ = 0, closed_ = 0, turned_away_ = 0;
  e2io::loop::timer_id stop_bound_ = 0;
  // The HTTP face and what it reads; both empty without --http.
  std::unique_ptr<pkt_web::source> web_src_;
  std::unique_ptr<pkt_web::http_face> web_;
  std::shared_ptr<pkt_tls::tls_context> tls_;
  pkt_guard::allow_list allow_;
  bool has_allow_ = false;
  pkt_common::log_limiter limiter_{20, 1000};  // lines of one kind a second
  uint64_t too_fast_ = 0;                      // indications above the rate the period allows, dropped
  uint64_t too_many_bearers_ = 0;              // indications over max_bearers, refused
  uint64_t silent_closed_ = 0, accept_pauses_ = 0;
  bool abandon_store_ = false;             // a second stop signal came: no waiting for the store
  std::array<uint64_t, 11> lag_counts_{};  // per bound of kLagBoundsS, not cumulative
  uint64_t lag_n_ = 0;
  double lag_sum_s_ = 0, lag_max_s_ = 0;
};

// Whether a listening address is on this machine only (127.0.0.0/8).
bool is_loopback(sockaddr_in const& a);

// "ACTION:TEXT": an action number and a text under 2000 bytes.
bool parse_control(char const* s, pkt_ctrl_req_data_t* out);

}  // namespace ric

#endif
