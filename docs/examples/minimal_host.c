/* A minimal host in C: loads the plug-in by path, builds both faces, sends
 * one indication from the agent face to the RIC face and one control request
 * back, and releases every result by the ownership rules.
 *
 *   minimal_host /path/to/libpkt_sm.so
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sm/agent_if/read/sm_ag_if_rd.h"
#include "sm/agent_if/write/sm_ag_if_wr.h"
#include "sm/sm_agent.h"
#include "sm/sm_proc_data.h"
#include "sm/sm_ric.h"

/* The RAN: two bearers. What it stores is handed over to the agent face,
 * which frees it, so it must come from malloc. */
static void read_ind(void* data)
{
  pkt_ind_data_t* ind = data;
  ind->msg.len = 2;
  ind->msg.tstamp = 1700000000000;
  ind->msg.rb = calloc(2, sizeof(pkt_radio_bearer_stats_t));
  if (ind->msg.rb == NULL) abort();
  for (uint32_t i = 0; i < 2; ++i) {
    ind->msg.rb[i].rnti = 0x4601;
    ind->msg.rb[i].rbid = (uint8_t)(i + 1);
    ind->msg.rb[i].txpdu_bytes = 1000 * (i + 1);
  }
}

static int controls;

static sm_ag_if_ans_t write_ctrl(void const* data)
{
  pkt_ctrl_req_data_t const* req = data;
  printf("RAN: action %u, text \"%s\"\n", req->msg.action, req->msg.pkt);
  ++controls;
  sm_ag_if_ans_t ans;
  memset(&ans, 0, sizeof(ans));
  return ans;
}

int main(int argc, char** argv)
{
  if (argc != 2) {
    fprintf(stderr, "usage: %s /path/to/libpkt_sm.so\n", argv[0]);
    return 2;
  }
  void* dl = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (dl == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  sm_agent_t* (*make_agent)(sm_io_ag_ran_t);
  sm_ric_t* (*make_ric)(void);
  void* a = dlsym(dl, "make_pkt_sm_agent");
  void* r = dlsym(dl, "make_pkt_sm_ric");
  if (a == NULL || r == NULL) return 1;
  memcpy(&make_agent, &a, sizeof(a));
  memcpy(&make_ric, &r, sizeof(r));

  /* The host's tables: only this model's entries are read. */
  sm_io_ag_ran_t io;
  memset(&io, 0, sizeof(io));
  io.read_ind_tbl[PKT_STATS_V0] = read_ind;
  io.write_ctrl_tbl[PKT_CTRL_REQ_V0] = write_ctrl;
  sm_agent_t* agent = make_agent(io);
  sm_ric_t* ric = make_ric();

  /* Agent to RIC: an indication. The agent's buffers are the host's. */
  sm_ind_data_t ind = agent->proc.on_indication(agent, NULL);
  sm_ag_if_rd_ind_t rd = ric->proc.on_indication(ric, &ind);
  free_sm_ind_data(&ind);
  int ok = rd.type == PKT_STATS_V0 && rd.pkt.msg.len == 2 && rd.pkt.msg.rb[1].txpdu_bytes == 2000;
  printf("RIC: %u bearers, tstamp %lld\n", rd.pkt.msg.len, (long long)rd.pkt.msg.tstamp);
  ric->alloc.free_ind_data(&rd); /* decoded records: the RIC face's release */

  /* RIC to agent: a control request. */
  pkt_ctrl_req_data_t req;
  memset(&req, 0, sizeof(req));
  req.msg.action = 7;
  strcpy(req.msg.pkt, "abc");
  sm_ctrl_req_data_t ctrl = ric->proc.on_control_req(ric, &req);
  sm_ctrl_out_data_t out = agent->proc.on_control(agent, &ctrl);
  free_sm_ctrl_req_data(&ctrl);
  free_sm_ctrl_out_data(&out);
  ok = ok && controls == 1;

  ric->free_sm(ric);
  agent->free_sm(agent);
  dlclose(dl);
  return ok ? 0 : 1;
}
