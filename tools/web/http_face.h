#ifndef PKT_SM_WEB_HTTP_FACE_H
#define PKT_SM_WEB_HTTP_FACE_H

/*
 * The RIC's operations face over HTTP: the live page and its assets, a
 * Server-Sent Events stream behind it, /metrics for Prometheus, a JSON API
 * for queries, and control requests on demand behind a bearer token.
 *
 * It runs inside the RIC's event loop and never blocks it: libmicrohttpd in
 * its external-epoll mode, joined to the loop through one file descriptor
 * (fd(): readable means call service()). That descriptor is an epoll set of
 * the face's own holding the daemon's epoll set, a timer for the daemon's
 * timeouts and the 10 Hz tick, and the series reader's completion event.
 * Streams and answers that wait on something (a recorded series read on a
 * worker thread, an agent's control outcome) are suspended connections,
 * resumed when the answer is there. A control request is handed to the
 * source by service() once the daemon has returned, so the source never
 * runs inside the daemon's callbacks; its outcome comes back through
 * control_outcome(), keyed as the source sent it.
 *
 * Everything a client sends is bounded: connections (all and per address),
 * the header block, the body, the time a client may take to send a request,
 * and what a stream may leave unread before it is closed.
 */

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "web/web_model.h"

namespace pkt_web {

struct http_options {
  std::string listen = "127.0.0.1:8080";  // ADDR:PORT; port 0: the kernel picks
  // HTTPS with this certificate chain and key (PEM files); both or neither.
  std::string tls_cert_file, tls_key_file;
  // Serve beyond loopback without TLS: what the page, the API and a control
  // token carry travels in the clear.
  bool insecure = false;
  // The bearer token of control requests; empty: no control endpoint (404).
  std::string token;
  // The SQLite database the series endpoint reads; empty: that endpoint
  // answers 501.
  std::string db_path;
  unsigned max_connections = 64;
  unsigned max_connections_per_ip = 16;
  unsigned max_streams = 32;           // open event streams
  unsigned connection_timeout_s = 10;  // idle time, and time to send a request
  size_t max_header_bytes = 16 << 10;
  size_t max_body_bytes = 4 << 10;
  size_t max_stream_backlog = 1 << 20;  // bytes a stream may leave unread
  size_t series_max_rows = 20000;
  size_t metrics_top_bearers = 0;  // 0: no per-bearer series; at most kMaxTopBearers
  // One line per event worth logging (control requests and refusals); the
  // token never appears in it.
  std::function<void(std::string const&)> log;
};

class http_face {
 public:
  // Binds opt.listen and starts the daemon over src, which must outlive the
  // face. On failure returns nullptr and sets *err to one line.
  static std::unique_ptr<http_face> start(http_options opt, source* src, std::string* err);
  virtual ~http_face() = default;

  // Watch for readability (level-triggered) on the caller's loop.
  virtual int fd() const = 0;
  // Does what is due: the daemon's I/O and timeouts, the tick, finished
  // series reads, and the control requests that came in, handed to the
  // source. Never blocks.
  virtual void service() = 0;
  // The outcome of the control request the source sent as key: answers the
  // request that waits for it. False when the face sent no such request
  // (the outcome is someone else's). Never throws.
  virtual bool control_outcome(control_key key, control_result r) = 0;
  // Where it listens, "ip:port".
  virtual std::string address() const = 0;
};

// The token of --http-token-file: the file's first line, without its line
// end. False (and *err set, without the file's content) when it cannot be
// read, is not a usable token, or is open to other users (a group or other
// permission bit): a token anyone on the host can read guards nothing.
bool read_token_file(std::string const& path, std::string* out, std::string* err);

// The E2 port's rule for the HTTP face: beyond loopback only with TLS, or
// when told to (insecure). False with *err set to one line when opt.listen
// is not an address or the rule refuses it; *beyond_loopback says which
// (may be null).
bool check_http_listen(http_options const& opt, std::string* err, bool* beyond_loopback = nullptr);

// The decimation of the live view: one point per node (and per watched
// bearer) per tick, and at most kHistoryPoints of them kept per chart, by the
// server and by the page alike.
constexpr int kTickMs = 100;
constexpr size_t kHistoryPoints = 600;
// A stream carries the view its page shows, not the whole RIC: the totals,
// one page of kPageRows nodes of those matching its search (nq=), busiest
// first, at its page (page=), and the points and history of at most
// kChartNodes of them, the busiest of its rows, chosen again at most every
// kChartRefreshMs so that two nodes trading places do not tear charts down
// and up. What a stream costs per tick is thereby the same with 12 nodes or
// 16,000.
constexpr size_t kPageRows = 50;
constexpr size_t kChartNodes = 12;
constexpr int64_t kChartRefreshMs = 5000;

}  // namespace pkt_web

#endif
