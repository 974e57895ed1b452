/*
 * Starts the RIC's listener, optional HTTP face and live view on one event loop, keeps their
 * figures current with timers, and closes all of it down when the loop ends. run() is start(), the
 * loop, then finish(). tick() sets itself again every kViewMs: it copies the store's counts into
 * the node table, marks quiet nodes stale or closes them, and draws. probe_lag() is a second
 * repeating timer that measures how late the loop runs. The credentials have to be loaded before
 * start().
 */
#include "ric/server_peer.h"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tls/tls_channel.h"

namespace ric {

using pkt_common::log_line;

// Splits at the first colon, so "7:a:b" gives action 7 and the text "a:b". On failure *out is left
// untouched.
bool parse_control(char const* s, pkt_ctrl_req_data_t* out)
{
  char const* colon = strchr(s, ':');
  if (colon == nullptr) return false;
  std::string const action(s, static_cast<size_t>(colon - s));
  uint64_t a = 0;
  char* end = nullptr;
  errno = 0;
  a = strtoull(action.c_str(), &end, 10);
  // strtoull alone would accept leading blanks and a sign, and would wrap "-1" to a huge value;
  // the first-digit test rules these out. 4294967295 is the largest action accepted.
  if (action.empty() || action[0] < '0' || action[0] > '9' || errno != 0 || *end != '\0' || a > UINT32_MAX)
    return false;
  size_t const len = strlen(colon + 1);
  // A text as long as the buffer is refused, so at least one zero byte from the reset below stays
  // behind the copy as its terminator. An empty text is accepted.
  if (len >= sizeof(out->msg.pkt)) return false;
  *out = pkt_ctrl_req_data_t{};
  out->msg.action = static_cast<uint32_t>(a);
  memcpy(out->msg.pkt, colon + 1, len);
  return true;
}

// The budget and the node limits read s_, not s, which is already moved from. This relies on s_
// being declared before them in the class.
server::server(settings s, e2io::transport t, std::vector<sockaddr_in> at, e2sm::pkt_ric_model const& model,
               std::unique_ptr<pkt_store::sample_store> store, e2io::capture* cap, e2io::loop::clock_choice clock)
    : s_(std::move(s)), transport_(t), at_(std::move(at)), model_(model), store_(std::move(store)), cap_(cap),
      loop_(clock), budget_(s_.input_budget), nodes_([this] {
        node_limits l;
        l.bearers_per_node = s_.max_bearers;
        return l;
      }())
{
}

bool is_loopback(sockaddr_in const& a) { return (ntohl(a.sin_addr.s_addr) >> 24) == 127; }

// Without a certificate setting tls_ stays null, which the rest of the server reads as running
// without TLS. has_allow_ is set only after the list has loaded.
bool server::load_credentials(std::string* err)
{
  if (!s_.tls_cert.empty()) {
    tls_ = pkt_tls::tls_context::make(
        pkt_tls::tls_settings{pkt_tls::role::server, s_.tls_cert, s_.tls_key, s_.tls_ca, ""}, err);
    if (tls_ == nullptr) return false;
  }
  if (!s_.tls_allow.empty()) {
    if (!allow_.load(s_.tls_allow, err)) return false;
    has_allow_ = true;
  }
  return true;
}

// held receives how many lines of this kind were suppressed before this one got through, and is
// appended to it. Kinds that fall quiet have their count told by tick() instead. A long line is
// cut to the buffer.
void server::log_limited(char const* kind, char const* fmt, ...)
{
  uint64_t held = 0;
  if (!limiter_.allow(kind, loop_.now_ms(), &held)) return;
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  if (held > 0) {
    size_t const n = strlen(line);
    // If the text already filled the buffer, n is 1023 and one byte remains, so only the
    // terminator is written and the suffix is lost.
    snprintf(line + n, sizeof(line) - n, " (and %" PRIu64 " more like it suppressed)", held);
  }
  pkt_common::log_text(line);
}

// The peers are freed while all other members still exist; left to member destruction, those
// declared after peers_, such as tls_, would go before them. listen_ is -1 if begin_stop() already
// closed it.
server::~server()
{
  peers_.clear();
  if (listen_ >= 0) close(listen_);
}

bool server::run()
{
  // Whatever way run() returns, what the log holds gets a second to go out.
  pkt_common::log_session const log(size_t{1} << 20, 1000);
  // A failed start returns without finish(), so no summary is printed.
  if (!start()) return false;
  bool const ok = loop_.run();
  finish();
  return ok;
}

bool server::start()
{
  std::string err;
  if (!loop_.open(&err) || !loop_.watch_stop_signals(
                               [this](int signo) {
                                 if (stopping_) {
                                   // A second signal: no more waiting for
                                   // answers, nor for the store, which
                                   // still closes cleanly.
                                   log_line("signal %d again: stopping now; the store is closed without waiting",
                                            signo);
                                   // close_store() reads this after the loop has ended and tells
                                   // the store not to wait.
                                   abandon_store_ = true;
                                   // close_peer() defers the erase, so the map does not change
                                   // under this loop.
                                   for (auto const& [id, p] : peers_) close_peer(*p, "the RIC stops", false);
                                   loop_.stop();
                                   return;
                                 }
                                 log_line("signal %d: stopping; deleting subscriptions, recording what arrives", signo);
                                 begin_stop();
                               },
                               &err)) {
    log_line("cannot set the event loop up: %s", err.c_str());
    return false;
  }
  listen_ = e2io::listen_on(at_, transport_, &err);
  if (listen_ < 0) {
    log_line("cannot listen: %s", err.c_str());
    return false;
  }
  std::vector<sockaddr_in> bound = at_;
  // The port is read back from the socket, so with a requested port of 0 the log shows the one the
  // system chose.
  for (sockaddr_in& a : bound) a.sin_port = e2io::local_address(listen_).sin_port;
  listen_name_ = e2io::endpoints_name(bound);
  if (s_.http) {
    s_.web.log = [](std::string const& l) { log_line("%s", l.c_str()); };
    // The face falls back to the store's database file only when it has no path of its own and the
    // store is not set to a URL.
    if (s_.web.db_path.empty() && s_.store.url.empty()) s_.web.db_path = s_.store.db_path;
    // The face is given a raw pointer to this source, so the source must be made first and outlive
    // it.
    web_src_ = make_web_source();
    web_ = pkt_web::http_face::start(s_.web, web_src_.get(), &err);
    if (web_ == nullptr) {
      log_line("%s", err.c_str());
      return false;
    }
    loop_.add(web_->fd(), EPOLLIN, [this](uint32_t) { web_->service(); });
    log_line("%s on %s", s_.web.tls_cert_file.empty() ? "http" : "https", web_->address().c_str());
  }
  loop_.add(listen_, EPOLLIN, [this](uint32_t) { accept_all(); });
  probe_lag(loop_.now_ms() + kLagProbeMs);
  if (!s_.quiet) view_.open(loop_, [this] { draw(store_->counters()); });
  // Set only after every step that can make start() return false.
  serving_ = true;
  start_ms_ = loop_.now_ms();
  // The bearers' figures are for the view and the page; without either,
  // the table keeps the nodes' totals only.
  nodes_.track_bearers(view_.is_open() || web_ != nullptr);
  loop_.after(kViewMs, [this] { tick(); });
  log_line("listening on %s, transport %s%s, subscribing at %s", listen_name_.c_str(), e2io::transport_name(transport_),
           tls_ != nullptr ? " with TLS" : "", s_.period.c_str());
  return true;
}

void server::finish()
{
  if (web_ != nullptr) {
    // Taken off the loop while the face still exists to name its descriptor.
    loop_.remove(web_->fd());
    web_.reset();
  }
  view_.close();  // the normal screen back and the log lines under it again, before the summary
  // close() writes what it holds within the store's stop deadline (the rest
  // of --stop-timeout-ms) and counts what it could not; the summary after it
  // has the final account.
  close_store();
  summary();
}

// One copy of the store's counters serves the whole tick, so the failure line, the node counts and
// the drawn frame agree with each other.
void server::tick()
{
  int64_t const now = loop_.now_ms();
  loop_.after(kViewMs, [this] { tick(); });
  pkt_store::store_counters const sc = store_->counters();
  if (sc.failed && !failure_logged_) {
    failure_logged_ = true;
    log_line("recording stopped: %s; serving on, new samples are counted as dropped", sc.error.c_str());
  }
  for (auto const& nc : sc.nodes) nodes_.store_counts(nc.node_id, nc.samples_stored, nc.samples_dropped);
  // A subscribed node silent for ten periods (and at least a second) is
  // shown stale; an indication ends it.
  std::vector<peer*> silent;
  for (auto const& [id, p] : peers_) {
    if (p->gone || p->node.empty() || p->sess->phase() != e2sess::ric_phase::subscribed) continue;
    // With 10 periods of 10 ms the product is 100 ms, so the floor of 1000 ms applies; with a 200
    // ms period the bound is 2000 ms.
    int64_t const bound = std::max<int64_t>(s_.stale_periods * p->sess->period_ms(), 1000);
    // A node that has sent nothing yet is measured from when it came up.
    int64_t const quiet_since = p->sess->last_indication_ms().value_or(p->up_ms);
    bool const stale = now - quiet_since > bound;
    nodes_.set_stale(*p->entry, stale);
    if (now - quiet_since > s_.silent_close_ms) silent.push_back(p.get());
  }
  for (peer* p : silent) {
    ++silent_closed_;
    int64_t const quiet = now - p->sess->last_indication_ms().value_or(p->up_ms);
    close_peer(*p, "silent for " + std::to_string(quiet) + " ms (--silent-close-ms)", true);
  }
  for (auto const& [kind, count] : limiter_.due(now))
    log_line("%" PRIu64 " more %s lines suppressed", count, kind.c_str());
  pkt_common::log_flush();
  if (cap_ != nullptr) cap_->flush();
  // The view's window closes, and nodes long gone are forgotten.
  nodes_.roll(now);
  draw(sc);
}

// Runs from tick() and on a terminal resize. Asking ready() first avoids building a snapshot
// nobody would see.
void server::draw(pkt_store::store_counters const& sc)
{
  if (!view_.ready()) return;
  int64_t const now = loop_.now_ms();
  view_header h;
  h.listen = listen_name_;
  h.transport = e2io::transport_name(transport_);
  h.up_s = static_cast<double>(now - start_ms_) / 1000.0;
  h.nodes_up = nodes_.up_count();
  h.nodes_known = nodes_.size();
  h.refused = refused_;
  h.turned_away = turned_away_;
  view_.post(h, nodes_.snapshot(view_.terminal()), sc);
}

// due_ms travels with the timer so that lateness is measured against the planned time: due at 5000
// and run at 5030 gives 0.03 s.
void server::probe_lag(int64_t due_ms)
{
  loop_.after(due_ms - loop_.now_ms(), [this, due_ms] {
    // The clock now, not the turn's: work earlier in this turn counts.
    int64_t const now = loop_.clock_ms();
    double const late_s = static_cast<double>(std::max<int64_t>(now - due_ms, 0)) / 1000.0;
    size_t i = 0;
    while (i < kLagBoundsS.size() && late_s > kLagBoundsS[i]) ++i;
    // A delay above the last bound goes in no bucket but still counts in lag_n_, the sum and the
    // maximum, so the buckets may add up to less than lag_n_.
    if (i < kLagBoundsS.size()) ++lag_counts_[i];
    ++lag_n_;
    lag_sum_s_ += late_s;
    lag_max_s_ = std::max(lag_max_s_, late_s);
    // The next one from now: a stall is measured once, not once per probe
    // it swallowed.
    if (!stopping_) probe_lag(now + kLagProbeMs);
  });
}

}  // namespace ric
