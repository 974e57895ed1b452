#include "cell.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace pkt_sim {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// 1 Mbit/s in bytes per millisecond.
constexpr double kMbps = 125.0;
// Above this a double no longer holds every integer; amounts are clamped
// here before any conversion, so no conversion can overflow.
constexpr double kMaxAmount = 0x1.0p52;

// The shape of each class, indexed by traffic_class. Elastic classes are TCP
// flows: their source waits for room in the transmit buffer. The others are
// datagrams and lose what does not fit.
struct class_shape {
  uint32_t dl_pkt, ul_pkt;  // PDU sizes in bytes
  uint8_t mode;             // RLC mode code carried in the record: 1 UM, 2 AM
  bool elastic;
  bool priority;       // served before the shared part of the cell (voice, signalling)
  double ul_per_dl;    // uplink bytes (acknowledgements) per delivered downlink byte
  double source_mbps;  // how fast a burst reaches the cell
};
constexpr class_shape kShape[kClasses] = {
    /* video */ {1400, 60, 2, true, false, 0.02, 80},
    /* voice */ {80, 80, 1, false, true, 0, 0},
    /* web */ {1200, 60, 2, true, false, 0.03, 40},
    /* bulk */ {1460, 60, 2, true, false, 0.015, 300},
    /* signalling */ {200, 200, 2, false, true, 0, 0},
};
constexpr double kVideoKbps[] = {800, 1500, 3000, 5000, 8000};
constexpr double kSegmentMs = 2000;

class_shape const& shape(traffic_class c) { return kShape[static_cast<size_t>(c)]; }

// Whole units out of a non-negative amount plus what the previous steps left
// over; the fraction stays in carry. NaN and negatives give 0.
uint64_t take(double amount, double& carry)
{
  double v = amount + carry;
  if (!(v > 0)) {
    carry = 0;
    return 0;
  }
  v = std::min(v, kMaxAmount);
  auto const n = static_cast<uint64_t>(v);
  carry = v - static_cast<double>(n);
  return n;
}

uint64_t floor_amount(double v) { return v > 0 ? static_cast<uint64_t>(std::min(v, kMaxAmount)) : 0; }

uint32_t clamp32(double v) { return v > 0 ? static_cast<uint32_t>(std::min(v, 4294967295.0)) : 0; }
uint32_t clamp32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); }

// Adds bytes to a byte counter and the PDUs they make to a packet counter;
// rem keeps the bytes of a PDU not yet complete. Returns the PDUs added.
uint64_t add_pdus(uint64_t& pkts, uint64_t& bytes, uint64_t add, uint32_t size, uint64_t& rem)
{
  bytes += add;
  rem += add;
  uint64_t const n = rem / size;
  rem %= size;
  pkts += n;
  return n;
}

double bler(double sinr_db) { return std::clamp(1.0 / (1.0 + std::exp((sinr_db - 1.0) / 1.8)), 0.001, 0.9); }
// Share of the cell's peak rate a UE reaches per unit of resource.
double efficiency(double sinr_db)
{
  return std::clamp(std::log2(1.0 + std::pow(10.0, sinr_db / 10.0)) / 8.0, 0.02, 1.0);
}

// Carry and remainder slots of a bearer.
enum { C_RETX, C_DD, C_SEG, C_ST_RX, C_ST_TX, C_DUP, C_RXDD, C_OW, C_SDU_DD };
enum { R_TX, R_RETX, R_DD, R_RX, R_SDU, R_SDU_DD, R_SRC, R_UL };

struct claim {
  size_t ue, bearer;
  double need;  // resource share that would empty the buffer
  double w;
  double share = 0;
  double key = 0;  // need per unit of weight: the order claims are satisfied in
};

// Shares avail among the claims in proportion to their weights, never
// giving one more than it needs; what a satisfied claim leaves goes to the
// others (water-filling). Returns what is left.
double water_fill(std::vector<claim>& c, double avail)
{
  for (claim& x : c) x.key = x.need / x.w;
  std::sort(c.begin(), c.end(), [](claim const& a, claim const& b) {
    return a.key != b.key ? a.key < b.key : (a.ue != b.ue ? a.ue < b.ue : a.bearer < b.bearer);
  });
  // The weights still unserved from each position on, summed from the end
  // so that small weights are not lost under the rounding of large ones.
  std::vector<double> rest(c.size() + 1, 0.0);
  for (size_t k = c.size(); k-- > 0;) rest[k] = rest[k + 1] + c[k].w;
  size_t i = 0;
  for (; i < c.size(); ++i) {
    if (c[i].key > avail / rest[i]) break;
    c[i].share = c[i].need;
    avail = std::max(0.0, avail - c[i].need);
  }
  // Every claim left needs more than its weight's part of what remains.
  double const level = i < c.size() ? avail / rest[i] : 0;
  for (size_t j = i; j < c.size(); ++j) c[j].share = c[j].w * level;
  return i < c.size() ? 0 : std::max(avail, 0.0);
}

}  // namespace

cell::cell(scenario const& s, uint64_t seed) : s_(s), rng_(seed), fired_(s.events.size(), false) { population(0, 0); }

size_t cell::bearers() const
{
  size_t n = 0;
  for (ue_state const& u : ues_) n += u.bearers.size();
  return n;
}

void cell::advance(uint32_t ms)
{
  if (ms == 0) return;
  uint32_t const steps = std::min<uint32_t>((ms + 9) / 10, 1000);
  double const dt = static_cast<double>(ms) / steps;
  t_ms_ = static_cast<double>(now_ms_);
  for (uint32_t i = 0; i < steps; ++i) {
    step(dt);
    t_ms_ += dt;
  }
  now_ms_ += ms;
  t_ms_ = static_cast<double>(now_ms_);
}

void cell::step(double dt)
{
  double const t = t_ms_;
  start_events(t, t + dt);
  population(t, dt);
  radio(dt);
  sources(t, dt);
  schedule_dl(t, dt);
  schedule_ul(dt);
}

void cell::add_ue(double t, double stay_ms, bool extra)
{
  if (ues_.size() >= kMaxUes) {
    ++blocked_;
    return;
  }
  // A fresh RNTI for every arrival, skipping the ones still in use; C-RNTIs
  // live in 0x0001..0xFFEF.
  for (;;) {
    uint32_t const r = next_rnti_;
    next_rnti_ = next_rnti_ >= 0xFFEF ? 1 : next_rnti_ + 1;
    if (std::none_of(ues_.begin(), ues_.end(), [r](ue_state const& u) { return u.rnti == r; })) {
      ue_state u;
      u.rnti = r;
      u.mean_sinr_db = std::clamp(s_.mean_sinr_db + s_.sinr_spread_db * rng_.normal(), -5.0, 30.0);
      u.sinr_db = u.mean_sinr_db;
      u.leave_ms = t + stay_ms;
      u.extra = extra;
      double const total = std::accumulate(s_.mix.begin(), s_.mix.end(), 0.0);
      for (uint32_t b = 0; b < s_.bearers_per_ue; ++b) {
        bearer_state br;
        br.rbid = static_cast<uint8_t>(b + 1);
        double pick = rng_.uniform() * total;
        size_t k = 0;
        while (k + 1 < kClasses && (s_.mix[k] == 0 || pick >= s_.mix[k])) {
          pick -= s_.mix[k];
          ++k;
        }
        while (s_.mix[k] == 0 && k > 0) --k;  // rounding at the top end
        br.cls = static_cast<traffic_class>(k);
        // Sources start out of step with each other, within about one of
        // their cycles, so that a short run already shows every class.
        constexpr double kFirstWithinMs[kClasses] = {kSegmentMs, 20, 800, 2000, 3000};
        br.next_ms = t + rng_.uniform(0, kFirstWithinMs[k]);
        u.bearers.push_back(br);
      }
      ues_.push_back(std::move(u));
      return;
    }
  }
}

void cell::population(double t, double dt)
{
  std::erase_if(ues_, [t](ue_state const& u) { return u.leave_ms <= t; });
  uint32_t target = 0;
  for (population_step const& p : s_.population)
    if (p.at_s * 1000 <= t) target = p.ues;
  auto const regular =
      static_cast<uint32_t>(std::count_if(ues_.begin(), ues_.end(), [](ue_state const& u) { return !u.extra; }));
  if (s_.mean_stay_s == 0) {
    // No churn: the population follows the target exactly, the newest
    // regular UEs leaving first when it drops.
    for (uint32_t n = regular; n < target; ++n) add_ue(t, kInf, false);
    for (uint32_t n = regular; n > target; --n) {
      auto const it = std::find_if(ues_.rbegin(), ues_.rend(), [](ue_state const& u) { return !u.extra; });
      ues_.erase(std::next(it).base());
    }
    return;
  }
  double const stay_ms = s_.mean_stay_s * 1000;
  if (dt == 0) {
    // The start: a cell already in its steady state, stays memoryless.
    for (uint32_t n = 0; n < target; ++n) add_ue(t, rng_.exponential(stay_ms), false);
    return;
  }
  // Arrivals keep the mean at the target (an M/M/inf queue); a target above
  // or below the population pulls it there within a few seconds.
  double rate = target / stay_ms;
  if (regular < target) rate += (target - regular) / 5000.0;
  for (uint64_t n = rng_.poisson(rate * dt); n > 0; --n) add_ue(t, rng_.exponential(stay_ms), false);
  if (regular > target) {
    for (uint64_t n = rng_.poisson((regular - target) / 5000.0 * dt); n > 0; --n) {
      auto const it = std::find_if(ues_.begin(), ues_.end(), [](ue_state const& u) { return !u.extra; });
      if (it == ues_.end()) break;
      ues_.erase(it);
    }
  }
}

void cell::start_events(double t0, double t1)
{
  for (size_t i = 0; i < s_.events.size(); ++i) {
    sim_event const& e = s_.events[i];
    double const at = e.at_s * 1000;
    if (fired_[i] || at >= t1 || at < t0 - 1e-9) {
      if (at < t0 - 1e-9) fired_[i] = true;  // a start before the run began
      continue;
    }
    fired_[i] = true;
    if (e.kind == event_kind::mass_arrival) {
      for (uint32_t n = 0; n < e.ues; ++n) add_ue(t0, rng_.exponential(e.duration_s * 1000), true);
    } else if (e.kind == event_kind::radio_failure) {
      // Random UEs among those present whose radio is still up.
      std::vector<size_t> up;
      for (size_t u = 0; u < ues_.size(); ++u)
        if (ues_[u].fail_until_ms <= t0) up.push_back(u);
      for (uint32_t n = 0; n < e.ues && !up.empty(); ++n) {
        size_t const k = static_cast<size_t>(rng_.next() % up.size());
        ues_[up[k]].fail_until_ms = t0 + e.duration_s * 1000;
        up.erase(up.begin() + static_cast<std::ptrdiff_t>(k));
      }
    }
  }
}

void cell::radio(double dt)
{
  // SINR as an Ornstein-Uhlenbeck walk around each UE's mean: a few dB of
  // slow fading, 5 s memory.
  double const pull = std::min(1.0, dt / 5000.0), kick = 1.5 * std::sqrt(dt / 1000.0);
  for (ue_state& u : ues_) u.sinr_db += (u.mean_sinr_db - u.sinr_db) * pull + kick * rng_.normal();
}

void cell::sources(double t, double dt)
{
  double const t1 = t + dt;
  uint64_t const cap = uint64_t{s_.buffer_kib} * 1024;
  for (ue_state& u : ues_) {
    for (bearer_state& b : u.bearers) {
      class_shape const& sh = shape(b.cls);
      uint64_t offered = 0;  // datagrams arriving in this step
      switch (b.cls) {
        case traffic_class::video:
          // A segment is fetched every 2 s of playout; the player picks a
          // lower rung when the last one took long and a higher one when it
          // came fast.
          if (!b.busy && t1 >= b.next_ms) {
            b.pending += floor_amount(kVideoKbps[b.level] * kSegmentMs / 8.0);
            b.busy = true;
            b.burst_start_ms = t;
            b.next_ms = std::max(b.next_ms + kSegmentMs, t);
            b.ul_buf += 400;  // the request
          }
          break;
        case traffic_class::voice:
          while (b.next_ms < t1) {
            offered += 72;
            b.ul_buf += 72;
            b.next_ms += std::clamp(20.0 + 2.0 * rng_.normal(), 10.0, 30.0);
          }
          break;
        case traffic_class::web:
          if (!b.busy && t1 >= b.next_ms) {
            b.pending += floor_amount(std::min(rng_.pareto(40e3, 1.3), 30e6));
            b.busy = true;
            b.ul_buf += 800;
          }
          break;
        case traffic_class::bulk:
          if (!b.busy && t1 >= b.next_ms) {
            b.pending += floor_amount(std::min(rng_.pareto(20e6, 1.4), 1e9));
            b.busy = true;
            b.ul_buf += 600;
          }
          break;
        case traffic_class::signalling:
          while (b.next_ms < t1) {
            offered += floor_amount(rng_.uniform(100, 400));
            b.ul_buf += floor_amount(rng_.uniform(100, 400));
            b.next_ms += rng_.exponential(3000);
          }
          break;
      }
      uint64_t const before = b.dl_buf;
      if (sh.elastic) {
        uint64_t const room = b.dl_buf < cap ? cap - b.dl_buf : 0;
        uint64_t const push = std::min({b.pending, room, floor_amount(sh.source_mbps * kMbps * dt)});
        b.pending -= push;
        b.dl_buf += push;
        add_pdus(b.tot.txsdu_pkts, b.tot.txsdu_bytes, push, sh.dl_pkt, b.rem[R_SRC]);
      } else if (offered > 0) {
        // Voice waits at most 100 ms (five frames); older frames and what
        // overflows the buffer are discarded unsent.
        uint64_t const limit = b.cls == traffic_class::voice ? 5 * 72 : cap;
        uint64_t const fits = b.dl_buf < limit ? std::min(offered, limit - b.dl_buf) : 0;
        b.dl_buf += fits;
        add_pdus(b.tot.txsdu_pkts, b.tot.txsdu_bytes, offered, sh.dl_pkt, b.rem[R_SRC]);
        if (offered > fits) add_pdus(b.tot.txpdu_dd_pkts, b.tot.txpdu_dd_bytes, offered - fits, sh.dl_pkt, b.rem[R_DD]);
      }
      if (before == 0 && b.dl_buf > 0) b.backlog_since_ms = t;
    }
  }
}

void cell::schedule_dl(double t, double dt)
{
  double congestion = 1, interference = 0;
  for (sim_event const& e : s_.events)
    if (e.kind == event_kind::congestion && e.at_s * 1000 <= t && t < (e.at_s + e.duration_s) * 1000) {
      congestion = std::min(congestion, e.capacity_factor);
      interference = std::max(interference, e.interference_db);
    }
  // Bytes the whole cell carries in this step at the best radio quality.
  double const capacity = s_.dl_capacity_mbps * kMbps * dt * congestion;

  std::vector<claim> prio, shared;
  std::vector<double> eff(ues_.size()), loss(ues_.size());
  for (size_t i = 0; i < ues_.size(); ++i) {
    ue_state const& u = ues_[i];
    double const sinr = u.sinr_db - interference - (u.fail_until_ms > t ? 25.0 : 0.0);
    eff[i] = efficiency(sinr);
    loss[i] = bler(sinr);
    for (size_t j = 0; j < u.bearers.size(); ++j) {
      bearer_state const& b = u.bearers[j];
      if (b.dl_buf == 0) continue;
      double const need = (static_cast<double>(b.dl_buf) / (1 - loss[i]) + 2) / (eff[i] * capacity);
      if (shape(b.cls).priority) {
        prio.push_back({i, j, need, 1});
      } else {
        double const w = s_.scheduler == scheduler_kind::proportional_fair ? eff[i] / (b.avg_dl + 1.0) : 1.0;
        shared.push_back({i, j, need, w});
      }
    }
  }
  double const left = water_fill(prio, 1.0);
  water_fill(shared, left);

  double const smooth = std::min(1.0, dt / 100.0);
  for (ue_state& u : ues_)
    for (bearer_state& b : u.bearers) b.avg_dl -= b.avg_dl * smooth;
  for (std::vector<claim> const* group : {&prio, &shared}) {
    for (claim const& c : *group) {
      bearer_state& b = ues_[c.ue].bearers[c.bearer];
      class_shape const& sh = shape(b.cls);
      double const p = loss[c.ue];
      // Flooring never rounds up, so the cell never carries more than its
      // capacity.
      uint64_t const raw = floor_amount(c.share * eff[c.ue] * capacity);
      uint64_t const retx = std::min(raw, take(static_cast<double>(raw) * p, b.carry[C_RETX]));
      uint64_t const fresh = std::min(b.dl_buf, raw - retx);
      b.dl_buf -= fresh;
      uint64_t const new_pdus = add_pdus(b.tot.txpdu_pkts, b.tot.txpdu_bytes, fresh, sh.dl_pkt, b.rem[R_TX]);
      uint64_t const retx_pdus =
          add_pdus(b.tot.txpdu_retx_pkts, b.tot.txpdu_retx_bytes, retx, sh.dl_pkt, b.rem[R_RETX]);
      b.tot.txpdu_pkts += retx_pdus;
      b.tot.txpdu_bytes += retx;
      // PDUs that failed every retransmission (about p^4) are given up.
      uint64_t const lost = std::min(fresh, take(static_cast<double>(fresh) * p * p * p * p, b.carry[C_DD]));
      add_pdus(b.tot.txpdu_dd_pkts, b.tot.txpdu_dd_bytes, lost, sh.dl_pkt, b.rem[R_DD]);
      // A grant smaller than a PDU splits it.
      double const grant = static_cast<double>(raw) / dt;
      b.tot.txpdu_segmented += take(static_cast<double>(new_pdus) * sh.dl_pkt / (sh.dl_pkt + grant), b.carry[C_SEG]);
      if (sh.mode == 2) {
        // Acknowledged mode: the UE reports status every few PDUs and after
        // each loss.
        uint64_t const st =
            take(static_cast<double>(new_pdus) / 8.0 + static_cast<double>(retx_pdus), b.carry[C_ST_RX]);
        b.tot.rxpdu_status_pkts += st;
        b.tot.rxpdu_status_bytes += st * 4 + retx_pdus * 2;
      }
      b.ul_buf += floor_amount(static_cast<double>(fresh) * sh.ul_per_dl);
      b.avg_dl += static_cast<double>(fresh) / dt * smooth;
    }
  }
  for (ue_state& u : ues_) {
    for (bearer_state& b : u.bearers) {
      if (b.dl_buf == 0) {
        b.wt_ms = 0;
        if (b.busy && b.pending == 0) {
          // The burst is delivered.
          b.busy = false;
          double const took = t + dt - b.burst_start_ms;
          if (b.cls == traffic_class::video) {
            if (took > 0.75 * kSegmentMs && b.level > 0)
              --b.level;
            else if (took < 0.25 * kSegmentMs && b.level + 1 < std::size(kVideoKbps))
              ++b.level;
          } else {
            b.next_ms = t + dt + rng_.exponential(b.cls == traffic_class::web ? 4000 : 15000);
          }
        }
      } else {
        // The head of the queue has waited since the buffer last ran dry, at
        // most as long as draining the buffer takes at the recent rate.
        double const drain = static_cast<double>(b.dl_buf) / std::max(b.avg_dl, 1e-3);
        b.wt_ms = clamp32(std::min({t + dt - b.backlog_since_ms, drain, 60000.0}));
      }
    }
  }
}

void cell::schedule_ul(double dt)
{
  // Uplink: round robin weighted by nothing but need, 3 dB worse radio than
  // the downlink (the UE's power is small).
  double const capacity = s_.ul_capacity_mbps * kMbps * dt;
  std::vector<claim> c;
  std::vector<double> eff(ues_.size()), loss(ues_.size());
  for (size_t i = 0; i < ues_.size(); ++i) {
    ue_state const& u = ues_[i];
    double const sinr = u.sinr_db - 3 - (u.fail_until_ms > t_ms_ ? 25.0 : 0.0);
    eff[i] = efficiency(sinr);
    loss[i] = bler(sinr);
    for (size_t j = 0; j < u.bearers.size(); ++j)
      if (u.bearers[j].ul_buf > 0)
        c.push_back({i, j, (static_cast<double>(u.bearers[j].ul_buf) / (1 - loss[i]) + 2) / (eff[i] * capacity), 1});
  }
  water_fill(c, 1.0);
  double const smooth = std::min(1.0, dt / 100.0);
  for (ue_state& u : ues_)
    for (bearer_state& b : u.bearers) {
      b.avg_ul -= b.avg_ul * smooth;
      b.rxbuf_bytes = 0;
    }
  for (claim const& x : c) {
    bearer_state& b = ues_[x.ue].bearers[x.bearer];
    class_shape const& sh = shape(b.cls);
    double const p = loss[x.ue];
    uint64_t const raw = floor_amount(x.share * eff[x.ue] * capacity);
    uint64_t const good = std::min(b.ul_buf, floor_amount(static_cast<double>(raw) * (1 - p)));
    uint64_t const got = std::min(raw, good + floor_amount(static_cast<double>(good) * p));
    b.ul_buf -= good;
    uint64_t const pdus = add_pdus(b.tot.rxpdu_pkts, b.tot.rxpdu_bytes, got, sh.ul_pkt, b.rem[R_RX]);
    double const n = static_cast<double>(pdus);
    uint64_t const dup = take(n * p * 0.1, b.carry[C_DUP]);
    uint64_t const dd = take(n * p * p * p, b.carry[C_RXDD]);
    uint64_t const ow = take(n * std::max(0.0, p - 0.3) * 0.05, b.carry[C_OW]);
    b.tot.rxpdu_dup_pkts += dup;
    b.tot.rxpdu_dup_bytes += dup * sh.ul_pkt;
    b.tot.rxpdu_dd_pkts += dd;
    b.tot.rxpdu_dd_bytes += dd * sh.ul_pkt;
    b.tot.rxpdu_ow_pkts += ow;
    b.tot.rxpdu_ow_bytes += ow * sh.ul_pkt;
    uint64_t const bad = std::min(got, (dup + dd + ow) * sh.ul_pkt);
    uint64_t const sdus = add_pdus(b.tot.rxsdu_pkts, b.tot.rxsdu_bytes, got - bad, sh.ul_pkt, b.rem[R_SDU]);
    uint64_t const sdu_dd = std::min(sdus, take(static_cast<double>(sdus) * p * p * 0.05, b.carry[C_SDU_DD]));
    add_pdus(b.tot.rxsdu_dd_pkts, b.tot.rxsdu_dd_bytes, sdu_dd * sh.ul_pkt, sh.ul_pkt, b.rem[R_SDU_DD]);
    if (sh.mode == 2) {
      uint64_t const st = take(n / 8.0 + static_cast<double>(dup), b.carry[C_ST_TX]);
      b.tot.txpdu_status_pkts += st;
      b.tot.txpdu_status_bytes += st * 4;
    }
    // What waits for reordering: the PDUs behind a lost one, about one
    // HARQ round (8 ms) of this bearer's uplink per loss.
    b.avg_ul += static_cast<double>(got) / dt * smooth;
    b.rxbuf_bytes = clamp32(b.avg_ul * 8.0 * std::min(1.0, p * 4));
  }
}

void cell::snapshot(pkt_radio_bearer_stats_t* out) const
{
  size_t k = 0;
  for (ue_state const& u : ues_) {
    for (bearer_state const& b : u.bearers) {
      pkt_radio_bearer_stats_t r{};
      class_shape const& sh = shape(b.cls);
      // Counters wrap at 32 bits, as the record's fields do: the conversion
      // keeps the low 32 bits on purpose.
#define PKT_SIM_REPORT_(f) r.f = static_cast<uint32_t>(b.tot.f & 0xffffffffu);
      PKT_SIM_COUNTERS(PKT_SIM_REPORT_)
#undef PKT_SIM_REPORT_
      r.txpdu_wt_ms = b.wt_ms;
      r.txbuf_occ_bytes = clamp32(b.dl_buf);
      r.txbuf_occ_pkts = clamp32((b.dl_buf + sh.dl_pkt - 1) / sh.dl_pkt);
      r.rxbuf_occ_bytes = b.rxbuf_bytes;
      r.rxbuf_occ_pkts = (b.rxbuf_bytes + sh.ul_pkt - 1) / sh.ul_pkt;
      r.rnti = u.rnti;
      r.mode = sh.mode;
      r.rbid = b.rbid;
      out[k++] = r;
    }
  }
}

}  // namespace pkt_sim
