// pkt-sm-ric: the RIC host of the deployment. It loads the plug-in by path,
// opens the store and serves agents over E2AP (ric/ric_server.h); `report`
// looks back at a database. This file holds the options table and the
// start-up order.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/log_line.h"
#include "common/options.h"
#include "e2/transport.h"
#include "hosts/hosts.h"
#include "ric/ric_server.h"
#include "store/report.h"
#include "web/http_face.h"
#include "web/metrics_format.h"

// From the program's directory to the plug-in's (cmake/PktSmProgram.cmake).
#ifndef PKT_SM_PLUGIN_REL
#define PKT_SM_PLUGIN_REL "../lib/pkt-sm"
#endif

namespace {

using pkt_common::log_line;

}  // namespace

// Turns the command line into settings, refuses combinations that cannot work, then brings up
// signals, plug-in, capture file, store and server in that order, each needing the ones before it.
// Until the plug-in is loaded a failure returns at once, as there is nothing to tear down. After
// that a failure only sets rc, and control falls through to the shared teardown at the end. Exit
// status 2 is kept for what the command line or a file it names got wrong, 1 for failures of the
// store, the server or the installed plug-in.
int main(int argc, char** argv)
{
  pkt_common::set_log_prefix("pkt-sm-ric");
  // Only the first argument selects the report. It is passed on as the sub-command's own argv[0]:
  // "pkt-sm-ric report --help" arrives there as argc 2 with argv[0] "report".
  if (argc > 1 && strcmp(argv[1], "report") == 0) return pkt_store::run_report(argc - 1, argv + 1);

  ric::settings s;
  char beside[4096];
  // Set before the options are parsed, so that --lib simply overwrites it. The bare file name is
  // the fallback when no path beside the program can be worked out.
  s.lib = pkt_sm_lib_beside_program(PKT_SM_PLUGIN_REL, beside, sizeof(beside)) ? beside : "libpkt_sm.so";
  uint64_t v = 0;
  // One scratch cell, v, serves every numeric row. A row copies it into its setting only behind a
  // successful parse (the && in each action), so a refused number leaves the setting as it was:
  // --writers 65 is outside 1 to 64 and never reaches s.store.writers.
  auto number = [&v](char const* x, uint64_t lo, uint64_t hi) { return pkt_common::parse_u64(x, lo, hi, &v); };
  // A row is name, argument placeholder (nullptr for a plain flag), default as shown in the help,
  // help text and action. The default column is text only: changing it does not change the value
  // in s. An action returns false to refuse its argument and may put the reason in why. The
  // actions hold references to s and v, so rows must not outlive them.
  std::vector<pkt_common::option_row> const rows = {
      {"listen", "ADDR[,ADDR...]:PORT", "127.0.0.1:36421",
       "where agents connect (PORT alone: loopback; port 0: any free port; several addresses: multi-homed SCTP)",
       [&](char const* x, std::string*) { return s.listen = x, true; }},
      {"transport", "T", "auto", "sctp, tcp or auto (SCTP where the kernel offers it)",
       [&](char const* x, std::string*) { return e2io::parse_transport_choice(x, &s.tchoice); }},
      {"period", "NAME", "10_ms", "reporting period asked of every agent: 1_ms, 2_ms, 5_ms, 10_ms",
       [&](char const* x, std::string* why) {
         // Checked here against the names the plug-in takes, before it is
         // loaded: a name it refuses is one line of this program's.
         for (char const* name : {"1_ms", "2_ms", "5_ms", "10_ms"})
           if (strcmp(x, name) == 0) return s.period = x, true;
         *why = "unknown period name; use 1_ms, 2_ms, 5_ms or 10_ms";
         return false;
       }},
      {"control", "ACTION:TEXT", nullptr, "control request sent to each node once, after its first indication",
       [&](char const* x, std::string* why) {
         pkt_ctrl_req_data_t c{};
         // Parsed into a local first, so a refused text leaves s.control untouched.
         if (!ric::parse_control(x, &c)) {
           *why = "ACTION:TEXT, ACTION a number, TEXT < 2000 bytes";
           return false;
         }
         s.control = c;
         return true;
       }},
      {"lib", "PATH", "PROGRAM_DIR/" PKT_SM_PLUGIN_REL "/libpkt_sm.so", "the plug-in to load",
       [&](char const* x, std::string*) { return s.lib = x, true; }},
      {"db", "FILE", "pkt_stats.db", "SQLite database",
       [&](char const* x, std::string*) { return s.store.db_path = x, true; }},
      {"store", "URL", nullptr, "another store: clickhouse://HOST:PORT/DATABASE",
       [&](char const* x, std::string*) { return s.store.url = x, true; }},
      {"create-schema", nullptr, nullptr, "create missing tables (the default)",
       [&](char const*, std::string*) { return s.store.create_schema = true; }},
      {"no-create-schema", nullptr, nullptr, "require the tables to exist",
       [&](char const*, std::string*) { return !(s.store.create_schema = false); }},
      {"writers", "N", "1", "writer connections, where the store has several",
       [&](char const* x, std::string*) { return number(x, 1, 64) && (s.store.writers = unsigned(v), true); }},
      {"batch-rows", "N", "10000", "rows per committed batch",
       [&](char const* x, std::string*) { return number(x, 1, 10000000) && (s.store.batch_rows = v, true); }},
      {"batch-ms", "N", "100", "longest wait before a batch is committed",
       [&](char const* x, std::string*) { return number(x, 1, 60000) && (s.store.batch_ms = int(v), true); }},
      {"queue-rows", "N", "1048576", "rows held between the network loop and the writers",
       [&](char const* x, std::string*) { return number(x, 1, uint64_t{1} << 32) && (s.store.queue_rows = v, true); }},
      {"max-agents", "N", "1024", "connections served at once",
       [&](char const* x, std::string*) { return number(x, 1, 100000) && (s.max_agents = v, true); }},
      {"max-pdu-bytes", "N", "16777216", "largest E2AP PDU taken from a set-up node",
       [&](char const* x, std::string*) { return number(x, 1024, uint64_t{1} << 30) && (s.pdu_cap = v, true); }},
      {"input-budget-bytes", "N", "268435456", "unfinished input all connections may hold together",
       [&](char const* x, std::string*) {
         // The upper bound is shifted as uint64_t because 1 << 40 does not fit an int; the lower
         // one, 1 << 20 = 1048576, does.
         return number(x, 1 << 20, uint64_t{1} << 40) && (s.input_budget = v, true);
       }},
      {"setup-timeout-ms", "N", "5000", "time a connection has to complete its E2 setup",
       [&](char const* x, std::string*) { return number(x, 1, 600000) && (s.setup_timeout_ms = int64_t(v), true); }},
      {"stop-timeout-ms", "N", "10000", "SIGTERM to exit: subscriptions deleted and the store flushed within N ms",
       [&](char const* x, std::string*) { return number(x, 100, 3600000) && (s.stop_timeout_ms = int64_t(v), true); }},
      {"stale-periods", "K", "10", "a subscribed node silent K periods (at least 1 s) is shown stale",
       [&](char const* x, std::string*) { return number(x, 1, 1000000) && (s.stale_periods = int64_t(v), true); }},
      {"silent-close-ms", "N", "30000", "a subscribed node silent N ms is closed",
       [&](char const* x, std::string*) { return number(x, 100, 86400000) && (s.silent_close_ms = int64_t(v), true); }},
      {"max-bearers", "N", "8192", "bearers of one node tracked and taken in one indication; more: refused",
       [&](char const* x, std::string*) { return number(x, 1, 1 << 20) && (s.max_bearers = v, true); }},
      {"tls-cert", "FILE", nullptr, "TLS 1.3: the RIC's certificate (PEM); with --tls-key and --tls-ca",
       [&](char const* x, std::string*) { return s.tls_cert = x, !s.tls_cert.empty(); }},
      {"tls-key", "FILE", nullptr, "TLS: the RIC's private key (PEM, no passphrase)",
       [&](char const* x, std::string*) { return s.tls_key = x, !s.tls_key.empty(); }},
      {"tls-ca", "FILE", nullptr,
       "TLS: the CA every node's certificate must chain to; a node is admitted only "
       "under the id its certificate's CN proves",
       [&](char const* x, std::string*) { return s.tls_ca = x, !s.tls_ca.empty(); }},
      {"tls-allow", "FILE", nullptr, "admit only the node ids listed in FILE (one a line, # comments)",
       [&](char const* x, std::string*) { return s.tls_allow = x, !s.tls_allow.empty(); }},
      {"insecure", nullptr, nullptr, "listen beyond loopback without TLS (any peer can claim any node id)",
       [&](char const*, std::string*) { return s.insecure = true; }},
      {"pcap", "FILE", nullptr, "write every E2AP PDU sent and received to FILE",
       [&](char const* x, std::string*) { return s.pcap = x, !s.pcap.empty(); }},
      {"quiet", nullptr, nullptr, "no live view", [&](char const*, std::string*) { return s.quiet = true; }},
      {"http", "ADDR:PORT", nullptr, "serve the live page, /metrics and the JSON API (PORT alone: loopback)",
       [&](char const* x, std::string* why) {
         sockaddr_in a{};
         // The parsed address is dropped; it only proves the text usable. s.http is set in the
         // same step, so it is true only once a listen text has been accepted.
         return e2io::parse_endpoint(x, &a, true, why) && (s.web.listen = x, s.http = true);
       }},
      {"http-tls-cert", "FILE", nullptr, "serve HTTPS with this certificate (PEM; with --http-tls-key)",
       [&](char const* x, std::string*) { return s.web.tls_cert_file = x, !s.web.tls_cert_file.empty(); }},
      {"http-tls-key", "FILE", nullptr, "HTTPS: the certificate's private key (PEM, no passphrase)",
       [&](char const* x, std::string*) { return s.web.tls_key_file = x, !s.web.tls_key_file.empty(); }},
      {"insecure-http", nullptr, nullptr, "serve HTTP beyond loopback without TLS (page, API and token in the clear)",
       [&](char const*, std::string*) { return s.web.insecure = true; }},
      {"http-token-file", "FILE", nullptr,
       "bearer token of control requests over HTTP, in a file only its owner "
       "may read (without it: no control)",
       [&](char const* x, std::string* why) { return pkt_web::read_token_file(x, &s.web.token, why); }},
      {"metrics-top-bearers", "K", "0", "per-bearer series of each node's K busiest bearers in /metrics (K <= 64)",
       [&](char const* x, std::string*) {
         // The bound comes from the web unit's constant while the help text above spells out 64,
         // so the two have to be changed together.
         return number(x, 0, pkt_web::kMaxTopBearers) && (s.web.metrics_top_bearers = v, true);
       }},
  };
  std::string err;
  // Records which options were really given, which the settings cannot tell: a value equal to its
  // default looks the same either way. The notes on unused options and the exit status of a failed
  // plug-in load depend on it.
  pkt_common::given_options given;
  switch (pkt_common::parse_options(rows, argc, argv, &err, &given)) {
    case pkt_common::parse_outcome::help:
      pkt_common::print_help(
          stdout,
          "usage: pkt-sm-ric [options]\n"
          "       pkt-sm-ric report [report options]   (pkt-sm-ric report --help)\n",
          rows,
          "exit status: 0 stopped by a signal, 1 a failure of the store, the network or the plug-in, "
          "2 an option it cannot use (or a file an option names)\n");
      return 0;
    case pkt_common::parse_outcome::bad: log_line("%s", err.c_str()); return 2;
    case pkt_common::parse_outcome::run: break;
  }
  // Options that do nothing where they were given: one word each once the
  // start has got as far as serving, and the RIC runs all the same.
  std::vector<std::string> unused;
  // Queues a note only for an option that was given. With SQLite, --writers 4 yields "--writers
  // does nothing with SQLite (one writer); ignored".
  auto ignored = [&](char const* name, char const* because) {
    if (given.has(name)) unused.push_back(std::string("--") + name + " does nothing " + because + "; ignored");
  };
  if (!s.http)
    for (char const* o : {"http-token-file", "metrics-top-bearers", "http-tls-cert", "http-tls-key", "insecure-http"})
      ignored(o, "without --http");
  // The URL alone decides the kind of store: with one, the SQLite file name has no use; without
  // one, the writer count has none.
  if (!s.store.url.empty())
    ignored("db", "with --store");
  else
    ignored("writers", "with SQLite (one writer)");
  // Raised quietly rather than refused: the budget shared by all connections must at least have
  // room for one setup PDU of the largest size allowed.
  if (s.input_budget < s.setup_pdu_cap) s.input_budget = s.setup_pdu_cap;
  // The stop bound is shared: the sessions' delete answers take up to a part
  // of it (ric_server.cpp), the store's flush the rest.
  s.store.stop_deadline_ms = static_cast<int>(s.stop_timeout_ms - std::min<int64_t>(2000, s.stop_timeout_ms / 2));

  std::vector<sockaddr_in> at;
  // The option's row only stored the text, so a malformed address is found here.
  if (!e2io::parse_endpoints(s.listen, &at, true, &err)) {
    log_line("--listen: %s", err.c_str());
    return 2;
  }
  e2io::transport t{};
  if (!e2io::resolve_transport(s.tchoice, &t, &err)) {
    log_line("%s", err.c_str());
    return 2;
  }
  if (at.size() > 1 && t != e2io::transport::sctp) {
    log_line("--listen with several addresses is SCTP's multi-homing; this run is over TCP");
    return 2;
  }
  bool const loopback = std::all_of(at.begin(), at.end(), [](sockaddr_in const& a) { return ric::is_loopback(a); });
  // Any one of the three files counts as asking for TLS. With --tls-ca alone, tls is true and the
  // next check stops the start, instead of the RIC running on without TLS.
  bool const tls = !s.tls_cert.empty() || !s.tls_key.empty() || !s.tls_ca.empty();
  if (tls && (s.tls_cert.empty() || s.tls_key.empty() || s.tls_ca.empty())) {
    log_line("TLS needs --tls-cert, --tls-key and --tls-ca together");
    return 2;
  }
  // TLS runs over TCP: with it, "auto" means TCP even where SCTP exists.
  if (tls && s.tchoice == e2io::transport_choice::automatic) t = e2io::transport::tcp;
  // Reached only when SCTP was asked for by name, since the automatic choice has just been turned
  // into TCP.
  if (tls && t == e2io::transport::sctp) {
    log_line("TLS runs over TCP only; protect SCTP with IPsec underneath (docs/security.md) and use --insecure");
    return 2;
  }
  if (!tls && !s.insecure && !loopback) {
    log_line(
        "refusing to listen on %s without TLS: any host that reaches it could claim any node's id; give "
        "--tls-cert/--tls-key/--tls-ca, or --insecure on a network only your nodes reach",
        e2io::endpoints_name(at).c_str());
    return 2;
  }
  // Gets here only with --insecure, as the check above has returned otherwise. The choice is still
  // logged at each start.
  if (!tls && !loopback)
    log_line("--insecure: listening on %s without TLS; any peer that reaches it can claim any node's id",
             e2io::endpoints_name(at).c_str());
  if (s.http) {
    bool beyond = false;
    // Checked before the plug-in, capture or store is touched, so a bad HTTP setting leaves no
    // files to remove.
    if (!pkt_web::check_http_listen(s.web, &err, &beyond)) {
      log_line("%s", err.c_str());
      return 2;
    }
    // The wording follows the token: without one the line says "the page and the API travel", with
    // one "the page, the API and the control token travel".
    if (beyond && s.web.tls_cert_file.empty())
      log_line("--insecure-http: serving HTTP on %s without TLS; the page%s travel in the clear", s.web.listen.c_str(),
               s.web.token.empty() ? " and the API" : ", the API and the control token");
  }
  // Threads inherit the signal mask of the thread that creates them, so this must come before
  // anything that may start one. A blocked signal stays pending, which is what the stop checks
  // further down look at.
  e2io::block_stop_signals();
  // Terminal resizes, read by the live view through a signalfd: blocked
  // before any thread starts, as the stop signals are.
  sigset_t winch;
  sigemptyset(&winch);
  sigaddset(&winch, SIGWINCH);
  // SIG_BLOCK adds to the present mask; SIG_SETMASK would replace it and unblock the stop signals
  // again.
  pthread_sigmask(SIG_BLOCK, &winch, nullptr);
  // Without this, writing to a connection the peer has closed would end the process; now the write
  // fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);

  pkt_sm_lib_t lib;
  char lerr[512];
  if (!pkt_sm_lib_open(&lib, s.lib.c_str(), lerr, sizeof(lerr))) {
    log_line("cannot load the plug-in: %s", lerr);
    // A --lib that names no plug-in is the command line's fault; the
    // default one missing is the installation's.
    return given.has("lib") ? 2 : 1;
  }
  ric_host_t host;
  ric_host_start(&host, &lib);
  // The period is checked once here, by the face itself.
  char period[32];
  snprintf(period, sizeof(period), "%s", s.period.c_str());
  // The buffer takes 31 characters and the terminator. A longer name would be cut by snprintf and
  // could pass as another, so it is not asked about at all and gets the empty answer, which counts
  // as unknown.
  sm_subs_data_t probe =
      s.period.size() < sizeof(period) ? host.sm->proc.on_subscription(host.sm, period) : sm_subs_data_t{};
  // Has to be read before the answer is freed on the next line.
  bool const period_ok = probe.len_et != 0;
  free_sm_subs_data(&probe);
  // From here on no early return: host and plug-in are up and must be stopped at the end.
  int rc = 0;
  // The files this start makes, removed again if it fails before the RIC
  // serves: a start that fails leaves nothing behind.
  std::vector<std::string> fresh;
  auto note_fresh = [&fresh](std::string const& path) {
    // Must run before the capture or store is opened. Only paths that do not exist yet are listed,
    // so a database from an earlier run is never removed by a failed start.
    if (!path.empty() && access(path.c_str(), F_OK) != 0) fresh.push_back(path);
  };
  // SQLite keeps its journal, write-ahead log and shared memory in files named after the database,
  // so these are noted with it. A store given by URL has none here.
  if (s.store.url.empty())
    for (char const* suffix : {"", "-wal", "-shm", "-journal"}) note_fresh(s.store.db_path + suffix);
  note_fresh(s.pcap);
  bool served = false;
  // Declared outside the branches because the server only borrows the pointer: the capture has to
  // outlive it and is closed after it is gone.
  std::unique_ptr<e2io::capture> cap;
  if (!period_ok) {
    log_line("unknown period name '%s' (use 1_ms, 2_ms, 5_ms or 10_ms)", s.period.c_str());
    rc = 2;
  } else if (!s.pcap.empty() && (cap = e2io::capture::open(s.pcap, &err)) == nullptr) {
    log_line("--pcap: %s", err.c_str());
    rc = 2;
  } else {
    // The stop signals are blocked, so none would interrupt a slow open; this lets the store ask
    // for itself whether one is waiting.
    s.store.stop_requested = [] { return e2io::stop_signal_pending(); };
    std::unique_ptr<pkt_store::sample_store> store = pkt_store::open_store(s.store, &err);
    if (store == nullptr) {
      log_line("cannot record: %s", err.c_str());
      // The operator stopped it while the store opened: a stop, not a fault.
      rc = e2io::stop_signal_pending() ? 0 : 1;
    } else {
      e2sm::pkt_ric_model const model(host.sm);
      // The store now belongs to the server and goes away with it at the end of this block, while
      // the plug-in is still loaded. The model is declared first and so is destroyed after the
      // server.
      ric::server r(s, t, at, model, std::move(store), cap.get());
      if (!r.load_credentials(&err)) {
        log_line("%s", err.c_str());
        rc = 2;
      } else {
        for (auto const& line : unused) log_line("%s", line.c_str());
        rc = r.run() ? 0 : 1;
        // Asked separately from the result of run: a RIC that served and then failed exits with 1
        // but keeps its database and capture.
        served = r.served();
      }
    }
  }
  if (cap != nullptr) cap->close();  // it tells its own failure and drops
  // Some of the noted files may never have been made; unlink then just fails, and its result is
  // ignored.
  if (!served)
    for (auto const& path : fresh) unlink(path.c_str());
  // The reverse of the start: the host was started on this library and uses its code, so it stops
  // before the library is closed.
  ric_host_stop(&host);
  pkt_sm_lib_close(&lib);
  return rc;
}
