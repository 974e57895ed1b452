// pkt-sim-csv: runs one simulated cell without any network and prints its
// counters over simulated time as CSV: every bearer record per indication
// (the samples table's columns), or with --cell one line per indication of
// the cell's totals, ready for gnuplot.

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cell.h"

namespace {

void usage(FILE* to)
{
  fprintf(to,
          "usage: pkt-sim-csv [options]\n"
          "  --scenario FILE   the scenario (default: a fixed population, see --ues and --bearers)\n"
          "  --ues N           UEs of the fixed population, 1..256 (default 4)\n"
          "  --bearers N       bearers per UE of the fixed population, 1..32 (default 2)\n"
          "  --seed N          traffic seed (default 1)\n"
          "  --period MS       simulated time per indication, 1..3600000 (default 10)\n"
          "  --seconds S       simulated seconds to run, 1..86400 (default 60)\n"
          "  --cell            one line per indication with the cell's totals instead of every bearer\n"
          "  --help            this text\n");
}

// Succeeds only when the whole string is a decimal number within lo..hi; on failure *out keeps its
// old value, so a default set by the caller survives.
bool parse_u64(char const* s, uint64_t lo, uint64_t hi, uint64_t* out)
{
  // strtoull itself would skip leading blanks and accept a sign, turning "-1" into the largest
  // 64-bit value, which the range of --seed would let through. Null, from an option given last
  // without its value, also ends here.
  if (s == nullptr || *s < '0' || *s > '9') return false;
  char* end = nullptr;
  // strtoull reports overflow only through errno and never clears it, so a stale error would
  // otherwise reject a good number.
  errno = 0;
  unsigned long long const v = strtoull(s, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv)
{
  char const* path = nullptr;
  uint64_t ues = 4, bearers = 2, seed = 1, period = 10, seconds = 60;
  bool per_cell = false;
  for (int i = 1; i < argc; ++i) {
    std::string const a = argv[i];
    char const* v = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (a == "--help") {
      usage(stdout);
      return 0;
    } else if (a == "--cell") {
      per_cell = true;
      // Skips the ++i at the end of the loop: this option takes no value, and the next argument
      // must still be read as an option.
      continue;
    } else if (a == "--scenario") {
      path = v;
      ok = v != nullptr;
    } else if (a == "--ues") {
      ok = parse_u64(v, 1, pkt_sim::kMaxUes, &ues);
    } else if (a == "--bearers") {
      ok = parse_u64(v, 1, pkt_sim::kMaxBearersPerUe, &bearers);
    } else if (a == "--seed") {
      ok = parse_u64(v, 0, UINT64_MAX, &seed);
    } else if (a == "--period") {
      ok = parse_u64(v, 1, 3600000, &period);
    } else if (a == "--seconds") {
      ok = parse_u64(v, 1, 86400, &seconds);
    } else {
      fprintf(stderr, "pkt-sim-csv: unknown option '%s' (try --help)\n", a.c_str());
      return 2;
    }
    if (!ok) {
      fprintf(stderr, "pkt-sim-csv: bad %s '%s' (try --help)\n", a.c_str(), v != nullptr ? v : "");
      return 2;
    }
    ++i;
  }
  pkt_sim::scenario s = pkt_sim::fixed_scenario(static_cast<uint32_t>(ues), static_cast<uint32_t>(bearers));
  std::string err;
  // The scenario is loaded before the header is printed, so a bad file leaves standard output
  // empty.
  if (path != nullptr && !pkt_sim::load_scenario(path, &s, &err)) {
    fprintf(stderr, "pkt-sim-csv: %s\n", err.c_str());
    return 2;
  }
  pkt_sim::cell c(s, seed);
  std::vector<pkt_radio_bearer_stats_t> rb;
  // Keyed by RNTI and bearer id, not by position in rb, because positions shift when a UE leaves.
  std::map<std::pair<uint32_t, uint8_t>, pkt_radio_bearer_stats_t> prev;
  // The per-bearer header and its rows expand the same field list, which keeps names and values in
  // the same order.
  if (per_cell)
    printf("t_s,ues,bearers,dl_mbps,ul_mbps,txbuf_kib,retx_per_s,dropped_per_s\n");
  else
    printf("t_ms,rnti,rbid,mode"
#define PKT_SIM_HEAD_(t, f) "," #f
           PKT_RADIO_BEARER_STATS_FIELDS(PKT_SIM_HEAD_)
#undef PKT_SIM_HEAD_
               "\n");
  // Rounds down, so a last partial period is not run: 1 s at 7 ms gives 142 indications and ends
  // at 994 ms. A period longer than the run prints the header alone.
  uint64_t const steps = seconds * 1000 / period;
  for (uint64_t k = 0; k < steps; ++k) {
    c.advance(static_cast<uint32_t>(period));
    // The population can change in each advance, and snapshot writes bearers() records without
    // checking the room, so the resize must come between the two.
    rb.resize(c.bearers());
    c.snapshot(rb.data());
    if (!per_cell) {
      for (auto const& r : rb) {
        printf("%" PRIu64 ",%u,%u,%u", c.now_ms(), r.rnti, r.rbid, r.mode);
#define PKT_SIM_ROW_(t, f) printf(",%u", static_cast<unsigned>(r.f));
        PKT_RADIO_BEARER_STATS_FIELDS(PKT_SIM_ROW_)
#undef PKT_SIM_ROW_
        printf("\n");
      }
      continue;
    }
    // Differences modulo 2^32 against the bearer's previous record; a bearer
    // seen for the first time counts from zero.
    uint64_t dl = 0, ul = 0, buf = 0, retx = 0, dd = 0;
    std::map<std::pair<uint32_t, uint8_t>, pkt_radio_bearer_stats_t> now;
    for (auto const& r : rb) {
      auto const key = std::make_pair(r.rnti, r.rbid);
      auto const it = prev.find(key);
      pkt_radio_bearer_stats_t const p = it != prev.end() ? it->second : pkt_radio_bearer_stats_t{};
      // The cast keeps the difference right across a wrap: from 4294967000 to 500 gives 796. This
      // holds while a counter grows by less than 2^32 per indication.
      dl += static_cast<uint32_t>(r.txpdu_bytes - p.txpdu_bytes);
      ul += static_cast<uint32_t>(r.rxpdu_bytes - p.rxpdu_bytes);
      retx += static_cast<uint32_t>(r.txpdu_retx_pkts - p.txpdu_retx_pkts);
      dd += static_cast<uint32_t>(r.txpdu_dd_pkts - p.txpdu_dd_pkts);
      // A gauge, so the current level is summed without a difference.
      buf += r.txbuf_occ_bytes;
      now[key] = r;
    }
    // Replacing the whole map drops bearers that have left, so an RNTI that returns after a gap
    // starts from zero again.
    prev = std::move(now);
    // Scales a per-period amount to a second: at 10 ms the factor is 100, so 125000 bytes print as
    // 100 Mbit/s.
    double const per_s = 1000.0 / static_cast<double>(period);
    printf("%.3f,%u,%zu,%.3f,%.3f,%.1f,%.1f,%.1f\n", static_cast<double>(c.now_ms()) / 1000.0, c.ues(), rb.size(),
           static_cast<double>(dl) * 8 * per_s / 1e6, static_cast<double>(ul) * 8 * per_s / 1e6,
           static_cast<double>(buf) / 1024.0, static_cast<double>(retx) * per_s, static_cast<double>(dd) * per_s);
  }
  return 0;
}
