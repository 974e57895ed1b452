#ifndef PKT_SM_TEST_CLICKHOUSE_SERVER_H
#define PKT_SM_TEST_CLICKHOUSE_SERVER_H

// ClickHouse servers for tests: started by deploy/clickhouse/chctl on free
// loopback ports in a scratch directory, stopped by pid when the object goes
// (and by chctl's owner watch should the test process die first).
// PKT_SM_TEST_KEEP_SCRATCH=1 keeps the scratch directory (logs, data).
//
// PKT_SM_CHCTL_PATH names the script; the test target defines it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/clickhouse/ch_http.h"

extern char** environ;

namespace pkt_test {

inline bool clickhouse_installed()
{
  for (char const* p : {"/usr/sbin/clickhouse-server", "/usr/bin/clickhouse-server"})
    if (access(p, X_OK) == 0) return true;
  return false;
}

// The reason tests skip, printed once per skipped test.
inline constexpr char const* k_no_clickhouse = "clickhouse-server is not installed: ClickHouse tests SKIPPED";

// True when nothing listens on port of 127.0.0.1 and it can be bound now.
inline bool port_free(uint16_t port)
{
  int const fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool const ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A base port p with p .. p+n-1 all free, from a random place in a range the
// kernel does not hand out as ephemeral ports.
inline uint16_t free_ports(unsigned n)
{
  std::random_device rd;
  std::uniform_int_distribution<unsigned> pick(20000, 30000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto const base = static_cast<uint16_t>(pick(rd));
    bool all = true;
    for (unsigned i = 0; i < n && all; ++i) all = port_free(static_cast<uint16_t>(base + i));
    if (all) return base;
  }
  ADD_FAILURE() << "no free ports";
  return 0;
}

// Runs argv to completion; returns its exit status (-1 if it did not exit).
// Its output goes to the test's own streams.
inline int run_program(std::vector<std::string> args)
{
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class clickhouse_server {
 public:
  enum kind_e { ONE, TWO_SHARDS };

  explicit clickhouse_server(kind_e kind = ONE) : kind_(kind)
  {
    std::string tmpl = testing::TempDir() + "pkt_ch_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp";
      return;
    }
    dir_ = tmpl;
    // HTTP on base and base+1, native on base+2 and base+3 (a second shard
    // takes the +1 of each).
    uint16_t const base = free_ports(4);
    http_ = base;
    tcp_ = static_cast<uint16_t>(base + 2);
    started_ = start();
  }
  ~clickhouse_server()
  {
    stop();
    std::error_code ec;
    if (!dir_.empty() && !getenv("PKT_SM_TEST_KEEP_SCRATCH")) std::filesystem::remove_all(dir_, ec);
  }
  clickhouse_server(clickhouse_server const&) = delete;
  clickhouse_server& operator=(clickhouse_server const&) = delete;

  bool started() const { return started_; }
  // Same ports, same data.
  bool start()
  {
    return run_program({PKT_SM_CHCTL_PATH, kind_ == ONE ? "start" : "start-cluster", dir_, "--http",
                        std::to_string(http_), "--tcp", std::to_string(tcp_), "--owner", std::to_string(getpid())}) ==
           0;
  }
  void stop() { run_program({PKT_SM_CHCTL_PATH, "stop", dir_}); }

  // The HTTP port of shard i (0 for a single server).
  uint16_t http_port(unsigned i = 0) const { return static_cast<uint16_t>(http_ + i); }
  std::string url(std::string const& db, unsigned shard = 0) const
  {
    return "clickhouse://127.0.0.1:" + std::to_string(http_port(shard)) + "/" + db;
  }

  // Runs sql on shard i; the reply's body is the result in the format sql asks.
  pkt_store::ch::ch_reply query(std::string const& sql, unsigned shard = 0,
                                pkt_store::ch::ch_credentials const& cred = {}) const
  {
    pkt_store::ch::ch_endpoint ep{"127.0.0.1", http_port(shard), "default"};
    pkt_store::ch::ch_http http(ep, cred);
    return http.post({}, sql, 30000);
  }
  // A single value (or rows, tab-separated), trailing newline dropped; a
  // failed query is a test failure and gives "".
  std::string value(std::string const& sql, unsigned shard = 0) const
  {
    auto r = query(sql, shard);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.describe();
    if (!r.body.empty() && r.body.back() == '\n') r.body.pop_back();
    return r.ok() ? r.body : "";
  }

 private:
  kind_e kind_;
  std::string dir_;
  uint16_t http_ = 0;
  uint16_t tcp_ = 0;
  bool started_ = false;
};

}  // namespace pkt_test

#endif
