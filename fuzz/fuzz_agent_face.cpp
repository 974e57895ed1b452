// The agent face's two procedures that take peer bytes. The whole input is
// the event trigger of a subscription; the same input, read as the control
// header's length (one byte), the header and the message as the rest, is a
// control request.
//
// Oracle: a subscription is answered with the period at the trigger's head
// when the trigger has 4 bytes or more, and with the END_SUB_DATA_ENUM zero
// answer otherwise. A control request reaches the RAN exactly when the header
// has 4 bytes, the message 2004 and its text a NUL within its 2000 bytes; the
// RAN then receives that action and text, a zero header and nothing but zeros
// behind the terminator. Neither procedure allocates anything that outlives
// it, and the outcome is always empty.

#include <string.h>

#include "sm/agent_if/read/sm_ag_if_rd.h"
#include "sm/agent_if/write/sm_ag_if_wr.h"
#include "sm/pkt_sm/ie/pkt_data_ie.h"
#include "sm/pkt_sm/pkt_sm_agent.h"
#include "support/fuzz_support.h"

namespace {

sm_agent_t* g_agent = nullptr;

// What the RAN is expected to receive during the current input: the control
// message as sent (2004 bytes), or NULL when nothing may reach it.
uint8_t const* g_expected_msg = nullptr;
int g_ctrl_calls = 0;

void trap_read_ind(void*) { FUZZ_REQUIRE(!"read_ind is not called by the procedures under test"); }

sm_ag_if_ans_t checking_write_ctrl(void const* data)
{
  FUZZ_REQUIRE(data != nullptr);
  FUZZ_REQUIRE(g_expected_msg != nullptr);
  auto const* req = static_cast<pkt_ctrl_req_data_t const*>(data);

  FUZZ_REQUIRE(req->hdr.dummy == 0);
  FUZZ_REQUIRE(req->msg.action == fuzz::le32(g_expected_msg));
  void const* const nul = memchr(req->msg.pkt, '\0', sizeof(req->msg.pkt));
  FUZZ_REQUIRE(nul != nullptr);
  size_t const text_len = static_cast<size_t>(static_cast<char const*>(nul) - req->msg.pkt);
  FUZZ_REQUIRE(memcmp(req->msg.pkt, g_expected_msg + 4, text_len + 1) == 0);
  for (size_t i = text_len + 1; i < sizeof(req->msg.pkt); ++i) FUZZ_REQUIRE(req->msg.pkt[i] == 0);

  ++g_ctrl_calls;
  return sm_ag_if_ans_t{};
}

void subscription(std::vector<uint8_t> et)
{
  std::vector<uint8_t> const sent = et;
  sm_subs_data_t const data = {0, fuzz::buf_or_null(et), et.size(), nullptr, 0};
  uint64_t const allocs = fuzz::allocations();
  subscribe_timer_t const t = g_agent->proc.on_subscription(g_agent, &data);
  FUZZ_REQUIRE(fuzz::allocations() == allocs);
  FUZZ_REQUIRE(t.sz == 0 && t.act_def == nullptr);
  if (et.size() >= 4) {
    FUZZ_REQUIRE(t.type == KPM_V3_0_SUB_DATA_ENUM);
    FUZZ_REQUIRE(t.ms == int64_t{fuzz::le32(et.data())});
  } else {
    FUZZ_REQUIRE(t.type == END_SUB_DATA_ENUM);
    FUZZ_REQUIRE(t.ms == 0);
  }
  FUZZ_REQUIRE(et == sent);
}

void control(fuzz::fields in)
{
  size_t const len_hdr = in.byte();
  std::vector<uint8_t> hdr = in.take(len_hdr);
  std::vector<uint8_t> msg = in.rest();
  std::vector<uint8_t> const hdr_sent = hdr, msg_sent = msg;
  sm_ctrl_req_data_t const req = {fuzz::buf_or_null(hdr), hdr.size(), fuzz::buf_or_null(msg), msg.size()};

  bool const reaches_ran = hdr.size() == 4 && msg.size() == 2004 && memchr(msg.data() + 4, '\0', 2000) != nullptr;
  g_expected_msg = reaches_ran ? msg.data() : nullptr;
  g_ctrl_calls = 0;

  uint64_t const live = fuzz::live_blocks();
  sm_ctrl_out_data_t const out = g_agent->proc.on_control(g_agent, &req);
  FUZZ_REQUIRE(fuzz::live_blocks() == live);
  FUZZ_REQUIRE(out.ctrl_out == nullptr && out.len_out == 0);
  FUZZ_REQUIRE(g_ctrl_calls == (reaches_ran ? 1 : 0));
  FUZZ_REQUIRE(hdr == hdr_sent && msg == msg_sent);
  g_expected_msg = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  fuzz::quiet_library_stdio();
  sm_io_ag_ran_t io = {};
  io.read_ind_tbl[PKT_STATS_V0] = trap_read_ind;
  io.write_ctrl_tbl[PKT_CTRL_REQ_V0] = checking_write_ctrl;
  g_agent = make_pkt_sm_agent(io);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  uint64_t const live = fuzz::live_blocks();
  subscription(std::vector<uint8_t>(data, data + size));
  control(fuzz::fields(data, size));
  FUZZ_REQUIRE(fuzz::live_blocks() == live);
  return 0;
}
