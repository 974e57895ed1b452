// pkt-sm-agent: an agent host beside a (simulated) RAN node. It loads the
// plug-in by path, drives the simulated RAN (tools/sim: a fixed population
// or a scenario) or replays a recorded node, and runs the E2 agent over one
// connection to a RIC (agent/agent_node.h). This file holds the options
// table, the node identity and the start-up order.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "agent/agent_node.h"
#include "common/log_line.h"
#include "e2/options.h"
#include "e2ap/e2ap_node_id.h"
#include "hosts/hosts.h"
#include "hosts/sim_ran.h"
#include "sim/replay.h"

// From the program's directory to the plug-in's (cmake/PktSmProgram.cmake).
#ifndef PKT_SM_PLUGIN_REL
#define PKT_SM_PLUGIN_REL "../lib/pkt-sm"
#endif

namespace {

// The replay, when the agent replays a recording instead of simulating.
pkt_sim::replay_sender* g_replay = nullptr;

// The RAN's read wrapped: the agent face calls it once per indication it
// encodes, and the node pairs each queued indication with these sums.
void read_ind_counting(void* data)
{
  if (g_replay == nullptr) {
    sim_ran_read_ind(data);
  } else if (g_replay->pending()) {
    g_replay->fill(static_cast<pkt_ind_data_t*>(data));
  } else {
    // The recording is over (a second subscription may still ask): an
    // indication of no bearers.
    auto* ind = static_cast<pkt_ind_data_t*>(data);
    ind->msg.len = 0;
    ind->msg.rb = nullptr;
  }
  auto const* ind = static_cast<pkt_ind_data_t const*>(data);
  agent::sums s;
  s.rows = ind->msg.len;
  for (uint32_t i = 0; i < ind->msg.len; ++i) {
    s.txpdu_bytes += ind->msg.rb[i].txpdu_bytes;
    s.rxpdu_bytes += ind->msg.rb[i].rxpdu_bytes;
    s.txpdu_pkts += ind->msg.rb[i].txpdu_pkts;
    s.rxpdu_pkts += ind->msg.rb[i].rxpdu_pkts;
  }
  agent::note_read(s);
}

// A gNB-ID a newcomer can run twice on one machine without a clash: the
// host name's hash mixed with the process id, within 32 bits.
uint32_t default_gnb_id()
{
  char host[256] = "host";
  gethostname(host, sizeof(host) - 1);
  host[sizeof(host) - 1] = '\0';
  uint32_t h = 2166136261u;
  for (char const* p = host; *p != '\0'; ++p) h = (h ^ static_cast<uint8_t>(*p)) * 16777619u;
  return (h & 0xffc00000u) | (static_cast<uint32_t>(getpid()) & 0x003fffffu);
}

}  // namespace

int main(int argc, char** argv)
{
  pkt_common::set_log_prefix("pkt-sm-agent");
  agent::settings s;
  char beside[4096];
  s.lib = pkt_sm_lib_beside_program(PKT_SM_PLUGIN_REL, beside, sizeof(beside)) ? beside : "libpkt_sm.so";
  std::string node_text, plmn_text = "001-01";
  uint64_t gnb = 0;
  bool gnb_given = false, plmn_given = false;
  uint64_t v = 0;
  std::vector<e2io::option_row> const rows = {
      {"ric", "ADDR:PORT", "127.0.0.1:36421", "the RIC to connect to",
       [&](char const* x, std::string*) { return s.ric = x, true; }},
      {"plmn", "MCC-MNC", "001-01", "PLMN of the node's id",
       [&](char const* x, std::string*) { return plmn_given = true, plmn_text = x, e2ap::parse_plmn(x).has_value(); }},
      {"gnb-id", "N", "from the host name and pid", "gNB-ID of the node's id, 0..4294967295",
       [&](char const* x, std::string*) { return gnb_given = true, e2io::parse_u64(x, 0, UINT32_MAX, &gnb); }},
      {"node", "TEXT", nullptr, "the whole node id instead, as gnb-MCC-MNC-ID[.LEN] (e.g. gnb-001-01-3584)",
       [&](char const* x, std::string*) { return node_text = x, e2ap::parse_node_id(x).has_value(); }},
      {"ues", "N", "4", "UEs of the simulated RAN, 1..256",
       [&](char const* x, std::string*) { return e2io::parse_u64(x, 1, SIM_RAN_MAX_UES, &v) && (s.ues = uint32_t(v), true); }},
      {"bearers", "N", "2", "radio bearers per UE, 1..32",
       [&](char const* x, std::string*) {
         return e2io::parse_u64(x, 1, SIM_RAN_MAX_BEARERS, &v) && (s.bearers = uint32_t(v), true);
       }},
      {"seed", "N", "1", "traffic seed of the simulated RAN",
       [&](char const* x, std::string*) { return e2io::parse_u64(x, 0, UINT64_MAX, &s.seed); }},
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
       [&](char const* x, std::string*) { return e2io::parse_u64(x, 1, UINT64_MAX, &s.count); }},
      {"lib", "PATH", "PROGRAM_DIR/" PKT_SM_PLUGIN_REL "/libpkt_sm.so", "the plug-in to load", [&](char const* x, std::string*) { return s.lib = x, true; }},
      {"transport", "T", "auto", "sctp, tcp or auto (SCTP where the kernel offers it)",
       [&](char const* x, std::string*) { return e2io::parse_transport_choice(x, &s.tchoice); }},
      {"retry-min-ms", "N", "100", "first reconnect delay",
       [&](char const* x, std::string*) { return e2io::parse_u64(x, 1, 600000, &v) && (s.retry_min_ms = int64_t(v), true); }},
      {"retry-max-ms", "N", "5000", "longest reconnect delay",
       [&](char const* x, std::string*) { return e2io::parse_u64(x, 1, 600000, &v) && (s.retry_max_ms = int64_t(v), true); }},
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
  switch (e2io::parse_options(rows, argc, argv, &err)) {
    case e2io::parse_outcome::help:
      e2io::print_help(stdout, "usage: pkt-sm-agent [options]\n", rows);
      return 0;
    case e2io::parse_outcome::bad: fprintf(stderr, "pkt-sm-agent: %s\n", err.c_str()); return 2;
    case e2io::parse_outcome::run: break;
  }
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

  sockaddr_in ric{};
  if (!e2io::parse_endpoint(s.ric, &ric, false, &err)) {
    fprintf(stderr, "pkt-sm-agent: bad --ric: %s (try --help)\n", err.c_str());
    return 2;
  }
  e2io::transport t{};
  if (!e2io::resolve_transport(s.tchoice, &t, &err)) {
    fprintf(stderr, "pkt-sm-agent[%s]: %s\n", s.node_text.c_str(), err.c_str());
    return 1;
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
    std::string const name = s.tls_name.empty() ? s.ric.substr(0, s.ric.rfind(':')) : s.tls_name;
    tls = pkt_tls::tls_context::make(pkt_tls::tls_settings{pkt_tls::role::client, s.tls_cert, s.tls_key, s.tls_ca, name},
                                     &err);
    if (tls == nullptr) {
      fprintf(stderr, "pkt-sm-agent[%s]: %s\n", s.node_text.c_str(), err.c_str());
      return 2;
    }
  }
  std::unique_ptr<e2io::capture> cap;
  if (!s.pcap.empty()) {
    cap = e2io::capture::open(s.pcap, &err);
    if (cap == nullptr) {
      fprintf(stderr, "pkt-sm-agent[%s]: --pcap: %s\n", s.node_text.c_str(), err.c_str());
      return 1;
    }
  }

  // The RAN before anything else starts: a scenario or a recording that
  // cannot be used is one line and an exit status, with nothing connected.
  char serr[512] = "";
  sim_ran_t* ran = sim_ran_new(s.scenario.empty() ? nullptr : s.scenario.c_str(), s.ues, s.bearers, s.seed, serr,
                               sizeof(serr));
  if (ran == nullptr) {
    fprintf(stderr, "pkt-sm-agent: %s\n", serr);
    return 2;
  }
  std::unique_ptr<pkt_sim::replay_sender> replay;
  if (!s.replay_db.empty()) {
    std::unique_ptr<pkt_sim::replay> r = pkt_sim::replay::open(s.replay_db, s.replay_node, &err);
    if (r == nullptr) {
      fprintf(stderr, "pkt-sm-agent: %s\n", err.c_str());
      sim_ran_free(ran);
      return 1;
    }
    replay = std::make_unique<pkt_sim::replay_sender>(std::move(r), s.speed);
    g_replay = replay.get();
  }
  s.ran = ran;
  s.replay = replay.get();

  e2io::block_stop_signals();
  // A closed output pipe costs the agent its output, not its life.
  signal(SIGPIPE, SIG_IGN);
  pkt_sm_lib_t lib;
  char lerr[512];
  if (!pkt_sm_lib_open(&lib, s.lib.c_str(), lerr, sizeof(lerr))) {
    fprintf(stderr, "pkt-sm-agent[%s]: cannot load the plug-in: %s\n", s.node_text.c_str(), lerr);
    return 1;
  }
  sim_ran_bind(ran);
  agent_host_t host;
  agent_host_start(&host, &lib, read_ind_counting, sim_ran_write_ctrl);
  int rc = 0;
  {
    agent::agent_node a(s, t, ric, host.sm, cap.get(), tls);
    if (a.run()) a.print_summary();
    else rc = 1;
  }
  if (cap != nullptr) {
    cap->close();
    if (cap->failed()) fprintf(stderr, "pkt-sm-agent[%s]: --pcap: %s\n", s.node_text.c_str(), cap->error().c_str());
  }
  agent_host_stop(&host);
  g_replay = nullptr;
  sim_ran_free(ran);
  pkt_sm_lib_close(&lib);
  return rc;
}
