// The ClickHouse store through the store interface, against real servers on
// loopback: what arrives, the schema check, and exactly-once delivery through
// every way a write can fail.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "store/clickhouse/ch_rows.h"
#include "store/clickhouse/ch_url.h"
#include "store/sample_schema.h"
#include "store/store_backends.h"
#include "support/clickhouse_server.h"
#include "tools/store/store_fixture.h"

namespace {

using pkt_store::store_options;

using indication = store_test::seeded_indication;
using store_test::now_ms;

std::unique_ptr<pkt_store::sample_store> open(store_options const& opt)
{
  std::string err;
  auto s = pkt_store::open_clickhouse_store(opt, &err);
  EXPECT_NE(s, nullptr) << err;
  return s;
}

// What the tests sent, to compare with what the server holds.
struct ledger {
  std::map<std::string, uint64_t> rows;
  std::map<std::string, uint64_t> sum_txpdu_bytes;
  std::map<std::string, uint64_t> sum_rxsdu_dd_bytes;
  std::map<std::string, uint64_t> sum_rnti;
  uint64_t total = 0;

  void add(std::string const& node, indication const& ind)
  {
    for (auto const& r : ind.rb) {
      rows[node] += 1;
      sum_txpdu_bytes[node] += r.txpdu_bytes;
      sum_rxsdu_dd_bytes[node] += r.rxsdu_dd_bytes;
      sum_rnti[node] += r.rnti;
    }
    total += ind.rb.size();
  }
  std::string expected_tsv() const
  {
    std::string s;
    for (auto const& [node, n] : rows)
      s += node + "\t" + std::to_string(n) + "\t" + std::to_string(sum_txpdu_bytes.at(node)) + "\t" +
           std::to_string(sum_rxsdu_dd_bytes.at(node)) + "\t" + std::to_string(sum_rnti.at(node)) + "\n";
    if (!s.empty()) s.pop_back();
    return s;
  }
};

std::string per_node_sums(pkt_test::clickhouse_server const& ch, std::string const& db)
{
  return ch.value("SELECT node_id, count(), sum(txpdu_bytes), sum(rxsdu_dd_bytes), sum(rnti) FROM " + db +
                  ".samples GROUP BY node_id ORDER BY node_id FORMAT TSV");
}

// Rows that share a key with another row: a batch written twice shows here.
std::string duplicates(pkt_test::clickhouse_server const& ch, std::string const& db)
{
  return ch.value("SELECT count() FROM (SELECT count() AS c FROM " + db +
                  ".samples GROUP BY node_id, tstamp, rnti, rbid HAVING c > 1)");
}

TEST(ChUrl, ParsesTheStoreUrlAndRefusesTheRest)
{
  struct {
    char const* url;
    bool ok;
    char const* host;
    unsigned port;
    char const* db;
  } const cases[] = {
      {"clickhouse://127.0.0.1:8123/pkt", true, "127.0.0.1", 8123, "pkt"},
      {"clickhouse://ch-1.example:28123/db_2", true, "ch-1.example", 28123, "db_2"},
      {"clickhouse://[::1]:8123/pkt", true, "::1", 8123, "pkt"},
      {"http://127.0.0.1:8123/pkt", false, "", 0, ""},
      {"clickhouse://127.0.0.1:8123", false, "", 0, ""},
      {"clickhouse://127.0.0.1/pkt", false, "", 0, ""},
      {"clickhouse://:8123/pkt", false, "", 0, ""},
      {"clickhouse://127.0.0.1:0/pkt", false, "", 0, ""},
      {"clickhouse://127.0.0.1:65536/pkt", false, "", 0, ""},
      {"clickhouse://127.0.0.1:80x/pkt", false, "", 0, ""},
      {"clickhouse://127.0.0.1:8123/", false, "", 0, ""},
      {"clickhouse://127.0.0.1:8123/a;DROP", false, "", 0, ""},
      {"clickhouse://127.0.0.1:8123/a/b", false, "", 0, ""},
      {"clickhouse://user:secret@127.0.0.1:8123/pkt", false, "", 0, ""},
      {"clickhouse://ho st:8123/pkt", false, "", 0, ""},
      {"clickhouse://[::1:8123/pkt", false, "", 0, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.url);
    pkt_store::ch::ch_endpoint ep;
    std::string err;
    ASSERT_EQ(pkt_store::ch::parse_clickhouse_url(c.url, &ep, &err), c.ok) << err;
    if (c.ok) {
      EXPECT_EQ(ep.host, c.host);
      EXPECT_EQ(ep.port, c.port);
      EXPECT_EQ(ep.database, c.db);
    } else {
      EXPECT_FALSE(err.empty());
      EXPECT_EQ(err.find("secret"), std::string::npos) << "an error must not echo credentials";
    }
  }
}

// A resend keeps, per node, what follows the prefix that arrived.
TEST(ChRows, FilterSkipsAPrefixPerNode)
{
  std::string body;
  indication const a(3, 1, 10), b(2, 2, 20), long_name(1, 3, 30);
  pkt_store::ch::append_sample_rows(body, "a", a.rows(), 7);
  pkt_store::ch::append_sample_rows(body, "b", b.rows(), 7);
  pkt_store::ch::append_sample_rows(body, std::string(200, 'c'), long_name.rows(), 7);  // a two-byte length
  pkt_store::ch::append_sample_rows(body, "a", a.rows(), 7);
  EXPECT_EQ(body.size(), 8 * (pkt_store::ch::k_sample_fixed_bytes + 2) + 202 + pkt_store::ch::k_sample_fixed_bytes);

  std::map<std::string, int> skip{{"a", 4}, {"b", 0}, {std::string(200, 'c'), 1}}, seen;
  std::string out;
  ASSERT_TRUE(pkt_store::ch::filter_sample_rows(
      body,
      [&](std::string_view id) {
        std::string const k(id);
        return seen[k]++ >= skip[k];
      },
      &out));
  // Left: a's last two rows, both of b's.
  std::string want;
  pkt_store::ch::append_sample_rows(want, "b", b.rows(), 7);
  indication tail(3, 1, 10);
  tail.msg.rb += 1;
  tail.msg.len = 2;
  std::string a_tail;
  pkt_store::ch::append_sample_rows(a_tail, "a", tail.rows(), 7);
  EXPECT_EQ(out, want + a_tail);

  std::string broken = body.substr(0, body.size() - 1);
  EXPECT_FALSE(pkt_store::ch::filter_sample_rows(
      broken, [](std::string_view) { return true; }, &out));
}

class ChStore : public testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    if (!pkt_test::clickhouse_installed()) return;
    server_ = new pkt_test::clickhouse_server();
  }
  static void TearDownTestSuite()
  {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override
  {
    if (!pkt_test::clickhouse_installed()) GTEST_SKIP() << pkt_test::k_no_clickhouse;
    ASSERT_TRUE(server_->started());
  }
  store_options options(std::string const& db) const
  {
    store_options o;
    o.url = server_->url(db);
    o.writers = 2;
    o.batch_rows = 1000;
    o.batch_ms = 20;
    return o;
  }
  static pkt_test::clickhouse_server* server_;
};
pkt_test::clickhouse_server* ChStore::server_ = nullptr;

TEST_F(ChStore, EveryRowOnceWithItsColumnsAndTheNodes)
{
  auto s = open(options("rows"));
  ASSERT_NE(s, nullptr);
  ledger sent;
  struct {
    char const* node;
    uint32_t bearers;
  } const shapes[] = {{"n1", 1}, {"n2", 8}, {"n3", 1024}};
  int64_t const t0 = now_ms();
  for (auto const& sh : shapes) s->node_up({sh.node, 149, "E2SM-PKT", "127.0.0.1:1"}, t0);
  for (uint32_t k = 0; k < 20; ++k) {
    for (auto const& sh : shapes) {
      indication const ind(sh.bearers, k, t0 + k);
      EXPECT_EQ(s->append(sh.node, ind.rows(), now_ms()), sh.bearers);
      sent.add(sh.node, ind);
    }
  }
  s->flush();
  auto const c = s->counters();
  EXPECT_EQ(c.samples_stored, sent.total);
  EXPECT_EQ(c.samples_dropped, 0u);
  EXPECT_EQ(c.samples_queued, 0u);
  EXPECT_GE(c.latency_p99_ms, c.latency_p50_ms);
  EXPECT_EQ(per_node_sums(*server_, "rows"), sent.expected_tsv());
  EXPECT_EQ(duplicates(*server_, "rows"), "0");

  // One row, every column: each counter is its position plus the row's base.
  std::string cols;
#define PKT_COL_(f) cols += std::string(cols.empty() ? "" : ", ") + #f;
  PKT_SAMPLE_COUNTERS(PKT_COL_)
#undef PKT_COL_
  indication const probe(8, 5, t0 + 5);
  std::string want = "n2\t";
  want += std::to_string(t0 + 5);
  want += "\t101\t2\t2";
  for (uint32_t i = 0; i < 30; ++i) {
    want += '\t';
    want += std::to_string(5000 + 64 * 5 + i);
  }
  EXPECT_EQ(server_->value("SELECT node_id, tstamp, rnti, rbid, mode, " + cols +
                           " FROM rows.samples WHERE node_id = 'n2' AND tstamp = " + std::to_string(t0 + 5) +
                           " AND rnti = 101 AND rbid = 2 FORMAT TSV"),
            want);
  (void)probe;

  s->node_down("n2", t0 + 100);
  s->close();
  EXPECT_EQ(server_->value("SELECT node_id, ran_function_id, short_name, address, first_seen_ms, connected, drops "
                           "FROM rows.nodes FINAL ORDER BY node_id FORMAT TSV"),
            "n1\t149\tE2SM-PKT\t127.0.0.1:1\t" + std::to_string(t0) + "\t0\t0\n" +  //
                "n2\t149\tE2SM-PKT\t127.0.0.1:1\t" + std::to_string(t0) + "\t0\t0\n" +
                "n3\t149\tE2SM-PKT\t127.0.0.1:1\t" + std::to_string(t0) + "\t0\t0");

  // Reopened: the nodes' first sighting is kept.
  auto again = open(options("rows"));
  ASSERT_NE(again, nullptr);
  again->node_up({"n1", 149, "E2SM-PKT", "127.0.0.1:2"}, t0 + 5000);
  again->close();
  EXPECT_EQ(server_->value("SELECT first_seen_ms, last_seen_ms, address FROM rows.nodes FINAL WHERE node_id = 'n1' "
                           "FORMAT TSV"),
            std::to_string(t0) + "\t" + std::to_string(t0 + 5000) + "\t127.0.0.1:2");
}

TEST_F(ChStore, OpenChecksTheSchemaAndTheServer)
{
  std::string const good_nodes =
      "(node_id String, ran_function_id UInt16, short_name String, address String, first_seen_ms Int64, "
      "last_seen_ms Int64, connected UInt8, drops UInt64, version UInt64) ENGINE = ReplacingMergeTree(version) "
      "ORDER BY node_id";
  struct {
    char const* name;
    std::string setup;  // run in a fresh database "sc"
    bool create_schema;
    std::string url;    // empty: the server's
    char const* error;  // expected in the one-line error; nullptr: opens
  } const cases[] = {
      {"absent, created", "", true, "", nullptr},
      {"absent, not to be created", "", false, "", "does not exist"},
      {"a column of another type",
       "CREATE TABLE sc.samples (node_id String, tstamp Int64, rnti UInt64) "
       "ENGINE = MergeTree() ORDER BY node_id",
       true, "", "column rnti is UInt64, expected UInt32"},
      {"a missing column", "CREATE TABLE sc.nodes (node_id String) ENGINE = MergeTree() ORDER BY node_id", true, "",
       "column ran_function_id is missing"},
      {"nodes right, samples absent, not to be created", "CREATE TABLE sc.nodes " + good_nodes, false, "",
       "sc.samples does not exist"},
      {"nothing listens there", "", true, "clickhouse://127.0.0.1:" + std::to_string(pkt_test::free_ports(1)) + "/sc",
       "cannot reach ClickHouse"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(server_->query("DROP DATABASE IF EXISTS sc").describe(), "HTTP 200");
    ASSERT_TRUE(server_->query("CREATE DATABASE sc").ok());
    if (!c.setup.empty()) {
      ASSERT_EQ(server_->query(c.setup).describe(), "HTTP 200");
    }
    store_options o = options("sc");
    o.create_schema = c.create_schema;
    if (!c.url.empty()) o.url = c.url;
    std::string err;
    auto s = pkt_store::open_clickhouse_store(o, &err);
    if (c.error == nullptr) {
      ASSERT_NE(s, nullptr) << err;
      // Now present and right: opens again without creating.
      s->close();
      o.create_schema = false;
      EXPECT_NE(pkt_store::open_clickhouse_store(o, &err), nullptr) << err;
    } else {
      EXPECT_EQ(s, nullptr);
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
      EXPECT_EQ(err.find('\n'), std::string::npos) << "one line: " << err;
    }
  }
}

// Between the store and the server: passes everything through, except that
// the first insert into samples meets the fault.
class fault_proxy {
 public:
  enum fault_e { REPLY_500, RESET, CUT_BODY };

  // For CUT_BODY, the server gets cut_bytes of the body, then end of input,
  // and the store gets a reset instead of the reply.
  fault_proxy(uint16_t upstream, fault_e fault, size_t cut_bytes) : upstream_(upstream), fault_(fault), cut_(cut_bytes)
  {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(lfd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(listen(lfd_, 16), 0);
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { accept_loop(); });
  }
  ~fault_proxy()
  {
    stop_ = true;
    accept_.join();
    for (auto& t : conns_) t.join();
    close(lfd_);
  }
  uint16_t port() const { return port_; }
  bool fired() const { return fired_; }

 private:
  static void reset(int fd)
  {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
  }
  static bool send_all(int fd, char const* p, size_t n)
  {
    while (n > 0) {
      ssize_t const w = send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  void accept_loop()
  {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      int const c = accept(lfd_, nullptr, nullptr);
      if (c >= 0) conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c)
  {
    int const u = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(upstream_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      reset(c);
      close(u);
      return;
    }
    std::string head;      // the client's bytes of a request whose header is not complete yet
    std::string carry;     // bytes after a header, read with it
    size_t body_left = 0;  // of the request being passed through
    char buf[65536];
    while (!stop_) {
      pollfd p[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      if (p[1].revents) {
        ssize_t const n = recv(u, buf, sizeof buf, 0);
        if (n <= 0 || !send_all(c, buf, static_cast<size_t>(n))) break;
      }
      if (!p[0].revents) continue;
      ssize_t const n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::string_view in(buf, static_cast<size_t>(n));
      while (!in.empty()) {
        if (body_left > 0) {
          size_t const k = std::min(body_left, in.size());
          if (!send_all(u, in.data(), k)) goto done;
          body_left -= k;
          in.remove_prefix(k);
          continue;
        }
        head.append(in);
        in = {};
        size_t const end = head.find("\r\n\r\n");
        if (end == std::string::npos) break;
        std::string const header = head.substr(0, end + 4);
        std::string rest = head.substr(end + 4);
        head.clear();
        size_t length = 0;
        if (size_t const cl = header.find("Content-Length: "); cl != std::string::npos)
          length = std::stoul(header.substr(cl + 16));
        std::string const line = header.substr(0, header.find('\r'));
        bool const faulty = line.find("INSERT") != std::string::npos && line.find("samples") != std::string::npos &&
                            !fired_.exchange(true);
        if (!faulty) {
          if (!send_all(u, header.data(), header.size())) goto done;
          body_left = length;
          carry = std::move(rest);
          in = carry;
          continue;
        }
        fault(c, u, header, rest, length);
        return;
      }
    }
  done:
    close(c);
    close(u);
  }
  // Plays the fault on the first insert; closes both ends.
  void fault(int c, int u, std::string const& header, std::string body, size_t length)
  {
    char buf[65536];
    // The whole request first, so that the store has sent everything.
    while (body.size() < length) {
      ssize_t const n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      body.append(buf, static_cast<size_t>(n));
    }
    switch (fault_) {
      case REPLY_500: {
        static constexpr char k_reply[] =
            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 6\r\nConnection: close\r\n\r\nboom.\n";
        send_all(c, k_reply, sizeof k_reply - 1);
        close(c);
        break;
      }
      case RESET: reset(c); break;
      case CUT_BODY: {
        send_all(u, header.data(), header.size());
        send_all(u, body.data(), std::min(cut_, body.size()));
        shutdown(u, SHUT_WR);
        // The server takes the end of input for the end of the rows; wait for
        // its verdict before the store hears anything.
        pollfd p{u, POLLIN, 0};
        if (poll(&p, 1, 10000) == 1) recv(u, buf, sizeof buf, 0);
        reset(c);
        break;
      }
    }
    close(u);
  }

  uint16_t upstream_;
  fault_e fault_;
  size_t cut_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> fired_{false};
  std::thread accept_;
  std::vector<std::thread> conns_;
};

TEST_F(ChStore, AFailedInsertIsCompletedExactlyOnce)
{
  size_t const row = 1 + 2 + pkt_store::ch::k_sample_fixed_bytes;  // node ids "nX"
  struct {
    char const* name;
    fault_proxy::fault_e fault;
    size_t cut;
  } const cases[] = {
      {"HTTP 500 before the server saw it", fault_proxy::REPLY_500, 0},
      {"connection reset before the server saw it", fault_proxy::RESET, 0},
      {"body cut between rows: the server keeps a prefix", fault_proxy::CUT_BODY, 37 * row},
      {"body cut inside a row: the server keeps nothing", fault_proxy::CUT_BODY, 37 * row + 11},
      {"all rows arrived, the reply was lost", fault_proxy::CUT_BODY, size_t{1} << 30},
  };
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const db = "fault" + std::to_string(n++);
    fault_proxy proxy(server_->http_port(), c.fault, c.cut);
    store_options o = options(db);
    o.url = "clickhouse://127.0.0.1:" + std::to_string(proxy.port()) + "/" + db;
    o.writers = 1;
    o.batch_rows = 200;
    auto s = open(o);
    ASSERT_NE(s, nullptr);
    s->node_up({"nA", 149, "E2SM-PKT", "x"}, 1);
    s->node_up({"nB", 149, "E2SM-PKT", "x"}, 1);
    ledger sent;
    // Interleaved nodes, so that a prefix of the body holds rows of both.
    for (uint32_t k = 0; k < 12; ++k) {
      indication const ind(10, k, 1000 + k);
      std::string const node = k % 2 ? "nB" : "nA";
      s->append(node, ind.rows(), now_ms());
      sent.add(node, ind);
    }
    s->flush();
    s->close();
    EXPECT_TRUE(proxy.fired());
    EXPECT_EQ(per_node_sums(*server_, db), sent.expected_tsv());
    EXPECT_EQ(duplicates(*server_, db), "0");
  }
}

// A server with a password: the store gets it from the environment only,
// and an error never shows it.
TEST(ChStoreAuth, ThePasswordComesFromTheEnvironmentAndStaysThere)
{
  if (!pkt_test::clickhouse_installed()) GTEST_SKIP() << pkt_test::k_no_clickhouse;
  std::string const secret = "s3cret-Pa55";
  setenv("PKT_SM_CLICKHOUSE_PASSWORD", secret.c_str(), 1);
  pkt_test::clickhouse_server ch;
  unsetenv("PKT_SM_CLICKHOUSE_PASSWORD");
  ASSERT_TRUE(ch.started());
  store_options o;
  o.url = ch.url("auth");
  std::string err;
  EXPECT_EQ(pkt_store::open_clickhouse_store(o, &err), nullptr);
  EXPECT_NE(err.find("refused the credentials"), std::string::npos) << err;

  std::string const file = testing::TempDir() + "pkt_ch_password";
  {
    std::ofstream(file) << secret << "\n";
  }
  setenv("PKT_SM_CLICKHOUSE_PASSWORD_FILE", file.c_str(), 1);
  setenv("PKT_SM_CLICKHOUSE_PASSWORD", "wrong", 1);  // the file wins
  auto s = pkt_store::open_clickhouse_store(o, &err);
  unsetenv("PKT_SM_CLICKHOUSE_PASSWORD_FILE");
  unsetenv("PKT_SM_CLICKHOUSE_PASSWORD");
  std::remove(file.c_str());
  ASSERT_NE(s, nullptr) << err;
  indication const ind(4, 1, 1);
  s->node_up({"n", 149, "E2SM-PKT", "x"}, 1);
  s->append("n", ind.rows(), now_ms());
  s->close();
  EXPECT_EQ(ch.query("SELECT count() FROM auth.samples", 0, {"default", secret}).body, "4\n");
  EXPECT_EQ(ch.query("SELECT 1").status, 401) << "no password, no service";
}

// The server stopped for a while and started again under a steady stream:
// with room to hold the outage nothing is lost; with too little, what did not
// fit is counted, and the rest is there. Nothing twice in either.
TEST(ChStoreRestart, NoRowLostNoneTwiceDropsCounted)
{
  if (!pkt_test::clickhouse_installed()) GTEST_SKIP() << pkt_test::k_no_clickhouse;
  pkt_test::clickhouse_server ch;
  ASSERT_TRUE(ch.started());
  struct config {
    char const* db;
    size_t queue_rows;
    bool expect_drops;
  } const configs[] = {{"held", size_t{1} << 20, false}, {"spilled", 3000, true}};
  std::vector<std::unique_ptr<pkt_store::sample_store>> stores;
  char const* const nodes[] = {"r1", "r2", "r3"};
  for (auto const& c : configs) {
    store_options o;
    o.url = ch.url(c.db);
    o.writers = 2;
    o.batch_rows = 500;
    o.batch_ms = 20;
    o.queue_rows = c.queue_rows;
    stores.push_back(open(o));
    ASSERT_NE(stores.back(), nullptr);
    for (char const* n : nodes) stores.back()->node_up({n, 149, "E2SM-PKT", "x"}, now_ms());
  }

  std::atomic<bool> restarted{false};
  std::thread outage([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ch.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_TRUE(ch.start());
    restarted = true;
  });
  ledger sent;
  auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
  for (uint32_t k = 0; std::chrono::steady_clock::now() < until || !restarted; ++k) {
    for (char const* n : nodes) {
      indication const ind(20, k, 1000 + k);
      sent.add(n, ind);
      for (auto& s : stores) s->append(n, ind.rows(), now_ms());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  outage.join();

  for (size_t i = 0; i < stores.size(); ++i) {
    SCOPED_TRACE(configs[i].db);
    std::string const db = configs[i].db;
    stores[i]->flush();
    auto const c = stores[i]->counters();
    stores[i]->close();
    EXPECT_EQ(c.samples_stored + c.samples_dropped, sent.total);
    EXPECT_EQ(c.samples_dropped > 0, configs[i].expect_drops);
    std::string stored_tsv, drops_tsv;
    for (auto const& n : c.nodes) {
      stored_tsv += n.node_id + "\t" + std::to_string(n.samples_stored) + "\n";
      drops_tsv += n.node_id + "\t" + std::to_string(n.samples_dropped) + "\n";
    }
    stored_tsv.pop_back();
    drops_tsv.pop_back();
    EXPECT_EQ(ch.value("SELECT node_id, count() FROM " + db + ".samples GROUP BY node_id ORDER BY node_id FORMAT TSV"),
              stored_tsv);
    EXPECT_EQ(ch.value("SELECT node_id, drops FROM " + db + ".nodes FINAL ORDER BY node_id FORMAT TSV"), drops_tsv);
    EXPECT_EQ(duplicates(ch, db), "0");
    if (!configs[i].expect_drops) {
      EXPECT_EQ(per_node_sums(ch, db), sent.expected_tsv());
    }
  }
}

}  // namespace
