// Both E2 sessions, set up and subscribed, then driven by the input: each
// step is one operation byte and its operands. Peer messages are either raw
// bytes for the decoder or one of the messages a well-behaved peer sends in
// this state (so the fuzzer reaches deep states without seeds), encoded and
// then damaged at an input-chosen octet.
//
//   op % 10: 0 raw bytes to the agent, 1 raw bytes to the RIC (2-byte length,
//            then the bytes); 2 a template to the agent, 3 a template to the
//            RIC (template index, damage position, damage xor); 4 the
//            agent's timer, 5 the RIC's timer (time step); 6 a control
//            submitted to the RIC (action, text length); 7 the RIC stops;
//            8 the RIC resets; 9 what the agent sent goes to the RIC and back.
//
// Oracles: every message either session asks to send encodes, and decodes
// back to the same message; a closed session sends nothing more; no heap
// block of the library outlives the input.

#include <string.h>

#include <memory>
#include <vector>

#include "e2/session/agent_session.h"
#include "e2/session/ric_session.h"
#include "e2ap/e2ap_codec.h"
#include "sm/agent_if/read/sm_ag_if_rd.h"
#include "sm/pkt_sm/pkt_sm_agent.h"
#include "model/pkt_agent_model.h"
#include "model/pkt_ric_model.h"
#include "sm/pkt_sm/pkt_sm_ric.h"
#include "support/fuzz_support.h"

namespace {

sm_agent_t* g_agent = nullptr;
sm_ric_t* g_ric = nullptr;
e2sm::pkt_ric_model* g_ric_model = nullptr;
e2sm::pkt_agent_model* g_agent_model = nullptr;

void read_ind(void* data)
{
  auto* ind = static_cast<pkt_ind_data_t*>(data);
  ind->msg.len = 1;
  ind->msg.tstamp = 1;
  ind->msg.rb = static_cast<pkt_radio_bearer_stats_t*>(calloc(1, sizeof(pkt_radio_bearer_stats_t)));
}

sm_ag_if_ans_t write_ctrl(void const*) { return sm_ag_if_ans_t{}; }

struct host : e2sess::ric_host {
  e2sess::setup_answer admit(e2ap::e2setup_request const&, std::string const&) override { return {}; }
  void on_indication(e2sess::decoded_indication&& ind) override
  {
    e2sm::bearer_rows const r = ind.data->rows();
    FUZZ_REQUIRE(r.bearers.empty() || r.bearers.data() != nullptr);
  }
};

void check_sent(std::vector<e2ap::pdu> const& sent)
{
  for (e2ap::pdu const& p : sent) {
    std::vector<uint8_t> b;
    FUZZ_REQUIRE(e2ap::encode(p, b));
    e2ap::decode_result const r = e2ap::decode(b);
    FUZZ_REQUIRE(r.status == e2ap::decode_status::ok);
    FUZZ_REQUIRE(r.msg == p);
  }
}

// Output accumulates until the next exchange; each call is checked on what
// it added.
struct run {
  host h;
  e2sess::agent_session agent;
  e2sess::ric_session ric;
  e2sess::agent_output ao;
  e2sess::ric_output ro;
  int64_t now = 0;
  e2ap::ric_request_id sub{};

  run(e2sess::agent_config ac, e2sess::ric_config rc) : agent(std::move(ac)), ric(std::move(rc), h, 0) {}

  template <typename F>
  void on_ric(F&& f)
  {
    bool const was_closed = ric.phase() == e2sess::ric_phase::closed;
    size_t const sent = ro.send.size(), events = ro.events.size();
    f();
    std::vector<e2ap::pdu> const added(ro.send.begin() + static_cast<std::ptrdiff_t>(sent), ro.send.end());
    FUZZ_REQUIRE(!was_closed || added.empty());
    check_sent(added);
    for (size_t i = events; i < ro.events.size(); ++i)
      if (ro.events[i].kind == e2sess::ric_event_kind::subscribed) sub = ro.events[i].request;
  }

  template <typename F>
  void on_agent(F&& f)
  {
    bool const was_closed = agent.phase() == e2sess::agent_phase::closed;
    size_t const sent = ao.send.size();
    f();
    std::vector<e2ap::pdu> const added(ao.send.begin() + static_cast<std::ptrdiff_t>(sent), ao.send.end());
    FUZZ_REQUIRE(!was_closed || added.empty());
    check_sent(added);
  }

  void to_ric(e2ap::decode_result const& r)
  {
    on_ric([&] { ric.on_decoded(r, now, ro); });
  }
  void to_agent(e2ap::decode_result const& r)
  {
    on_agent([&] { agent.on_decoded(r, now, ao); });
  }

  // Delivers both sides' output to each other through the codec, a bounded
  // number of rounds.
  void exchange()
  {
    for (int round = 0; round < 4 && (!ao.send.empty() || !ro.send.empty()); ++round) {
      std::vector<e2ap::pdu> const a = std::move(ao.send), r = std::move(ro.send);
      ao.clear();
      ro.clear();
      for (auto const& p : a) {
        std::vector<uint8_t> b;
        FUZZ_REQUIRE(e2ap::encode(p, b));
        to_ric(e2ap::decode(b));
      }
      for (auto const& p : r) {
        std::vector<uint8_t> b;
        FUZZ_REQUIRE(e2ap::encode(p, b));
        to_agent(e2ap::decode(b));
      }
    }
    ao.clear();
    ro.clear();
  }
};

// Messages each side's peer sends while things go well.
std::vector<e2ap::pdu> to_agent_templates(run const& r)
{
  pkt_ctrl_req_data_t req{};
  req.msg.action = 1;
  sm_ctrl_req_data_t enc = g_ric->proc.on_control_req(g_ric, &req);
  e2ap::ric_control_request c;
  c.request = {1, 500};
  c.ran_function = 149;
  c.header.assign(enc.ctrl_hdr, enc.ctrl_hdr + enc.len_hdr);
  c.message.assign(enc.ctrl_msg, enc.ctrl_msg + enc.len_msg);
  c.ack_request = e2ap::control_ack_request::ack;
  free_sm_ctrl_req_data(&enc);
  e2ap::ric_subscription_request s;
  s.request = {1, 501};
  s.ran_function = 149;
  s.event_trigger = {10, 0, 0, 0};
  s.actions.push_back({1, e2ap::action_type::report, std::nullopt, std::nullopt});
  e2ap::cause const om{e2ap::cause_kind::misc, e2ap::cause_misc::om_intervention};
  e2ap::ric_subscription_modification_request mod;
  mod.request = r.sub;
  mod.ran_function = 149;
  mod.event_trigger = e2ap::bytes{20, 0, 0, 0};
  mod.add = std::vector<e2ap::action_to_add>{{2, e2ap::action_type::report, {}, 0, std::nullopt}};
  e2ap::connection_item endpoint{{{10, 0, 2, 1}, 32, 36421}, e2ap::tnl_usage::both};
  return {c,
          s,
          e2ap::ric_subscription_delete_request{r.sub, 149},
          e2ap::reset_request{3, om},
          e2ap::error_indication{std::nullopt, r.sub, 149, om, std::nullopt},
          e2ap::ric_service_query{7, {}},
          e2ap::ric_service_query{8, {{149, 1}, {150, 1}}},
          e2ap::e2connection_update{9, {endpoint}, {endpoint.tnl}, {endpoint}},
          mod,
          e2ap::ric_query_request{{1, 502}, 149, {1}, {2}},
          e2ap::e2_removal_request{11}};
}

std::vector<e2ap::pdu> to_ric_templates(run const& r)
{
  sm_ind_data_t d = g_agent->proc.on_indication(g_agent, nullptr);
  e2ap::ric_indication ind;
  ind.request = r.sub;
  ind.ran_function = 149;
  ind.action_id = 1;
  ind.sn = 0;
  ind.header.assign(d.ind_hdr, d.ind_hdr + d.len_hdr);
  ind.message.assign(d.ind_msg, d.ind_msg + d.len_msg);
  free_sm_ind_data(&d);
  e2ap::cause const om{e2ap::cause_kind::misc, e2ap::cause_misc::om_intervention};
  e2ap::e2node_configuration_update cu{6, std::nullopt, {}, {}, {}, {}};
  e2ap::component_config_addition f1;
  f1.iface = e2ap::component_interface::f1;
  f1.id = e2ap::component_id(e2ap::component_interface::f1, {}, 7);
  cu.additions.push_back(f1);
  cu.removals.push_back({e2ap::component_interface::ng, e2ap::component_id(e2ap::component_interface::ng, "amf")});
  return {ind,
          e2ap::ric_subscription_delete_response{r.sub, 149},
          e2ap::ric_control_acknowledge{{1, 2}, 149, std::nullopt, std::nullopt},
          e2ap::ric_control_failure{{1, 3}, 149, std::nullopt, om, std::nullopt, std::nullopt},
          e2ap::reset_request{4, om},
          e2ap::reset_response{0, std::nullopt},
          e2ap::ric_service_update{5, {{149, {'x'}, 2, "1.2"}, {150, {}, 1, "3"}}, {}, {}},
          cu,
          e2ap::ric_subscription_delete_required{{{r.sub, 149, om}}},
          e2ap::ric_subscription_modification_required{r.sub, 149, std::vector<e2ap::action_time_to_wait>{{1, 3}},
                                                       std::nullopt},
          e2ap::e2_removal_request{12}};
}

e2ap::decode_result damaged(e2ap::pdu const& p, uint8_t pos, uint8_t x)
{
  std::vector<uint8_t> b;
  if (!e2ap::encode(p, b)) return {};
  if (x != 0 && !b.empty()) b[pos % b.size()] ^= x;
  return e2ap::decode(b);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  fuzz::quiet_library_stdio();
  sm_io_ag_ran_t io = {};
  io.read_ind_tbl[PKT_STATS_V0] = read_ind;
  io.write_ctrl_tbl[PKT_CTRL_REQ_V0] = write_ctrl;
  g_agent = make_pkt_sm_agent(io);
  g_ric = make_pkt_sm_ric();
  g_ric_model = new e2sm::pkt_ric_model(g_ric);
  g_agent_model = new e2sm::pkt_agent_model(g_agent);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  uint64_t const blocks = fuzz::live_blocks();
  {
    e2sess::agent_config ac;
    ac.node.gnb.plmn.octets = {0x00, 0xf1, 0x10};
    ac.node.gnb.value = 1;
    ac.model = g_agent_model;
    e2sess::ric_config rc;
    rc.model = g_ric_model;
    rc.max_protocol_errors = 8;
    run r(ac, rc);
    r.agent.start(0, r.ao);
    r.exchange();  // setup and subscription
    fuzz::fields in(data, size);
    for (int steps = 0; steps < 64; ++steps) {
      uint8_t const op = in.byte();
      switch (op % 10) {
        case 0:
        case 1: {
          size_t const n = size_t{in.byte()} << 8 | in.byte();
          std::vector<uint8_t> const b = in.take(n);
          if (op % 10 == 0)
            r.to_agent(e2ap::decode(b));
          else
            r.to_ric(e2ap::decode(b));
          break;
        }
        case 2:
        case 3: {
          uint8_t const which = in.byte(), pos = in.byte(), x = in.byte();
          std::vector<e2ap::pdu> const t = op % 10 == 2 ? to_agent_templates(r) : to_ric_templates(r);
          e2ap::decode_result const d = damaged(t[which % t.size()], pos, x);
          if (op % 10 == 2)
            r.to_agent(d);
          else
            r.to_ric(d);
          break;
        }
        case 4: {
          r.now += in.byte();
          r.on_agent([&] { r.agent.on_timer(r.now, r.ao, (op & 0x80) != 0); });
          break;
        }
        case 5: {
          r.now += int64_t{in.byte()} * 40;
          r.on_ric([&] { r.ric.on_timer(r.now, r.ro); });
          break;
        }
        case 6: {
          pkt_ctrl_req_data_t req{};
          req.msg.action = in.byte();
          std::vector<uint8_t> const text = in.take(in.byte());
          if (!text.empty()) memcpy(req.msg.pkt, text.data(), text.size());
          std::optional<e2sm::control_bytes> const enc = g_ric_model->control(req);
          FUZZ_REQUIRE(enc.has_value());
          r.on_ric([&] { FUZZ_REQUIRE(r.ric.submit_control(*enc, r.now, r.ro) != 0); });
          break;
        }
        case 7: r.on_ric([&] { r.ric.stop(r.now, r.ro); }); break;
        case 8: r.on_ric([&] { r.ric.reset(r.now, r.ro); }); break;
        case 9: r.exchange(); break;
      }
    }
    r.ro.clear();
    r.ric.on_connection_lost(r.now, r.ro);
  }
  FUZZ_REQUIRE(fuzz::live_blocks() == blocks);
  return 0;
}
