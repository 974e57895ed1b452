// pkt-sm-agent: an agent host beside (simulated) RAN nodes. It loads the
// plug-in by path, drives a simulated RAN per node (tools/sim: a fixed
// population or a scenario) or replays a recorded node, and runs each E2
// node over a connection of its own to a RIC (agent/agent_node.h), all on
// one event loop. This file holds the options table, the node identities
// and the start-up order.

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/agent_node.h"
#include "agent/node_ran.h"
#include "common/log_line.h"
#include "e2/loop.h"
#include "common/options.h"
#include "e2ap/e2ap_node_id.h"
#include "hosts/hosts.h"
#include "hosts/sim_ran.h"
#include "sim/replay.h"

// From the program's directory to the plug-in's (cmake/PktSmProgram.cmake).
#ifndef PKT_SM_PLUGIN_REL
#define PKT_SM_PLUGIN_REL "../lib/pkt-sm"
#endif

namespace {

// A gNB-ID a newcomer can run twice on one machine without a clash: the
// host name's hash mixed with the process id, within 32 bits.
uint32_t default_gnb_id()
{
  char host[256] = "host";
  gethostname(host, sizeof(host) - 1);
  // POSIX does not promise a terminator when the host name is cut to fit, and the hash loop below
  // runs until it meets one.
  host[sizeof(host) - 1] = '\0';
  // This is 32-bit FNV-1a: start from the offset basis, then xor in each byte and multiply by the
  // prime, with unsigned wrap-around.
  uint32_t h = 2166136261u;
  for (char const* p = host; *p != '\0'; ++p) h = (h ^ static_cast<uint8_t>(*p)) * 16777619u;
  // The top 10 bits come from the hash and the low 22 from the pid, so two processes on one host
  // differ whenever their pids differ in those 22 bits. Hash 0x12345678 and pid 4242 (0x1092) give
  // 0x12001092.
  return (h & 0xffc00000u) | (static_cast<uint32_t>(getpid()) & 0x003fffffu);
}

// Node k of a many-node run: its own traffic, told apart from its
// neighbours' and reproducible from the base seed (node 0 keeps it).
uint64_t node_seed(uint64_t base, uint32_t k) { return base + k; }

// The seed of a node whose --seed was not given: its id's text hashed
// (FNV-1a), so that two nodes never send the same traffic by default and
// one node sends the same traffic on every run.
uint64_t id_seed(e2ap::global_e2node_id const& node)
{
  uint64_t h = 14695981039346656037ull;
  for (char const c : e2ap::node_id_text(node)) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  return h;
}

// The file descriptors a run of n nodes needs (a socket each, the loop's,
// the log's and some headroom): the soft limit is raised towards the hard
// one when it is lower. False when even the hard limit is too low.
bool fit_descriptors(uint64_t n)
{
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return true;
  rlim_t const want = static_cast<rlim_t>(n + 64);
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min(want, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= want;
}

}  // namespace

int main(int argc, char** argv)
{
  // A report of 1,024 bearers is a 128 KiB record and its encodings, made
  // and freed at every period. glibc serves blocks of 128 KiB and more with
  // mmap and hands them back with munmap on free (and trims the heap's top
  // past 128 KiB), so each report paid for fresh zeroed pages from the
  // kernel. Fixed thresholds keep such blocks in the heap for reuse.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  pkt_common::set_log_prefix("pkt-sm-agent");
  agent::settings s;
  char beside[4096];
  s.lib = pkt_sm_lib_beside_program(PKT_SM_PLUGIN_REL, beside, sizeof(beside)) ? beside : "libpkt_sm.so";
  std::string node_text, plmn_text = "001-01";
  uint64_t gnb = 0;
  bool gnb_given = false, plmn_given = false, seed_given = false;
  uint64_t v = 0, nodes = 1;
  std::vector<pkt_common::option_row> const rows = {
      {"ric", "ADDR[,ADDR...]:PORT", "127.0.0.1:36421",
       "the RIC to connect to (several addresses: one multi-homed SCTP association)",
       [&](char const* x, std::string*) { return s.ric = x, true; }},
      {"plmn", "MCC-MNC", "001-01", "PLMN of the node's id",
       [&](char const* x, std::string*) { return plmn_given = true, plmn_text = x, e2ap::parse_plmn(x).has_value(); }},
      {"gnb-id", "N", "from the host name and pid", "gNB-ID of the node's id, 0..4294967295",
       [&](char const* x, std::string*) { return gnb_given = true, pkt_common::parse_u64(x, 0, UINT32_MAX, &gnb); }},
      {"node", "TEXT", nullptr, "the whole node id instead, as gnb-MCC-MNC-ID[.LEN] (e.g. gnb-001-01-3584)",
       [&](char const* x, std::string*) { return node_text = x, e2ap::parse_node_id(x).has_value(); }},
      {"nodes", "N", "1",
       "run N E2 nodes in this process, 1..100000, ids upwards from --gnb-id (or --node), each its own connection, "
       "session, simulated RAN and seed (its id's, or --seed + k for node k)",
       [&](char const* x, std::string*) { return pkt_common::parse_u64(x, 1, 100000, &nodes); }},
      {"ues", "N", "4", "UEs of the simulated RAN, 1..256",
       [&](char const* x, std::string*) {
         return pkt_common::parse_u64(x, 1, SIM_RAN_MAX_UES, &v) && (s.ues = uint32_t(v), true);
       }},
      {"bearers", "N", "2", "radio bearers per UE, 1..32",
       [&](char const* x, std::string*) {
         return pkt_common::parse_u64(x, 1, SIM_RAN_MAX_BEARERS, &v) && (s.bearers = uint32_t(v), true);
       }},
      {"seed", "N", "from the node id", "traffic seed of the simulated RAN",
       [&](char const* x, std::string*) {
         return seed_given = true, pkt_common::parse_u64(x, 0, UINT64_MAX, &s.seed);
       }},
      {"scenario", "FILE", nullptr, "what the simulated RAN carries (docs/scenarios.md) instead of --ues x --bearers",
       [&](char const* x, std::string*) { return s.scenario = x, !s.scenario.empty(); }},
      {"replay", "DB", nullptr, "send what a recorded node sent (a RIC's SQLite database) instead of simulating",
       [&](char const* x, std::string*) { return s.replay_db = x, !s.replay_db.empty(); }},
      {"replay-node", "ID", nullptr, "the recorded node to replay (its node_id in the database)",
       [&](char const* x, std::string*) { return s.replay_node = x, !s.replay_node.empty(); }},
      {"speed", "X", "1", "replay at X times the recorded pace, 0.01..1000 (at most one indication per period)",
       [&](char const* x, std::string*) {
         char* end = nullptr;
         double const d = strtod(x, &end);
         return end != x && *end == '\0' && d >= 0.01 && d <= 1000 && (s.speed = d, true);
       }},
      {"count", "K", nullptr, "stop after K indications have been sent (default: run until a signal)",
       [&](char const* x, std::string*) { return pkt_common::parse_u64(x, 1, UINT64_MAX, &s.count); }},
      {"lib", "PATH", "PROGRAM_DIR/" PKT_SM_PLUGIN_REL "/libpkt_sm.so", "the plug-in to load",
       [&](char const* x, std::string*) { return s.lib = x, true; }},
      {"transport", "T", "auto", "sctp, tcp or auto (SCTP where the kernel offers it)",
       [&](char const* x, std::string*) { return e2io::parse_transport_choice(x, &s.tchoice); }},
      {"retry-min-ms", "N", "100", "first reconnect delay",
       [&](char const* x, std::string*) {
         return pkt_common::parse_u64(x, 1, 600000, &v) && (s.retry_min_ms = int64_t(v), true);
       }},
      {"retry-max-ms", "N", "5000", "longest reconnect delay",
       [&](char const* x, std::string*) {
         return pkt_common::parse_u64(x, 1, 600000, &v) && (s.retry_max_ms = int64_t(v), true);
       }},
      {"refusal-retry-ms", "N", "5000", "first delay after the RIC refused the node (doubling up to 60 s)",
       [&](char const* x, std::string*) {
         return pkt_common::parse_u64(x, 1, 600000, &v) && (s.refusal_retry_ms = int64_t(v), true);
       }},
      {"retry-forever", nullptr, nullptr, "keep asking after 5 refusals in a row (default: exit with status 3)",
       [&](char const*, std::string*) { return s.max_refusals = 0, true; }},
      {"pcap", "FILE", nullptr, "write every E2AP PDU sent and received to FILE",
       [&](char const* x, std::string*) { return s.pcap = x, !s.pcap.empty(); }},
      {"tls-cert", "FILE", nullptr, "TLS 1.3: the node's certificate (PEM, CN = its node id); with --tls-key, --tls-ca",
       [&](char const* x, std::string*) { return s.tls_cert = x, !s.tls_cert.empty(); }},
      {"tls-key", "FILE", nullptr, "TLS: the node's private key (PEM, no passphrase)",
       [&](char const* x, std::string*) { return s.tls_key = x, !s.tls_key.empty(); }},
      {"tls-ca", "FILE", nullptr, "TLS: the CA the RIC's certificate must chain to",
       [&](char const* x, std::string*) { return s.tls_ca = x, !s.tls_ca.empty(); }},
      {"tls-name", "NAME", "the --ric address", "TLS: the DNS name or address the RIC's certificate must carry",
       [&](char const* x, std::string*) { return s.tls_name = x, !s.tls_name.empty(); }},
  };
  std::string err;
  pkt_common::given_options given;
  switch (pkt_common::parse_options(rows, argc, argv, &err, &given)) {
    case pkt_common::parse_outcome::help:
      pkt_common::print_help(
          stdout, "usage: pkt-sm-agent [options]\n", rows,
          "exit status: 0 stopped by --count or a signal, 1 a failure while running, 2 an option it cannot "
          "use (or a file an option names)\n");
      return 0;
    case pkt_common::parse_outcome::bad: fprintf(stderr, "pkt-sm-agent: %s\n", err.c_str()); return 2;
    case pkt_common::parse_outcome::run: break;
  }
  // Options that do nothing where they were given: one word each once the
  // start has succeeded, and the run goes on.
  std::vector<std::string> unused;
  auto ignored = [&](char const* name, char const* because) {
    if (given.has(name)) unused.push_back(std::string("--") + name + " does nothing " + because + "; ignored");
  };
  bool const tls_given = given.has("tls-cert") || given.has("tls-key") || given.has("tls-ca");
  if (s.replay_db.empty()) ignored("speed", "without --replay");
  if (!s.replay_db.empty()) {
    for (char const* o : {"ues", "bearers", "seed"}) ignored(o, "with --replay (the recording is sent)");
  } else if (!s.scenario.empty()) {
    for (char const* o : {"ues", "bearers"}) ignored(o, "with --scenario (the scenario sets the population)");
  }
  if (!tls_given) ignored("tls-name", "without TLS");
  if (s.retry_max_ms < s.retry_min_ms) s.retry_max_ms = s.retry_min_ms;
  if (s.replay_db.empty() != s.replay_node.empty()) {
    fprintf(stderr, "pkt-sm-agent: --replay and --replay-node go together\n");
    return 2;
  }
  if (!s.replay_db.empty() && !s.scenario.empty()) {
    fprintf(stderr, "pkt-sm-agent: --replay sends a recording; it takes no --scenario\n");
    return 2;
  }
  if (!node_text.empty()) {
    if (gnb_given || plmn_given) {
      fprintf(stderr, "pkt-sm-agent: --node names the whole id; give it or --plmn/--gnb-id, not both\n");
      return 2;
    }
    s.node = *e2ap::parse_node_id(node_text);
  } else {
    s.node.type = e2ap::node_type::gnb;
    s.node.gnb.plmn = *e2ap::parse_plmn(plmn_text);
    s.node.gnb.value = gnb_given ? static_cast<uint32_t>(gnb) : default_gnb_id();
    s.node.gnb.bits = 32;
  }
  s.node_text = e2ap::node_id_text(s.node);
  // Node k's id and seed (k > 0 only with --nodes).
  auto node_of = [&s](uint64_t k) {
    e2ap::global_e2node_id n = s.node;
    if (k > 0) n.gnb.value += static_cast<uint32_t>(k);
    return n;
  };
  auto seed_of = [&](uint64_t k) {
    return seed_given ? node_seed(s.seed, static_cast<uint32_t>(k)) : id_seed(node_of(k));
  };
  if (nodes > 1) {
    // Node k is the given id plus k: a gNB-ID within its length.
    uint64_t const room = s.node.gnb.bits >= 32 ? uint64_t{1} << 32 : uint64_t{1} << s.node.gnb.bits;
    if (s.node.type != e2ap::node_type::gnb || s.node.gnb.value + (nodes - 1) >= room) {
      fprintf(stderr, "pkt-sm-agent: --nodes %" PRIu64 " from %s: the ids must be gNB-IDs within their length\n", nodes,
              s.node_text.c_str());
      return 2;
    }
    if (!s.replay_db.empty()) {
      fprintf(stderr, "pkt-sm-agent: --replay plays one recorded node; it takes no --nodes\n");
      return 2;
    }
    if (!s.tls_cert.empty() || !s.tls_key.empty() || !s.tls_ca.empty()) {
      fprintf(stderr, "pkt-sm-agent: a certificate names one node; TLS takes no --nodes\n");
      return 2;
    }
  }
  if (!fit_descriptors(nodes)) {
    fprintf(stderr, "pkt-sm-agent: --nodes %" PRIu64 " needs more open files than the hard limit (ulimit -Hn)\n",
            nodes);
    return 2;
  }

  std::vector<sockaddr_in> ric;
  if (!e2io::parse_endpoints(s.ric, &ric, false, &err)) {
    fprintf(stderr, "pkt-sm-agent: bad --ric: %s (try --help)\n", err.c_str());
    return 2;
  }
  e2io::transport t{};
  if (!e2io::resolve_transport(s.tchoice, &t, &err)) {
    fprintf(stderr, "pkt-sm-agent[%s]: %s\n", s.node_text.c_str(), err.c_str());
    return 2;
  }
  if (ric.size() > 1 && t != e2io::transport::sctp) {
    fprintf(stderr, "pkt-sm-agent: --ric with several addresses is SCTP's multi-homing; this run is over TCP\n");
    return 2;
  }
  std::shared_ptr<pkt_tls::tls_context> tls;
  bool const want_tls = !s.tls_cert.empty() || !s.tls_key.empty() || !s.tls_ca.empty();
  if (want_tls) {
    if (s.tls_cert.empty() || s.tls_key.empty() || s.tls_ca.empty()) {
      fprintf(stderr, "pkt-sm-agent: TLS needs --tls-cert, --tls-key and --tls-ca together\n");
      return 2;
    }
    // TLS runs over TCP: with it, "auto" means TCP even where SCTP exists.
    if (s.tchoice == e2io::transport_choice::automatic) t = e2io::transport::tcp;
    if (t == e2io::transport::sctp) {
      fprintf(stderr, "pkt-sm-agent: TLS runs over TCP only; SCTP is protected by IPsec underneath\n");
      return 2;
    }
    // The --ric address as written; a port alone is loopback.
    size_t const colon = s.ric.rfind(':');
    std::string const name = !s.tls_name.empty()                        ? s.tls_name
                             : colon == std::string::npos || colon == 0 ? std::string("127.0.0.1")
                                                                        : s.ric.substr(0, colon);
    tls = pkt_tls::tls_context::make(
        pkt_tls::tls_settings{pkt_tls::role::client, s.tls_cert, s.tls_key, s.tls_ca, name}, &err);
    if (tls == nullptr) {
      fprintf(stderr, "pkt-sm-agent[%s]: %s\n", s.node_text.c_str(), err.c_str());
      return 2;
    }
  }

  // The RANs before anything else starts: a scenario or a recording that
  // cannot be used is one line and an exit status, with nothing connected.
  std::vector<agent::cell_ptr> rans;
  rans.reserve(nodes);
  for (uint64_t k = 0; k < nodes; ++k) {
    char serr[512] = "";
    sim_ran_t* ran = sim_ran_new(s.scenario.empty() ? nullptr : s.scenario.c_str(), s.ues, s.bearers, seed_of(k), serr,
                                 sizeof(serr));
    if (ran == nullptr) {
      fprintf(stderr, "pkt-sm-agent: %s\n", serr);
      return 2;
    }
    rans.emplace_back(ran);
  }
  std::unique_ptr<pkt_sim::replay_sender> replay;
  if (!s.replay_db.empty()) {
    std::unique_ptr<pkt_sim::replay> r = pkt_sim::replay::open(s.replay_db, s.replay_node, &err);
    if (r == nullptr) {
      fprintf(stderr, "pkt-sm-agent: %s\n", err.c_str());
      return 2;
    }
    replay = std::make_unique<pkt_sim::replay_sender>(std::move(r), s.speed);
  }

  e2io::block_stop_signals();
  // A closed output pipe costs the agent its output, not its life.
  signal(SIGPIPE, SIG_IGN);
  pkt_sm_lib_t lib;
  char lerr[512];
  if (!pkt_sm_lib_open(&lib, s.lib.c_str(), lerr, sizeof(lerr))) {
    fprintf(stderr, "pkt-sm-agent[%s]: cannot load the plug-in: %s\n", s.node_text.c_str(), lerr);
    // A --lib that names no plug-in is the command line's fault; the
    // default one missing is the installation's.
    return given.has("lib") ? 2 : 1;
  }
  // The capture last of all that can fail, so that a start that fails
  // leaves no file behind.
  std::unique_ptr<e2io::capture> cap;
  if (!s.pcap.empty()) {
    cap = e2io::capture::open(s.pcap, &err);
    if (cap == nullptr) {
      fprintf(stderr, "pkt-sm-agent[%s]: --pcap: %s\n", s.node_text.c_str(), err.c_str());
      pkt_sm_lib_close(&lib);
      return 2;
    }
  }

  for (auto const& line : unused) fprintf(stderr, "pkt-sm-agent: %s\n", line.c_str());

  // One face for every node: it keeps no state of its own, and its
  // callbacks find the node they serve through agent/node_ran.h. Each node
  // takes its cell (and the recording) from here.
  agent_host_t host;
  agent_host_start(&host, &lib, agent::ran_read_ind, agent::ran_write_ctrl);
  pkt_common::set_log_prefix(nodes == 1 ? "pkt-sm-agent[" + s.node_text + "]" : std::string("pkt-sm-agent"));
  int rc = 0;
  {
    pkt_common::log_session const log(size_t{256} << 10, 500);
    e2io::loop loop;
    std::vector<std::unique_ptr<agent::agent_node>> fleet;
    std::string lerr2;
    uint64_t running = nodes;
    bool const ok = loop.open(&lerr2) && loop.watch_stop_signals(
                                             [&](int signo) {
                                               pkt_common::log_line("signal %d: stopping", signo);
                                               for (auto& n : fleet) n->stop();
                                             },
                                             &lerr2);
    if (!ok) {
      pkt_common::log_line("cannot set the event loop up: %s", lerr2.c_str());
      rc = 1;
    } else {
      fleet.reserve(nodes);
      for (uint64_t k = 0; k < nodes; ++k) {
        agent::settings ns = s;
        if (k > 0) {
          ns.node = node_of(k);
          ns.node_text = e2ap::node_id_text(ns.node);
        }
        ns.seed = seed_of(k);
        // The recording goes to the one node (--replay takes no --nodes).
        auto ran = std::make_unique<agent::node_ran>(host.sm, std::move(rans[k]), k == 0 ? std::move(replay) : nullptr);
        fleet.push_back(
            std::make_unique<agent::agent_node>(std::move(ns), t, ric, loop, std::move(ran), cap.get(), tls, [&] {
              if (--running == 0) loop.stop();
            }));
      }
      if (nodes > 1)
        pkt_common::log_line("%" PRIu64 " nodes, %s to %s", nodes, fleet.front()->node_text().c_str(),
                             fleet.back()->node_text().c_str());
      for (auto& n : fleet) n->start();
      if (!loop.run()) {
        pkt_common::log_line("the event loop failed");
        rc = 1;
      }
      agent::node_totals all;
      for (auto const& n : fleet) {
        n->print_summary();
        all.add(n->totals());
        // Refused for good: what only an operator can change.
        if (n->gave_up() && rc == 0) rc = 3;
      }
      if (nodes > 1) {
        nlohmann::json const j = {
            {"nodes", nodes},
            {"indications", all.indications},
            {"rows", all.sent.rows},
            {"sums",
             {{"txpdu_bytes", all.sent.txpdu_bytes},
              {"rxpdu_bytes", all.sent.rxpdu_bytes},
              {"txpdu_pkts", all.sent.txpdu_pkts},
              {"rxpdu_pkts", all.sent.rxpdu_pkts}}},
            {"ctrl_received", all.ctrl_received},
            {"connects", all.connects},
            {"ticks_skipped", all.ticks_skipped},
            {"ticks_missed", all.ticks_missed},
        };
        printf("%s\n", j.dump().c_str());
        fflush(stdout);
      }
    }
    fleet.clear();
  }
  if (cap != nullptr) cap->close();  // it tells its own failure and drops
  agent_host_stop(&host);
  pkt_sm_lib_close(&lib);
  return rc;
}
