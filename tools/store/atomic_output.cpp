#include "atomic_output.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <utility>

namespace pkt_store {
namespace {

// The temporary of the atomic_output being written, for a signal that ends
// the report meanwhile: the handler removes it (unlink is safe in a
// handler) and lets the signal end the process as it would have.
char g_tmp[4096];
volatile sig_atomic_t g_tmp_set = 0;
int const kEndingSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE, SIGXCPU,
                              SIGXFSZ, SIGPWR,  SIGUSR1, SIGUSR2, SIGALRM};

void remove_tmp_and_die(int sig)
{
  if (g_tmp_set) unlink(g_tmp);
  signal(sig, SIG_DFL);
  raise(sig);
}

static_assert(std::size(kEndingSignals) == 11, "atomic_output::k_signals");

}  // namespace

atomic_output::atomic_output(std::string target) : target_(std::move(target))
{
  size_t const slash = target_.rfind('/');
  std::string const dir = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
  std::string const base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  tmp_ = dir + (slash == std::string::npos ? "/." : ".") + base + ".XXXXXX";
  // The handlers first, the name second: a signal between the two finds
  // no name yet, and one after it finds the whole name.
  if (tmp_.size() < sizeof(g_tmp)) {
    struct sigaction sa {};
    sa.sa_handler = remove_tmp_and_die;
    sigemptyset(&sa.sa_mask);
    for (int s : kEndingSignals) sigaddset(&sa.sa_mask, s);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &sa, &was_[i]);
    guarded_ = true;
  }
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  fd_ = mkstemp(tmp_.data());
  if (guarded_ && fd_ >= 0) {
    memcpy(g_tmp, tmp_.c_str(), tmp_.size() + 1);
    g_tmp_set = 1;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

atomic_output::~atomic_output()
{
  if (fd_ >= 0) {
    ::close(fd_);
    unlink(tmp_.c_str());
  }
  unguard();
}

bool atomic_output::commit()
{
  mode_t const mask = umask(0);
  umask(mask);
  bool ok = fchmod(fd_, 0666 & ~mask) == 0;
  ok = ::close(fd_) == 0 && ok;
  fd_ = -1;
  ok = ok && rename(tmp_.c_str(), target_.c_str()) == 0;
  int const e = errno;
  if (!ok) unlink(tmp_.c_str());
  unguard();
  errno = e;
  return ok;
}

void atomic_output::unguard()
{
  if (!guarded_) return;
  g_tmp_set = 0;
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &was_[i], nullptr);
  guarded_ = false;
}

bool write_all(int fd, std::string const& s)
{
  size_t off = 0;
  while (off < s.size()) {
    ssize_t const n = write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

int temp_with(std::string const& text)
{
  char const* const dir = getenv("TMPDIR");
  std::string tmpl = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/pkt-report-XXXXXX";
  int const fd = mkstemp(tmpl.data());
  if (fd < 0) return -1;
  unlink(tmpl.c_str());
  if (!write_all(fd, text) || lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace pkt_store
