#ifndef PKT_CLI_OUT_H
#define PKT_CLI_OUT_H

// Where the command-line tool's output goes (C++ only, tool-side): a stream,
// written in blocks as the text grows, so that printing a message of half a
// million bearers never holds all of its text; or, without a stream, a
// string that keeps everything (for tests and the fuzz target).

#include <stdio.h>

#include <string>
#include <string_view>

namespace pkt_cli {

class text_out {
 public:
  // to: the stream written to, not owned; NULL keeps the text in str().
  explicit text_out(FILE* to = nullptr) : to_(to) {}
  text_out(text_out const&) = delete;
  text_out& operator=(text_out const&) = delete;

  void put(std::string_view s)
  {
    buf_.append(s);
    if (to_ != nullptr && buf_.size() >= kBlock) flush();
  }

  // Writes what is buffered; false once any write has failed.
  bool flush()
  {
    if (to_ != nullptr && !buf_.empty()) {
      ok_ = fwrite(buf_.data(), 1, buf_.size(), to_) == buf_.size() && ok_;
      buf_.clear();
    }
    return ok_;
  }

  // Everything put so far, when there is no stream.
  std::string const& str() const { return buf_; }

 private:
  static constexpr size_t kBlock = 1 << 16;
  FILE* to_;
  std::string buf_;
  bool ok_ = true;
};

}  // namespace pkt_cli

#endif
