#ifndef PKT_SM_TESTS_SUPPORT_RB_FILL_H
#define PKT_SM_TESTS_SUPPORT_RB_FILL_H

// Radio-bearer records for tests: every field distinct, or random counters of
// every magnitude, and the padding filled with garbage so that nothing may
// rely on it.

#include <stdlib.h>
#include <string.h>

#include <random>

#include "sm/pkt_sm/ie/pkt_data_ie.h"

namespace test_support {

// Field k (0-based, wire order) of record r holds base(r) + k, so every
// field of every record differs from every other.
inline pkt_radio_bearer_stats_t distinct_rb(uint32_t r)
{
  pkt_radio_bearer_stats_t rb;
  memset(&rb, 0xAB, sizeof(rb));  // padding: garbage on purpose
  uint32_t k = 0;
  uint32_t const base = 0x01000000u * (r + 1);
#define TS_FILL(type, name) rb.name = static_cast<type>(base + 0x010101u * k++);
  PKT_RADIO_BEARER_STATS_FIELDS(TS_FILL)
#undef TS_FILL
  rb.mode = static_cast<uint8_t>(0x40 + r);
  rb.rbid = static_cast<uint8_t>(0x80 + r);
  return rb;
}

inline pkt_radio_bearer_stats_t random_rb(std::mt19937_64& rng)
{
  pkt_radio_bearer_stats_t rb;
  uint8_t garbage = static_cast<uint8_t>(rng());
  memset(&rb, garbage, sizeof(rb));
  // Counter magnitudes spread over every byte width.
  auto value = [&]() -> uint32_t {
    unsigned const bits = static_cast<unsigned>(rng() % 33);
    return bits == 0 ? 0u : static_cast<uint32_t>(rng() >> (64 - bits));
  };
#define TS_RAND(type, name) rb.name = static_cast<type>(value());
  PKT_RADIO_BEARER_STATS_FIELDS(TS_RAND)
#undef TS_RAND
  return rb;
}

// A message owning a malloc'ed array of n records from make(i).
template <typename Make>
pkt_ind_msg_t make_msg(uint32_t n, int64_t tstamp, Make make)
{
  pkt_ind_msg_t m = {};
  m.len = n;
  m.tstamp = tstamp;
  if (n > 0) {
    m.rb = static_cast<pkt_radio_bearer_stats_t*>(malloc(n * sizeof(pkt_radio_bearer_stats_t)));
    for (uint32_t i = 0; i < n; ++i) m.rb[i] = make(i);
  }
  return m;
}

}  // namespace test_support

#endif
