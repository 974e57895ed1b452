// The RIC's HTTP face with real agents: a table of good and bad requests
// while they run, each answered as documented, and the recording untouched
// by any of them (every row the agents sent, exactly once).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>

#include "tools/support/deploy_support.h"
#include "tools/support/test_certs.h"
#include "tools/web/http_test_client.h"

namespace {

using namespace deploy;
using namespace http_test;

// Written to the token file, sent with the authorized requests, and at the end searched for in the
// RIC's error output, where it must not appear.
constexpr char kToken[] = "ric-http-test-token";

TEST(RicHttp, RequestsAreAnsweredAsDocumentedAndRecordingGoesOnExactly)
{
  scratch dir;
  int const port = free_port();
  int const http = free_port();
  std::string const db = dir.path("pkt_stats.db");
  {
    // The file ends in a newline while the Authorization header carries the bare token, so the RIC
    // has to match the token without that line end. Mode 0600 leaves the file readable and
    // writable by its owner alone.
    FILE* f = fopen(dir.path("token").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%s\n", kToken);
    fclose(f);
    ASSERT_EQ(chmod(dir.path("token").c_str(), 0600), 0);
  }
  // The /metrics cases below look for series with an rnti label, so they depend on the top-bearers
  // option given here.
  process ric({PKT_SM_RIC_PATH, "--listen", "127.0.0.1:" + std::to_string(port), "--db", db, "--batch-ms", "20",
               "--quiet", "--http", "127.0.0.1:" + std::to_string(http), "--http-token-file", dir.path("token"),
               "--metrics-top-bearers", "3"},
              dir.path("ric.out"), dir.path("ric.err"));
  // The wait also ends if the process dies, which saves the rest of the ten seconds; the next
  // assertion then tells a failed start from an open port.
  ASSERT_TRUE(wait_for([&] { return port_open(http) || !ric.running(); }, 10000)) << ric.err();
  ASSERT_TRUE(ric.running()) << ric.err();
  // Output goes to files named after the node, so two agents don't overwrite each other's. The
  // fixed --count bounds the run, which lets the test wait for the agents to exit by themselves.
  auto agent = [&](std::string const& node, int ues, int bearers) {
    return std::make_unique<process>(
        std::vector<std::string>{PKT_SM_AGENT_PATH, "--ric", "127.0.0.1:" + std::to_string(port), "--node", node,
                                 "--ues", std::to_string(ues), "--bearers", std::to_string(bearers), "--count", "300"},
        dir.path(node + ".out"), dir.path(node + ".err"));
  };
  auto north = agent("gnb-001-01-3584", 4, 2);
  auto south = agent("gnb-001-01-3585", 16, 4);
  uint16_t const hp = static_cast<uint16_t>(http);
  // Requests start only once both nodes have delivered more than 20 indications, so the bearer and
  // series cases have data to find. Parsing without exceptions turns a failed or partial reply
  // into a non-object, which counts as not ready yet, and the size is checked before the two nodes
  // are indexed.
  ASSERT_TRUE(wait_for(
      [&] {
        auto const j = nlohmann::json::parse(http_exchange(hp, request("GET", "/api/nodes")).body, nullptr, false);
        return j.is_object() && j["nodes"].size() == 2 && j["nodes"][0]["indications"].get<int>() > 20 &&
               j["nodes"][1]["indications"].get<int>() > 20;
      },
      10000));

  // A client that sends half a request and stays, beside everything else.
  int const slow = connect_to(hp);
  ASSERT_GE(slow, 0);
  // The text stops inside a header name, so the server can't find the end of the head. The socket
  // stays open until both agents have exited, so a server that stood waiting for this client would
  // fail the cases below.
  std::string const half = "POST /api/nodes/gnb-001-01-3584/control HTTP/1.1\r\nHost: t\r\nContent-Le";
  ASSERT_EQ(write(slow, half.data(), half.size()), static_cast<ssize_t>(half.size()));

  // request copies the headers in verbatim, so the line must bring its own CRLF.
  std::string const auth = std::string("Authorization: Bearer ") + kToken + "\r\n";
  // Each case gives the exact status and a fragment the body must contain. 17921 and 0x4601 are
  // the same RNTI in decimal and hex, so the series cases reach one bearer by both spellings,
  // while x4601 is neither and gives 404. The case with a key given twice carries the same token,
  // node and action as the last one, so its repeated key alone accounts for the 400.
  struct {
    char const* name;
    std::string req;
    int status;
    char const* body_has;
  } const cases[] = {
      {"the page", request("GET", "/"), 200, "<title>"},
      {"nodes", request("GET", "/api/nodes"), 200, "\"gnb-001-01-3585\""},
      {"bearers", request("GET", "/api/nodes/gnb-001-01-3585/bearers"), 200, "\"rxpdu_bytes\""},
      {"unknown node", request("GET", "/api/nodes/gnb-001-01-9999/bearers"), 404, "unknown node"},
      {"series", request("GET", "/api/nodes/gnb-001-01-3584/bearers/17921/1/series?from=0"), 200, "\"tstamp\":["},
      {"series, bad window", request("GET", "/api/nodes/gnb-001-01-3584/bearers/17921/1/series?from=5&to=4"), 400,
       "after"},
      {"series, bad time", request("GET", "/api/nodes/gnb-001-01-3584/bearers/17921/1/series?from=yesterday"), 400,
       "from"},
      {"series by the RNTI as the page writes it",
       request("GET", "/api/nodes/gnb-001-01-3584/bearers/0x4601/1/series?from=0"), 200, "\"rnti\":17921"},
      {"series, RNTI in upper case", request("GET", "/api/nodes/gnb-001-01-3584/bearers/0X4601/1/series?from=0"), 200,
       "\"tstamp\":["},
      {"series, RNTI neither form", request("GET", "/api/nodes/gnb-001-01-3584/bearers/x4601/1/series"), 404, "0x4601"},
      {"metrics label the RNTI in hex", request("GET", "/metrics"), 200, ",rnti=\"0x46"},
      {"metrics", request("GET", "/metrics"), 200, "pkt_ric_bearer_dl_bytes_total{node=\"gnb-001-01-3585\""},
      {"no token", request("POST", "/api/nodes/gnb-001-01-3584/control", "", R"({"action":1,"text":"x"})"), 401,
       "token"},
      {"wrong token",
       request("POST", "/api/nodes/gnb-001-01-3584/control", "Authorization: Bearer nope\r\n",
               R"({"action":1,"text":"x"})"),
       403, "wrong token"},
      {"bad JSON", request("POST", "/api/nodes/gnb-001-01-3584/control", auth, "{\"action\":"), 400, "JSON"},
      {"unknown node", request("POST", "/api/nodes/gnb-001-01-9999/control", auth, R"({"action":1,"text":"x"})"), 404,
       "unknown node"},
      {"oversize body", request("POST", "/api/nodes/gnb-001-01-3584/control", auth, std::string(100000, '{')), 413,
       "body over"},
      {"series of a node never seen", request("GET", "/api/nodes/gnb-001-01-9999/bearers/17921/1/series?from=0"), 404,
       "unknown node"},
      {"series of a node id that is not UTF-8", request("GET", "/api/nodes/%ff/bearers/17921/1/series"), 400, "UTF-8"},
      {"a stream of a node id that is not UTF-8", request("GET", "/events?node=%ff"), 400, "UTF-8"},
      {"a key given twice",
       request("POST", "/api/nodes/gnb-001-01-3584/control", auth, R"({"action":9,"text":"x","text":"over http"})"),
       400, "twice"},
      {"control", request("POST", "/api/nodes/gnb-001-01-3584/control", auth, R"({"action":9,"text":"over http"})"),
       200, "acknowledged"},
  };
  // Each request gets a connection of its own. No reply at all leaves the status at 0, which
  // matches no case.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    response const r = http_exchange(hp, c.req);
    EXPECT_EQ(r.status, c.status) << r.head << "\n" << r.body.substr(0, 400);
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << r.body.substr(0, 400);
  }
  // The series is the recorded rows of that bearer, in time order.
  auto const s = nlohmann::json::parse(
      http_exchange(hp, request("GET", "/api/nodes/gnb-001-01-3584/bearers/17921/1/series?from=0")).body, nullptr,
      false);
  // A reply that is not JSON parses to a discarded value, so this stops the test before any member
  // is read.
  ASSERT_TRUE(s.is_object());
  EXPECT_GT(s["rows"].get<int>(), 0);
  // The arrays are parallel: entry i of a counter belongs to entry i of tstamp, so their lengths
  // must agree.
  EXPECT_EQ(s["tstamp"].size(), s["counters"]["txpdu_bytes"].size());
  EXPECT_TRUE(std::is_sorted(s["tstamp"].begin(), s["tstamp"].end()));

  // The order matters: both agents finish first, so their sending is over, then the half request
  // is dropped, then the RIC is stopped. The database is read only after that exit, because a
  // count taken while rows are still being written could fall short.
  ASSERT_EQ(north->wait_exit(30000), 0) << north->err();
  ASSERT_EQ(south->wait_exit(30000), 0) << south->err();
  close(slow);
  ric.signal(SIGTERM);
  ASSERT_EQ(ric.wait_exit(30000), 0) << ric.err();

  for (auto* a : {north.get(), south.get()}) {
    // The agent's own summary is the reference for how many rows and control requests to expect.
    nlohmann::json const sum = agent_summary(a->out());
    std::string const node = sum["node_id"];
    SCOPED_TRACE(node);
    // Equal totals alone are not enough, since one lost row and one doubled row would cancel out;
    // the grouped query after this finds the repeats.
    EXPECT_EQ(query_one(db, "select count(*) from samples where node_id = '" + node + "'"),
              std::to_string(sum["rows"].get<uint64_t>()));
    EXPECT_EQ(query_one(db, "select count(*) from (select 1 from samples where node_id = '" + node +
                                "' group by rnti, rbid, tstamp, txbuf_occ_bytes, rxbuf_occ_bytes, txpdu_wt_ms, "
                                "txpdu_bytes having count(*) > 1)"),
              "0");
    // Only the one good control request reached a RAN.
    EXPECT_EQ(sum["ctrl_received"], node == "gnb-001-01-3584" ? 1 : 0);
    // The request refused for its repeated key also carried "over http", so the text can't tell
    // the two apart; the count of one above does.
    if (node == "gnb-001-01-3584") {
      EXPECT_EQ(sum["last_ctrl"]["text"], "over http");
    }
  }
  std::string const err = ric.err();
  EXPECT_EQ(err.find(kToken), std::string::npos) << "the token is never logged";
  // The client's port is picked by the system, so the expected text stops at the colon.
  EXPECT_NE(err.find("http: control from 127.0.0.1:"), std::string::npos) << err;
}

// Beyond loopback the face speaks HTTPS or nothing: the RIC's certificate
// from make-certs serves, a client that checks it against the CA gets the
// API, one that speaks plain HTTP gets no page. (The face binds every
// interface; the test's requests go to loopback only.)
TEST(RicHttp, BeyondLoopbackTheFaceIsHttpsOrTold)
{
  scratch dir;
  ASSERT_TRUE(make_certs(dir.path("certs"), {}, dir.path(""))) << "make-certs failed";
  // Returns curl's exit status with the body it saved; the body is empty when curl wrote no file.
  // curl's own limit of 5 s lies below the 10 s wait, so a server that hangs shows up as a curl
  // error and not as a wait that ran out.
  auto curl = [&](std::vector<std::string> args, std::string const& tag) {
    std::vector<std::string> argv = {PKT_SM_CURL, "-sS", "--max-time", "5", "-o", dir.path(tag + ".body")};
    argv.insert(argv.end(), args.begin(), args.end());
    process c(argv, dir.path(tag + ".out"), dir.path(tag + ".err"));
    int const status = c.wait_exit(10000);
    std::ifstream in(dir.path(tag + ".body"));
    return std::pair{status, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
  };
  // Both rounds use the same database and output files, which is why each one ends by stopping its
  // RIC and waiting for the exit before the next begins.
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "https" : "--insecure-http");
    int const http = free_port();
    std::vector<std::string> argv = {
        PKT_SM_RIC_PATH, "--listen", "127.0.0.1:" + std::to_string(free_port()), "--db", dir.path("pkt_stats.db"),
        "--quiet",       "--http",   "0.0.0.0:" + std::to_string(http)};
    if (tls) {
      argv.insert(argv.end(),
                  {"--http-tls-cert", dir.path("certs/ric.crt"), "--http-tls-key", dir.path("certs/ric.key")});
    } else {
      argv.push_back("--insecure-http");
    }
    process ric(argv, dir.path("ric.out"), dir.path("ric.err"));
    ASSERT_TRUE(wait_for([&] { return port_open(http) || !ric.running(); }, 10000)) << ric.err();
    ASSERT_TRUE(ric.running()) << ric.err();
    // The scheme is left off so that the same address can be tried over both https and http.
    std::string const at = "127.0.0.1:" + std::to_string(http) + "/api/nodes";
    if (tls) {
      auto const good = curl({"--cacert", dir.path("certs/ca.crt"), "https://" + at}, "good");
      EXPECT_EQ(good.first, 0);
      EXPECT_NE(good.second.find("\"nodes\""), std::string::npos) << good.second;
      // No certificate check against the test CA: the client refuses.
      EXPECT_NE(curl({"https://" + at}, "unchecked").first, 0);
      // Both the status and the body are checked, as an error reported after the node list had
      // arrived would still have given it away.
      auto const plain = curl({"http://" + at}, "plain");
      EXPECT_NE(plain.first, 0);
      EXPECT_EQ(plain.second.find("\"nodes\""), std::string::npos);
      EXPECT_NE(ric.err().find("https on 0.0.0.0:" + std::to_string(http)), std::string::npos) << ric.err();
    } else {
      EXPECT_EQ(curl({"http://" + at}, "plain").first, 0);
      EXPECT_NE(ric.err().find("--insecure-http: serving HTTP on 0.0.0.0:"), std::string::npos) << ric.err();
    }
    ric.signal(SIGTERM);
    EXPECT_EQ(ric.wait_exit(30000), 0) << ric.err();
  }
}

}  // namespace
