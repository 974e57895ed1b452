#ifndef PKT_SM_RIC_SERVER_H
#define PKT_SM_RIC_SERVER_H

/*
 * The RIC host's network side: the listening socket, one connection and one
 * RIC session per agent, the store the decoded indications go to, the live
 * statistics and view, and the stop sequence. One thread, one loop; the
 * store and the view write on threads of their own.
 *
 * Everything a peer sends is hostile until checked: a PDU that breaks the
 * framing or passes a cap, a message out of order, a setup without RAN
 * function 149, or an indication the RIC face refuses closes that
 * connection alone (after the answer the session gives, if any), with one
 * log line, and nothing of it is recorded. Before its E2 setup completes a
 * connection may hold a small PDU only, and must complete it within the
 * setup timeout; all connections' unfinished input shares one budget.
 *
 * Stop (SIGINT, SIGTERM): the listener closes, every session deletes its
 * subscription and closes when answered or after a bound, what arrives
 * meanwhile is recorded, the store is flushed, and the summary printed.
 */

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "e2/capture.h"
#include "e2/connection.h"
#include "e2/live_stats.h"
#include "e2/loop.h"
#include "e2/session/ric_session.h"
#include "e2/transport.h"
#include "ric/ric_view.h"
#include "store/sample_store.h"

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
  int64_t setup_timeout_ms = 5000;
  int64_t stop_timeout_ms = 2000;
  std::string pcap;
  pkt_store::store_options store;
};

class server {
 public:
  server(settings s, e2io::transport t, sockaddr_in at, sm_ric_t const* face,
         std::unique_ptr<pkt_store::sample_store> store, e2io::capture* cap);
  ~server();
  // Serves until a stop signal and the stop sequence are done. False when
  // it could not start (a line was logged).
  bool run();

 private:
  struct peer;
  struct node_totals {
    std::string address;
    bool connected = false;
    bool control_sent = false;
    uint64_t indications = 0, samples = 0, outcomes = 0;
  };

  void accept_all();
  void pause_accepting();
  void on_event(peer& p, uint32_t events);
  void on_readable(peer& p);
  void apply(peer& p, e2sess::ric_output& out);
  void flush(peer& p);
  void arm_deadline(peer& p);
  void close_peer(peer& p, std::string const& why, bool refused);
  e2sess::setup_answer admit(peer& p, e2ap::e2setup_request const& req, std::string const& node);
  void indication(peer& p, e2sess::decoded_indication&& ind);
  void tick();
  void begin_stop();
  void finish_if_stopped();
  void summary();

  settings s_;
  e2io::transport transport_;
  sockaddr_in at_;
  sm_ric_t const* face_;
  std::unique_ptr<pkt_store::sample_store> store_;
  e2io::capture* cap_;

  e2io::loop loop_;
  e2io::memory_budget budget_;
  e2io::live_stats live_;
  std::unique_ptr<view_writer> view_;
  int listen_ = -1;
  std::string listen_name_;
  bool accepting_paused_ = false;
  bool stopping_ = false;
  bool failure_logged_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::unique_ptr<peer>> peers_;
  std::map<std::string, node_totals> nodes_;
  e2sess::ric_output out_;
  int64_t start_ms_ = 0;
  uint64_t refused_ = 0, closed_ = 0, turned_away_ = 0;
  e2io::loop::timer_id stop_bound_ = 0;
};

// "ACTION:TEXT": an action number and a text under 2000 bytes.
bool parse_control(char const* s, pkt_ctrl_req_data_t* out);

}  // namespace ric

#endif
