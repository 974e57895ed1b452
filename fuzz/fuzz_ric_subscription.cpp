// The RIC face's subscription procedure on arbitrary text: the input, cut at
// its first NUL if it has one and terminated otherwise.
//
// Oracle: exactly the four period names are accepted, each giving the 4-byte
// event trigger of its period; any other text gives the zero record with
// nothing allocated.

#include <string.h>

#include "sm/pkt_sm/pkt_sm_ric.h"
#include "sm/sm_proc_data.h"
#include "support/fuzz_support.h"

namespace {

sm_ric_t* g_ric = nullptr;

struct period {
  char const* name;
  uint32_t ms;
};
constexpr period kPeriods[] = {{"1_ms", 1}, {"2_ms", 2}, {"5_ms", 5}, {"10_ms", 10}};

// 0 for a text that names no period.
uint32_t period_of(char const* text)
{
  for (period const& p : kPeriods) {
    if (strcmp(text, p.name) == 0) return p.ms;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  fuzz::quiet_library_stdio();
  g_ric = make_pkt_sm_ric();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  std::vector<char> const sent = text;
  uint32_t const ms = period_of(text.data());

  uint64_t const live = fuzz::live_blocks();
  uint64_t const allocs = fuzz::allocations();
  sm_subs_data_t subs = g_ric->proc.on_subscription(g_ric, text.data());

  FUZZ_REQUIRE(subs.ric_req_id == 0);
  FUZZ_REQUIRE(subs.action_def == nullptr && subs.len_ad == 0);
  if (ms != 0) {
    FUZZ_REQUIRE(subs.len_et == 4 && subs.event_trigger != nullptr);
    FUZZ_REQUIRE(fuzz::le32(subs.event_trigger) == ms);
    FUZZ_REQUIRE(fuzz::live_blocks() == live + 1);
    free_sm_subs_data(&subs);
  } else {
    FUZZ_REQUIRE(subs.len_et == 0 && subs.event_trigger == nullptr);
    FUZZ_REQUIRE(fuzz::allocations() == allocs);
  }
  FUZZ_REQUIRE(fuzz::live_blocks() == live);
  FUZZ_REQUIRE(text == sent);
  return 0;
}
