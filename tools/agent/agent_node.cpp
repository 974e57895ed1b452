/*
 * Runs one E2 node, simulated or replayed, on an event loop: it connects, sets up, sends
 * indications, and then drains or tries again. try_connect() starts a socket, and on_connecting()
 * turns it into a link, with TLS if configured, and gives it a new session. From there the link's
 * callbacks feed the session, and apply() hands the session's output back to the link. Indications
 * wait in flight_ until written, and only then count as sent. Link, session and flight_ belong to
 * one connection, while totals and waiting times outlive it. Callbacks hold a bare this, so timers
 * and the connecting socket must be released before the node goes.
 */
#include "agent/agent_node.h"

#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/log_line.h"
#include "e2/session/session_common.h"
#include "e2ap/e2ap_codec.h"
#include "hosts/sim_ran.h"
#include "tls/tls_channel.h"

namespace agent {
namespace {

// A connection's input never waits on one socket longer than this many
// bytes per readiness event.
constexpr size_t kReadBudget = size_t{1} << 20;

}  // namespace

// Sums field by field: a counter added to node_totals has to be added here too, or it is lost from
// the sum.
void node_totals::add(node_totals const& o)
{
  indications += o.indications;
  sent.add(o.sent);
  ctrl_received += o.ctrl_received;
  connects += o.connects;
  ticks_skipped += o.ticks_skipped;
  ticks_missed += o.ticks_missed;
}

// The initialisers read s_ and not s, which has been moved from by then. Members are set up in the
// order of their declaration, so s_ has to be declared ahead of log_prefix_ and the two waits.
// Nothing connects before start().
agent_node::agent_node(settings s, e2io::transport t, std::vector<sockaddr_in> ric, e2io::loop& loop,
                       std::unique_ptr<node_ran> ran, e2io::capture* cap, std::shared_ptr<pkt_tls::tls_context> tls,
                       std::function<void()> done)
    : s_(std::move(s)), transport_(t), ric_(std::move(ric)), cap_(cap), tls_(std::move(tls)), loop_(loop),
      done_cb_(std::move(done)), log_prefix_("pkt-sm-agent[" + s_.node_text + "]"), ran_(std::move(ran)),
      retry_ms_(s_.retry_min_ms), refusal_ms_(s_.refusal_retry_ms)
{
}

agent_node::~agent_node() { release_timers_and_connect(); }

void agent_node::release_timers_and_connect()
{
  loop_.cancel(retry_timer_);
  loop_.cancel(connect_timer_);
  if (link_ != nullptr) link_->disarm();
  loop_.cancel(drain_timer_);
  // -1 means that no connect is under way. The descriptor leaves the loop before it is closed,
  // because its number can be given to another socket straight after.
  if (connecting_fd_ >= 0) {
    loop_.remove(connecting_fd_);
    close(connecting_fd_);
    connecting_fd_ = -1;
  }
}

// Lines longer than 1023 characters are cut. Text from elsewhere goes in through "%s", never as
// the format itself.
void agent_node::say(char const* fmt, ...) const
{
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  pkt_common::log_text_as(log_prefix_, line);
}

void agent_node::start()
{
  char const* const tls = tls_ != nullptr ? " with TLS" : "";
  if (ran_->replay() != nullptr)
    say("transport %s%s, RIC %s, replaying node %s of %s at x%g", e2io::transport_name(transport_), tls,
        e2io::endpoints_name(ric_).c_str(), s_.replay_node.c_str(), s_.replay_db.c_str(), s_.speed);
  else if (!s_.scenario.empty())
    say("transport %s%s, RIC %s, scenario %s, seed %" PRIu64, e2io::transport_name(transport_), tls,
        e2io::endpoints_name(ric_).c_str(), s_.scenario.c_str(), s_.seed);
  else
    say("transport %s%s, RIC %s, %u UEs x %u bearers", e2io::transport_name(transport_), tls,
        e2io::endpoints_name(ric_).c_str(), s_.ues, s_.bearers);
  try_connect();
}

void agent_node::drop_connection()
{
  if (link_ == nullptr) return;
  // The move below empties link_ at once, although the object lives until the deferred call. Later
  // guards thus see no link. The shared_ptr makes the lambda copyable, which a unique_ptr capture
  // would not.
  link_->close();
  // Freed after the handler now running returns: it may be inside the
  // link's own read.
  loop_.defer([l = std::shared_ptr<e2io::link>(std::move(link_))] {});
}

void agent_node::stop()
{
  if (done_) return;
  // Set before anything else, so a second call, say from a lost link after the drain timer,
  // neither cleans up nor reports twice.
  done_ = true;
  drop_connection();
  release_timers_and_connect();
  // Deferred, so the owner is not called back while one of this node's functions is still on the
  // stack.
  if (done_cb_) loop_.defer(done_cb_);
}

void agent_node::try_connect()
{
  retry_timer_ = 0;
  std::string err;
  int const fd = e2io::start_connect(ric_, transport_, &err);
  if (fd < 0) {
    // Printed first, because schedule_retry() doubles retry_ms_ and the line would then name the
    // wait after this one.
    say("%s; retrying in %" PRId64 " ms", err.c_str(), retry_ms_);
    schedule_retry();
    return;
  }
  connecting_fd_ = fd;
  // The socket turns writable when the connect has ended, well or badly; on_connecting() asks
  // which. That handler and the timeout below each undo the other, so just one of them deals with
  // the attempt.
  loop_.add(fd, EPOLLOUT, [this](uint32_t ev) { on_connecting(ev); });
  connect_timer_ = loop_.after(s_.connect_timeout_ms, [this] {
    connect_timer_ = 0;
    loop_.remove(connecting_fd_);
    close(connecting_fd_);
    connecting_fd_ = -1;
    say("connect %s: timed out; retrying in %" PRId64 " ms", e2io::endpoints_name(ric_).c_str(), retry_ms_);
    schedule_retry();
  });
}

void agent_node::on_connecting(uint32_t)
{
  int const fd = connecting_fd_;
  int const e = e2io::connect_error(fd);
  // The loop must let go of the descriptor before a link takes it over.
  loop_.remove(fd);
  loop_.cancel(connect_timer_);
  // From here the descriptor belongs to this function and then to the channel;
  // release_timers_and_connect() would otherwise close it a second time.
  connecting_fd_ = -1;
  if (e != 0) {
    close(fd);
    say("connect %s: %s; retrying in %" PRId64 " ms", e2io::endpoints_name(ric_).c_str(), strerror(e), retry_ms_);
    schedule_retry();
    return;
  }
  e2io::set_low_latency(fd, transport_);
  e2io::link_options o;
  o.limits.setup_pdu_cap = s_.in_cap;
  o.limits.pdu_cap = s_.in_cap;
  o.limits.out_cap = SIZE_MAX / 2;  // the session's congestion check bounds it (out_cap)
  o.read_budget = kReadBudget;
  o.t = transport_;
  std::unique_ptr<e2io::channel> ch = e2io::make_channel(fd, transport_);
  // Made once connected: its ClientHello goes out at once.
  if (tls_ != nullptr) ch = std::make_unique<pkt_tls::tls_channel>(std::move(ch), tls_);
  link_ = std::make_unique<e2io::link>(loop_, std::move(ch), o, &budget_, cap_, &decoded_);
  // Both describe the current connection only, so they are cleared before the link starts. A value
  // left from the last one would make lose() or link_down() misread how this one ends.
  got_pdu_ = false;
  refusal_.reset();
  link_->start(*this);
  ++connects_;
  say("connected to %s from %s", e2io::endpoint_name(link_->remote()).c_str(),
      e2io::endpoint_name(link_->local()).c_str());
  connected();
}

void agent_node::connected()
{
  e2sess::agent_config cfg;
  cfg.node = s_.node;
  cfg.model = ran_.get();
  // The limit spans all connections: with a count of 100 and 40 already sent, this session may
  // send 60. std::min keeps the unsigned subtraction from wrapping when sent_ is above the count.
  if (s_.count != 0) cfg.indication_limit = s_.count - std::min(s_.count, sent_);
  sess_ = std::make_unique<e2sess::agent_session>(cfg);
  out_.clear();
  sess_->start(loop_.now_ms(), out_);
  apply(out_);
}

void agent_node::schedule_retry()
{
  retry_timer_ = loop_.after(retry_ms_, [this] { try_connect(); });
  // With a minimum of 1000 and a maximum of 8000 the waits run 1000, 2000, 4000, 8000, 8000. Only
  // an accepted setup resets them, so a RIC that accepts the connection and then drops it still
  // meets growing waits.
  retry_ms_ = std::min(retry_ms_ * 2, s_.retry_max_ms);
}

void agent_node::lose(std::string const& why)
{
  // The first report of a loss clears link_, so a further one for the same connection does
  // nothing. The tests below go from the most specific cause to the plain loss, and only that last
  // one uses the ordinary retry.
  if (link_ == nullptr) return;
  if (draining_) {
    // The RIC closed after our last indication: the run is complete.
    stop();
    return;
  }
  // The RIC's side of the handshake or of E2 setup ended it: a refusal.
  if (!link_->chan().failure().empty()) {
    // The text is built from the link before refused() drops it.
    refused(tls_refusal_text());
    return;
  }
  if (e2io::channel_security const sec = link_->chan().security(); sec.secured && !sec.established) {
    refused("the RIC closed the connection during the TLS handshake (" + why +
            "): it does not speak TLS? Then connect without --tls-cert/--tls-key/--tls-ca, or give the RIC its own");
    return;
  }
  // Nothing was decoded and the setup is still open, so the close itself is the RIC's answer.
  if (!got_pdu_ && sess_ != nullptr && sess_->phase() == e2sess::agent_phase::awaiting_setup) {
    refused("the RIC closed the connection without answering the E2 setup (" + why +
            "): it speaks TLS? Then give --tls-cert, --tls-key and --tls-ca; or it is at its --max-agents");
    return;
  }
  // Said before end_connection(), which empties flight_ and would make the count 0.
  say("connection lost (%s); %zu indication(s) not sent; reconnecting in %" PRId64 " ms", why.c_str(), flight_.size(),
      retry_ms_);
  end_connection();
  schedule_retry();
}

void agent_node::end_connection()
{
  // The longest period is kept here for the summary, since the session that knows it goes two
  // lines down.
  if (sess_ != nullptr) period_ms_ = std::max(period_ms_, sess_->period_ms());
  drop_connection();
  sess_.reset();
  // The entries carry PDU numbers of the dropped link, which would be compared with the next
  // link's count. They were not written, so they do not enter the totals.
  flight_.clear();
}

void agent_node::refused(std::string const& why, int64_t wait_at_least_ms)
{
  ++refusals_;
  // Counts since the last accepted setup and decides on giving up, while refusals_ runs on for the
  // summary.
  ++refusals_in_row_;
  end_connection();
  // With a limit of 3 the third refusal in a row ends the run; 0 sets no limit.
  if (s_.max_refusals != 0 && refusals_in_row_ >= s_.max_refusals) {
    say("refused: %s; %u refusals in a row, giving up (--retry-forever asks again for ever)", why.c_str(),
        refusals_in_row_);
    gave_up_ = true;
    stop();
    return;
  }
  // The RIC's own waiting time can lengthen this wait but not shorten it, and it does not enter
  // the doubling below.
  int64_t const wait = std::max(refusal_ms_, wait_at_least_ms);
  say("refused: %s; asking again in %" PRId64 " ms (refusal %u in a row)", why.c_str(), wait, refusals_in_row_);
  // The cap is never below the first wait: with a first wait of 5000 and a maximum of 3000, the
  // wait stays at 5000 instead of falling.
  refusal_ms_ = std::min(refusal_ms_ * 2, std::max(s_.refusal_max_ms, s_.refusal_retry_ms));
  retry_timer_ = loop_.after(wait, [this] { try_connect(); });
}

// Needs link_, so it has to run before end_connection(). The flags of the channel are asked first,
// and the wording of the error only when they say nothing.
std::string agent_node::tls_refusal_text() const
{
  e2io::channel_security const t = link_->chan().security();
  std::string const error = link_->chan().failure();
  if (t.peer_plaintext)
    return "the RIC does not speak TLS (" + error +
           "): connect without --tls-cert/--tls-key/--tls-ca, or give the RIC its own";
  if (t.refused_by_peer)
    return "the RIC refused this node's certificate (" + error + "): is " + s_.tls_cert +
           " signed by the CA the RIC trusts, valid now, and made for this node?";
  if (error.find("certificate:") != std::string::npos)
    return "the RIC's certificate does not verify (" + error + "): check --tls-ca" +
           (s_.tls_name.empty() ? std::string(" and the name the certificate must carry (--tls-name)")
                                : " and --tls-name " + s_.tls_name);
  return error;
}

std::string agent_node::refusal_text(e2sess::agent_event const& ev) const
{
  using namespace e2ap;
  // An event without a cause is treated as a default cause, here and in the comparisons below, so
  // there is text to print in either case.
  std::string const head = "E2 setup refused (" + e2sess::cause_text(ev.cause.value_or(cause{})) + "): ";
  cause const c = ev.cause.value_or(cause{});
  if (c == cause{cause_kind::ric_service, cause_ric_service::ric_resource_limit})
    return head + "another connection holds " + s_.node_text +
           " at the RIC; is a second agent running with that --gnb-id (or --node)?";
  if (c == cause{cause_kind::misc, cause_misc::om_intervention})
    return head + "the RIC's operator does not admit " + s_.node_text +
           " (it is not on the RIC's --tls-allow list); ask for it to be added";
  // An unspecified cause is explained only if the certificate's name differs from the node's; with
  // equal names the tests go on to the general answers below.
  if (c.kind == cause_kind::misc && c.value == cause_misc::unspecified && tls_ != nullptr) {
    std::string const cn = link_->chan().security().own_name;
    if (cn != s_.node_text)
      return head + "the RIC admits a node only under its certificate's CN, and " + s_.tls_cert + " names '" + cn +
             "'; give the certificate made for " + s_.node_text;
  }
  if (c == cause{cause_kind::ric_service, cause_ric_service::ran_function_not_supported} ||
      (c.kind == cause_kind::ric_request && c.value == cause_ric_request::ran_function_id_invalid))
    return head + "the RIC does not take RAN function " + std::to_string(ran_->ran_function_id()) +
           " as this agent offers it; do the agent and the RIC load the same plug-in (--lib)?";
  if (c.kind == cause_kind::protocol)
    return head + "the RIC found the E2 setup request faulty; do the agent and the RIC speak the same E2AP version?";
  return head + "the RIC gave no more specific reason";
}

void agent_node::link_decoded(e2ap::decode_result const& d)
{
  // Any decode result counts as an answer, so a later close is no longer taken for an unanswered
  // setup.
  got_pdu_ = true;
  out_.clear();
  sess_->on_decoded(d, loop_.now_ms(), out_);
  apply(out_);
}

void agent_node::link_down(e2io::link_end const& e)
{
  using k = e2io::link_end::kind;
  switch (e.k) {
    case k::input: {
      e2io::read_outcome const& r = e.fault;
      if (r.fault == e2io::input_fault::too_big)
        say("a PDU of %zu bytes from the RIC is above the %zu-byte cap", r.announced, s_.in_cap);
      // A TLS failure is named ahead of the read fault, which is only how it shows at the socket.
      std::string const failure = link_->chan().failure();
      if (!failure.empty()) {
        lose("TLS: " + failure);
        return;
      }
      lose(r.fault == e2io::input_fault::io_error ? std::string(strerror(r.err)) : e2io::input_fault_text(r.fault));
      return;
    }
    case k::write_failed: lose(strerror(e.err)); return;
    case k::output_full: lose("output queue over its cap"); return;
    case k::session_closed:
      if (refusal_) {
        // Moved to a local so that refusal_ is already empty when refused() ends this connection.
        // A missing retry time becomes 0, which leaves the node's own wait in force.
        e2sess::agent_event const ev = std::move(*refusal_);
        refusal_.reset();
        refused(refusal_text(ev), ev.retry_after_ms.value_or(0));
        return;
      }
      lose("closed by the session");
      return;
  }
}

void agent_node::link_timer()
{
  if (sess_ == nullptr) return;
  out_.clear();
  // Bytes still queued above out_cap mean the RIC reads too slowly for another indication to be
  // added.
  bool const congested = link_ != nullptr && link_->conn().unsent() > s_.out_cap;
  int64_t const now = loop_.now_ms();
  // A replay holds the tick when nothing is left in it or its next entry is not due yet.
  bool const hold = ran_->replay() != nullptr && (!ran_->replay()->pending() || ran_->replay()->due_ms() > now);
  // Either reason makes the session pass over the tick. When both apply, the skip counts as
  // congestion; replay_waits_ gets only those caused by the replay alone.
  sess_->on_timer(now, out_, congested || hold);
  (congested ? skipped_ : replay_waits_) += out_.ticks_skipped;
  missed_ += out_.ticks_missed;
  apply(out_);
}

int64_t agent_node::link_deadline() const
{
  // While draining nothing more is to be sent, so the session's timer must not fire.
  if (sess_ == nullptr || draining_) return e2io::link::kNoDeadline;
  return sess_->deadline();
}

void agent_node::link_not_encoded() { say("a message of the session could not be encoded; not sent"); }

void agent_node::apply(e2sess::agent_output& out)
{
  for (auto const& ev : out.events) {
    if (ev.kind == e2sess::agent_event_kind::setup_refused) {
      // Setting it aside is enough here: link_down() picks it up when the link reports that the
      // session closed it.
      refusal_ = ev;  // told once the connection is closed, with what to do
      continue;
    }
    say("%s", ev.text.c_str());
    if (ev.kind == e2sess::agent_event_kind::setup_accepted) {
      // Being connected is not enough to start the waits again; the RIC has to accept the setup.
      retry_ms_ = s_.retry_min_ms;
      refusal_ms_ = s_.refusal_retry_ms;
      refusals_in_row_ = 0;
    }
    // A modification that carries a cause was not taken over, so the old period stays. For the
    // simulated cell the period is held within 1 to 3600000 ms: 0 becomes 1, and the cast to 32
    // bits loses nothing.
    if (ev.kind == e2sess::agent_event_kind::subscribed ||
        (ev.kind == e2sess::agent_event_kind::subscription_modified && !ev.cause)) {
      period_ms_ = ev.period_ms;
      // Each indication covers one period of the simulated RAN's time; a
      // replay's pace starts again from each subscription.
      if (ran_->cell() != nullptr)
        sim_ran_set_period(ran_->cell(), static_cast<uint32_t>(std::clamp<int64_t>(ev.period_ms, 1, 3600000)));
      if (ran_->replay() != nullptr) ran_->replay()->start(loop_.now_ms(), pkt_common::wall_ms());
    }
  }
  // The RAN's reads of this call are taken by the indications queued
  // (link_queued); what is left belongs to nothing sent.
  if (link_ != nullptr) link_->apply(*this, out);
  out.clear();
  // Has to follow link_->apply(), during which link_queued() takes its reads from the front.
  // Leftovers would be matched to the wrong indications next time.
  ran_->reads.clear();
}

void agent_node::link_queued(e2ap::pdu const& m, uint64_t number)
{
  if (!std::holds_alternative<e2ap::ric_indication>(m)) return;
  sums what;
  if (!ran_->reads.empty()) {
    // Reads and indications are paired purely by order, so the RAN has to append its reads in the
    // order in which the session emits the indications.
    what = ran_->reads.front();
    ran_->reads.pop_front();
  }
  last_rows_ = what.rows;
  flight_.push_back({number, what});
}

void agent_node::link_written()
{
  // Numbers count all PDUs of the link, not just indications. With 3 and 5 in flight and 4
  // written, 3 is taken off and 5 stays. Numbers must go in ascending, since only the front is
  // looked at.
  while (!flight_.empty() && flight_.front().pdu <= link_->conn().pdus_written()) {
    ++sent_;
    sent_sums_.add(flight_.front().what);
    flight_.pop_front();
  }
  // Half-close only once nothing at all is queued: a control outcome still
  // waiting behind the last indication would otherwise never be sent.
  bool const replayed = ran_->replay() != nullptr && !ran_->replay()->pending();
  if (!draining_ && ((s_.count != 0 && sent_ >= s_.count) || replayed) && flight_.empty() && link_->idle())
    start_draining();
}

void agent_node::start_draining()
{
  // Everything is on its way: half-close and wait for the RIC to read it
  // all and close, so that nothing counted as sent is cut off by a reset.
  draining_ = true;
  link_->disarm();
  link_->chan().shutdown_write();
  // A RIC that keeps the connection open would hold the run for ever; after this time the node
  // stops regardless.
  drain_timer_ = loop_.after(s_.drain_timeout_ms, [this] {
    say("the RIC did not close within %" PRId64 " ms; closing", s_.drain_timeout_ms);
    stop();
  });
}

node_totals agent_node::totals() const
{
  node_totals t;
  t.indications = sent_;
  t.sent = sent_sums_;
  pkt_ctrl_req_data_t last{};
  uint32_t n_ctrl = 0;
  // A replayed node without a cell has seen no controls, so the count stays 0. last is filled
  // because the call wants it and is not used here.
  if (ran_->cell() != nullptr) sim_ran_ctrl_seen(ran_->cell(), &last, &n_ctrl);
  t.ctrl_received = n_ctrl;
  t.connects = connects_;
  t.ticks_skipped = skipped_;
  t.ticks_missed = missed_;
  return t;
}

void agent_node::print_summary() const
{
  pkt_ctrl_req_data_t last{};
  uint32_t n_ctrl = 0;
  if (ran_->cell() != nullptr) sim_ran_ctrl_seen(ran_->cell(), &last, &n_ctrl);
  // The text may fill the whole array, and std::string below reads up to a zero byte, so one is
  // put at the end.
  last.msg.pkt[sizeof(last.msg.pkt) - 1] = '\0';
  // bearers is the configured product, widened to 64 bits before multiplying, unless a replay or
  // scenario sets the rows; then it is the row count of the last indication queued. period_ms
  // includes a session still alive, whose period end_connection() has not yet merged.
  nlohmann::json j = {
      {"node_id", s_.node_text},
      {"transport", e2io::transport_name(transport_)},
      {"bearers",
       ran_->replay() != nullptr || !s_.scenario.empty() ? uint64_t{last_rows_} : uint64_t{s_.ues} * s_.bearers},
      {"period_ms", sess_ != nullptr ? std::max(period_ms_, sess_->period_ms()) : period_ms_},
      {"indications", sent_},
      {"rows", sent_sums_.rows},
      {"sums",
       {{"txpdu_bytes", sent_sums_.txpdu_bytes},
        {"rxpdu_bytes", sent_sums_.rxpdu_bytes},
        {"txpdu_pkts", sent_sums_.txpdu_pkts},
        {"rxpdu_pkts", sent_sums_.rxpdu_pkts}}},
      {"ctrl_received", n_ctrl},
      {"last_ctrl", {{"action", last.msg.action}, {"text", std::string(last.msg.pkt)}}},
      {"connects", connects_},
      {"refusals", refusals_},
      {"ticks_skipped", skipped_},
      {"ticks_missed", missed_},
  };
  if (ran_->replay() != nullptr) {
    j["replay"] = {{"node_id", s_.replay_node},
                   {"speed", s_.speed},
                   {"waits", replay_waits_},
                   {"left", ran_->replay()->pending()}};
    if (!ran_->replay()->replay_error().empty()) j["replay"]["error"] = ran_->replay()->replay_error();
  }
  fflush(stdout);
  // Bytes that are not valid UTF-8, as a control text may hold, are replaced instead of making
  // dump() throw. Flushing on both sides keeps the summary line apart from other output.
  printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  fflush(stdout);
}

}  // namespace agent
