#ifndef PKT_SM_WEB_SERIES_READER_H
#define PKT_SM_WEB_SERIES_READER_H

/*
 * One bearer's recorded series, read from the SQLite database through the
 * store's reader (store/sample_reader.h) off the RIC's loop: a worker thread with a read-only connection of its own and a bounded
 * queue of questions. The loop submits and later collects the answers once
 * the eventfd (done_fd) reads ready; it never waits on the disk.
 *
 * The database is opened read-only for every question, so the reader works
 * beside a recording writer (WAL) and sees what was committed before it.
 */

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pkt_web {

struct series_query {
  uint64_t id = 0;  // the caller's, handed back with the answer
  std::string node;
  uint32_t rnti = 0;
  uint8_t rbid = 0;
  int64_t from_ms = 0, to_ms = 0;  // RAN time stamps, both inclusive
};

struct series_answer {
  uint64_t id = 0;
  bool ok = false;
  bool unknown_node = false;  // neither in the window nor in the nodes table
  std::string body;           // JSON on success, else one line saying why
};

class series_reader {
 public:
  // max_rows bounds every answer (the earliest rows of the window are kept and
  // the answer says it was cut); max_queued bounds the questions waiting.
  series_reader(std::string db_path, size_t max_rows, size_t max_queued);
  ~series_reader();  // joins the worker; unanswered questions are dropped
  series_reader(series_reader const&) = delete;
  series_reader& operator=(series_reader const&) = delete;

  bool ok() const { return done_fd_ >= 0; }
  int done_fd() const { return done_fd_; }
  // False when the queue is full: nothing was taken.
  bool submit(series_query q);
  // Every answer ready so far; resets done_fd's readiness.
  std::vector<series_answer> take();

 private:
  void run();
  series_answer answer(series_query const& q) const;

  std::string db_;
  size_t max_rows_, max_queued_;
  int done_fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<series_query> todo_;
  std::vector<series_answer> done_;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace pkt_web

#endif
