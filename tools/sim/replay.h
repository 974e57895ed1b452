#ifndef PKT_SIM_REPLAY_H
#define PKT_SIM_REPLAY_H

// Replay of a recorded node: what one node sent, read back from a SQLite
// database the RIC recorded, one indication at a time, in the order of its
// time stamps, through the store's reader (store/sample_reader.h): its
// bearers, then each bearer's series. Only the samples table's named
// columns are used (node_id, tstamp, rnti, rbid, mode and the 30 counters),
// so any store layout that keeps the names will do.
//
// The rows are merged bearer by bearer: each bearer's rows are read in time
// order in chunks of a bounded number of rows, by a query an index on
// (node_id, rnti, rbid, tstamp) answers without sorting, and the bearers are
// merged on their next time stamp. The rows of one time stamp make one
// indication, except that a bearer with two rows under one stamp (two
// indications within one millisecond) gives its second to the next
// indication of that stamp. What is held at a time is the list of the
// node's bearers and one chunk per bearer under way, never the whole node.

#include <cstdint>
#include <deque>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "sm/pkt_sm/ie/pkt_data_ie.h"

namespace pkt_store {
class sample_reader;
}

namespace pkt_sim {

struct replay_indication {
  int64_t tstamp = 0;  // as recorded
  std::vector<pkt_radio_bearer_stats_t> rb;
};

class replay {
 public:
  // An indication of more bearers than this is cut (the rest follow in
  // another of the same stamp), and a node of more bearers is refused: no
  // agent sent such a thing.
  static constexpr size_t kMaxGroupRows = size_t{1} << 20;
  static constexpr size_t kMaxBearers = size_t{1} << 20;

  // Opens db_path read-only for node_id. nullptr and one line in *err when
  // the file cannot be opened, is not a recorded database, or holds no
  // sample of that node. chunk_rows bounds the rows read at a time for one
  // bearer (at least 1).
  static std::unique_ptr<replay> open(std::string const& db_path, std::string const& node_id, std::string* err,
                                      size_t chunk_rows = 64);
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
  // One bearer of the node: where its reading stands and what is buffered.
  struct bearer {
    uint32_t rnti;
    uint8_t rbid;
    int64_t cursor = 0;      // the stamp of the last row read
    uint64_t at_cursor = 0;  // rows read with that stamp
    bool started = false, exhausted = false;
    uint64_t taken = 0;  // the indication that took its last row
    std::deque<row> rows;
  };

  replay() = default;
  bool list_bearers();
  bool refill(bearer& b);
  bool merge(replay_indication* out);

  std::unique_ptr<pkt_store::sample_reader> db_;
  std::string node_;
  size_t chunk_ = 64;
  std::vector<bearer> bearers_;
  // Bearers by their next stamp, earliest first: (stamp, index).
  std::vector<std::pair<int64_t, size_t>> heap_;
  uint64_t seq_ = 0;         // indications made
  replay_indication ahead_;  // the first, read by open()
  bool have_ahead_ = false;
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
