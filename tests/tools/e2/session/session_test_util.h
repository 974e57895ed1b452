#ifndef PKT_SM_TESTS_E2_SESSION_TEST_UTIL_H
#define PKT_SM_TESTS_E2_SESSION_TEST_UTIL_H

// What both session tests share: the two faces made in-process from the
// static library, a simulated RAN behind the agent face, the codec between
// the sessions, and hand-made PDU bytes for what the codec would never
// produce.

#include <gtest/gtest.h>
#include <string.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "e2/session/agent_session.h"
#include "e2/session/ric_session.h"
#include "e2ap/e2ap_codec.h"
#include "model/pkt_agent_model.h"
#include "model/pkt_ric_model.h"
#include "sm/agent_if/read/sm_ag_if_rd.h"
#include "sm/agent_if/write/sm_ag_if_wr.h"
#include "sm/pkt_sm/enc/pkt_enc_plain.h"
#include "sm/pkt_sm/pkt_sm_agent.h"
#include "sm/pkt_sm/pkt_sm_ric.h"
#include "support/rb_fill.h"

namespace session_test {

// The RAN the agent face reads: `bearers` distinct records stamped with a
// counter, and every control request it was handed. One thread.
struct ran_state {
  uint32_t bearers = 2;
  int64_t tstamp = 0;
  std::vector<pkt_ctrl_req_data_t> ctrl;
};
inline ran_state g_ran;

inline void read_ind(void* data)
{
  auto* ind = static_cast<pkt_ind_data_t*>(data);
  ind->msg = test_support::make_msg(g_ran.bearers, ++g_ran.tstamp, test_support::distinct_rb);
}

inline sm_ag_if_ans_t write_ctrl(void const* data)
{
  g_ran.ctrl.push_back(*static_cast<pkt_ctrl_req_data_t const*>(data));
  return sm_ag_if_ans_t{};
}

// Both faces, built and released with the fixture. Public: case tables
// drive fixtures through references.
class faces : public ::testing::Test {
 public:
  void SetUp() override
  {
    g_ran = ran_state{};
    sm_io_ag_ran_t io = {};
    io.read_ind_tbl[PKT_STATS_V0] = read_ind;
    io.write_ctrl_tbl[PKT_CTRL_REQ_V0] = write_ctrl;
    agent_face_ = make_pkt_sm_agent(io);
    ric_face_ = make_pkt_sm_ric();
    agent_model_ = std::make_unique<e2sm::pkt_agent_model>(agent_face_);
    ric_model_ = std::make_unique<e2sm::pkt_ric_model>(ric_face_);
  }
  void TearDown() override
  {
    agent_model_.reset();
    ric_model_.reset();
    agent_face_->free_sm(agent_face_);
    ric_face_->free_sm(ric_face_);
  }

  e2sess::agent_config agent_cfg() const
  {
    e2sess::agent_config c;
    c.node.gnb.plmn.octets = {0x00, 0xf1, 0x10};
    c.node.gnb.value = 3584;
    c.node.gnb.bits = 32;
    c.model = agent_model_.get();
    c.transaction_id = 5;
    return c;
  }

  e2sess::ric_config ric_cfg() const
  {
    e2sess::ric_config c;
    c.ric.plmn.octets = {0x00, 0xf1, 0x10};
    c.ric.ric_id = 0xABCDE;
    c.model = ric_model_.get();
    c.period = "10_ms";
    c.requestor_id = 1001;
    return c;
  }

  // A control request as the RIC face encodes it, without the RIC model's
  // check, so that what the agent makes of any record can be seen.
  e2sm::control_bytes encoded(pkt_ctrl_req_data_t req) const
  {
    sm_ctrl_req_data_t enc = ric_face_->proc.on_control_req(ric_face_, &req);
    e2sm::control_bytes out{{enc.ctrl_hdr, enc.ctrl_hdr + enc.len_hdr}, {enc.ctrl_msg, enc.ctrl_msg + enc.len_msg}};
    free_sm_ctrl_req_data(&enc);
    return out;
  }

  sm_agent_t* agent_face_ = nullptr;
  sm_ric_t* ric_face_ = nullptr;
  std::unique_ptr<e2sm::pkt_agent_model> agent_model_;
  std::unique_ptr<e2sm::pkt_ric_model> ric_model_;
};

// Through the codec, as the peer would receive it.
inline e2ap::decode_result wire(e2ap::pdu const& p)
{
  std::vector<uint8_t> b;
  EXPECT_TRUE(e2ap::encode(p, b)) << e2ap::message_name(p);
  e2ap::decode_result r = e2ap::decode(b);
  EXPECT_EQ(r.status, e2ap::decode_status::ok) << e2ap::message_name(p);
  EXPECT_EQ(r.consumed, b.size());
  return r;
}

// A PDU by hand: kind (0 initiating, 1 successful, 2 unsuccessful), procedure
// code and criticality, then IEs {id, criticality, value octets}. Values and
// the whole message stay under 128 octets, so every length is one octet.
struct raw_ie {
  uint16_t id;
  uint8_t crit;
  std::vector<uint8_t> value;
};

inline std::vector<uint8_t> raw_pdu(uint8_t kind, uint8_t proc, uint8_t crit, std::initializer_list<raw_ie> ies)
{
  // Octet by octet, the body's length patched in at the end: GCC 12 at -O3
  // warns falsely on a vector insert of a short range here.
  std::vector<uint8_t> p = {static_cast<uint8_t>(kind << 5), proc, static_cast<uint8_t>(crit << 6), 0, 0x00, 0x00,
                            static_cast<uint8_t>(ies.size())};
  for (raw_ie const& ie : ies) {
    p.push_back(static_cast<uint8_t>(ie.id >> 8));
    p.push_back(static_cast<uint8_t>(ie.id));
    p.push_back(static_cast<uint8_t>(ie.crit << 6));
    p.push_back(static_cast<uint8_t>(ie.value.size()));
    for (uint8_t b : ie.value) p.push_back(b);
  }
  p[3] = static_cast<uint8_t>(p.size() - 4);
  return p;
}

// The encoded event trigger of a period, as the RIC face writes it.
inline e2ap::bytes trigger_of(uint32_t ms)
{
  pkt_event_trigger_t et{ms};
  byte_array_t b = pkt_enc_event_trigger_plain(&et);
  e2ap::bytes out(b.buf, b.buf + b.len);
  free_byte_array(b);
  return out;
}

inline e2ap::cause ric_request(uint8_t v) { return {e2ap::cause_kind::ric_request, v}; }
inline e2ap::cause protocol(uint8_t v) { return {e2ap::cause_kind::protocol, v}; }
inline e2ap::cause const kNotCompatible = protocol(e2ap::cause_protocol::message_not_compatible_with_receiver_state);

// The cause a message carries, whichever message it is.
inline std::optional<e2ap::cause> cause_in(e2ap::pdu const& p)
{
  return std::visit(
      [](auto const& m) -> std::optional<e2ap::cause> {
        if constexpr (requires { m.cause; }) return m.cause;
        return std::nullopt;
      },
      p);
}

}  // namespace session_test

#endif
