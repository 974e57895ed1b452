#ifndef PKT_SIM_REPLAY_H
#define PKT_SIM_REPLAY_H

// Replay of a recorded node: what one node sent, read back from a SQLite
// database the RIC recorded, one indication at a time, in the order of its
// time stamps. Only the samples table's named columns are used (node_id,
// tstamp, rnti, rbid, mode and the 30 counters), through plain SQL with the
// node id as a bound parameter, so any store layout that keeps the names
// will do.
//
// Rows are read in chunks of a bounded number of rows, never the whole node:
// a chunk ends at a complete time stamp, and the rows of one time stamp make
// one indication, except that a bearer appearing twice under one stamp (two
// indications within one millisecond) starts the next indication there.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sm/pkt_sm/ie/pkt_data_ie.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pkt_sim {

struct replay_indication {
  int64_t tstamp = 0;  // as recorded
  std::vector<pkt_radio_bearer_stats_t> rb;
};

class replay {
 public:
  // Rows of one time stamp beyond this are not an indication any agent sent.
  static constexpr size_t kMaxGroupRows = size_t{1} << 20;

  // Opens db_path read-only for node_id. nullptr and one line in *err when
  // the file cannot be opened, is not a recorded database, or holds no
  // sample of that node. chunk_rows bounds the rows held at a time (at
  // least 1; a time stamp with more rows is read in a larger chunk, up to
  // kMaxGroupRows).
  static std::unique_ptr<replay> open(std::string const& db_path, std::string const& node_id, std::string* err,
                                      size_t chunk_rows = 4096);
  ~replay();
  replay(replay const&) = delete;
  replay& operator=(replay const&) = delete;

  // The next indication into *out; false at the end, or when a row cannot be
  // read as a bearer record (error() then says why, in one line).
  bool next(replay_indication* out);

  std::string const& error() const { return error_; }
  uint64_t rows_read() const { return rows_read_; }
  uint64_t chunks_read() const { return chunks_; }
  size_t largest_chunk() const { return largest_chunk_; }

 private:
  struct row {
    int64_t tstamp;
    pkt_radio_bearer_stats_t rb;
  };

  replay() = default;
  bool fetch();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* first_ = nullptr;  // rows from the first time stamp on
  sqlite3_stmt* after_ = nullptr;  // rows after the cursor's time stamp
  std::string node_;
  size_t chunk_ = 4096;
  bool started_ = false, done_ = false;
  int64_t cursor_ = 0;  // the last time stamp whose rows are all buffered
  std::deque<row> rows_;
  std::string error_;
  uint64_t rows_read_ = 0, chunks_ = 0;
  size_t largest_chunk_ = 0;
};

// A replay paced for a sender: one indication loaded ahead, the time it is
// due, and the record as the RAN would hand it over. Each start() anchors
// the pace: the loaded indication is due then, and the next ones at their
// recorded distances divided by the speed. Stamps keep the recorded
// distances (so rates read as recorded) and are moved by the constant that
// stamps the loaded one with the anchor's wall time, so a replayed day is
// stamped today.
class replay_sender {
 public:
  // Takes the replay over; speed > 0 (1: the recorded pace).
  replay_sender(std::unique_ptr<replay> r, double speed);

  // Anchors the pace: the loaded indication is due at now_ms (on the clock
  // due_ms() answers in, usually a monotonic one) and is stamped stamp_ms
  // (the wall clock, as a RAN stamps).
  void start(int64_t now_ms, int64_t stamp_ms);
  // Whether an indication is loaded; false at the end of the recording or
  // after an error (replay_error() then says why).
  bool pending() const { return loaded_; }
  int64_t due_ms() const;
  // Hands the loaded indication over in ind (a fresh malloc'ed array, owned
  // by the caller; NULL when it has no bearers) and loads the next. Nothing
  // is written when none is loaded.
  void fill(pkt_ind_data_t* ind);

  uint64_t sent() const { return sent_; }
  std::string const& replay_error() const { return r_->error(); }

 private:
  void load();

  std::unique_ptr<replay> r_;
  double speed_;
  replay_indication cur_;
  bool loaded_ = false;
  int64_t start_ms_ = 0, anchor_ts_ = 0, stamp_ms_ = 0;
  uint64_t sent_ = 0;
};

// When the indication recorded at tstamp is due, for a replay that started
// at start_ms with the first recorded stamp first_tstamp, at speed times the
// recorded pace (> 0). Saturates rather than overflowing.
int64_t replay_due_ms(int64_t start_ms, int64_t first_tstamp, int64_t tstamp, double speed);

}  // namespace pkt_sim

#endif
