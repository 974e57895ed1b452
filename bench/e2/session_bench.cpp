// What the E2 sessions add per indication, against what each side does
// anyway through its face, for a PKT message of n bearers.
//
//   ric/<n>            ric_session::on_pdu of a decoded RICindication: the
//                      subscription and rate checks, the RIC face's decode,
//                      the owned record handed to the host, which drops it
//   ric_floor/<n>      the RIC face's on_indication on the same bytes and
//                      alloc.free_ind_data: the decode the host needs anyway
//   agent/<n>          agent_session::on_timer producing one RICindication:
//                      the agent face's report (RAN read and encoding), its
//                      bytes moved into the typed message
//   agent_floor/<n>    the agent face's on_indication and free_sm_ind_data

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "e2/session/agent_session.h"
#include "e2/session/ric_session.h"
#include "sm/agent_if/read/sm_ag_if_rd.h"
#include "sm/pkt_sm/pkt_sm_agent.h"
#include "model/pkt_agent_model.h"
#include "model/pkt_ric_model.h"
#include "sm/pkt_sm/pkt_sm_ric.h"

namespace {

uint32_t g_bearers = 0;

void read_ind(void* data)
{
  auto* ind = static_cast<pkt_ind_data_t*>(data);
  ind->msg.len = g_bearers;
  ind->msg.tstamp = 1;
  ind->msg.rb = static_cast<pkt_radio_bearer_stats_t*>(calloc(g_bearers, sizeof(pkt_radio_bearer_stats_t)));
  for (uint32_t i = 0; i < g_bearers; ++i) ind->msg.rb[i].rnti = i;
}

sm_ag_if_ans_t write_ctrl(void const*) { return sm_ag_if_ans_t{}; }

sm_agent_t* make_agent_face()
{
  sm_io_ag_ran_t io = {};
  io.read_ind_tbl[PKT_STATS_V0] = read_ind;
  io.write_ctrl_tbl[PKT_CTRL_REQ_V0] = write_ctrl;
  return make_pkt_sm_agent(io);
}

struct dropping_host : e2sess::ric_host {
  uint64_t bearers = 0;
  e2sess::setup_answer admit(e2ap::e2setup_request const&, std::string const&) override { return {}; }
  void on_indication(e2sess::decoded_indication&& ind) override { bearers += ind.data->rows().bearers.size(); }
};

e2ap::ric_indication indication_of(sm_agent_t* face, e2ap::ric_request_id req)
{
  sm_ind_data_t d = face->proc.on_indication(face, nullptr);
  e2ap::ric_indication m;
  m.request = req;
  m.ran_function = 149;
  m.action_id = 1;
  m.sn = 0;
  m.header.assign(d.ind_hdr, d.ind_hdr + d.len_hdr);
  m.message.assign(d.ind_msg, d.ind_msg + d.len_msg);
  free_sm_ind_data(&d);
  return m;
}

void ric(benchmark::State& state)
{
  g_bearers = static_cast<uint32_t>(state.range(0));
  sm_agent_t* agent_face = make_agent_face();
  sm_ric_t* face = make_pkt_sm_ric();
  {
    e2sm::pkt_ric_model const model(face);
    dropping_host host;
    e2sess::ric_config cfg;
    cfg.model = &model;
    cfg.burst_credit_ms = 0;  // with 2 of credit and a time step of one period, nothing is dropped
    e2sess::ric_session s(cfg, host, 0);
    e2sess::ric_output out;
    e2ap::e2setup_request setup;
    setup.node.gnb.value = 1;
    setup.functions.push_back({149, {1}, 1, "1"});
    setup.components.push_back({});
    s.on_pdu(setup, 0, out);
    auto const sub = std::get<e2ap::ric_subscription_request>(out.send.at(1));
    s.on_pdu(e2ap::ric_subscription_response{sub.request, 149, {1}, std::nullopt}, 0, out);
    e2ap::pdu const ind = indication_of(agent_face, sub.request);
    int64_t now = 0;
    for (auto _ : state) {
      now += 10;
      s.on_pdu(ind, now, out);
    }
    if (s.counters().indications != static_cast<uint64_t>(state.iterations())) state.SkipWithError("not delivered");
    benchmark::DoNotOptimize(host.bearers);
  }
  face->free_sm(face);
  agent_face->free_sm(agent_face);
}

void ric_floor(benchmark::State& state)
{
  g_bearers = static_cast<uint32_t>(state.range(0));
  sm_agent_t* agent_face = make_agent_face();
  sm_ric_t* face = make_pkt_sm_ric();
  e2ap::ric_indication const m = indication_of(agent_face, {1, 1});
  uint64_t bearers = 0;
  for (auto _ : state) {
    sm_ind_data_t d{};
    d.ind_hdr = const_cast<uint8_t*>(m.header.data());
    d.len_hdr = m.header.size();
    d.ind_msg = const_cast<uint8_t*>(m.message.data());
    d.len_msg = m.message.size();
    sm_ag_if_rd_ind_t rd = face->proc.on_indication(face, &d);
    bearers += rd.pkt.msg.len;
    face->alloc.free_ind_data(&rd);
  }
  benchmark::DoNotOptimize(bearers);
  face->free_sm(face);
  agent_face->free_sm(agent_face);
}

void agent(benchmark::State& state)
{
  g_bearers = static_cast<uint32_t>(state.range(0));
  sm_agent_t* face = make_agent_face();
  {
    e2sm::pkt_agent_model model(face);
    e2sess::agent_config cfg;
    cfg.node.gnb.value = 1;
    cfg.model = &model;
    e2sess::agent_session s(cfg);
    e2sess::agent_output out;
    s.start(0, out);
    s.on_pdu(e2ap::e2setup_response{0, {}, {{149, 1}}, {}, {}}, 0, out);
    e2ap::ric_subscription_request sub;
    sub.request = {1, 1};
    sub.ran_function = 149;
    sub.event_trigger = {10, 0, 0, 0};
    sub.actions.push_back({1, e2ap::action_type::report, std::nullopt, std::nullopt});
    s.on_pdu(sub, 0, out);
    for (auto _ : state) {
      out.clear();
      s.on_timer(s.deadline(), out);
      benchmark::DoNotOptimize(out.send.data());
    }
    if (s.counters().indications != static_cast<uint64_t>(state.iterations())) state.SkipWithError("not reported");
  }
  face->free_sm(face);
}

void agent_floor(benchmark::State& state)
{
  g_bearers = static_cast<uint32_t>(state.range(0));
  sm_agent_t* face = make_agent_face();
  for (auto _ : state) {
    sm_ind_data_t d = face->proc.on_indication(face, nullptr);
    benchmark::DoNotOptimize(d.ind_msg);
    free_sm_ind_data(&d);
  }
  face->free_sm(face);
}

}  // namespace

BENCHMARK(ric)->Arg(64)->Arg(1024);
BENCHMARK(ric_floor)->Arg(64)->Arg(1024);
BENCHMARK(agent)->Arg(64)->Arg(1024);
BENCHMARK(agent_floor)->Arg(64)->Arg(1024);
BENCHMARK_MAIN();
