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
#include <list>
#include <map>

#include "common/clock.h"
#include "common/escaped_text.h"
#include "common/regular_file.h"
#include "web/metrics_format.h"
#include "web/routes/face_state.h"
#include "web/routes/json_writers.h"
#include "web/routes/route.h"
#include "web/text_guard.h"

// The daemon's side of the face: the daemon itself and its loop, request
// assembly and the boundary's checks (UTF-8, the body limit), the
// connection limits and the request deadline, TLS, and the responses.
// What each endpoint answers is its handler's (routes/), found through the
// route table.

namespace pkt_web {

void face_state::log_limited(char const* kind, std::string const& line)
{
  uint64_t held = 0;
  if (!limiter.allow(kind, pkt_common::monotonic_ms(), &held)) return;
  log(held == 0 ? line : line + " (and " + std::to_string(held) + " more like it suppressed)");
}

void face_state::internal_error_off_request(char const* where, char const* what) noexcept
{
  ++internal_errors;
  try {
    log_limited("internal error",
                std::string("http: internal error in ") + where + ": " + pkt_common::escaped_text(what, 200));
  } catch (...) {
  }
}

namespace {

// The client as "ip:port" for the log, or "?" when the daemon gives no address or the address is
// not IPv4. The address is copied out with memcpy because the daemon hands it over as a generic
// sockaddr.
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

class face;

// What one request is waiting for or gathering, from its first call into
// the handler to the daemon's completion notice, which frees it.
struct request final : call {
  face* f = nullptr;
  MHD_Connection* conn = nullptr;
  std::string url;            // the captures point into it
  route const* rt = nullptr;  // found at the first call
  bool checked = false;       // the URL and the query passed the boundary's checks
  bool refused = false;       // answered at the boundary; later calls only drop the body
  bool started = false;
  // An answer prepared while the connection was suspended.
  bool suspended = false;
  bool ready = false;
  unsigned status = 0;
  std::string reply;
  uint64_t wait_id = 0;  // a series read's
  int64_t deadline_ms = 0;
  control_order order;  // a control's, from its handler to its outcome
  bool queued = false;  // the order waits for service() to send it
  bool keyed = false;   // sent: the face's control table holds it under key
  control_key ctl_key;

  char const* arg(char const* key) const override
  {
    return MHD_lookup_connection_value(conn, MHD_GET_ARGUMENT_KIND, key);
  }
  char const* header(char const* key) const override { return MHD_lookup_connection_value(conn, MHD_HEADER_KIND, key); }
  std::string peer() const override { return peer_of(conn); }
  void wait_on(uint64_t id) override;
};

// A control sent, by its key: the request waiting for it, or none once the
// client went away (the entry stays until the outcome, so that it still
// counts against the node's share, and the outcome is known as the face's).
struct control_wait {
  request* r = nullptr;
  std::string node;
};

// One TCP connection of the daemon's, from its accept to its close. A
// request must arrive whole within the face's time limit, counted from the
// accept or from the end of the connection's previous request, however
// slowly it trickles in: the daemon's own timeout is an idle timeout, which
// every byte restarts. A connection that is being answered (a stream, a
// wait for a series or a control outcome) is out of that count; those are
// bounded otherwise (a stream's backlog, the series read's 10 s, the
// source's answer timeout).
struct conn {
  MHD_Connection* c = nullptr;
  int fd = -1;
  int64_t since_ms = 0;
  bool answering = false;
  bool cut = false;  // shut down by the face; the daemon closes it next
};

class face final : public http_face, public face_state {
 public:
  face(http_options o, source* s) : face_state(std::move(o), s) {}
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

  bool control_outcome(control_key key, control_result res) override;
  // The handlers' part of the daemon (face_state).
  void resume(stream* s) override;

  std::map<uint64_t, request*> waits_;  // series reads by wait id

 private:
  MHD_Result reply(MHD_Connection* c, unsigned status, std::string body, char const* type);
  MHD_Result error(MHD_Connection* c, unsigned status, std::string const& why)
  {
    return reply(c, status, to_text(json{{"error", why}}), "application/json");
  }
  // The handler's answer, queued (or the connection suspended, for a wait).
  MHD_Result give(MHD_Connection* c, request* r, answer a);
  MHD_Result with_body(MHD_Connection* c, request* r, char const* upload, size_t* upload_size);
  void finish_wait(uint64_t id, unsigned status, std::string body);
  // Answers a suspended request: the daemon runs its handler again, which
  // queues the reply.
  void answer_now(request* r, unsigned status, std::string body);
  void send_controls();
  void arm_timer(int64_t now_mono);
  // The connection a request came on, and marking it as being answered.
  conn* conn_of(MHD_Connection* c) const;
  void answering(MHD_Connection* c);
  void cut_off(conn& k, char const* why);
  void enforce_request_deadlines(int64_t now);

 public:
  // The edge's last line: whatever a handler threw becomes a 500, counted,
  // and a rate-limited log line; the loop never sees it.
  MHD_Result internal_error(MHD_Connection* c, char const* what) noexcept;

 private:
  MHD_Daemon* d_ = nullptr;
  int listen_fd_ = -1, ep_ = -1, timer_ = -1;
  std::string address_;
  std::string tls_cert_, tls_key_;  // PEM; the key is wiped once the daemon has it
  std::list<conn> conns_;           // every connection the daemon holds
  int64_t next_tick_ = 0;
  std::vector<request*> to_send_;                 // control orders for service() to send
  std::map<control_key, control_wait> controls_;  // controls sent, until their outcome
};

void request::wait_on(uint64_t id)
{
  wait_id = id;
  f->waits_[id] = this;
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
  face* f = static_cast<face*>(s->owner);
  try {
    return f->on_stream_read(s, buf, max);
  } catch (std::exception const& e) {
    f->internal_error_off_request("an event stream", e.what());
  } catch (...) {
    f->internal_error_off_request("an event stream", "an unknown exception");
  }
  return MHD_CONTENT_READER_END_WITH_ERROR;
}

void stream_free_cb(void* cls)
{
  stream* s = static_cast<stream*>(cls);
  static_cast<face*>(s->owner)->on_stream_free(s);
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
  if (!parse_listen(opt.listen, &at, err) || !check_http_listen(opt, err)) return false;
  bool const tls = !opt.tls_cert_file.empty();
  if (tls) {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
      *err = "--http-tls-cert: this libmicrohttpd was built without TLS";
      return false;
    }
    if (!read_pem(opt.tls_cert_file, &tls_cert_, err) || !read_pem(opt.tls_key_file, &tls_key_, err)) return false;
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int const one = 1;
  if (listen_fd_ < 0 || setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      bind(listen_fd_, reinterpret_cast<sockaddr const*>(&at), sizeof(at)) != 0 || ::listen(listen_fd_, 64) != 0) {
    *err = "cannot listen for HTTP on " + opt.listen + ": " + strerror(errno);
    return false;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof(bound);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &bound.sin_addr, ip, sizeof(ip));
  address_ = std::string(ip) + ":" + std::to_string(ntohs(bound.sin_port));

  opt.metrics_top_bearers = std::min(opt.metrics_top_bearers, kMaxTopBearers);
  if (!opt.db_path.empty()) {
    reader = std::make_unique<series_reader>(opt.db_path, opt.series_max_rows, 8);
    if (!reader->ok()) {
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
                        opt.max_connections + 1, MHD_OPTION_PER_IP_CONNECTION_LIMIT, opt.max_connections_per_ip,
                        MHD_OPTION_CONNECTION_TIMEOUT, opt.connection_timeout_s, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                        opt.max_header_bytes, MHD_OPTION_NOTIFY_COMPLETED, &completed_cb, this,
                        MHD_OPTION_NOTIFY_CONNECTION, &connection_cb, this, MHD_OPTION_ARRAY, tls_opts, MHD_OPTION_END);
  // The key is the daemon's now.
  explicit_bzero(tls_key_.data(), tls_key_.size());
  tls_key_.clear();
  if (d_ == nullptr) {
    *err = "cannot start the HTTP daemon on " + address_ +
           (tls ? " (is " + opt.tls_key_file + " the key of " + opt.tls_cert_file + "?)" : std::string());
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
  int const fds[] = {di->epoll_fd, timer_, reader ? reader->done_fd() : -1};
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
    stopping = true;
    for (stream* s : streams) {
      s->closing = true;
      resume(s);
    }
    std::string const bye = to_text(json{{"error", "the RIC is stopping"}});
    std::vector<uint64_t> ids;
    for (auto const& [id, r] : waits_) ids.push_back(id);
    for (uint64_t id : ids) finish_wait(id, 503, bye);
    for (request* r : to_send_) answer_now(r, 503, bye);
    to_send_.clear();
    for (auto& [key, w] : controls_)
      if (w.r != nullptr) answer_now(w.r, 503, bye);
    controls_.clear();
    for (int i = 0; i < 4; ++i) MHD_run(d_);
    MHD_stop_daemon(d_);
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  if (timer_ >= 0) close(timer_);
  if (ep_ >= 0) close(ep_);
}

// Sets the one-shot timer to the earliest of the next tick, the daemon's own timeout and the
// nearest wait deadline. It does not repeat, so service() must end with this call or ticking
// stops.
void face::arm_timer(int64_t now)
{
  // At least 1 ms in each case: a zero it_value would disarm the timerfd instead of firing it at
  // once, and an overdue deadline would give a negative wait.
  int64_t wait = std::max<int64_t>(next_tick_ - now, 1);
  MHD_UNSIGNED_LONG_LONG t = 0;
  if (MHD_get_timeout(d_, &t) == MHD_YES) wait = std::min<int64_t>(wait, std::max<int64_t>(static_cast<int64_t>(t), 1));
  for (auto const& [id, r] : waits_) wait = std::min<int64_t>(wait, std::max<int64_t>(r->deadline_ms - now, 1));
  itimerspec its{};
  // Whole seconds and the rest in nanoseconds: 1250 ms becomes 1 s and 250000000 ns.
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
  // Out of the daemon's callbacks: the source may run its own output now.
  try {
    send_controls();
  } catch (std::exception const& e) {
    internal_error_off_request("sending control requests", e.what());
  } catch (...) {
    internal_error_off_request("sending control requests", "an unknown exception");
  }
  arm_timer(pkt_common::monotonic_ms());
}

void face::send_controls()
{
  // Taken whole: the source may settle earlier controls while it sends.
  std::vector<request*> todo;
  todo.swap(to_send_);
  for (size_t i = 0; i < todo.size(); ++i) {
    request* r = todo[i];
    r->queued = false;
    size_t waiting = 0;
    for (auto const& [key, w] : controls_)
      if (w.node == r->order.node) ++waiting;
    unsigned status = 0;
    std::string body;
    bool sent = false;
    try {
      sent = control::submit(*this, r->order, waiting, &r->ctl_key, &status, &body);
    } catch (...) {
      // The rest go on the next turn; this one ends as a handler's fault.
      for (size_t k = i + 1; k < todo.size(); ++k) to_send_.push_back(todo[k]);
      answer_now(r, 500, "{\"error\":\"internal error\"}");
      throw;
    }
    if (!sent) {
      answer_now(r, status, std::move(body));
      continue;
    }
    r->keyed = true;
    controls_[r->ctl_key] = control_wait{r, r->order.node};
  }
}

bool face::control_outcome(control_key key, control_result res)
{
  auto it = controls_.find(key);
  if (it == controls_.end()) return false;
  request* r = it->second.r;
  controls_.erase(it);
  if (r == nullptr) return true;  // its client went away
  r->keyed = false;
  try {
    unsigned status = 0;
    std::string body;
    control::settle(*this, r->order, res, &status, &body);
    answer_now(r, status, std::move(body));
  } catch (std::exception const& e) {
    internal_error_off_request("a control outcome", e.what());
    answer_now(r, 500, "{\"error\":\"internal error\"}");
  } catch (...) {
    internal_error_off_request("a control outcome", "an unknown exception");
    answer_now(r, 500, "{\"error\":\"internal error\"}");
  }
  return true;
}

void face::serve()
{
  uint64_t x;
  while (read(timer_, &x, sizeof(x)) == static_cast<ssize_t>(sizeof(x))) {}
  int64_t const now = pkt_common::monotonic_ms();
  for (auto const& [kind, count] : limiter.due(now))
    log("http: " + std::to_string(count) + " more " + kind + " lines suppressed");
  enforce_request_deadlines(now);
  if (now >= next_tick_) {
    events::tick(*this);
    // A loop that fell behind skips ticks rather than bunching them.
    next_tick_ += kTickMs;
    if (next_tick_ <= now) next_tick_ = now + kTickMs;
  }
  if (reader) {
    for (series_answer& a : reader->take())
      finish_wait(a.id,
                  a.ok             ? 200
                  : a.unknown_node ? 404
                                   : 500,
                  a.ok ? std::move(a.body) : to_text(json{{"error", a.body}}));
  }
  std::vector<uint64_t> expired;
  for (auto const& [id, r] : waits_)
    if (r->deadline_ms <= now) expired.push_back(id);
  for (uint64_t id : expired)
    finish_wait(id, 504, to_text(json{{"error", "no answer in time"}, {"timeout_ms", series::kSeriesTimeoutMs}}));
}

void face::resume(stream* s)
{
  if (!s->suspended) return;
  s->suspended = false;
  MHD_resume_connection(s->conn);
}

void face::finish_wait(uint64_t id, unsigned status, std::string body)
{
  auto it = waits_.find(id);
  if (it == waits_.end()) return;  // answered already (timed out) or the client went away
  request* r = it->second;
  waits_.erase(it);
  r->wait_id = 0;
  answer_now(r, status, std::move(body));
}

void face::answer_now(request* r, unsigned status, std::string body)
{
  r->ready = true;
  r->status = status;
  r->reply = std::move(body);
  if (r->suspended) {
    r->suspended = false;
    // The handler runs again for this connection and queues the reply.
    MHD_resume_connection(r->conn);
  }
}

// Queues a complete response. MHD_NO, when the response cannot be created or queued, makes the
// daemon close the connection.
MHD_Result face::reply(MHD_Connection* c, unsigned status, std::string body, char const* type)
{
  // The daemon must copy the bytes: body is destroyed when this function returns, before they are
  // all sent.
  MHD_Response* resp = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  if (resp == nullptr) return MHD_NO;
  MHD_add_response_header(resp, "Content-Type", type);
  MHD_add_response_header(resp, "Cache-Control", "no-store");
  MHD_add_response_header(resp, "X-Content-Type-Options", "nosniff");
  if (status == 401) MHD_add_response_header(resp, "WWW-Authenticate", "Bearer");
  MHD_Result const r = MHD_queue_response(c, status, resp);
  // Drops just this function's reference; a queued response holds its own until it has been sent.
  MHD_destroy_response(resp);
  return r;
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

MHD_Result face::on_request(MHD_Connection* c, char const* url, char const* method, char const* upload,
                            size_t* upload_size, void** cls)
{
  request* r = static_cast<request*>(*cls);
  if (r == nullptr) {
    r = new request;
    r->f = this;
    r->conn = c;
    *cls = r;
  }
  if (r->ready) return reply(c, r->status, std::move(r->reply), "application/json");
  if (r->refused) {
    *upload_size = 0;
    return MHD_YES;
  }
  if (!r->checked) {
    // Node ids, searches and times come from here into answers and logs:
    // bytes that are not text are refused before anything is built of them.
    r->checked = true;
    std::string_view const path(url);
    bool ok = valid_utf8(path);
    if (ok) MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, &check_arg, &ok);
    if (!ok) {
      r->refused = true;
      log_limited("bad request",
                  "http: request from " + peer_of(c) + " refused: not UTF-8: " + pkt_common::escaped_text(path));
      return error(c, 400, "the path or the query is not valid UTF-8");
    }
    r->url = path;
    r->path = r->url;
    r->rt = match_route(r->path, r->cap);
    if (r->rt == nullptr) return error(c, 404, "no such page");
  }
  std::string_view const m(method);
  r->method = m;
  route const& rt = *r->rt;
  bool const method_ok = m == rt.method || (rt.method == "GET" && m == "HEAD");
  if (rt.takes_body()) {
    if (!method_ok) return error(c, 405, rt.other_method);
    return with_body(c, r, upload, upload_size);
  }
  // Nothing else takes a body; one that comes is read and dropped.
  if (*upload_size != 0) {
    *upload_size = 0;
    return MHD_YES;
  }
  if (r->started) return MHD_YES;
  r->started = true;
  if (!method_ok) return error(c, 405, rt.other_method);
  if (stopping) return error(c, 503, "the RIC is stopping");
  return give(c, r, rt.done(*this, *r));
}

MHD_Result face::with_body(MHD_Connection* c, request* r, char const* upload, size_t* upload_size)
{
  if (!r->started) {
    r->started = true;
    if (stopping) return error(c, 503, "the RIC is stopping");
    return give(c, r, r->rt->head(*this, *r));
  }
  if (*upload_size != 0) {
    if (r->body.size() + *upload_size > opt.max_body_bytes)
      r->too_big = true;
    else
      r->body.append(upload, *upload_size);
    *upload_size = 0;
    return MHD_YES;
  }
  if (r->suspended || r->wait_id != 0 || r->queued || r->keyed) return MHD_YES;
  return give(c, r, r->rt->done(*this, *r));
}

MHD_Result face::give(MHD_Connection* c, request* r, answer a)
{
  switch (a.what) {
    case answer::kind::more: return MHD_YES;
    case answer::kind::reply: return reply(c, a.status, std::move(a.body), a.type);
    case answer::kind::file: {
      MHD_Response* resp = MHD_create_response_from_buffer(a.file->size, const_cast<unsigned char*>(a.file->data),
                                                           MHD_RESPMEM_PERSISTENT);
      if (resp == nullptr) return MHD_NO;
      MHD_add_response_header(resp, "Content-Type", a.file->content_type);
      MHD_add_response_header(resp, "Cache-Control", "no-cache");
      MHD_add_response_header(resp, "X-Content-Type-Options", "nosniff");
      MHD_add_response_header(resp, "Content-Security-Policy",
                              "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
      MHD_Result const res = MHD_queue_response(c, 200, resp);
      MHD_destroy_response(resp);
      return res;
    }
    case answer::kind::events: {
      stream* s = a.events.get();
      s->owner = this;
      s->conn = c;
      MHD_Response* resp =
          MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 32 << 10, &stream_read_cb, s, &stream_free_cb);
      if (resp == nullptr) return MHD_NO;
      a.events.release();  // the response owns it from here (stream_free_cb)
      streams.push_back(s);
      answering(c);  // a stream's bound is its backlog, not the request deadline
      MHD_add_response_header(resp, "Content-Type", "text/event-stream");
      MHD_add_response_header(resp, "Cache-Control", "no-store");
      MHD_add_response_header(resp, "X-Accel-Buffering", "no");
      MHD_Result const res = MHD_queue_response(c, 200, resp);
      MHD_destroy_response(resp);
      return res;
    }
    case answer::kind::wait:
    case answer::kind::control:
      if (a.what == answer::kind::wait) {
        r->deadline_ms = a.deadline_ms;
      } else {
        r->order = std::move(a.order);
        r->queued = true;
        to_send_.push_back(r);
      }
      r->suspended = true;
      answering(c);
      MHD_suspend_connection(c);
      return MHD_YES;
  }
  return MHD_NO;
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
  if (live <= opt.max_connections) return;
  conn* oldest = nullptr;
  for (conn& e : conns_)
    if (!e.answering && !e.cut && (oldest == nullptr || e.since_ms < oldest->since_ms)) oldest = &e;
  if (oldest != nullptr) cut_off(*oldest, "the face is full");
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

void face::cut_off(conn& k, char const* why)
{
  // Shut down under the daemon, which sees the end at its next read and
  // closes the connection its own way (callbacks and all).
  k.cut = true;
  if (k.fd >= 0) shutdown(k.fd, SHUT_RDWR);
  ++cut;
  log_limited("http cut", std::string("http: connection from ") + peer_of(k.c) + " closed: " + why);
}

void face::enforce_request_deadlines(int64_t now)
{
  int64_t const limit = int64_t{opt.connection_timeout_s} * 1000;
  for (conn& k : conns_)
    if (!k.answering && !k.cut && now - k.since_ms >= limit)
      cut_off(k, ("no whole request within " + std::to_string(opt.connection_timeout_s) + " s").c_str());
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
  if (r->queued) std::erase(to_send_, r);
  if (r->keyed) {
    auto const it = controls_.find(r->ctl_key);
    if (it != controls_.end()) it->second.r = nullptr;
  }
  delete r;
  *cls = nullptr;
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
  if (s->closing || stopping) return MHD_CONTENT_READER_END_OF_STREAM;
  // Nothing to send until the next tick: out of the daemon's loop until then,
  // so that it does not ask again and again.
  s->suspended = true;
  MHD_suspend_connection(s->conn);
  return 0;
}

void face::on_stream_free(stream* s)
{
  streams.remove(s);
  delete s;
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
  struct stat st {};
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

// Returns null with *err set on failure; dropping the half-opened face then releases what open()
// had acquired. src is kept as a plain pointer and must outlive the returned face.
std::unique_ptr<http_face> http_face::start(http_options opt, source* src, std::string* err)
{
  auto f = std::make_unique<face>(std::move(opt), src);
  if (!f->open(err)) return nullptr;
  return f;
}

}  // namespace pkt_web
