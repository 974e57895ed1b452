/*
 * Builds and releases the plug-in's agent and RIC faces, and carries procedure records from one
 * side to the other. Each link function copies the sender's record, swaps its buffers for fresh
 * ones from carry, and only then frees the sender's, so the two sides never share a buffer.
 */
#include "hosts.h"

#include <stdlib.h>
#include <string.h>

#include "sm/agent_if/read/sm_ag_if_rd.h"
#include "sm/agent_if/write/sm_ag_if_wr.h"

void agent_host_start(agent_host_t* h, pkt_sm_lib_t const* lib, read_ind_fp read_ind, write_ctrl_fp write_ctrl)
{
  sm_io_ag_ran_t io;
  memset(&io, 0, sizeof(io));
  io.read_ind_tbl[PKT_STATS_V0] = read_ind;
  io.write_ctrl_tbl[PKT_CTRL_REQ_V0] = write_ctrl;
  h->sm = lib->make_agent(io);
}

void agent_host_stop(agent_host_t* h)
{
  h->sm->free_sm(h->sm);
  h->sm = NULL;
}

void ric_host_start(ric_host_t* h, pkt_sm_lib_t const* lib) { h->sm = lib->make_ric(); }

void ric_host_stop(ric_host_t* h)
{
  h->sm->free_sm(h->sm);
  h->sm = NULL;
}

/* A received octet string: a fresh block, or NULL for an empty field. */
static uint8_t* carry(uint8_t const* buf, size_t len)
{
  /* malloc(0) may itself return NULL, which the check below would take for lack of memory. */
  if (len == 0) return NULL;
  uint8_t* copy = malloc(len);
  if (copy == NULL) abort();
  memcpy(copy, buf, len);
  return copy;
}

sm_subs_data_t e2_link_subscription(sm_subs_data_t* sent)
{
  /* The plain copy brings the lengths over; its buffer pointers are still the sender's until
     replaced below. */
  sm_subs_data_t got = *sent;
  got.event_trigger = carry(sent->event_trigger, sent->len_et);
  got.action_def = carry(sent->action_def, sent->len_ad);
  free_sm_subs_data(sent);
  return got;
}

sm_ind_data_t e2_link_indication(sm_ind_data_t* sent)
{
  sm_ind_data_t got = *sent;
  got.ind_hdr = carry(sent->ind_hdr, sent->len_hdr);
  got.ind_msg = carry(sent->ind_msg, sent->len_msg);
  got.call_process_id = carry(sent->call_process_id, sent->len_cpid);
  free_sm_ind_data(sent);
  return got;
}

sm_ctrl_req_data_t e2_link_control(sm_ctrl_req_data_t* sent)
{
  sm_ctrl_req_data_t got = *sent;
  got.ctrl_hdr = carry(sent->ctrl_hdr, sent->len_hdr);
  got.ctrl_msg = carry(sent->ctrl_msg, sent->len_msg);
  free_sm_ctrl_req_data(sent);
  return got;
}
