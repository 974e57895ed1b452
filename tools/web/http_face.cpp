#include "web/http_face.h"

#include <arpa/inet.h>
#include <errno.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <deque>
#include <list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "common/clock.h"
#include "common/log_limit.h"
#include "common/regular_file.h"
#include "common/rnti_text.h"
#include "store/sample_schema.h"
#include "web/metrics_format.h"
#include "web/series_reader.h"
#include "common/escaped_text.h"
#include "web/text_guard.h"
#include "web/web_assets.h"

namespace pkt_web {

namespace {

using json = nlohmann::json;

// Equal length and equal bytes, in time that depends on the lengths only.
bool same_secret(std::string_view a, std::string_view b)
{
  size_t const n = std::max(a.size(), b.size());
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char const x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char const y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

bool parse_u64_text(std::string_view s, uint64_t max, uint64_t* out)
{
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t const d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool parse_i64_text(std::string_view s, int64_t* out)
{
  bool neg = !s.empty() && s[0] == '-';
  uint64_t v = 0;
  if (!parse_u64_text(neg ? s.substr(1) : s, uint64_t{INT64_MAX}, &v)) return false;
  *out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

// Every answer is written through here. Client text is checked at the
// boundary, so nothing should be left to replace; should anything slip
// through, a replacement character beats an exception on the loop.
std::string to_text(json const& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A rate for JSON, in whole units (bits/s): null where there is no sample.
json rate_json(std::optional<double> v) { return v ? json(std::round(*v)) : json(nullptr); }

// What one request is waiting for or gathering, from its first call into
// the handler to the daemon's completion notice, which frees it.
struct request {
  enum class kind { plain, control, series } what = kind::plain;
  bool checked = false;  // the URL and the query passed the boundary's checks
  bool refused = false;  // answered at the boundary; later calls only drop the body
  bool started = false;
  std::string body;
  bool too_big = false;
  // An answer prepared while the connection was suspended.
  bool suspended = false;
  bool ready = false;
  unsigned status = 0;
  std::string reply;
  uint64_t wait_id = 0;
  int64_t deadline_ms = 0;
  MHD_Connection* conn = nullptr;
  std::string peer, node;
  uint32_t action = 0;
  size_t text_len = 0;
};

class face;

// One TCP connection of the daemon's, from its accept to its close. A
// request must arrive whole within the face's time limit, counted from the
// accept or from the end of the connection's previous request, however
// slowly it trickles in: the daemon's own timeout is an idle timeout, which
// every byte restarts. A connection that is being answered (a stream, a
// wait for a series or a control outcome) is out of that count; those have
// deadlines of their own.
struct conn {
  MHD_Connection* c = nullptr;
  int fd = -1;
  int64_t since_ms = 0;
  bool answering = false;
  bool cut = false;  // shut down by the face; the daemon closes it next
};

// One open event stream. Owned by the daemon's response (freed through its
// free callback); the face keeps a pointer while it lives.
struct stream {
  face* f = nullptr;
  MHD_Connection* conn = nullptr;
  std::string node, q;
  // The node table's view: a search over node ids (lower case), a page.
  std::string nq;
  size_t page = 0;
  std::vector<std::string> charted;  // node ids whose points the stream carries, busiest first
  int64_t charted_at = 0;            // monotonic clock of the last change to them
  bool watch_bearer = false;
  uint32_t rnti = 0;
  uint8_t rbid = 0;
  std::string out;  // pending bytes, out_at of them already sent
  size_t out_at = 0;
  // What of the opening (the table and the history) is not sent yet. It is
  // owed in full, outside the backlog bound, which is for what piles up
  // behind a reader that stopped; nothing is added until it is out.
  size_t opening_left = 0;
  bool suspended = false;
  bool closing = false;
  bool have_prev = false;
  bearer_sample prev{};
  int64_t prev_ms = 0;
};

// Per node, the totals of recent ticks and the chart's points.
struct node_history {
  struct raw {
    int64_t tstamp_ms;  // the RAN's time of the node's latest indication at that tick
    uint64_t dl, ul, gaps, indications;
  };
  std::deque<raw> recent;  // the last second of ticks, and one more
  struct point {
    int64_t wall_ms;
    std::optional<double> dl, ul;  // bit/s over the tick
  };
  std::deque<point> points;  // at most kHistoryPoints
  double dl_1s = 0, ul_1s = 0, inds_1s = 0;
  bool seen = false;
};

class face final : public http_face {
 public:
  face(http_options o, source* src) : opt_(std::move(o)), src_(src) {}
  ~face() override;
  bool open(std::string* err);

  int fd() const override { return ep_; }
  void service() override;
  std::string address() const override { return address_; }
  void serve();

  // The daemon's callbacks.
  MHD_Result on_request(MHD_Connection* c, char const* url, char const* method, char const* upload, size_t* upload_size,
                        void** cls);
  void on_completed(void** cls);
  void on_connection(MHD_Connection* c, void** socket_cls, bool started);
  ssize_t on_stream_read(stream* s, char* buf, size_t max);
  void on_stream_free(stream* s);

 private:
  MHD_Result reply(MHD_Connection* c, unsigned status, std::string body, char const* type);
  MHD_Result reply_json(MHD_Connection* c, unsigned status, json const& j)
  {
    return reply(c, status, to_text(j), "application/json");
  }
  MHD_Result error(MHD_Connection* c, unsigned status, std::string const& why)
  {
    return reply_json(c, status, json{{"error", why}});
  }
  MHD_Result start_stream(MHD_Connection* c);
  MHD_Result on_control(MHD_Connection* c, request* r, std::string const& node, char const* upload,
                        size_t* upload_size);
  MHD_Result on_series(MHD_Connection* c, request* r, std::string const& node, std::string_view rest);
  void finish_wait(uint64_t id, unsigned status, std::string body);
  void tick();
  json nodes_json(overview const& ov);
  json node_json(node_summary const& n, int64_t wall_ms) const;
  // The overview as this tick ranks it, shared by every stream's view.
  void rank_view(overview ov);
  std::string view_events(stream* s, bool opening);
  json history_json(std::vector<std::string> const& ids) const;
  static json pipeline_json(pipeline_summary const& p);
  json bearers_json(std::string const& node, std::string_view q, size_t limit, size_t* total);
  std::string metrics_page();
  void arm_timer(int64_t now_mono);
  // The connection a request came on, and marking it as being answered.
  conn* conn_of(MHD_Connection* c) const;
  void answering(MHD_Connection* c);
  void cut(conn& k, char const* why);
  void enforce_request_deadlines(int64_t now);
  void log(std::string const& line) const
  {
    if (opt_.log) opt_.log(line);
  }
  // Lines a client can make the face write at will: a few a second of each
  // kind, the rest counted (tools/common/log_limit.h).
  void log_limited(char const* kind, std::string const& line);
  void log_refused(request const* r, std::string const& why);

 public:
  // The edge's last line: whatever a handler threw becomes a 500, counted,
  // and a rate-limited log line; the loop never sees it.
  MHD_Result internal_error(MHD_Connection* c, char const* what) noexcept;
  void internal_error_off_request(char const* where, char const* what) noexcept;

 private:

  http_options opt_;
  source* src_;
  MHD_Daemon* d_ = nullptr;
  int listen_fd_ = -1, ep_ = -1, timer_ = -1;
  std::string address_;
  std::string tls_cert_, tls_key_;  // PEM; the key is wiped once the daemon has it
  std::unique_ptr<series_reader> reader_;
  std::list<stream*> streams_;
  std::list<conn> conns_;  // every connection the daemon holds
  std::map<uint64_t, request*> waits_;  // suspended requests by wait id
  uint64_t next_wait_ = 1;
  std::map<std::string, node_history, std::less<>> hist_;
  int64_t next_tick_ = 0;
  uint64_t ticks_ = 0;
  // The views' overview, ranked busiest first, as of tick view_tick_.
  overview view_ov_;
  json view_pipeline_;
  std::vector<uint32_t> view_order_;  // indices into view_ov_.nodes
  size_t view_up_ = 0, view_stale_ = 0;
  uint64_t view_tick_ = UINT64_MAX;
  bool stopping_ = false;
  pkt_common::log_limiter limiter_{10, 1000};
  uint64_t internal_errors_ = 0;
  uint64_t cut_ = 0;  // connections shut for the request deadline or to make room
  // Callbacks handed to the source hold a weak reference: one that runs
  // after the face is gone does nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

std::string peer_of(MHD_Connection* c)
{
  MHD_ConnectionInfo const* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (ci == nullptr || ci->client_addr == nullptr || ci->client_addr->sa_family != AF_INET) return "?";
  sockaddr_in a;
  memcpy(&a, ci->client_addr, sizeof(a));
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// The daemon's C callbacks. Nothing may unwind through the daemon's frames:
// each catches here.
MHD_Result request_cb(void* cls, MHD_Connection* c, char const* url, char const* method, char const*,
                      char const* upload, size_t* upload_size, void** req_cls)
{
  face* f = static_cast<face*>(cls);
  try {
    return f->on_request(c, url, method, upload, upload_size, req_cls);
  } catch (std::exception const& e) {
    return f->internal_error(c, e.what());
  } catch (...) {
    return f->internal_error(c, "an unknown exception");
  }
}

void completed_cb(void* cls, MHD_Connection*, void** req_cls, MHD_RequestTerminationCode)
{
  static_cast<face*>(cls)->on_completed(req_cls);
}

void connection_cb(void* cls, MHD_Connection* c, void** socket_cls, MHD_ConnectionNotificationCode toe)
{
  face* f = static_cast<face*>(cls);
  try {
    f->on_connection(c, socket_cls, toe == MHD_CONNECTION_NOTIFY_STARTED);
  } catch (std::exception const& e) {
    f->internal_error_off_request("a connection's notice", e.what());
  }
}

ssize_t stream_read_cb(void* cls, uint64_t, char* buf, size_t max)
{
  stream* s = static_cast<stream*>(cls);
  try {
    return s->f->on_stream_read(s, buf, max);
  } catch (std::exception const& e) {
    s->f->internal_error_off_request("an event stream", e.what());
  } catch (...) {
    s->f->internal_error_off_request("an event stream", "an unknown exception");
  }
  return MHD_CONTENT_READER_END_WITH_ERROR;
}

// The query's values, checked before any handler sees them.
MHD_Result check_arg(void* cls, MHD_ValueKind, char const* key, char const* value)
{
  bool* ok = static_cast<bool*>(cls);
  if (!valid_utf8(key) || (value != nullptr && !valid_utf8(value))) {
    *ok = false;
    return MHD_NO;
  }
  return MHD_YES;
}

void stream_free_cb(void* cls)
{
  stream* s = static_cast<stream*>(cls);
  s->f->on_stream_free(s);
}

bool parse_listen(std::string const& s, sockaddr_in* out, std::string* err)
{
  // "PORT" or ":PORT" listen on loopback; "ADDR:PORT" where named.
  std::string host = "127.0.0.1", port = s;
  size_t const colon = s.rfind(':');
  if (colon != std::string::npos) {
    if (colon > 0) host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  uint64_t p = 0;
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  if (!parse_u64_text(port, 65535, &p) || inet_pton(AF_INET, host.c_str(), &out->sin_addr) != 1) {
    *err = "--http: '" + s + "' is not ADDR:PORT (numeric IPv4, port 0 to 65535)";
    return false;
  }
  out->sin_port = htons(static_cast<uint16_t>(p));
  return true;
}

// A PEM file for the daemon, whole; at most 1 MiB.
bool read_pem(std::string const& path, std::string* out, std::string* err)
{
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) {
    *err = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  out->clear();
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0 && out->size() <= (size_t{1} << 20)) out->append(buf, n);
  bool const failed = ferror(f) != 0;
  fclose(f);
  explicit_bzero(buf, sizeof(buf));
  if (failed || out->size() > (size_t{1} << 20) || out->find("-----BEGIN ") == std::string::npos) {
    explicit_bzero(out->data(), out->size());
    out->clear();
    *err = path + ": not a PEM file";
    return false;
  }
  return true;
}

bool face::open(std::string* err)
{
  sockaddr_in at{};
  if (!parse_listen(opt_.listen, &at, err) || !check_http_listen(opt_, err)) return false;
  bool const tls = !opt_.tls_cert_file.empty();
  if (tls) {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
      *err = "--http-tls-cert: this libmicrohttpd was built without TLS";
      return false;
    }
    if (!read_pem(opt_.tls_cert_file, &tls_cert_, err) || !read_pem(opt_.tls_key_file, &tls_key_, err)) return false;
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int const one = 1;
  if (listen_fd_ < 0 || setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      bind(listen_fd_, reinterpret_cast<sockaddr const*>(&at), sizeof(at)) != 0 || ::listen(listen_fd_, 64) != 0) {
    *err = "cannot listen for HTTP on " + opt_.listen + ": " + strerror(errno);
    return false;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof(bound);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &bound.sin_addr, ip, sizeof(ip));
  address_ = std::string(ip) + ":" + std::to_string(ntohs(bound.sin_port));

  opt_.metrics_top_bearers = std::min(opt_.metrics_top_bearers, kMaxTopBearers);
  if (!opt_.db_path.empty()) {
    reader_ = std::make_unique<series_reader>(opt_.db_path, opt_.series_max_rows, 8);
    if (!reader_->ok()) {
      *err = std::string("cannot start the series reader: ") + strerror(errno);
      return false;
    }
  }
  // No internal thread: the daemon only ever runs from service(), on the
  // caller's loop thread. The daemon owns the listening socket from here.
  // With TLS the daemon is given the PEM texts (GnuTLS underneath; TLS 1.2
  // and 1.3 by its default priorities, which refuse what is broken).
  MHD_OptionItem const tls_opts[] = {
      {tls ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, 0, const_cast<char*>(tls_cert_.c_str())},
      {tls ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, 0, const_cast<char*>(tls_key_.c_str())},
      {MHD_OPTION_END, 0, nullptr},
  };
  d_ = MHD_start_daemon(MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | (tls ? MHD_USE_TLS : 0), 0, nullptr, nullptr,
                        &request_cb, this, MHD_OPTION_LISTEN_SOCKET, listen_fd_, MHD_OPTION_CONNECTION_LIMIT,
                        opt_.max_connections + 1, MHD_OPTION_PER_IP_CONNECTION_LIMIT, opt_.max_connections_per_ip,
                        MHD_OPTION_CONNECTION_TIMEOUT, opt_.connection_timeout_s, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                        opt_.max_header_bytes, MHD_OPTION_NOTIFY_COMPLETED, &completed_cb, this,
                        MHD_OPTION_NOTIFY_CONNECTION, &connection_cb, this, MHD_OPTION_ARRAY, tls_opts, MHD_OPTION_END);
  // The key is the daemon's now.
  explicit_bzero(tls_key_.data(), tls_key_.size());
  tls_key_.clear();
  if (d_ == nullptr) {
    *err = "cannot start the HTTP daemon on " + address_ +
           (tls ? " (is " + opt_.tls_key_file + " the key of " + opt_.tls_cert_file + "?)" : std::string());
    return false;
  }
  listen_fd_ = -1;
  MHD_DaemonInfo const* di = MHD_get_daemon_info(d_, MHD_DAEMON_INFO_EPOLL_FD);
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (di == nullptr || ep_ < 0 || timer_ < 0) {
    *err = std::string("cannot set the HTTP face's loop up: ") + strerror(errno);
    return false;
  }
  int const fds[] = {di->epoll_fd, timer_, reader_ ? reader_->done_fd() : -1};
  for (int f : fds) {
    if (f < 0) continue;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = f;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, f, &e) != 0) {
      *err = std::string("cannot set the HTTP face's loop up: ") + strerror(errno);
      return false;
    }
  }
  next_tick_ = pkt_common::monotonic_ms();
  arm_timer(next_tick_);
  return true;
}

face::~face()
{
  if (d_ != nullptr) {
    // The daemon refuses to stop over suspended connections: end every stream
    // and answer every wait, let it send those, then stop.
    stopping_ = true;
    for (stream* s : streams_) {
      s->closing = true;
      if (s->suspended) {
        s->suspended = false;
        MHD_resume_connection(s->conn);
      }
    }
    std::vector<uint64_t> ids;
    for (auto const& [id, r] : waits_) ids.push_back(id);
    for (uint64_t id : ids) finish_wait(id, 503, to_text(json{{"error", "the RIC is stopping"}}));
    for (int i = 0; i < 4; ++i) MHD_run(d_);
    MHD_stop_daemon(d_);
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  if (timer_ >= 0) close(timer_);
  if (ep_ >= 0) close(ep_);
}

void face::arm_timer(int64_t now)
{
  int64_t wait = std::max<int64_t>(next_tick_ - now, 1);
  MHD_UNSIGNED_LONG_LONG t = 0;
  if (MHD_get_timeout(d_, &t) == MHD_YES) wait = std::min<int64_t>(wait, std::max<int64_t>(static_cast<int64_t>(t), 1));
  for (auto const& [id, r] : waits_) wait = std::min<int64_t>(wait, std::max<int64_t>(r->deadline_ms - now, 1));
  itimerspec its{};
  its.it_value.tv_sec = static_cast<time_t>(wait / 1000);
  its.it_value.tv_nsec = static_cast<long>((wait % 1000) * 1000000);
  timerfd_settime(timer_, 0, &its, nullptr);
}

void face::service()
{
  try {
    serve();
  } catch (std::exception const& e) {
    internal_error_off_request("the face's service", e.what());
  } catch (...) {
    internal_error_off_request("the face's service", "an unknown exception");
  }
  // Whatever happened above, the daemon runs and the timer is armed again,
  // or the face would fall silent.
  MHD_run(d_);
  arm_timer(pkt_common::monotonic_ms());
}

void face::serve()
{
  uint64_t x;
  while (read(timer_, &x, sizeof(x)) == static_cast<ssize_t>(sizeof(x))) {
  }
  int64_t const now = pkt_common::monotonic_ms();
  for (auto const& [kind, count] : limiter_.due(now))
    log("http: " + std::to_string(count) + " more " + kind + " lines suppressed");
  enforce_request_deadlines(now);
  if (now >= next_tick_) {
    tick();
    // A loop that fell behind skips ticks rather than bunching them.
    next_tick_ += kTickMs;
    if (next_tick_ <= now) next_tick_ = now + kTickMs;
  }
  if (reader_) {
    for (series_answer& a : reader_->take())
      finish_wait(a.id, a.ok ? 200 : a.unknown_node ? 404 : 500,
                  a.ok ? std::move(a.body) : to_text(json{{"error", a.body}}));
  }
  std::vector<uint64_t> expired;
  for (auto const& [id, r] : waits_)
    if (r->deadline_ms <= now) expired.push_back(id);
  for (uint64_t id : expired) {
    request* r = waits_[id];
    if (r->what == request::kind::control)
      log("http: control from " + r->peer + " to node " + pkt_common::escaped_text(r->node) + " (action " +
          std::to_string(r->action) + "): no answer within " + std::to_string(opt_.control_timeout_ms) + " ms");
    finish_wait(id, 504, to_text(json{{"error", "no answer in time"}, {"timeout_ms", opt_.control_timeout_ms}}));
  }
}

void face::finish_wait(uint64_t id, unsigned status, std::string body)
{
  auto it = waits_.find(id);
  if (it == waits_.end()) return;  // answered already (timed out) or the client went away
  request* r = it->second;
  waits_.erase(it);
  r->ready = true;
  r->status = status;
  r->reply = std::move(body);
  if (r->suspended) {
    r->suspended = false;
    // The handler runs again for this connection and queues the reply.
    MHD_resume_connection(r->conn);
  }
}

MHD_Result face::reply(MHD_Connection* c, unsigned status, std::string body, char const* type)
{
  MHD_Response* resp = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  if (resp == nullptr) return MHD_NO;
  MHD_add_response_header(resp, "Content-Type", type);
  MHD_add_response_header(resp, "Cache-Control", "no-store");
  MHD_add_response_header(resp, "X-Content-Type-Options", "nosniff");
  if (status == 401) MHD_add_response_header(resp, "WWW-Authenticate", "Bearer");
  MHD_Result const r = MHD_queue_response(c, status, resp);
  MHD_destroy_response(resp);
  return r;
}

// Splits "/api/nodes/<id><suffix>" where suffix is one of the routes below;
// the node id is whatever lies between, slashes included.
bool node_route(std::string_view path, std::string_view suffix, std::string* node)
{
  constexpr std::string_view prefix = "/api/nodes/";
  if (path.size() <= prefix.size() + suffix.size() || path.substr(0, prefix.size()) != prefix) return false;
  if (path.substr(path.size() - suffix.size()) != suffix) return false;
  *node = std::string(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
  return true;
}

void face::log_limited(char const* kind, std::string const& line)
{
  uint64_t held = 0;
  if (!limiter_.allow(kind, pkt_common::monotonic_ms(), &held)) return;
  log(held == 0 ? line : line + " (and " + std::to_string(held) + " more like it suppressed)");
}

void face::log_refused(request const* r, std::string const& why)
{
  log_limited("control refused",
              "http: control from " + r->peer + " to node " + pkt_common::escaped_text(r->node) + " refused: " + why);
}

MHD_Result face::internal_error(MHD_Connection* c, char const* what) noexcept
{
  try {
    internal_error_off_request("a request", what);
    return error(c, 500, "internal error");
  } catch (...) {
    return MHD_NO;  // the daemon closes the connection
  }
}

void face::internal_error_off_request(char const* where, char const* what) noexcept
{
  ++internal_errors_;
  try {
    log_limited("internal error", std::string("http: internal error in ") + where + ": " + pkt_common::escaped_text(what, 200));
  } catch (...) {
  }
}

MHD_Result face::on_request(MHD_Connection* c, char const* url, char const* method, char const* upload,
                            size_t* upload_size, void** cls)
{
  request* r = static_cast<request*>(*cls);
  if (r == nullptr) {
    r = new request;
    r->conn = c;
    *cls = r;
  }
  if (r->ready) return reply(c, r->status, std::move(r->reply), "application/json");
  std::string_view const path(url), m(method);
  if (r->refused) {
    *upload_size = 0;
    return MHD_YES;
  }
  if (!r->checked) {
    // Node ids, searches and times come from here into answers and logs:
    // bytes that are not text are refused before anything is built of them.
    r->checked = true;
    bool ok = valid_utf8(path);
    if (ok) MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, &check_arg, &ok);
    if (!ok) {
      r->refused = true;
      log_limited("bad request", "http: request from " + peer_of(c) + " refused: not UTF-8: " + pkt_common::escaped_text(path));
      return error(c, 400, "the path or the query is not valid UTF-8");
    }
  }
  std::string node;

  if (node_route(path, "/control", &node)) {
    if (m != "POST") return error(c, 405, "control takes POST");
    return on_control(c, r, node, upload, upload_size);
  }
  // Nothing else takes a body; one that comes is read and dropped.
  if (*upload_size != 0) {
    *upload_size = 0;
    return MHD_YES;
  }
  if (r->started) return MHD_YES;
  r->started = true;
  if (m != "GET" && m != "HEAD") return error(c, 405, "only GET here");
  if (stopping_) return error(c, 503, "the RIC is stopping");

  if (web_asset const* a = find_web_asset(path)) {
    MHD_Response* resp = MHD_create_response_from_buffer(a->size, const_cast<unsigned char*>(a->data),
                                                         MHD_RESPMEM_PERSISTENT);
    if (resp == nullptr) return MHD_NO;
    MHD_add_response_header(resp, "Content-Type", a->content_type);
    MHD_add_response_header(resp, "Cache-Control", "no-cache");
    MHD_add_response_header(resp, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(resp, "Content-Security-Policy",
                            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
    MHD_Result const res = MHD_queue_response(c, 200, resp);
    MHD_destroy_response(resp);
    return res;
  }
  if (path == "/events") return start_stream(c);
  if (path == "/metrics") return reply(c, 200, metrics_page(), "text/plain; version=0.0.4; charset=utf-8");
  if (path == "/api/nodes") {
    overview const ov = src_->now();
    return reply_json(c, 200, json{{"t", ov.wall_ms}, {"nodes", nodes_json(ov)}});
  }
  if (node_route(path, "/bearers", &node)) {
    std::vector<bearer_sample> v;
    if (!src_->bearers(node, &v)) return error(c, 404, "unknown node");
    json arr = json::array();
    for (bearer_sample const& b : v) {
      json counters = json::object();
#define PKT_WEB_COUNTER_(f) counters[#f] = b.last.f;
      PKT_SAMPLE_COUNTERS(PKT_WEB_COUNTER_)
#undef PKT_WEB_COUNTER_
      arr.push_back({{"rnti", b.rnti}, {"rbid", b.rbid}, {"mode", b.last.mode}, {"tstamp", b.tstamp_ms},
                     {"dl_bits_per_s", b.dl_bytes_per_s * 8}, {"ul_bits_per_s", b.ul_bytes_per_s * 8},
                     {"gaps", b.gaps}, {"counters", std::move(counters)}});
    }
    return reply_json(c, 200, json{{"node", node}, {"bearers", std::move(arr)}});
  }
  // /api/nodes/<id>/bearers/<rnti>/<rbid>/series
  if (node_route(path, "/series", &node)) {
    size_t const b = node.rfind("/bearers/");
    if (b != std::string::npos) {
      std::string const rest = node.substr(b + 9);
      node.resize(b);
      return on_series(c, r, node, rest);
    }
  }
  return error(c, 404, "no such page");
}

MHD_Result face::on_control(MHD_Connection* c, request* r, std::string const& node, char const* upload,
                            size_t* upload_size)
{
  if (!r->started) {
    r->started = true;
    r->what = request::kind::control;
    r->peer = peer_of(c);
    r->node = node;
    if (opt_.token.empty()) return error(c, 404, "control is off: the RIC runs without --http-token-file");
    char const* auth = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Authorization");
    std::string_view const a = auth != nullptr ? auth : "";
    if (a.substr(0, 7) != "Bearer ") {
      log_limited("control refused", "http: control from " + r->peer + " refused: no bearer token");
      return error(c, 401, "a bearer token is required");
    }
    if (!same_secret(a.substr(7), opt_.token)) {
      log_limited("control refused", "http: control from " + r->peer + " refused: wrong token");
      return error(c, 403, "wrong token");
    }
    char const* cl = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
    uint64_t n = 0;
    if (cl != nullptr && (!parse_u64_text(cl, UINT64_MAX, &n) || n > opt_.max_body_bytes)) {
      log_refused(r, "body over " + std::to_string(opt_.max_body_bytes) + " bytes");
      return error(c, 413, "body over " + std::to_string(opt_.max_body_bytes) + " bytes");
    }
    return MHD_YES;
  }
  if (*upload_size != 0) {
    if (r->body.size() + *upload_size > opt_.max_body_bytes)
      r->too_big = true;
    else
      r->body.append(upload, *upload_size);
    *upload_size = 0;
    return MHD_YES;
  }
  if (r->suspended || r->wait_id != 0) return MHD_YES;
  if (r->too_big) {
    log_refused(r, "body over " + std::to_string(opt_.max_body_bytes) + " bytes");
    return error(c, 413, "body over " + std::to_string(opt_.max_body_bytes) + " bytes");
  }
  // A key given twice would leave it to the parser which one counts: such a
  // body is refused, whatever its values.
  std::vector<std::set<std::string>> keys;
  bool twice = false;
  json::parser_callback_t const seen = [&](int, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (ev == json::parse_event_t::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (ev == json::parse_event_t::key && !keys.empty() && parsed.is_string()) {
      if (!keys.back().insert(parsed.get<std::string>()).second) twice = true;
    }
    return true;
  };
  json const j = json::parse(r->body, seen, false);
  pkt_ctrl_msg_t msg{};
  std::string why;
  if (j.is_discarded() || !j.is_object()) {
    why = "the body is not a JSON object";
  } else if (twice) {
    why = "the body names a key twice";
  } else if (!j.contains("action") || !j["action"].is_number_unsigned() || j["action"].get<uint64_t>() > UINT32_MAX) {
    why = "\"action\" must be an integer from 0 to 4294967295";
  } else if (!j.contains("text") || !j["text"].is_string()) {
    why = "\"text\" must be a string";
  } else {
    std::string const& text = j["text"].get_ref<std::string const&>();
    if (text.size() >= sizeof(msg.pkt) || text.find('\0') != std::string::npos) {
      why = "\"text\" must be under " + std::to_string(sizeof(msg.pkt)) + " bytes, without NUL";
    } else {
      msg.action = j["action"].get<uint32_t>();
      memcpy(msg.pkt, text.data(), text.size());
      r->action = msg.action;
      r->text_len = text.size();
    }
  }
  if (!why.empty()) {
    log_refused(r, why);
    return error(c, 400, why);
  }
  // Registered before the source is asked: it may answer at once.
  uint64_t const id = next_wait_++;
  r->wait_id = id;
  waits_[id] = r;
  std::weak_ptr<int> alive = alive_;
  control_submit const s = src_->control(node, msg, [this, alive, id](control_result res) {
    if (alive.expired()) return;
    auto it = waits_.find(id);
    if (it == waits_.end()) return;  // the wait expired first: already answered 504
    request* rr = it->second;
    char const* what = res.what == control_result::kind::acknowledged ? "acknowledged"
                       : res.what == control_result::kind::failed     ? "failed"
                       : res.what == control_result::kind::timed_out  ? "no answer in time"
                                                                       : "no answer: the node went away";
    try {
      log("http: control from " + rr->peer + " to node " + pkt_common::escaped_text(rr->node) + " (action " +
          std::to_string(rr->action) + ", " + std::to_string(rr->text_len) + "-byte text): " + what +
          (res.detail.empty() ? "" : ": " + pkt_common::escaped_text(res.detail, 256)));
      // The agent's answer, its refusal, or the session's own wait running
      // out first: 200, 502, 504, as the face's own deadline would.
      unsigned const status = res.what == control_result::kind::acknowledged ? 200
                              : res.what == control_result::kind::timed_out  ? 504
                                                                              : 502;
      finish_wait(id, status, to_text(json{{"node", rr->node}, {"result", what}, {"detail", res.detail}}));
    } catch (std::exception const& e) {
      internal_error_off_request("a control outcome", e.what());
      finish_wait(id, 500, "{\"error\":\"internal error\"}");
    }
  });
  if (s != control_submit::sent) {
    waits_.erase(id);
    r->wait_id = 0;
  }
  switch (s) {
    case control_submit::unknown_node:
      log_refused(r, "unknown node");
      return error(c, 404, "unknown node");
    case control_submit::not_connected:
      log_refused(r, "the node is not connected");
      return error(c, 409, "the node is not connected");
    case control_submit::busy:
      log_refused(r, "too many control requests waiting for this node");
      return error(c, 503, "too many control requests waiting for this node");
    case control_submit::sent: break;
  }
  if (r->ready) return reply(c, r->status, std::move(r->reply), "application/json");  // answered at once
  log("http: control from " + r->peer + " to node " + pkt_common::escaped_text(node) + " (action " + std::to_string(r->action) +
      ", " + std::to_string(r->text_len) + "-byte text): sent");
  r->deadline_ms = pkt_common::monotonic_ms() + opt_.control_timeout_ms;
  r->suspended = true;
  answering(c);
  MHD_suspend_connection(c);
  return MHD_YES;
}

MHD_Result face::on_series(MHD_Connection* c, request* r, std::string const& node, std::string_view rest)
{
  uint32_t rnti = 0;
  uint64_t rbid = 0;
  size_t const slash = rest.find('/');
  if (slash == std::string_view::npos || !pkt_common::parse_rnti(rest.substr(0, slash), &rnti) ||
      !parse_u64_text(rest.substr(slash + 1), 255, &rbid))
    return error(c, 404, "no such bearer: /api/nodes/ID/bearers/RNTI/RBID/series (RNTI as 0x4601 or 17921)");
  if (!reader_) return error(c, 501, "no SQLite database to read series from");
  char const* from = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "from");
  char const* to = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "to");
  series_query q;
  q.to_ms = pkt_common::wall_ms();
  if (to != nullptr && !parse_i64_text(to, &q.to_ms)) return error(c, 400, "\"to\" is not a time in ms since the epoch");
  q.from_ms = q.to_ms - 60000;
  if (from != nullptr && !parse_i64_text(from, &q.from_ms))
    return error(c, 400, "\"from\" is not a time in ms since the epoch");
  if (q.from_ms > q.to_ms) return error(c, 400, "\"from\" is after \"to\"");
  q.node = node;
  q.rnti = rnti;
  q.rbid = static_cast<uint8_t>(rbid);
  q.id = next_wait_++;
  if (!reader_->submit(q)) return error(c, 503, "too many series reads waiting");
  r->what = request::kind::series;
  r->wait_id = q.id;
  r->deadline_ms = pkt_common::monotonic_ms() + 10000;
  r->suspended = true;
  waits_[q.id] = r;
  answering(c);
  MHD_suspend_connection(c);
  return MHD_YES;
}

void face::on_connection(MHD_Connection* c, void** socket_cls, bool started)
{
  if (!started) {
    conn* k = static_cast<conn*>(*socket_cls);
    if (k != nullptr) conns_.remove_if([k](conn const& e) { return &e == k; });
    *socket_cls = nullptr;
    return;
  }
  MHD_ConnectionInfo const* fi = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  conns_.push_back(conn{c, fi != nullptr ? fi->connect_fd : -1, pkt_common::monotonic_ms(), false, false});
  *socket_cls = &conns_.back();
  // The daemon admits one more than the limit: the newcomer takes the place
  // of the connection that has been sending its request (or idling between
  // requests) the longest, so that clients that never finish a request
  // cannot hold the face, from however many addresses. The newcomer itself
  // goes when every other connection is being answered.
  size_t live = 0;
  for (conn const& e : conns_) live += e.cut ? 0 : 1;
  if (live <= opt_.max_connections) return;
  conn* oldest = nullptr;
  for (conn& e : conns_)
    if (!e.answering && !e.cut && (oldest == nullptr || e.since_ms < oldest->since_ms)) oldest = &e;
  if (oldest != nullptr) cut(*oldest, "the face is full");
}

conn* face::conn_of(MHD_Connection* c) const
{
  MHD_ConnectionInfo const* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return ci != nullptr ? static_cast<conn*>(ci->socket_context) : nullptr;
}

void face::answering(MHD_Connection* c)
{
  if (conn* k = conn_of(c)) k->answering = true;
}

void face::cut(conn& k, char const* why)
{
  // Shut down under the daemon, which sees the end at its next read and
  // closes the connection its own way (callbacks and all).
  k.cut = true;
  if (k.fd >= 0) shutdown(k.fd, SHUT_RDWR);
  ++cut_;
  log_limited("http cut", std::string("http: connection from ") + peer_of(k.c) + " closed: " + why);
}

void face::enforce_request_deadlines(int64_t now)
{
  int64_t const limit = int64_t{opt_.connection_timeout_s} * 1000;
  for (conn& k : conns_)
    if (!k.answering && !k.cut && now - k.since_ms >= limit)
      cut(k, ("no whole request within " + std::to_string(opt_.connection_timeout_s) + " s").c_str());
}

void face::on_completed(void** cls)
{
  request* r = static_cast<request*>(*cls);
  if (r == nullptr) return;
  if (r->conn != nullptr) {
    // The connection's next request has the whole limit again.
    if (conn* k = conn_of(r->conn)) {
      k->answering = false;
      k->since_ms = pkt_common::monotonic_ms();
    }
  }
  if (r->wait_id != 0) waits_.erase(r->wait_id);
  delete r;
  *cls = nullptr;
}

MHD_Result face::start_stream(MHD_Connection* c)
{
  if (streams_.size() >= opt_.max_streams) return error(c, 503, "too many open event streams");
  auto s = std::make_unique<stream>();
  s->f = this;
  s->conn = c;
  char const* node = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "node");
  char const* bearer = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "bearer");
  char const* q = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "q");
  if (node != nullptr && strlen(node) <= 64) s->node = node;
  if (q != nullptr && strlen(q) <= 64) s->q = q;
  if (bearer != nullptr && !s->node.empty()) {
    std::string_view const b(bearer);
    size_t const sl = b.find('/');
    uint32_t rnti = 0;
    uint64_t rbid = 0;
    if (sl != std::string_view::npos && pkt_common::parse_rnti(b.substr(0, sl), &rnti) &&
        parse_u64_text(b.substr(sl + 1), 255, &rbid)) {
      s->watch_bearer = true;
      s->rnti = rnti;
      s->rbid = static_cast<uint8_t>(rbid);
    }
  }
  char const* nq = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "nq");
  char const* page = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "page");
  if (nq != nullptr && strlen(nq) <= 64) {
    s->nq = nq;
    std::transform(s->nq.begin(), s->nq.end(), s->nq.begin(), [](char ch) {
      return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    });
  }
  uint64_t pg = 0;
  if (page != nullptr && parse_u64_text(page, 1u << 20, &pg)) s->page = static_cast<size_t>(pg);
  // What a new page needs at once: its view of the table and its charts'
  // history; both bounded by the page's size, not by the RIC's.
  if (view_tick_ != ticks_) rank_view(src_->now());
  s->out = "retry: 2000\n\n" + view_events(s.get(), true);
  if (!s->node.empty()) {
    size_t total = 0;
    json const list = bearers_json(s->node, s->q, 200, &total);
    s->out += "event: bearers\ndata: " +
              to_text(json{{"node", s->node}, {"q", s->q}, {"total", total}, {"bearers", list}}) + "\n\n";
  }
  s->opening_left = s->out.size();
  MHD_Response* resp = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 32 << 10, &stream_read_cb, s.get(),
                                                         &stream_free_cb);
  if (resp == nullptr) return MHD_NO;
  stream* raw = s.release();  // the response owns it from here (stream_free_cb)
  streams_.push_back(raw);
  answering(c);  // a stream's bound is its backlog, not the request deadline
  MHD_add_response_header(resp, "Content-Type", "text/event-stream");
  MHD_add_response_header(resp, "Cache-Control", "no-store");
  MHD_add_response_header(resp, "X-Accel-Buffering", "no");
  MHD_Result const res = MHD_queue_response(c, 200, resp);
  MHD_destroy_response(resp);
  return res;
}

ssize_t face::on_stream_read(stream* s, char* buf, size_t max)
{
  if (s->out_at < s->out.size()) {
    size_t const n = std::min(max, s->out.size() - s->out_at);
    memcpy(buf, s->out.data() + s->out_at, n);
    s->out_at += n;
    s->opening_left -= std::min(s->opening_left, n);
    if (s->out_at == s->out.size()) {
      s->out.clear();
      s->out_at = 0;
    }
    return static_cast<ssize_t>(n);
  }
  if (s->closing || stopping_) return MHD_CONTENT_READER_END_OF_STREAM;
  // Nothing to send until the next tick: out of the daemon's loop until then,
  // so that it does not ask again and again.
  s->suspended = true;
  MHD_suspend_connection(s->conn);
  return 0;
}

void face::on_stream_free(stream* s)
{
  streams_.remove(s);
  delete s;
}

void face::rank_view(overview ov)
{
  view_ov_ = std::move(ov);
  view_tick_ = ticks_;
  view_pipeline_ = pipeline_json(view_ov_.pipeline);
  std::vector<std::pair<double, uint32_t>> busy;
  busy.reserve(view_ov_.nodes.size());
  view_up_ = view_stale_ = 0;
  for (size_t i = 0; i < view_ov_.nodes.size(); ++i) {
    node_summary const& n = view_ov_.nodes[i];
    auto const it = hist_.find(n.id);
    bool const live = it != hist_.end() && n.connected;
    // Rounded as the rows show them, so that the order is the one they read.
    busy.emplace_back(live ? std::round(it->second.dl_1s) + std::round(it->second.ul_1s) : 0.0,
                      static_cast<uint32_t>(i));
    if (n.connected) ++(n.stale ? view_stale_ : view_up_);
  }
  // Ids are unique and sorted: the index breaks ties as the id would.
  std::sort(busy.begin(), busy.end(),
            [](auto const& a, auto const& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  view_order_.clear();
  for (auto const& e : busy) view_order_.push_back(e.second);
}

json face::history_json(std::vector<std::string> const& ids) const
{
  json h = json::object();
  for (std::string const& id : ids) {
    auto const it = hist_.find(id);
    if (it == hist_.end()) continue;
    json t = json::array(), dl = json::array(), ul = json::array();
    for (auto const& p : it->second.points) {
      t.push_back(p.wall_ms);
      dl.push_back(rate_json(p.dl));
      ul.push_back(rate_json(p.ul));
    }
    h[id] = {{"t", std::move(t)}, {"dl", std::move(dl)}, {"ul", std::move(ul)}};
  }
  return json{{"points", kHistoryPoints}, {"tick_ms", kTickMs}, {"nodes", std::move(h)}};
}

// The stream's overview event, and a history event before it for any node
// it starts to chart.
std::string face::view_events(stream* s, bool opening)
{
  overview const& ov = view_ov_;
  std::vector<uint32_t> match;
  if (s->nq.empty()) {
    match = view_order_;
  } else {
    for (uint32_t i : view_order_) {
      std::string id = ov.nodes[i].id;
      std::transform(id.begin(), id.end(), id.begin(), [](char ch) {
        return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
      });
      if (id.find(s->nq) != std::string::npos) match.push_back(i);
    }
  }
  size_t const pages = std::max<size_t>(1, (match.size() + kPageRows - 1) / kPageRows);
  size_t const page = std::min(s->page, pages - 1);
  size_t const from = std::min(match.size(), page * kPageRows);
  size_t const to = std::min(match.size(), from + kPageRows);
  json rows = json::array();
  std::vector<std::string> want;
  for (size_t k = from; k < to; ++k) {
    node_summary const& n = ov.nodes[match[k]];
    rows.push_back(node_json(n, ov.wall_ms));
    if (want.size() < kChartNodes) want.push_back(n.id);
  }
  std::string out;
  int64_t const now = pkt_common::monotonic_ms();
  if (want != s->charted && (opening || now - s->charted_at >= kChartRefreshMs)) {
    std::vector<std::string> fresh;
    for (std::string const& id : want)
      if (std::find(s->charted.begin(), s->charted.end(), id) == s->charted.end()) fresh.push_back(id);
    s->charted = std::move(want);
    s->charted_at = now;
    out += "event: history\ndata: " + to_text(history_json(fresh)) + "\n\n";
  } else if (opening) {
    out += "event: history\ndata: " + to_text(history_json({})) + "\n\n";
  }
  // The charted nodes' figures, wherever they rank now.
  json charts = json::array();
  for (std::string const& id : s->charted) {
    auto const n = std::lower_bound(ov.nodes.begin(), ov.nodes.end(), id,
                                    [](node_summary const& a, std::string const& b) { return a.id < b; });
    if (n == ov.nodes.end() || n->id != id) continue;
    auto const h = hist_.find(id);
    bool const live = h != hist_.end() && n->connected;
    charts.push_back({{"id", id},
                      {"state", node_state_name(*n)},
                      {"dl_bits_per_s", live ? std::round(h->second.dl_1s) : 0.0},
                      {"ul_bits_per_s", live ? std::round(h->second.ul_1s) : 0.0}});
  }
  out += "event: overview\ndata: " +
         to_text(json{{"t", ov.wall_ms},
                      {"pipeline", view_pipeline_},
                      {"total", ov.nodes.size()},
                      {"up", view_up_},
                      {"stale", view_stale_},
                      {"nq", s->nq},
                      {"match", match.size()},
                      {"page", page},
                      {"pages", pages},
                      {"page_rows", kPageRows},
                      {"nodes", std::move(rows)},
                      {"charts", std::move(charts)}}) +
         "\n\n";
  return out;
}

json face::pipeline_json(pipeline_summary const& p)
{
  json causes = json::object();
  for (auto const& [cause, n] : p.dropped_by_cause) causes[cause] = n;
  return {{"listen", p.listen},
          {"transport", p.transport},
          {"uptime_ms", p.uptime_ms},
          {"connections", p.connections},
          {"refused_connections", p.refused_connections},
          {"indications", p.indications},
          {"samples", p.samples},
          {"stored", p.stored},
          {"queued", p.queued},
          {"dropped", p.dropped()},
          {"dropped_by_cause", std::move(causes)},
          {"store_errors", p.store_errors},
          {"store_failed", p.store_failed},
          {"store_state", p.store_state},
          {"latency_p50_ms", p.latency_p50_ms},
          {"latency_p99_ms", p.latency_p99_ms}};
}

json face::nodes_json(overview const& ov)
{
  json arr = json::array();
  for (node_summary const& n : ov.nodes) arr.push_back(node_json(n, ov.wall_ms));
  return arr;
}

json face::node_json(node_summary const& n, int64_t wall_ms) const
{
  auto const h = hist_.find(n.id);
  bool const live = h != hist_.end() && n.connected;
  return {{"id", n.id},
          {"address", n.address},
          {"connected", n.connected},
          {"state", node_state_name(n)},
          {"bearers", n.bearers},
          {"dl_bits_per_s", live ? std::round(h->second.dl_1s) : 0.0},
          {"ul_bits_per_s", live ? std::round(h->second.ul_1s) : 0.0},
          {"indications_per_s", live ? std::round(h->second.inds_1s * 10) / 10 : 0.0},
          {"txbuf_bytes", n.txbuf_bytes},
          {"rxbuf_bytes", n.rxbuf_bytes},
          {"indications", n.indications},
          {"samples", n.samples},
          {"stored", n.stored},
          {"dropped", n.dropped},
          {"gaps", n.gaps},
          {"dl_bytes", n.dl_bytes},
          {"ul_bytes", n.ul_bytes},
          {"last_tstamp", n.last_tstamp_ms},
          {"stale_ms", n.last_indication_ms > 0 ? json(wall_ms - n.last_indication_ms) : json(nullptr)}};
}

json face::bearers_json(std::string const& node, std::string_view q, size_t limit, size_t* total)
{
  std::vector<bearer_sample> v;
  *total = 0;
  if (!src_->bearers(node, &v)) return json::array();
  *total = v.size();
  if (!q.empty()) {
    // The search matches the bearer as the page writes it, "0x4601/1", and
    // in decimal, "17921/1": both forms are taken on input.
    std::string needle(q);
    std::transform(needle.begin(), needle.end(), needle.begin(), [](char ch) {
      return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    });
    std::erase_if(v, [&](bearer_sample const& b) {
      char label[64];
      snprintf(label, sizeof(label), "0x%04" PRIx32 "/%u %" PRIu32 "/%u", b.rnti, unsigned{b.rbid}, b.rnti,
               unsigned{b.rbid});
      return std::string_view(label).find(needle) == std::string_view::npos;
    });
  }
  keep_busiest(&v, limit);
  json arr = json::array();
  for (bearer_sample const& b : v)
    arr.push_back({{"rnti", b.rnti},
                   {"rbid", b.rbid},
                   {"dl_bits_per_s", std::round(b.dl_bytes_per_s * 8)},
                   {"ul_bits_per_s", std::round(b.ul_bytes_per_s * 8)},
                   {"txbuf_bytes", b.last.txbuf_occ_bytes},
                   {"rxbuf_bytes", b.last.rxbuf_occ_bytes},
                   {"gaps", b.gaps}});
  return arr;
}

std::string face::metrics_page()
{
  overview ov = src_->now();
  ov.pipeline.http_internal_errors = internal_errors_;
  ov.pipeline.http_connections_cut = cut_;
  std::vector<node_top_bearers> top;
  if (opt_.metrics_top_bearers > 0) {
    for (node_summary const& n : ov.nodes) {
      node_top_bearers t;
      t.node = n.id;
      if (!src_->bearers(n.id, &t.bearers)) continue;
      t.left_out = keep_busiest(&t.bearers, opt_.metrics_top_bearers);
      top.push_back(std::move(t));
    }
  }
  return format_metrics(ov, top);
}

void face::tick()
{
  ++ticks_;
  overview ov = src_->now();
  json points = json::object();
  for (node_summary const& n : ov.nodes) {
    node_history& h = hist_[n.id];
    std::optional<double> dl, ul;
    if (!h.recent.empty()) {
      node_history::raw const& prev = h.recent.back();
      // Rates over the RAN's own time between the tick's first and last
      // indication; a tick with no indication, or one in which a counter
      // reset or a gap was seen, is no sample (a gap in the chart).
      int64_t const dt = n.last_tstamp_ms - prev.tstamp_ms;
      if (n.connected && n.indications > prev.indications && n.gaps == prev.gaps && dt > 0) {
        dl = static_cast<double>(n.dl_bytes - prev.dl) * 8000.0 / static_cast<double>(dt);
        ul = static_cast<double>(n.ul_bytes - prev.ul) * 8000.0 / static_cast<double>(dt);
      }
    }
    h.recent.push_back({n.last_tstamp_ms, n.dl_bytes, n.ul_bytes, n.gaps, n.indications});
    while (h.recent.size() > static_cast<size_t>(1000 / kTickMs) + 1) h.recent.pop_front();
    node_history::raw const& first = h.recent.front();
    int64_t const span = n.last_tstamp_ms - first.tstamp_ms;
    if (span > 0 && n.connected) {
      h.dl_1s = static_cast<double>(n.dl_bytes - first.dl) * 8000.0 / static_cast<double>(span);
      h.ul_1s = static_cast<double>(n.ul_bytes - first.ul) * 8000.0 / static_cast<double>(span);
      h.inds_1s = static_cast<double>(n.indications - first.indications) * 1000.0 / static_cast<double>(span);
    } else {
      h.dl_1s = h.ul_1s = h.inds_1s = 0;
    }
    h.points.push_back({ov.wall_ms, dl, ul});
    while (h.points.size() > kHistoryPoints) h.points.pop_front();
    points[n.id] = json::array({rate_json(dl), rate_json(ul)});
  }
  // Charts of nodes the source forgot go with them.
  if (hist_.size() > ov.nodes.size()) {
    std::set<std::string_view> known;
    for (node_summary const& n : ov.nodes) known.insert(n.id);
    std::erase_if(hist_, [&](auto const& e) { return known.count(e.first) == 0; });
  }
  if (streams_.empty()) return;

  int64_t const wall_ms = ov.wall_ms;
  // The table at 2 Hz: its figures are one-second windows anyway.
  bool const table = ticks_ % 5 == 0;
  if (table) rank_view(std::move(ov));
  std::map<std::pair<std::string, std::string>, std::string> lists;  // one bearer list per (node, search)
  for (stream* s : streams_) {
    if (s->closing) continue;
    if (s->opening_left > 0) {
      // Still sending its opening (a megabyte and more over thousands of
      // nodes): nothing piles on top, so the opening cannot trip the
      // backlog bound; the page picks the live events up after it.
      if (s->suspended) {
        s->suspended = false;
        MHD_resume_connection(s->conn);
      }
      continue;
    }
    json mine = json::object();
    for (std::string const& id : s->charted) {
      auto const p = points.find(id);
      if (p != points.end()) mine[id] = *p;
    }
    s->out += "event: points\ndata: " + to_text(json{{"t", wall_ms}, {"nodes", std::move(mine)}}) + "\n\n";
    if (table) s->out += view_events(s, false);
    if (!s->node.empty() && ticks_ % 10 == 0) {
      auto key = std::make_pair(s->node, s->q);
      auto it = lists.find(key);
      if (it == lists.end()) {
        size_t total = 0;
        json const list = bearers_json(s->node, s->q, 200, &total);
        it = lists
                 .emplace(key, "event: bearers\ndata: " +
                                   to_text(json{{"node", s->node}, {"q", s->q}, {"total", total}, {"bearers", list}}) +
                                   "\n\n")
                 .first;
      }
      s->out += it->second;
    }
    bearer_sample b;
    if (s->watch_bearer && src_->bearer(s->node, s->rnti, s->rbid, &b)) {
      std::optional<double> dl, ul;
      bool const first = !s->have_prev;
      if (s->have_prev && b.tstamp_ms > s->prev.tstamp_ms && b.gaps == s->prev.gaps) {
        double const dt = static_cast<double>(b.tstamp_ms - s->prev.tstamp_ms);
        dl = static_cast<double>(b.dl_bytes - s->prev.dl_bytes) * 8000.0 / dt;
        ul = static_cast<double>(b.ul_bytes - s->prev.ul_bytes) * 8000.0 / dt;
      }
      // A bearer whose counters restarted below what was seen (a new
      // connection) starts a new baseline.
      if (b.dl_bytes < s->prev.dl_bytes || b.ul_bytes < s->prev.ul_bytes) dl = ul = std::nullopt;
      s->prev = b;
      s->have_prev = true;
      // In wire order, as the schema lists them: pairs, since a JSON object
      // has no order.
      json counters = json::array();
#define PKT_WEB_COUNTER_(f) counters.push_back(json::array({#f, b.last.f}));
      PKT_SAMPLE_COUNTERS(PKT_WEB_COUNTER_)
#undef PKT_WEB_COUNTER_
      s->out += "event: bearer\ndata: " +
                to_text(json{{"node", s->node}, {"rnti", b.rnti}, {"rbid", b.rbid}, {"t", wall_ms},
                             {"tstamp", b.tstamp_ms}, {"first", first}, {"dl", rate_json(dl)}, {"ul", rate_json(ul)},
                             {"gaps", b.gaps}, {"counters", std::move(counters)}}) +
                "\n\n";
    } else if (s->watch_bearer) {
      s->have_prev = false;
      s->out += "event: bearer\ndata: " +
                to_text(json{{"node", s->node}, {"rnti", s->rnti}, {"rbid", s->rbid}, {"t", wall_ms},
                             {"gone", true}, {"dl", nullptr}, {"ul", nullptr}}) +
                "\n\n";
    }
    // A client that does not read is closed rather than buffered for.
    if (s->out.size() - s->out_at > opt_.max_stream_backlog) {
      s->closing = true;
      s->out.clear();
      s->out_at = 0;
    }
    if (s->suspended) {
      s->suspended = false;
      MHD_resume_connection(s->conn);
    }
  }
}

}  // namespace

bool check_http_listen(http_options const& opt, std::string* err, bool* beyond_loopback)
{
  sockaddr_in at{};
  if (!parse_listen(opt.listen, &at, err)) return false;
  if (opt.tls_cert_file.empty() != opt.tls_key_file.empty()) {
    *err = "HTTPS needs --http-tls-cert and --http-tls-key together";
    return false;
  }
  bool const beyond = (ntohl(at.sin_addr.s_addr) >> 24) != 127;
  if (beyond_loopback != nullptr) *beyond_loopback = beyond;
  if (beyond && opt.tls_cert_file.empty() && !opt.insecure) {
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &at.sin_addr, ip, sizeof(ip));
    *err = std::string("refusing to serve HTTP on ") + ip + ":" + std::to_string(ntohs(at.sin_port)) +
           " without TLS: the page" + (opt.token.empty() ? " and the API" : ", the API and the control token") +
           " would travel in the clear; give --http-tls-cert/--http-tls-key, or --insecure-http on a network only "
           "your operators reach";
    return false;
  }
  return true;
}

bool read_token_file(std::string const& path, std::string* out, std::string* err)
{
  std::string why;
  FILE* f = pkt_common::open_regular_file(path.c_str(), &why);  // a FIFO would hold the start
  if (f == nullptr) {
    *err = "cannot read " + path + ": " + why;
    return false;
  }
  // The mode is read from the file opened, not from the path: no swap in
  // between (open_regular_file has refused anything but a regular file).
  struct stat st{};
  if (fstat(fileno(f), &st) != 0) {
    *err = "cannot read " + path + ": " + strerror(errno);
    fclose(f);
    return false;
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    fclose(f);
    char mode[8];
    snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *err = path + " is open to other users (mode " + mode + "): the token would guard nothing; chmod 600 " + path;
    return false;
  }
  char buf[4096];
  size_t const n = fread(buf, 1, sizeof(buf), f);
  fclose(f);
  std::string t(buf, n);
  explicit_bzero(buf, sizeof(buf));
  t.resize(std::min(t.size(), t.find_first_of("\r\n")));
  bool ok = !t.empty() && t.size() <= 1024;
  for (char ch : t) ok = ok && ch > ' ' && ch < 127;
  if (!ok) {
    explicit_bzero(t.data(), t.size());
    *err = path + ": the first line must be a token of 1 to 1024 printable characters without spaces";
    return false;
  }
  *out = std::move(t);
  return true;
}

std::unique_ptr<http_face> http_face::start(http_options opt, source* src, std::string* err)
{
  auto f = std::make_unique<face>(std::move(opt), src);
  if (!f->open(err)) return nullptr;
  return f;
}

}  // namespace pkt_web
