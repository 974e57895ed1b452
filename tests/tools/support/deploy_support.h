#ifndef PKT_SM_TEST_DEPLOY_SUPPORT_H
#define PKT_SM_TEST_DEPLOY_SUPPORT_H

// What the tests of the deployment's programs share: child processes that
// are ended by pid whatever happens, free loopback ports, bounded waits, raw
// client sockets speaking E2AP (each PDU behind its 4-byte length, as the
// programs frame it over TCP), the agents' summary lines and queries on the
// database. Every wait here is bounded; a test that times out fails, it
// never hangs.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2ap/e2ap_codec.h"
#include "e2ap/e2ap_msg.h"
#include "e2ap/e2ap_node_id.h"

extern char** environ;

namespace deploy {

inline int64_t now_ms()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Polls until pred holds or timeout_ms passes; returns pred's last answer.
inline bool wait_for(std::function<bool()> const& pred, int timeout_ms)
{
  int64_t const end = now_ms() + timeout_ms;
  for (;;) {
    if (pred()) return true;
    if (now_ms() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A scratch directory of the test, removed at the end.
class scratch {
 public:
  scratch()
  {
    char tmpl[] = "/tmp/pkt_sm_deploy.XXXXXX";
    char* d = mkdtemp(tmpl);
    if (d != nullptr) dir_ = d;
  }
  ~scratch()
  {
    std::error_code ec;
    if (!dir_.empty() && getenv("PKT_SM_KEEP_SCRATCH") == nullptr) std::filesystem::remove_all(dir_, ec);
  }
  std::string path(std::string const& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

inline std::string read_file(std::string const& path)
{
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One child process, its standard output and error in files. The destructor
// kills it (SIGKILL) and reaps it if it still runs: no test leaves one behind.
class process {
 public:
  process(std::vector<std::string> argv, std::string out_path, std::string err_path)
      : out_(std::move(out_path)), err_(std::move(err_path))
  {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  process(process const&) = delete;
  process& operator=(process const&) = delete;
  ~process()
  {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }

  pid_t pid() const { return pid_; }
  bool running()
  {
    if (pid_ <= 0 || reaped_) return false;
    int st = 0;
    pid_t const r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = st;
      return false;
    }
    return true;
  }
  void signal(int sig)
  {
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
  }
  // The exit code, or -1 if it did not exit normally within timeout_ms (then
  // it is killed).
  int wait_exit(int timeout_ms)
  {
    if (!wait_for([this] { return !running(); }, timeout_ms)) {
      signal(SIGKILL);
      wait_for([this] { return !running(); }, 5000);
      return -1;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  bool killed_by(int sig) const { return reaped_ && WIFSIGNALED(status_) && WTERMSIG(status_) == sig; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// A loopback port nobody listens on right now (the kernel's pick).
inline int free_port()
{
  int const fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A blocking loopback client socket, or -1.
inline int connect_loopback(int port)
{
  int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool port_open(int port)
{
  int const fd = connect_loopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

inline bool send_all(int fd, std::vector<uint8_t> const& b)
{
  size_t at = 0;
  while (at < b.size()) {
    ssize_t const n = send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer closes (true, with what came in *got) or timeout_ms
// passes (false).
inline bool read_until_closed(int fd, int timeout_ms, std::vector<uint8_t>* got = nullptr)
{
  int64_t const end = now_ms() + timeout_ms;
  for (;;) {
    int64_t const left = end - now_ms();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    uint8_t buf[4096];
    ssize_t const n = recv(fd, buf, sizeof(buf), 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
    if (got != nullptr) got->insert(got->end(), buf, buf + n);
  }
}

// --- E2AP on raw sockets ------------------------------------------------------

using bytes = std::vector<uint8_t>;

// bytes behind their 4-byte big-endian length.
inline bytes framed(bytes const& pdu)
{
  uint32_t const n = static_cast<uint32_t>(pdu.size());
  // Sized once and filled, which GCC 12 at -O3 does not take for an
  // out-of-bounds copy as it does an insert behind a 4-byte list.
  bytes out(4 + pdu.size());
  out[0] = uint8_t(n >> 24);
  out[1] = uint8_t(n >> 16);
  out[2] = uint8_t(n >> 8);
  out[3] = uint8_t(n);
  std::copy(pdu.begin(), pdu.end(), out.begin() + 4);
  return out;
}

inline bytes encoded(e2ap::pdu const& p)
{
  bytes b;
  EXPECT_TRUE(e2ap::encode(p, b));
  return b;
}

inline bytes framed(e2ap::pdu const& p) { return framed(encoded(p)); }

inline bytes cat(bytes a, bytes const& b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// PDUs read off one socket, each behind its length.
class pdu_reader {
 public:
  explicit pdu_reader(int fd) : fd_(fd) {}
  // The next PDU within timeout_ms; false on timeout, close or a length
  // that makes no sense.
  bool next(int timeout_ms, bytes* pdu)
  {
    int64_t const end = now_ms() + timeout_ms;
    for (;;) {
      if (in_.size() >= 4) {
        uint32_t const n = uint32_t{in_[0]} << 24 | uint32_t{in_[1]} << 16 | uint32_t{in_[2]} << 8 | in_[3];
        if (n == 0 || n > (64u << 20)) return false;
        if (in_.size() >= 4 + size_t{n}) {
          pdu->assign(in_.begin() + 4, in_.begin() + 4 + n);
          in_.erase(in_.begin(), in_.begin() + 4 + n);
          return true;
        }
      }
      int64_t const left = end - now_ms();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) != 1) return false;
      uint8_t buf[65536];
      ssize_t const r = recv(fd_, buf, sizeof(buf), 0);
      if (r <= 0) return false;
      in_.insert(in_.end(), buf, buf + r);
    }
  }
  // The next PDU decoded; false as next() or when it does not decode.
  bool next(int timeout_ms, e2ap::pdu* msg)
  {
    bytes b;
    if (!next(timeout_ms, &b)) return false;
    e2ap::decode_result r = e2ap::decode(b);
    if (r.status != e2ap::decode_status::ok) return false;
    *msg = std::move(r.msg);
    return true;
  }

 private:
  int fd_;
  bytes in_;
};

inline e2ap::global_e2node_id gnb(uint32_t id)
{
  e2ap::global_e2node_id n;
  n.gnb.plmn = *e2ap::parse_plmn("001-01");
  n.gnb.value = id;
  n.gnb.bits = 32;
  return n;
}

inline std::string gnb_text(uint32_t id) { return "gnb-001-01-" + std::to_string(id); }

// An E2setupRequest as an agent sends it, with the RAN function given.
inline e2ap::e2setup_request setup_request(uint32_t node, uint16_t rf = 149, std::string const& name = "E2SM-PKT")
{
  e2ap::e2setup_request r;
  r.transaction_id = 3;
  r.node = gnb(node);
  e2ap::ran_function_item f;
  f.id = rf;
  f.revision = 1;
  f.definition.assign(name.begin(), name.end());
  f.oid = "1.3.6.1.4.1.53148.1.1.2.149";
  r.functions.push_back(f);
  r.components.push_back({e2ap::component_interface::ng, {e2ap::component_interface::ng, "amf", 0}, {}, {}});
  return r;
}

// The JSON line an agent prints at exit.
inline nlohmann::json agent_summary(std::string const& out)
{
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("{\"", 0) == 0) return nlohmann::json::parse(line, nullptr, false);
  return nlohmann::json();
}

// Runs a query on the database and returns its rows as text cells.
inline std::vector<std::vector<std::string>> query(std::string const& db_path, std::string const& sql)
{
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        unsigned char const* t = sqlite3_column_text(st, i);
        row.emplace_back(t != nullptr ? reinterpret_cast<char const*>(t) : "NULL");
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

inline std::string query_one(std::string const& db_path, std::string const& sql)
{
  auto const rows = query(db_path, sql);
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

inline size_t count_lines(std::string const& text, std::string const& needle)
{
  size_t n = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace deploy

#endif
