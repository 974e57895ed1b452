// One RIC, hostile peers, and a good agent beside them: for each kind of
// peer the RIC's memory stays under a bound, its CPU stays low, the good
// agent's rows are recorded exactly, and the hostile peer is refused.
// Certificates come from deploy/make-certs in the test's scratch directory.

#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/sanitized.h"
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/support/deploy_support.h"
#include "tools/support/e2ap_peer.h"
#include "tools/support/proc_stats.h"
#include "tools/support/test_certs.h"
#include "tools/web/http_test_client.h"

namespace {

using namespace deploy;

constexpr int kStartMs = 10000;
constexpr int kRunMs = 30000;
constexpr char kGood[] = "gnb-001-01-1";
constexpr char kToken[] = "hostile-test-token";

// One HTTP exchange from a loopback address of its own (127.0.0.src), which
// may wait longer than the test client's 5 s.
http_test::response http_once(uint16_t port, std::string const& req, int timeout_ms, int src)
{
  http_test::response r;
  int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(src - 1));
  bool const bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!bound || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return r;
  }
  if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
    std::string const all = http_test::read_all(fd, timeout_ms);
    size_t const sp = all.find(' ');
    if (sp != std::string::npos) r.status = atoi(all.c_str() + sp + 1);
    size_t const end = all.find("\r\n\r\n");
    if (end != std::string::npos) r.body = all.substr(end + 4);
  }
  close(fd);
  return r;
}

// What the HTTP rows' clients saw, for their checks once the RIC is gone.
struct http_seen {
  std::atomic<int> histories{0};  // /events opens that delivered their history
  double lag_max_s = -1;          // pkt_ric_loop_lag_max_seconds at the end
  std::mutex mu;
  std::vector<int> statuses;  // of the control requests
};
http_seen g_http;

std::string node_of(int i) { return "gnb-001-01-" + std::to_string(i); }

// What a row's hostile peers hold while the good agent runs: sockets, a
// thread that trickles or floods, processes. Everything ends with it.
struct hostility {
  std::vector<int> fds;
  std::vector<std::unique_ptr<e2ap_peer>> peers;
  std::vector<std::unique_ptr<process>> procs;
  std::atomic<bool> stop{false};
  std::thread worker;
  ~hostility() { end(); }
  void end()
  {
    stop = true;
    if (worker.joinable()) worker.join();
    for (int fd : fds) close(fd);
    fds.clear();
    peers.clear();
    procs.clear();  // killed by pid and reaped
  }
};

class Hostile : public ::testing::Test {
 public:
  static void SetUpTestSuite()
  {
    if (kSanitized) {
      // Freed memory waits in ASan's quarantine (256 MiB by default) and
      // would count as the RIC's: a small one keeps the bounds meaningful.
      char const* o = getenv("ASAN_OPTIONS");
      std::string const opts =
          std::string(o != nullptr && *o != '\0' ? std::string(o) + ":" : "") + "quarantine_size_mb=8";
      setenv("ASAN_OPTIONS", opts.c_str(), 1);
    }
    certs_ = new scratch();
    std::string const d = certs_->path("");
    // "ok": the CA, the RIC and two nodes; "old": the same CA, an expired
    // certificate of the good node's id; "other": another CA's.
    ok_ = make_certs(certs_->path("ok"), {kGood, node_of(2)}, d) &&
          std::filesystem::create_directory(certs_->path("old")) &&
          std::filesystem::copy_file(certs_->path("ok/ca.crt"), certs_->path("old/ca.crt")) &&
          std::filesystem::copy_file(certs_->path("ok/ca.key"), certs_->path("old/ca.key")) &&
          make_certs(certs_->path("old"), {"--no-ric", "--days", "-1", kGood}, d) &&
          make_certs(certs_->path("other"), {"--ca-name", "another CA", kGood}, d);
    std::ofstream(certs_->path("allow")) << "# the only node admitted\n" << kGood << "\n";
    std::ofstream(certs_->path("token")) << kToken << "\n";
    std::filesystem::permissions(certs_->path("token"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  static void TearDownTestSuite()
  {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ok_) << "make-certs failed"; }

  static std::string cert(std::string const& rel) { return certs_->path(rel); }
  static std::vector<std::string> ric_tls()
  {
    return {"--tls-cert", cert("ok/ric.crt"), "--tls-key", cert("ok/ric.key"), "--tls-ca", cert("ok/ca.crt")};
  }
  static std::vector<std::string> node_tls(std::string const& dir, std::string const& node)
  {
    return {"--tls-cert",     cert(dir + "/" + node + ".crt"), "--tls-key", cert(dir + "/" + node + ".key"), "--tls-ca",
            cert("ok/ca.crt")};
  }

  std::unique_ptr<process> start_ric(std::vector<std::string> extra, rlim_t nofile = 0)
  {
    std::vector<std::string> argv = {
        PKT_SM_RIC_PATH, "--listen", "127.0.0.1:" + std::to_string(port_), "--db", db_, "--batch-ms", "20", "--quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<process>(argv, dir_.path("ric.out"), dir_.path("ric.err"));
    if (nofile != 0) {
      EXPECT_TRUE(set_nofile(p->pid(), nofile));
    }
    EXPECT_TRUE(wait_for([&] { return log_has(*p, "listening on") || !p->running(); }, kStartMs) && p->running())
        << "the RIC did not come up:\n"
        << p->err();
    return p;
  }
  static bool log_has(process const& p, std::string const& text) { return p.err().find(text) != std::string::npos; }

  std::unique_ptr<process> start_agent(std::string const& node, int count, std::vector<std::string> extra = {},
                                       std::string const& tag = "")
  {
    std::vector<std::string> argv = {PKT_SM_AGENT_PATH,
                                     "--ric",
                                     "127.0.0.1:" + std::to_string(port_),
                                     "--node",
                                     node,
                                     "--ues",
                                     "2",
                                     "--bearers",
                                     "2",
                                     "--count",
                                     std::to_string(count),
                                     "--retry-min-ms",
                                     "50",
                                     "--retry-max-ms",
                                     "200"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string const t = tag.empty() ? node : tag;
    return std::make_unique<process>(argv, dir_.path(t + ".out"), dir_.path(t + ".err"));
  }

  std::string q(std::string const& sql) { return query_one(db_, sql); }

  scratch dir_;
  int port_ = free_port();
  std::string db_ = dir_.path("pkt_stats.db");
  static scratch* certs_;
  static bool ok_;
};
scratch* Hostile::certs_ = nullptr;
bool Hostile::ok_ = false;

// Opens n loopback connections to port, each sending `bytes` (none: silent).
void open_peers(hostility& h, int port, int n, std::vector<uint8_t> const& bytes)
{
  for (int i = 0; i < n; ++i) {
    int const fd = connect_loopback(port);
    if (fd < 0) continue;  // the backlog is full: the RIC is not accepting
    if (!bytes.empty()) send_all(fd, bytes);
    h.fds.push_back(fd);
  }
}

std::vector<uint8_t> length_prefix(uint32_t n, size_t body)
{
  // Sized once and filled in place: GCC 12 at -O3 misreads a resize of a
  // vector made from a brace list.
  std::vector<uint8_t> b(4 + body, 0x20);
  for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return b;
}

struct row {
  char const* name;
  std::vector<std::string> ric_args;
  rlim_t nofile;  // the RIC's descriptor limit; 0: inherited
  bool after_up;  // the attack starts once the good agent is up
  bool tls;       // the RIC and the good agent speak TLS
  std::function<void(Hostile&, hostility&, int port)> attack;
  long rss_over_kib;    // the RIC's resident memory may grow this much over its start
  int hold_ms;          // the hostility goes on this long after the good agent is done
  char const* ric_log;  // a line the RIC must have logged (the refusal), or empty
  // Afterwards, with the RIC's summary and log: what else must hold.
  std::function<void(Hostile&, std::string const& out, std::string const& err)> then;
};

TEST_F(Hostile, TheGoodAgentIsServedWhateverThePeersBesideIt)
{
  int const kCount = 40;  // indications of the good agent, 10 ms apart
  uint16_t const hp = static_cast<uint16_t>(free_port());
  std::string const http = "127.0.0.1:" + std::to_string(hp);
  std::vector<row> const rows = {
      {"HTTP clients looping /events and /metrics over 4000 node ids (1000 under a sanitizer)",
       {"--http", http, "--max-agents", "5000"},
       0,
       false,
       false,
       [hp](Hostile& t, hostility& h, int) {
         g_http.histories = 0;
         g_http.lag_max_s = -1;
         // One process, 4000 nodes of two indications each: the RIC knows
         // them all from then on. A sanitizer's RIC takes a quarter, so that
         // its set-ups do not eat the row's CPU bound.
         h.procs.push_back(
             t.start_agent(node_of(1000), 2, {"--nodes", kSanitized ? "1000" : "4000", "--transport", "tcp"}, "many"));
         ASSERT_EQ(h.procs.back()->wait_exit(kRunMs), 0) << h.procs.back()->err();
         std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // the charts' history grows
         h.worker = std::thread([&h, hp] {
           auto loop = [&h, hp] {
             while (!h.stop) {
               int const fd = http_test::connect_to(hp);
               if (fd < 0) return;
               std::string const req = http_test::request("GET", "/events");
               if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
                 std::string got;
                 int64_t const end = now_ms() + 5000;
                 size_t at = std::string::npos;
                 while (now_ms() < end && !h.stop) {
                   bool closed = false;
                   got += http_test::read_all(fd, 100, SIZE_MAX, &closed);
                   if (at == std::string::npos) at = got.find("event: history");
                   if ((at != std::string::npos && got.find("\n\n", at) != std::string::npos) || closed) break;
                 }
                 if (at != std::string::npos && got.find("\n\n", at) != std::string::npos) ++g_http.histories;
               }
               close(fd);
               http_test::http_exchange(hp, http_test::request("GET", "/metrics"));
               std::this_thread::sleep_for(std::chrono::milliseconds(20));
             }
           };
           std::thread a(loop), b(loop);
           a.join();
           b.join();
           std::string const m = http_test::http_exchange(hp, http_test::request("GET", "/metrics")).body;
           size_t const at = m.find("\npkt_ric_loop_lag_max_seconds ");
           if (at != std::string::npos) g_http.lag_max_s = std::stod(m.substr(at + 31));
         });
       },
       192 << 10,
       500,
       "",
       [](Hostile&, std::string const&, std::string const&) {
         // A page opened over that many nodes still gets its charts' past,
         // and no open stalled the loop the agents share.
         EXPECT_GT(g_http.histories.load(), 0);
         EXPECT_GE(g_http.lag_max_s, 0.0) << "no pkt_ric_loop_lag_max_seconds";
         EXPECT_LT(g_http.lag_max_s, kSanitized ? 1.0 : 0.25);
       }},
      {"control requests piling up on a node that never answers them",
       {"--http", http, "--http-token-file", cert("token")},
       0,
       false,
       false,
       [hp](Hostile&, hostility& h, int port) {
         {
           std::lock_guard<std::mutex> l(g_http.mu);
           g_http.statuses.clear();
         }
         auto p = std::make_unique<e2ap_peer>(port);
         ASSERT_TRUE(p->set_up(node_of(70)));
         h.peers.push_back(std::move(p));  // reads nothing from here on
         h.worker = std::thread([hp] {
           std::vector<std::thread> clients;
           // From two addresses: one may hold 16 connections of the face.
           for (int i = 0; i < 20; ++i)
             clients.emplace_back([hp, i] {
               int const st = http_once(hp,
                                        http_test::request("POST", "/api/nodes/gnb-001-01-70/control",
                                                           std::string("Authorization: Bearer ") + kToken + "\r\n",
                                                           R"({"action":1,"text":"x"})"),
                                        9000, 1 + i % 2)
                                  .status;
               std::lock_guard<std::mutex> l(g_http.mu);
               g_http.statuses.push_back(st);
             });
           for (auto& c : clients) c.join();
         });
       },
       32 << 10,
       6500,
       "",
       [](Hostile&, std::string const&, std::string const&) {
         // 16 wait and end as the documented time-out; the rest are told
         // at once that the node has enough waiting.
         std::lock_guard<std::mutex> l(g_http.mu);
         std::map<int, int> by;
         for (int st : g_http.statuses) ++by[st];
         EXPECT_EQ(by, (std::map<int, int>{{503, 4}, {504, 16}}));
       }},
      {"200 peers announcing 16 MiB before E2 setup",
       {},
       0,
       false,
       false,
       [](Hostile&, hostility& h, int port) { open_peers(h, port, 200, length_prefix(16u << 20, 25)); },
       64 << 10,
       0,
       "above the 65536-byte cap before E2 setup",
       [](Hostile&, std::string const& out, std::string const&) {
         EXPECT_NE(out.find("refused="), std::string::npos);
       }},
      {"a peer trickling a byte every 20 ms into a PDU",
       {"--setup-timeout-ms", "1000"},
       0,
       false,
       false,
       [](Hostile&, hostility& h, int port) {
         int const fd = connect_loopback(port);
         h.fds.push_back(fd);
         send_all(fd, length_prefix(60000, 0));
         h.worker = std::thread([&h, fd] {
           uint8_t const b = 0x30;
           for (int i = 0; i < 500 && !h.stop; ++i) {
             if (send(fd, &b, 1, MSG_NOSIGNAL) != 1) return;
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
           }
         });
       },
       16 << 10,
       1500,
       "no E2setupRequest within 1000 ms",
       nullptr},
      {"silent sockets beyond --max-agents",
       {"--max-agents", "4", "--setup-timeout-ms", "1000"},
       0,
       false,
       false,
       [](Hostile&, hostility& h, int port) { open_peers(h, port, 12, {}); },
       16 << 10,
       0,
       "--max-agents",
       [](Hostile&, std::string const& out, std::string const&) {
         EXPECT_EQ(out.find("turned_away=0 "), std::string::npos) << out;
       }},
      {"descriptors exhausted",
       {"--setup-timeout-ms", "1000"},
       40,
       false,
       false,
       [](Hostile&, hostility& h, int port) { open_peers(h, port, 80, {}); },
       16 << 10,
       0,
       "not accepting for 100 ms",
       [](Hostile&, std::string const& out, std::string const& err) {
         // Rate-limited, not a line per failed accept.
         EXPECT_LE(count_lines(err, "accept:"), 40u);
         EXPECT_EQ(out.find("accept_pauses=0 "), std::string::npos) << out;
       }},
      {"a peer claiming the good node's id while it is live",
       {},
       0,
       true,
       false,
       [](Hostile&, hostility& h, int port) {
         for (int i = 0; i < 3; ++i) {
           auto p = std::make_unique<e2ap_peer>(port);
           e2ap::pdu answer;
           EXPECT_FALSE(p->set_up(kGood, &answer));
           ASSERT_TRUE(std::holds_alternative<e2ap::e2setup_failure>(answer)) << "setup answered otherwise";
           // The most specific cause E2AP has: the RIC's one place for the id is taken.
           EXPECT_EQ(std::get<e2ap::e2setup_failure>(answer).cause,
                     (e2ap::cause{e2ap::cause_kind::ric_service, e2ap::cause_ric_service::ric_resource_limit}));
           EXPECT_TRUE(p->wait_closed(5000));
           h.peers.push_back(std::move(p));
         }
       },
       16 << 10,
       0,
       "refused (ricService/ric-resource-limit): another connection holds gnb-001-01-1 (from 127.0.0.1:",
       nullptr},
      {"an agent speaking TLS to this RIC without TLS",
       {},
       0,
       true,
       false,
       [](Hostile& t, hostility& h, int) {
         h.procs.push_back(t.start_agent(node_of(2), 5, t.node_tls("ok", node_of(2)), "tls-to-plain"));
       },
       16 << 10,
       1000,
       "it opens a TLS handshake and this RIC runs without TLS",
       [](Hostile& t, std::string const&, std::string const&) {
         std::string const a = read_file(t.dir_.path("tls-to-plain.err"));
         EXPECT_NE(a.find("refused: the RIC closed the connection during the TLS handshake"), std::string::npos) << a;
         EXPECT_NE(a.find("it does not speak TLS?"), std::string::npos) << a;
       }},
      {"a silent peer holding the good node's id first",
       {"--silent-close-ms", "1000"},
       0,
       false,
       false,
       [](Hostile&, hostility& h, int port) {
         auto p = std::make_unique<e2ap_peer>(port);
         ASSERT_TRUE(p->set_up(kGood));
         h.peers.push_back(std::move(p));
       },
       16 << 10,
       0,
       "(--silent-close-ms)",
       [](Hostile&, std::string const& out, std::string const&) {
         EXPECT_NE(out.find("silent_closed=1 "), std::string::npos) << out;
       }},
      {"a node inventing new bearers in every indication",
       {"--max-bearers", "1024"},
       0,
       false,
       false,
       [](Hostile&, hostility& h, int port) {
         auto p = std::make_unique<e2ap_peer>(port);
         ASSERT_TRUE(p->set_up(node_of(68)));
         for (int i = 0; i < 30; ++i) {
           ASSERT_TRUE(p->indicate(1024, now_ms()));
           p->shift_bearers(1024);
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }
         // One above the limit: refused whole.
         EXPECT_TRUE(p->indicate(1025, now_ms()));
         h.peers.push_back(std::move(p));
       },
       48 << 10,
       0,
       "indication of 1025 bearers refused",
       [](Hostile& t, std::string const& out, std::string const&) {
         EXPECT_NE(out.find("too_many_bearers=1 "), std::string::npos) << out;
         EXPECT_EQ(t.q("select count(*) from samples where node_id = 'gnb-001-01-68'"), std::to_string(30 * 1024));
       }},
      {"a node sending 100 times faster than its period",
       {},
       0,
       false,
       false,
       [](Hostile&, hostility& h, int port) {
         auto p = std::make_unique<e2ap_peer>(port);
         ASSERT_TRUE(p->set_up(node_of(66)));
         e2ap_peer* raw = p.get();
         h.peers.push_back(std::move(p));
         h.worker = std::thread([&h, raw] {
           // 2 s at one indication every 0.1 ms, where 10 ms was asked.
           int64_t const start = now_ms();
           for (int i = 0; i < 20000 && !h.stop && now_ms() - start < 2000; ++i) {
             if (!raw->indicate(1, now_ms())) return;
             if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(1));
           }
         });
       },
       32 << 10,
       0,
       "",
       [](Hostile& t, std::string const& out, std::string const&) {
         // One per period over 2 s plus a second's credit, and some slack.
         long const stored = std::stol("0" + t.q("select count(*) from samples where node_id = 'gnb-001-01-66'"));
         EXPECT_GT(stored, 0);
         EXPECT_LE(stored, 450);
         EXPECT_EQ(out.find("too_fast=0 "), std::string::npos) << out;
       }},
      {"peers whose GlobalE2node-ID has no text form (PLMN not BCD)",
       {},
       0,
       false,
       false,
       [](Hostile&, hostility& h, int port) {
         for (e2ap::plmn_id const plmn : {e2ap::plmn_id{{0xff, 0xff, 0xff}}, e2ap::plmn_id{{0xab, 0xcd, 0xef}},
                                          e2ap::plmn_id{{0x00, 0xf1, 0x1a}}}) {
           auto p = std::make_unique<e2ap_peer>(port);
           e2ap::e2setup_request req = e2ap_peer::setup_request(kGood);
           req.node.gnb.plmn = plmn;
           ASSERT_TRUE(p->send(req));
           std::optional<e2ap::pdu> const a = p->recv(5000);
           ASSERT_TRUE(a && std::holds_alternative<e2ap::e2setup_failure>(*a)) << "setup answered otherwise";
           EXPECT_EQ(std::get<e2ap::e2setup_failure>(*a).cause,
                     (e2ap::cause{e2ap::cause_kind::protocol, e2ap::cause_protocol::semantic_error}));
           EXPECT_TRUE(p->wait_closed(5000));
           h.peers.push_back(std::move(p));
         }
       },
       16 << 10,
       0,
       "has no text form",
       [](Hostile& t, std::string const& out, std::string const&) {
         EXPECT_EQ(t.q("select count(*) from nodes where node_id <> 'gnb-001-01-1'"), "0");
         EXPECT_EQ(out.find("summary node= "), std::string::npos) << out;
       }},
      {"a node whose time stamps are nonsense",
       {},
       0,
       false,
       false,
       [](Hostile&, hostility& h, int port) {
         auto p = std::make_unique<e2ap_peer>(port);
         ASSERT_TRUE(p->set_up(node_of(67)));
         for (int64_t stamp : {int64_t{0}, int64_t{-1}, INT64_MAX, INT64_MIN, int64_t{1} << 62, int64_t{42}}) {
           EXPECT_TRUE(p->indicate(2, stamp));
           std::this_thread::sleep_for(std::chrono::milliseconds(15));
         }
         h.peers.push_back(std::move(p));
       },
       16 << 10,
       0,
       "",
       [](Hostile& t, std::string const& out, std::string const&) {
         // Recorded as sent, each beside the RIC's own clock.
         EXPECT_EQ(t.q("select count(*) from samples where node_id = 'gnb-001-01-67'"), "12");
         int64_t const now =
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
         std::string const far = t.q("select count(*) from samples where node_id = 'gnb-001-01-67' and abs(rx_ms - " +
                                     std::to_string(now) + ") > 600000");
         EXPECT_EQ(far, "0");
         // Latency figures ignore what no clock could mean.
         size_t const at = out.find("latency_p99_ms=");
         ASSERT_NE(at, std::string::npos);
         EXPECT_LT(std::stod(out.substr(at + 15)), 60000.0) << out;
       }},
      {"TLS: the wrong certificate, an expired one, another CA's, none, an unlisted node",
       {"--tls-allow", cert("allow")},
       0,
       true,
       true,
       [](Hostile& t, hostility& h, int) {
         struct impostor {
           char const* tag;
           std::vector<std::string> args;
         };
         impostor const impostors[] = {
             {"wrong-cert", node_tls("ok", node_of(2))},
             {"expired", node_tls("old", kGood)},
             {"other-ca", node_tls("other", kGood)},
             {"no-tls", {}},
         };
         for (auto const& i : impostors) h.procs.push_back(t.start_agent(kGood, 5, i.args, i.tag));
         // A node with a good certificate of its own, but not on the list.
         h.procs.push_back(t.start_agent(node_of(2), 5, node_tls("ok", node_of(2)), "unlisted"));
       },
       32 << 10,
       1000,
       "E2 setup as gnb-001-01-1 refused (misc/unspecified): the certificate proves gnb-001-01-2, not gnb-001-01-1",
       [](Hostile& t, std::string const&, std::string const& err) {
         EXPECT_NE(err.find("expired"), std::string::npos) << err;
         EXPECT_NE(err.find("unable to get local issuer"), std::string::npos) << err;
         EXPECT_NE(err.find("TLS handshake failed: the peer does not speak TLS"), std::string::npos) << err;
         EXPECT_NE(err.find("E2 setup as gnb-001-01-2 refused (misc/om-intervention): not on the allow-list"),
                   std::string::npos)
             << err;
         EXPECT_EQ(t.q("select count(*) from samples where node_id <> 'gnb-001-01-1'"), "0");
         // Each impostor was told why, in words, as a refusal and not a lost
         // connection.
         struct {
           char const* tag;
           char const* says;
         } const told[] = {
             {"wrong-cert", "names 'gnb-001-01-2'; give the certificate made for gnb-001-01-1"},
             {"expired", "the RIC refused this node's certificate"},
             {"other-ca", "the RIC refused this node's certificate"},
             {"no-tls", "without answering the E2 setup (closed by the peer): it speaks TLS? Then give --tls-cert"},
             {"unlisted", "(misc/om-intervention): the RIC's operator does not admit gnb-001-01-2"},
         };
         for (auto const& i : told) {
           std::string const a = read_file(t.dir_.path(std::string(i.tag) + ".err"));
           EXPECT_NE(a.find(std::string("refused: ")), std::string::npos) << i.tag << ":\n" << a;
           EXPECT_NE(a.find(i.says), std::string::npos) << i.tag << ":\n" << a;
           EXPECT_EQ(a.find("connection lost"), std::string::npos) << i.tag << ":\n" << a;
         }
       }},
  };

  for (row const& r : rows) {
    SCOPED_TRACE(r.name);
    // A sanitizer's runtime opens descriptors of its own while it checks (a pipe
    // to probe memory), so a program run out of descriptors under one fails in
    // the runtime, not in the program: that row runs in plain builds only.
    if (r.nofile != 0 && kSanitized) continue;
    std::filesystem::remove(db_);
    port_ = free_port();
    std::vector<std::string> args = r.ric_args;
    if (r.tls) {
      auto const t = ric_tls();
      args.insert(args.end(), t.begin(), t.end());
    }
    auto ric = start_ric(args, r.nofile);
    ASSERT_TRUE(ric->running());
    long const rss0 = rss_kib(ric->pid());
    long rss_max = rss0;
    long const cpu0 = cpu_ms(ric->pid());
    int64_t const t0 = now_ms();
    auto watch = [&](int ms) {
      int64_t const end = now_ms() + ms;
      while (now_ms() < end) {
        rss_max = std::max(rss_max, rss_kib(ric->pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };
    hostility h;
    if (!r.after_up) {
      r.attack(*this, h, port_);
      watch(300);
    }
    auto good = start_agent(kGood, kCount, r.tls ? node_tls("ok", kGood) : std::vector<std::string>{});
    if (r.after_up) {
      ASSERT_TRUE(wait_for([&] { return log_has(*ric, std::string("node ") + kGood + " up"); }, kRunMs)) << ric->err();
      r.attack(*this, h, port_);
    }
    int rc = -1;
    for (int64_t end = now_ms() + kRunMs; now_ms() < end;) {
      watch(50);
      if (!good->running()) {
        rc = good->wait_exit(1000);
        break;
      }
    }
    ASSERT_EQ(rc, 0) << good->err() << "\n" << ric->err();
    watch(r.hold_ms);
    long const cpu = cpu_ms(ric->pid()) - cpu0;
    int64_t const wall = now_ms() - t0;
    h.end();
    ric->signal(SIGTERM);
    ASSERT_EQ(ric->wait_exit(kRunMs), 0) << ric->err();

    // The RIC's costs while the peers were at it.
    // Sanitizer runtimes keep shadow memory beside every allocation.
    long const rss_scale = kSanitized ? 4 : 1;
    EXPECT_LT(rss_max - rss0, r.rss_over_kib * rss_scale) << "RSS from " << rss0 << " KiB to " << rss_max << " KiB";
    // A RIC that spins burns a core; one that serves these peers, a little.
    double const cpu_share = kSanitized ? 0.9 : 0.5;
    EXPECT_LT(static_cast<double>(cpu), cpu_share * static_cast<double>(wall))
        << cpu << " ms of CPU in " << wall << " ms";
    // The good agent's rows, exactly.
    nlohmann::json const a = agent_summary(good->out());
    ASSERT_TRUE(a.is_object()) << good->out();
    EXPECT_EQ(a["indications"], kCount);
    EXPECT_EQ(q(std::string("select count(*) from samples where node_id = '") + kGood + "'"),
              std::to_string(a["rows"].get<uint64_t>()));
    EXPECT_EQ(q(std::string("select coalesce(sum(txpdu_bytes), 0) from samples where node_id = '") + kGood + "'"),
              std::to_string(a["sums"]["txpdu_bytes"].get<uint64_t>()));
    if (*r.ric_log != '\0') {
      EXPECT_NE(ric->err().find(r.ric_log), std::string::npos) << ric->err();
    }
    if (r.then) r.then(*this, ric->out(), ric->err());
  }
}

// A reader of the database holding the write lock: the RIC still stops
// within its stop timeout plus a margin, and counts what it could not write.
TEST_F(Hostile, AWriteLockHeldPastTheStopDeadlineCostsRowsNotTheExit)
{
  auto ric = start_ric({"--stop-timeout-ms", "1500"});
  auto good = start_agent(kGood, 400);
  ASSERT_TRUE(wait_for([&] { return q("select count(*) from samples") > "0"; }, kRunMs)) << ric->err();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // Rows keep arriving while the lock is held, then the operator stops it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int64_t const t0 = now_ms();
  ric->signal(SIGTERM);
  int const rc = ric->wait_exit(kRunMs);
  int64_t const took = now_ms() - t0;
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(rc, 0) << ric->err();
  EXPECT_LT(took, 1500 + 3000) << ric->err();
  EXPECT_NE(ric->err().find("not written within the stop deadline"), std::string::npos) << ric->err();
  EXPECT_EQ(ric->out().find(" dropped=0 batches="), std::string::npos) << ric->out();
}

// The operator's second stop signal: no more waiting, for the nodes or for a
// store another process holds, but still a clean exit.
TEST_F(Hostile, ASecondStopSignalEndsTheWaitAtOnce)
{
  auto ric = start_ric({"--stop-timeout-ms", "60000"});
  auto good = start_agent(kGood, 2000);
  ASSERT_TRUE(wait_for([&] { return q("select count(*) from samples") > "0"; }, kRunMs)) << ric->err();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ric->signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(ric->running()) << "the first signal waits for the store";
  int64_t const t0 = now_ms();
  ric->signal(SIGINT);
  int const rc = ric->wait_exit(kRunMs);
  int64_t const took = now_ms() - t0;
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(rc, 0) << ric->err();
  EXPECT_LT(took, 5000) << ric->err();
  EXPECT_NE(ric->err().find("again"), std::string::npos) << ric->err();
  EXPECT_NE(ric->out().find("summary total"), std::string::npos) << ric->out();
}

// Output nobody reads: the live view into a pipe that stalls, an agent's
// standard output that closes, captures into pipes whose readers never read
// (a stuck tshark). None stops service nor the process.
TEST_F(Hostile, StalledOrClosedOutputStopsNothing)
{
  std::string const ric_fifo = dir_.path("ric.fifo"), agent_fifo = dir_.path("agent.fifo");
  ASSERT_EQ(mkfifo(ric_fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(agent_fifo.c_str(), 0600), 0);
  std::string const ric_pcap = dir_.path("ric.pcap"), agent_pcap = dir_.path("agent.pcap");
  ASSERT_EQ(mkfifo(ric_pcap.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(agent_pcap.c_str(), 0600), 0);
  int const ric_pcap_reader = open(ric_pcap.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int const agent_pcap_reader = open(agent_pcap.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(ric_pcap_reader, 0);
  ASSERT_GE(agent_pcap_reader, 0);
  // Readers that never read (the RIC's view) and that leave (the agent's).
  int const ric_reader = open(ric_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int agent_reader = open(agent_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(ric_reader, 0);
  ASSERT_GE(agent_reader, 0);
  {
    // The view's pipe is full before the RIC writes its first line.
    fcntl(ric_reader, F_SETPIPE_SZ, 4096);
    int const w = open(ric_fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(w, 0);
    std::vector<char> junk(65536, 'x');
    while (write(w, junk.data(), junk.size()) > 0) {}
    close(w);
  }
  std::vector<std::string> argv = {PKT_SM_RIC_PATH,
                                   "--listen",
                                   "127.0.0.1:" + std::to_string(port_),
                                   "--db",
                                   db_,
                                   "--batch-ms",
                                   "20",
                                   "--control",
                                   "1:hello",
                                   "--pcap",
                                   ric_pcap};
  auto ric = std::make_unique<process>(argv, ric_fifo, dir_.path("ric.err"));
  ASSERT_TRUE(wait_for([&] { return log_has(*ric, "listening on"); }, kStartMs)) << ric->err();
  std::vector<std::string> aargv = {PKT_SM_AGENT_PATH,
                                    "--ric",
                                    "127.0.0.1:" + std::to_string(port_),
                                    "--node",
                                    kGood,
                                    "--ues",
                                    "64",
                                    "--bearers",
                                    "16",
                                    "--count",
                                    "300",
                                    "--pcap",
                                    agent_pcap};
  auto agent = std::make_unique<process>(aargv, agent_fifo, dir_.path("agent.err"));
  ASSERT_TRUE(wait_for([&] { return log_has(*ric, "control request sent"); }, kRunMs)) << ric->err();
  close(agent_reader);
  agent_reader = -1;
  // The agent ends by itself, not by SIGPIPE, and all of it is recorded
  // while the RIC's view has filled its pipe long ago.
  EXPECT_EQ(agent->wait_exit(kRunMs), 0) << agent->err();
  EXPECT_FALSE(agent->killed_by(SIGPIPE));
  EXPECT_TRUE(wait_for([&] { return q("select count(*) from samples") == std::to_string(300 * 64 * 16); }, kRunMs))
      << q("select count(*) from samples");
  int64_t const t0 = now_ms();
  ric->signal(SIGTERM);
  EXPECT_EQ(ric->wait_exit(kRunMs), 0) << ric->err();
  EXPECT_LT(now_ms() - t0, 10000);
  close(ric_reader);
  // 300 indications of 130 KB each went past captures that took 64 KiB.
  for (process const* p : {ric.get(), agent.get()}) {
    EXPECT_EQ(count_lines(p->err(), "its reader does not keep up"), 1u) << p->err();
    EXPECT_NE(p->err().find("packets dropped while its reader stalled"), std::string::npos) << p->err();
  }
  close(ric_pcap_reader);
  close(agent_pcap_reader);
}

// What the RIC refuses to start with: an open port without TLS, half a TLS
// configuration, credentials it cannot use. One line each, exit status 2,
// nothing bound.
TEST_F(Hostile, StartUpRefusesUnsafeOrUnusableSecurity)
{
  std::string const allow = dir_.path("allow");
  std::ofstream(allow) << "gnb-001-01-1\nnot a node id\n";
  struct start_row {
    char const* name;
    std::vector<std::string> args;
    char const* line;
  };
  start_row const rows[] = {
      {"every address without TLS", {"--listen", "0.0.0.0:0"}, "refusing to listen on 0.0.0.0:0 without TLS"},
      {"a certificate without its key and CA",
       {"--tls-cert", cert("ok/ric.crt")},
       "--tls-cert, --tls-key and --tls-ca"},
      {"a key that is not the certificate's",
       {"--tls-cert", cert("ok/ric.crt"), "--tls-key", cert("ok/gnb-001-01-1.key"), "--tls-ca", cert("ok/ca.crt")},
       "mismatch"},
      {"an allow-list with a bad line",
       {"--tls-cert", cert("ok/ric.crt"), "--tls-key", cert("ok/ric.key"), "--tls-ca", cert("ok/ca.crt"), "--tls-allow",
        allow},
       ":2: not a node id"},
  };
  for (start_row const& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> argv = {PKT_SM_RIC_PATH, "--db", db_, "--quiet"};
    if (r.args[0] != "--listen") argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    process p(argv, dir_.path("start.out"), dir_.path("start.err"));
    EXPECT_EQ(p.wait_exit(kStartMs), 2);
    EXPECT_NE(p.err().find(r.line), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find("listening on"), std::string::npos) << p.err();
  }
}

}  // namespace
