#ifndef PKT_SM_STORE_ATOMIC_OUTPUT_H
#define PKT_SM_STORE_ATOMIC_OUTPUT_H

// The report's output files: written whole or not at all, and the
// temporaries it hands to gnuplot.

#include <signal.h>

#include <string>

namespace pkt_store {

// An output file that appears whole or not at all: written under a
// temporary name beside the target and renamed onto it by commit(). One at
// a time: a signal that ends the process before the commit removes the
// temporary, and lets the signal end the process as it would have.
class atomic_output {
 public:
  explicit atomic_output(std::string target);
  ~atomic_output();
  atomic_output(atomic_output const&) = delete;
  atomic_output& operator=(atomic_output const&) = delete;

  int fd() const { return fd_; }
  std::string const& target() const { return target_; }

  // Gives the file the mode a plain create would have and renames it into
  // place; false with errno set on failure (the temporary is removed).
  bool commit();

 private:
  static constexpr int k_signals = 11;  // the ending signals the handler covers
  void unguard();

  std::string target_;
  std::string tmp_;
  int fd_ = -1;
  bool guarded_ = false;
  struct sigaction was_[k_signals] = {};
};

// Writes all of s to fd (through EINTR); false on failure.
bool write_all(int fd, std::string const& s);

// An unlinked temporary file holding text, at offset 0; -1 on failure.
int temp_with(std::string const& text);

}  // namespace pkt_store

#endif
