// The agent program against a scripted RIC in the test: the periods it
// refuses, and how it reconnects.

#include <gtest/gtest.h>

#include <cstring>

#include "net/e2_frame.h"
#include "tools/support/deploy_support.h"

namespace {

using namespace deploy;
using e2net::e2_msg_type;

constexpr int kWaitMs = 10000;

// A RIC played by the test: one listening socket, one agent at a time.
class fake_ric {
 public:
  explicit fake_ric(int port)
  {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int const one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(lfd_, 4) == 0;
  }
  ~fake_ric()
  {
    drop();
    close(lfd_);
  }
  bool ok() const { return ok_; }

  bool accept_agent(int timeout_ms)
  {
    pollfd p{lfd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    fd_ = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    in_.clear();
    return fd_ >= 0;
  }
  void drop()
  {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // The next frame from the agent within timeout_ms; false on timeout, close
  // or a bad frame. The parts are copied out.
  bool next(int timeout_ms, e2_msg_type* type, std::vector<std::string>* parts = nullptr)
  {
    int64_t const end = now_ms() + timeout_ms;
    for (;;) {
      e2net::e2_frame f;
      auto const r = e2net::decode_e2_frame(in_, &f);
      if (r.status == e2net::decode_status::bad_frame) return false;
      if (r.status == e2net::decode_status::frame) {
        *type = f.type;
        if (parts != nullptr) {
          parts->clear();
          for (auto const& p : f.part) parts->emplace_back(p.begin(), p.end());
        }
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(f.size));
        return true;
      }
      int64_t const left = end - now_ms();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) != 1) return false;
      uint8_t buf[65536];
      ssize_t const n = recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      in_.insert(in_.end(), buf, buf + n);
    }
  }

  void send_frame(e2_msg_type t, std::vector<std::string> const& parts)
  {
    std::vector<std::span<uint8_t const>> spans;
    for (auto const& p : parts) spans.emplace_back(reinterpret_cast<uint8_t const*>(p.data()), p.size());
    std::vector<uint8_t> out;
    e2net::encode_e2_frame(t, spans, &out);
    send_all(fd_, out);
  }

  void subscribe(uint32_t period_ms)
  {
    std::string et(4, '\0');
    memcpy(et.data(), &period_ms, 4);  // the event trigger: the period, little-endian
    send_frame(e2_msg_type::subscription_request, {std::string("\7\0\0\0", 4), et, ""});
  }

 private:
  int lfd_ = -1, fd_ = -1;
  bool ok_ = false;
  std::vector<uint8_t> in_;
};

class AgentProcess : public ::testing::Test {
 protected:
  std::unique_ptr<process> start_agent(std::vector<std::string> extra = {})
  {
    std::vector<std::string> argv = {PKT_SM_AGENT_PATH, "--ric", "127.0.0.1:" + std::to_string(port_), "--node",
                                     "scripted", "--ues", "2", "--bearers", "3"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<process>(argv, dir_.path("agent.out"), dir_.path("agent.err"));
  }

  // Accepts the agent and answers its E2 setup, checking what it announces.
  void accept_and_setup(fake_ric& ric)
  {
    ASSERT_TRUE(ric.accept_agent(kWaitMs));
    e2_msg_type t{};
    std::vector<std::string> parts;
    ASSERT_TRUE(ric.next(kWaitMs, &t, &parts));
    ASSERT_EQ(t, e2_msg_type::setup_request);
    EXPECT_EQ(parts[0], "scripted");
    EXPECT_EQ(parts[1].substr(0, 2), std::string("\x95\0", 2)) << "RAN function 149";
    EXPECT_EQ(parts[2], "E2SM-PKT");
    ric.send_frame(e2_msg_type::setup_response, {});
  }

  scratch dir_;
  int port_ = free_port();
};

TEST_F(AgentProcess, PeriodsOutsideOneMsToAnHourArmNoTimer)
{
  fake_ric ric(port_);
  ASSERT_TRUE(ric.ok());
  auto agent = start_agent();
  accept_and_setup(ric);
  uint32_t const refused[] = {0, 3600 * 1000 + 1, 0xffffffffu};
  for (uint32_t ms : refused) {
    SCOPED_TRACE(ms);
    ric.subscribe(ms);
    e2_msg_type t{};
    EXPECT_FALSE(ric.next(300, &t)) << "no indication for a refused period";
  }
  EXPECT_EQ(count_lines(agent->err(), "no timer"), std::size(refused)) << agent->err();

  ric.subscribe(10);
  for (int i = 0; i < 3; ++i) {
    e2_msg_type t{};
    std::vector<std::string> parts;
    ASSERT_TRUE(ric.next(kWaitMs, &t, &parts));
    ASSERT_EQ(t, e2_msg_type::indication);
    EXPECT_EQ(parts[1].size(), 12u + 128u * 6u) << "six bearers";
  }
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(kWaitMs), 0);
}

TEST_F(AgentProcess, ReconnectsWithBoundedBackoffAndStartsAgainAtSetup)
{
  auto agent = start_agent({"--retry-min-ms", "50", "--retry-max-ms", "400", "--count", "5"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(agent->running()) << "the RIC's absence alone never stops an agent";
  // 50, 100, 200, 400, 400... ms: a handful of attempts, not a busy loop.
  size_t const attempts = count_lines(agent->err(), "retrying in");
  EXPECT_GE(attempts, 3u) << agent->err();
  EXPECT_LE(attempts, 10u) << agent->err();

  fake_ric ric(port_);
  ASSERT_TRUE(ric.ok());
  accept_and_setup(ric);
  ric.subscribe(10);
  e2_msg_type t{};
  ASSERT_TRUE(ric.next(kWaitMs, &t));
  EXPECT_EQ(t, e2_msg_type::indication);
  ric.drop();  // the RIC goes away mid-run

  accept_and_setup(ric);  // back, from E2 setup
  ric.subscribe(10);
  int indications = 0;
  while (ric.next(kWaitMs, &t) && t == e2_msg_type::indication) ++indications;
  EXPECT_GE(indications, 1) << "the rest of --count after the reconnect";
  ric.drop();
  EXPECT_EQ(agent->wait_exit(kWaitMs), 0) << agent->err();
  auto const s = agent_summary(agent->out());
  EXPECT_EQ(s["connects"], 2);
  EXPECT_EQ(s["indications"], 5);
}

}  // namespace
