// Output to a reader that stalls, comes back or goes away: the writer never
// waits, keeps whole pieces in order and counts what it dropped.

#include "common/out_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

using pkt_common::out_sink;

// A pipe or a socket pair whose writing end is what the program writes to.
struct channel {
  int r = -1, w = -1;
  explicit channel(bool socket)
  {
    int fds[2];
    if (socket) {
      socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
      int small = 4096;
      setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
      r = fds[0];
      w = fds[1];
    } else {
      EXPECT_EQ(pipe(fds), 0);
      fcntl(fds[1], F_SETPIPE_SZ, 4096);
      r = fds[0];
      w = fds[1];
    }
    fcntl(r, F_SETFL, fcntl(r, F_GETFL) | O_NONBLOCK);
  }
  ~channel()
  {
    if (r >= 0) close(r);
    close(w);
  }
  std::string read_all()
  {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(r, buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }
};

std::vector<std::string> lines_of(std::string const& s)
{
  std::vector<std::string> out;
  size_t at = 0;
  while (at < s.size()) {
    size_t const nl = s.find('\n', at);
    if (nl == std::string::npos) {
      out.push_back(s.substr(at) + "<cut>");
      break;
    }
    out.push_back(s.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

TEST(OutSink, AStalledReaderCostsDroppedPiecesNeverAWait)
{
  signal(SIGPIPE, SIG_IGN);
  // Without a prefix (a capture's binary stream) no note is ever written.
  for (auto [socket, prefix] : {std::pair{false, "prog: "}, std::pair{true, "prog: "}, std::pair{false, ""}}) {
    SCOPED_TRACE(std::string(socket ? "socket pair" : "pipe") + (*prefix == '\0' ? ", no note" : ""));
    bool const note = *prefix != '\0';
    channel ch(socket);
    int const flags = fcntl(ch.w, F_GETFL);
    out_sink sink(ch.w, 16384, prefix);
    size_t kept = 0;
    int const offered = 2000;
    for (int i = 0; i < offered; ++i) {
      char line[128];
      snprintf(line, sizeof(line), "line %04d %s\n", i, std::string(90, 'x').c_str());
      kept += sink.put(line) ? 1 : 0;
    }
    // Nobody read: the pipe and the buffer are full, the rest was dropped.
    EXPECT_LT(kept, static_cast<size_t>(offered));
    EXPECT_EQ(sink.dropped_pieces(), offered - kept);
    EXPECT_LE(sink.pending(), 16384u);
    // The shared descriptor itself was not made non-blocking.
    EXPECT_EQ(fcntl(ch.w, F_GETFL), flags);

    // The reader comes back: what was kept arrives whole and in order, then
    // the note, then what follows.
    std::string got;
    for (int i = 0; i < 1000 && (sink.pending() > 0 || got.empty()); ++i) {
      got += ch.read_all();
      sink.flush();
    }
    got += ch.read_all();
    ASSERT_TRUE(sink.put("after\n"));
    for (int i = 0; i < 100 && sink.pending() > 0; ++i) sink.flush();
    got += ch.read_all();
    std::vector<std::string> const lines = lines_of(got);
    ASSERT_EQ(lines.size(), kept + (note ? 2 : 1));
    int last = -1;
    for (size_t i = 0; i < kept; ++i) {
      int n = -1;
      ASSERT_EQ(sscanf(lines[i].c_str(), "line %d", &n), 1) << lines[i];
      EXPECT_GT(n, last);
      EXPECT_EQ(lines[i].size(), 100u);
      last = n;
    }
    if (note) {
      EXPECT_EQ(lines[kept],
                "prog: " + std::to_string(offered - kept) + " pieces of output dropped while the reader stalled");
    }
    EXPECT_EQ(lines.back(), "after");
  }
}

TEST(OutSink, AReaderThatLeftEndsWritingWithoutASignal)
{
  signal(SIGPIPE, SIG_IGN);
  for (bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket pair" : "pipe");
    channel ch(socket);
    close(ch.r);
    ch.r = -1;
    out_sink sink(ch.w, 1024, "prog: ");
    EXPECT_FALSE(sink.put("one\n") && sink.put("two\n"));
    EXPECT_TRUE(sink.broken());
    EXPECT_FALSE(sink.put("three\n"));
    EXPECT_GE(sink.dropped_pieces(), 2u);
    sink.drain(1000);
  }
}

TEST(OutSink, ARegularFileTakesEverything)
{
  char path[] = "/tmp/out_sink_test.XXXXXX";
  int const fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    out_sink sink(fd, 64, "prog: ");
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(sink.put("0123456789\n"));
    sink.drain(1000);
    EXPECT_EQ(sink.dropped_pieces(), 0u);
  }
  EXPECT_EQ(lseek(fd, 0, SEEK_END), 1100);
  close(fd);
  unlink(path);
}

TEST(OutSink, DrainGivesUpOnAStalledReaderWithinItsBound)
{
  signal(SIGPIPE, SIG_IGN);
  channel ch(false);
  out_sink sink(ch.w, 1 << 20, "prog: ");
  std::string const big(200000, 'y');
  ASSERT_TRUE(sink.put(big));
  EXPECT_GT(sink.pending(), 0u);
  sink.drain(50);  // returns: the rest is counted as dropped
  EXPECT_EQ(sink.pending(), 0u);
  EXPECT_GT(sink.dropped_bytes(), 0u);
}

}  // namespace
