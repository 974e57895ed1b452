#ifndef PKT_SIM_RNG_H
#define PKT_SIM_RNG_H

// The simulated RAN's own random numbers: xoshiro256** seeded through
// splitmix64, so that a run depends on its seed alone (never on rand(), the
// C library or the platform) and reads the same on every host. Distributions
// are written here for the same reason: the standard ones may differ between
// library versions.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace pkt_sim {

class rng {
 public:
  explicit rng(uint64_t seed)
  {
    for (uint64_t& w : s_) {
      seed += 0x9e3779b97f4a7c15ull;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      w = z ^ (z >> 31);
    }
  }

  uint64_t next()
  {
    uint64_t const r = rotl(s_[1] * 5, 7) * 9;
    uint64_t const t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return r;
  }

  // [0, 1), 53 random bits.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // (0, 1]: safe under a logarithm or a negative power.
  double uniform_pos() { return static_cast<double>((next() >> 11) + 1) * 0x1.0p-53; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  double exponential(double mean) { return -mean * std::log(uniform_pos()); }
  // Heavy-tailed sizes: P(X > x) = (xm / x)^alpha for x >= xm.
  double pareto(double xm, double alpha) { return xm / std::pow(uniform_pos(), 1.0 / alpha); }
  // Standard normal (Box-Muller, one value per call: no hidden state).
  double normal() { return std::sqrt(-2.0 * std::log(uniform_pos())) * std::cos(6.283185307179586 * uniform()); }
  // Poisson counts; above a mean of 30 the normal approximation is close
  // enough for arrivals and keeps the cost flat.
  uint64_t poisson(double mean)
  {
    if (!(mean > 0)) return 0;
    if (mean > 30) {
      double const x = mean + std::sqrt(mean) * normal();
      return x < 0.5 ? 0 : static_cast<uint64_t>(std::min(x + 0.5, 1e9));
    }
    double const limit = std::exp(-mean);
    double p = uniform_pos();
    uint64_t k = 0;
    while (p > limit) {
      p *= uniform_pos();
      ++k;
    }
    return k;
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

}  // namespace pkt_sim

#endif
