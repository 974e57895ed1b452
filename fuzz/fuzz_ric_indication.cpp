// The RIC face's indication procedure on arbitrary header, call-process-id and
// message bytes, then the face's release of whatever it returned. Input: the
// header's length (one byte), the call process id's length (one byte), the
// header, the call process id, and the message as the rest.
//
// Oracle: the indication is accepted exactly when the header has 4 bytes, the
// message is 12 + 128 * n bytes for the n at its head, and no call process id
// came with it. An accepted record holds the bytes at their offsets and owns
// one block when n > 0; a rejected one is the zero record of kind
// SM_AGENT_IF_READ_V0_END with nothing left allocated. free_ind_data takes
// either and leaves nothing behind.

#include <string.h>

#include "sm/agent_if/read/sm_ag_if_rd.h"
#include "sm/pkt_sm/pkt_sm_ric.h"
#include "support/fuzz_support.h"

namespace {

// One face for the whole run, as a RIC host keeps it.
sm_ric_t* g_ric = nullptr;

bool message_well_formed(std::vector<uint8_t> const& m)
{
  if (m.size() < 12) return false;
  return m.size() == 12 + 128 * uint64_t{fuzz::le32(m.data())};
}

void require_zero_rejection(sm_ag_if_rd_ind_t const& rd)
{
  FUZZ_REQUIRE(rd.type == SM_AGENT_IF_READ_V0_END);
  FUZZ_REQUIRE(rd.pkt.hdr.dummy == 0);
  FUZZ_REQUIRE(rd.pkt.msg.rb == nullptr);
  FUZZ_REQUIRE(rd.pkt.msg.len == 0);
  FUZZ_REQUIRE(rd.pkt.msg.tstamp == 0);
  FUZZ_REQUIRE(rd.pkt.proc_id == nullptr);
}

void require_decoded(sm_ag_if_rd_ind_t const& rd, std::vector<uint8_t> const& hdr, std::vector<uint8_t> const& msg)
{
  uint32_t const n = fuzz::le32(msg.data());
  FUZZ_REQUIRE(rd.type == PKT_STATS_V0);
  FUZZ_REQUIRE(rd.pkt.hdr.dummy == fuzz::le32(hdr.data()));
  FUZZ_REQUIRE(rd.pkt.proc_id == nullptr);
  FUZZ_REQUIRE(rd.pkt.msg.len == n);
  FUZZ_REQUIRE(rd.pkt.msg.tstamp == fuzz::le64(msg.data() + 4 + 128 * size_t{n}));
  FUZZ_REQUIRE((n == 0) == (rd.pkt.msg.rb == nullptr));
  for (uint32_t i = 0; i < n; ++i) {
    // Bytes 126 and 127 of a record are reserved and not compared.
    FUZZ_REQUIRE(memcmp(&rd.pkt.msg.rb[i], msg.data() + 4 + 128 * size_t{i}, 126) == 0);
  }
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
  fuzz::fields in(data, size);
  size_t const len_hdr = in.byte();
  size_t const len_cpid = in.byte();
  std::vector<uint8_t> hdr = in.take(len_hdr);
  std::vector<uint8_t> cpid = in.take(len_cpid);
  std::vector<uint8_t> msg = in.rest();
  std::vector<uint8_t> const hdr_sent = hdr, cpid_sent = cpid, msg_sent = msg;

  sm_ind_data_t const ind = {fuzz::buf_or_null(hdr),  hdr.size(), fuzz::buf_or_null(msg), msg.size(),
                             fuzz::buf_or_null(cpid), cpid.size()};
  bool const want = hdr.size() == 4 && message_well_formed(msg) && cpid.empty();

  uint64_t const live = fuzz::live_blocks();
  sm_ag_if_rd_ind_t rd = g_ric->proc.on_indication(g_ric, &ind);
  if (want) {
    require_decoded(rd, hdr, msg);
    FUZZ_REQUIRE(fuzz::live_blocks() == live + (rd.pkt.msg.len > 0 ? 1 : 0));
  } else {
    require_zero_rejection(rd);
    FUZZ_REQUIRE(fuzz::live_blocks() == live);
  }
  g_ric->alloc.free_ind_data(&rd);
  FUZZ_REQUIRE(fuzz::live_blocks() == live);

  // The procedure reads its input and keeps or changes none of it.
  FUZZ_REQUIRE(hdr == hdr_sent && cpid == cpid_sent && msg == msg_sent);
  return 0;
}
