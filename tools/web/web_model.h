#ifndef PKT_SM_WEB_MODEL_H
#define PKT_SM_WEB_MODEL_H

/*
 * What the RIC's operations face reads from the RIC: plain values, copied out
 * at the moment they are asked for, so that nothing the face holds points
 * into the RIC's own state.
 *
 * Threads: every member of source is called on the RIC's loop thread only
 * (the face runs its HTTP daemon from that loop), so a source needs no lock.
 *
 * Byte totals are cumulative and count only intervals that make a sample
 * (tools/common/counter_rate.h): a counter reset or a gap adds nothing to
 * them and one to `gaps` instead. Rates over any window are differences of
 * these totals, and a window whose `gaps` moved is no sample at all.
 */

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sm/pkt_sm/ie/pkt_data_ie.h"

namespace pkt_web {

// The latest sample of one radio bearer.
struct bearer_sample {
  uint32_t rnti = 0;
  uint8_t rbid = 0;
  int64_t tstamp_ms = 0;                          // the RAN's time stamp of the latest indication
  pkt_radio_bearer_stats_t last{};                // every counter as the RAN last reported it
  uint64_t dl_bytes = 0;                          // txpdu_bytes over every interval that made a sample
  uint64_t ul_bytes = 0;                          // rxpdu_bytes, likewise
  uint64_t gaps = 0;                              // intervals that did not (reset, gap, time not moving)
  double dl_bytes_per_s = 0, ul_bytes_per_s = 0;  // bytes/s over the latest interval that made a sample
};

struct node_summary {
  std::string id;
  std::string address;  // the peer as "ip:port"
  bool connected = false;
  // Connected but silent past the RIC's stale bound (--stale-periods): the
  // connection holds, the node reports nothing.
  bool stale = false;
  uint32_t bearers = 0;                           // in the latest indication
  uint64_t txbuf_bytes = 0, rxbuf_bytes = 0;      // buffer occupancy summed over those bearers
  uint64_t indications = 0, samples = 0;          // received since the RIC started
  uint64_t stored = 0, dropped = 0;               // the store's account of the samples
  uint64_t dl_bytes = 0, ul_bytes = 0, gaps = 0;  // as in bearer_sample, summed over bearers
  int64_t last_indication_ms = 0;                 // wall clock of the latest indication, 0 before the first
  int64_t last_tstamp_ms = 0;                     // the RAN's time stamp in it
};

// "up", "stale" or "down", as the page, the API and the terminal view name it.
inline char const* node_state_name(node_summary const& n) { return !n.connected ? "down" : n.stale ? "stale" : "up"; }

// Commit latency as Prometheus histograms count it: cumulative counts at each
// upper bound (seconds, ascending), the +Inf bucket being `count`.
struct latency_histogram {
  std::vector<std::pair<double, uint64_t>> buckets;
  double sum_s = 0;
  uint64_t count = 0;
};

struct pipeline_summary {
  std::string listen, transport;
  int64_t uptime_ms = 0;
  uint64_t connections = 0;               // agent connections open now
  uint64_t refused_connections = 0;       // closed for what they sent, or over the connection limit
  uint64_t indications = 0, samples = 0;  // received
  uint64_t stored = 0, queued = 0;
  std::vector<std::pair<std::string, uint64_t>> dropped_by_cause;
  uint64_t store_errors = 0;
  bool store_failed = false;    // recording stopped
  bool store_retrying = false;  // a write failed and is being retried: nothing is being recorded now
  std::string store_state;      // "recording", "stopped: <error>", ...
  double latency_p50_ms = 0, latency_p99_ms = 0;
  std::optional<latency_histogram> latency;  // when the store keeps one
  // How late the RIC's event loop ran a timer due at a fixed rate: how long
  // any event (an agent's bytes, an HTTP request) waited behind other work.
  std::optional<latency_histogram> loop_lag;
  double loop_lag_max_s = 0;
  uint64_t http_internal_errors = 0;  // the face's: requests a handler failed, answered 500
  uint64_t http_connections_cut = 0;  // the face's: closed for a late request or to make room
  uint64_t dropped() const
  {
    uint64_t n = 0;
    for (auto const& [cause, v] : dropped_by_cause) n += v;
    return n;
  }
};

struct overview {
  int64_t wall_ms = 0;
  pipeline_summary pipeline;
  std::vector<node_summary> nodes;  // sorted by id
};

// How a control request ended, as the face reports it to its client.
struct control_result {
  // timed_out: the RIC's session gave up waiting for the agent's answer.
  enum class kind { acknowledged, failed, timed_out, gone } what = kind::failed;
  std::string detail;  // one line: the outcome, or why it failed
};

enum class control_submit { sent, unknown_node, not_connected, busy };

// A control request from submit to outcome, the one key both sides know it
// by: the connection it went out on (the source's id for it) and the E2
// session's ticket.
struct control_key {
  uint64_t link = 0, ticket = 0;
  friend bool operator<(control_key const& a, control_key const& b)
  {
    return a.link != b.link ? a.link < b.link : a.ticket < b.ticket;
  }
  friend bool operator==(control_key const& a, control_key const& b) = default;
};

// What submitting a control came to. On `sent` with no outcome yet, the
// outcome follows once, later, through http_face::control_outcome(key) (the
// agent's answer, the session's time-out, or the connection's end); an
// outcome the submit itself settled (refused before anything was sent) is
// handed back at once.
struct control_sent {
  control_submit what = control_submit::sent;
  control_key key;
  std::optional<control_result> at_once;
};

// Control requests of the face that may wait for one node's answers at once;
// the face answers 503 beyond.
constexpr size_t kMaxControlsWaiting = 16;

class source {
 public:
  virtual ~source() = default;
  virtual overview now() = 0;
  // Every bearer of a node's latest indication; false for a node never seen.
  virtual bool bearers(std::string_view node, std::vector<bearer_sample>* out) = 0;
  // One bearer's latest sample; false when the node or the bearer is unknown.
  virtual bool bearer(std::string_view node, uint32_t rnti, uint8_t rbid, bearer_sample* out) = 0;
  // Sends msg to the node. The face calls it from its service(), never from
  // inside the daemon's callbacks, so a source may run its own output
  // (sessions, sockets) from here. The wait is bounded by the source (the
  // E2 session's answer timeout): the face keeps no timer of its own.
  virtual control_sent control(std::string_view node, pkt_ctrl_msg_t const& msg) = 0;
};

}  // namespace pkt_web

#endif
