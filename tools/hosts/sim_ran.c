/*
 * Simulates a RAN node as a table of bearers whose byte counters grow with the wall clock. All
 * state is one global guarded by one mutex. Starting builds the table from a seed; each read then
 * moves the counters by the time since the previous read and hands out a copy of the records.
 * Control requests are only recorded and answered OK. After a stop the table is empty, and reads
 * report no bearers until the next start.
 */
#define _GNU_SOURCE
#include "sim_ran.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef struct {
  pkt_radio_bearer_stats_t rb;
  double dl_bytes_per_ms; /* transmitted by the node: downlink */
  double ul_bytes_per_ms;
  double dl_carry, ul_carry; /* fractions of a byte not yet counted */
} sim_bearer_t;

static struct {
  pthread_mutex_t mu;
  uint32_t n;
  sim_bearer_t* bearers; /* n records, owned; malloc'ed by sim_ran_start */
  uint64_t rng;
  int64_t last_ms;
  pkt_ctrl_req_data_t last_ctrl;
  uint32_t ctrl_count;
} g_ran = {.mu = PTHREAD_MUTEX_INITIALIZER};

/* Advances the shared generator state, so the caller must hold g_ran.mu. */
static uint64_t next_rand(void)
{
  /* xorshift64*: enough for traffic jitter. */
  g_ran.rng ^= g_ran.rng >> 12;
  g_ran.rng ^= g_ran.rng << 25;
  g_ran.rng ^= g_ran.rng >> 27;
  return g_ran.rng * 2685821657736338717ull;
}

static int64_t now_ms(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Adds the whole bytes and keeps the fraction for the next call, so that truncation does not build
   up over many short intervals. With a carry of 0.75 and 10.5 new bytes the total is 11.25: the
   counter grows by 11 and 0.25 is kept. */
static uint32_t add_bytes(uint32_t counter, double* carry, double bytes)
{
  double const total = bytes + *carry;
  uint32_t const whole = (uint32_t)total;
  *carry = total - whole;
  return counter + whole; /* wraps like a real 32-bit counter */
}

void sim_ran_start(uint32_t ues, uint32_t bearers, uint64_t seed)
{
  pthread_mutex_lock(&g_ran.mu);
  if (ues > SIM_RAN_MAX_UES) ues = SIM_RAN_MAX_UES;
  if (bearers > SIM_RAN_MAX_BEARERS) bearers = SIM_RAN_MAX_BEARERS;
  /* A restart needs no stop first: the old table goes here, and free accepts the NULL of a first
     start. */
  free(g_ran.bearers);
  /* Computed after both caps, so it is at most 256 * 32 = 8192 and cannot wrap. */
  g_ran.n = ues * bearers;
  g_ran.bearers = NULL;
  if (g_ran.n > 0) {
    g_ran.bearers = calloc(g_ran.n, sizeof(sim_bearer_t));
    if (g_ran.bearers == NULL) abort();
  }
  /* An xorshift state of zero would stay zero, so the low bit is forced on. Seeds 6 and 7
     therefore give the same sequence. */
  g_ran.rng = seed | 1;
  g_ran.last_ms = now_ms();
  g_ran.ctrl_count = 0;
  memset(&g_ran.last_ctrl, 0, sizeof(g_ran.last_ctrl));
  for (uint32_t u = 0; u < ues; ++u) {
    for (uint32_t b = 0; b < bearers; ++b) {
      /* Bearers of one UE lie together: with 4 bearers per UE, bearer 1 of UE 2 is at index 9. */
      sim_bearer_t* s = &g_ran.bearers[u * bearers + b];
      memset(s, 0, sizeof(*s));
      s->rb.rnti = 0x4601 + u;
      s->rb.rbid = (uint8_t)(1 + b);
      s->rb.mode = (uint8_t)(b == 0 ? 2 : 1); /* a RAN-side code, carried as is */
      /* 1 to 60 Mbit/s downlink, a fifth of it uplink. */
      double const mbps = 1.0 + (double)(next_rand() % 5900) / 100.0;
      /* From Mbit/s to bytes per millisecond: 8 Mbit/s gives 1000. */
      s->dl_bytes_per_ms = mbps * 1e6 / 8.0 / 1000.0;
      s->ul_bytes_per_ms = s->dl_bytes_per_ms / 5.0;
    }
  }
  pthread_mutex_unlock(&g_ran.mu);
}

/* Leaves the control record alone, so sim_ran_last_ctrl still answers after a stop; the next start
   clears it. */
void sim_ran_stop(void)
{
  pthread_mutex_lock(&g_ran.mu);
  free(g_ran.bearers);
  g_ran.bearers = NULL;
  g_ran.n = 0;
  pthread_mutex_unlock(&g_ran.mu);
}

void sim_ran_read_ind(void* data)
{
  pkt_ind_data_t* ind = data;
  pthread_mutex_lock(&g_ran.mu);
  int64_t const t = now_ms();
  /* Measured from the previous read by any caller. Two reads within one millisecond give 0 and
     leave the byte counters unchanged. */
  double const dt = (double)(t - g_ran.last_ms);
  g_ran.last_ms = t;

  for (uint32_t i = 0; i < g_ran.n; ++i) {
    sim_bearer_t* s = &g_ran.bearers[i];
    /* One factor from 0.8 to 1.199 per bearer and read, shared by both directions. */
    double const jitter = 0.8 + (double)(next_rand() % 400) / 1000.0;
    double const dl = s->dl_bytes_per_ms * dt * jitter;
    double const ul = s->ul_bytes_per_ms * dt * jitter;
    uint32_t const dl_before = s->rb.txpdu_bytes;
    uint32_t const ul_before = s->rb.rxpdu_bytes;
    s->rb.txpdu_bytes = add_bytes(s->rb.txpdu_bytes, &s->dl_carry, dl);
    s->rb.rxpdu_bytes = add_bytes(s->rb.rxpdu_bytes, &s->ul_carry, ul);
    /* The unsigned difference is right even when the counter has wrapped: from 4294967000 to 104
       is 400 bytes. */
    s->rb.txpdu_pkts += (s->rb.txpdu_bytes - dl_before) / 1400;
    s->rb.rxpdu_pkts += (s->rb.rxpdu_bytes - ul_before) / 1400;
    s->rb.txsdu_bytes = s->rb.txpdu_bytes;
    s->rb.txsdu_pkts = s->rb.txpdu_pkts;
    s->rb.rxsdu_bytes = s->rb.rxpdu_bytes;
    s->rb.rxsdu_pkts = s->rb.rxpdu_pkts;
    if (next_rand() % 50 == 0) {
      s->rb.txpdu_retx_pkts += 1;
      s->rb.txpdu_retx_bytes += 1400;
    }
    /* Buffer levels are drawn afresh at each read; unlike the counters, they do not build on the
       previous value. */
    s->rb.txbuf_occ_bytes = (uint32_t)(next_rand() % 200000);
    s->rb.txbuf_occ_pkts = s->rb.txbuf_occ_bytes / 1400;
    s->rb.rxbuf_occ_bytes = (uint32_t)(next_rand() % 20000);
    s->rb.rxbuf_occ_pkts = s->rb.rxbuf_occ_bytes / 1400;
    s->rb.txpdu_wt_ms = (uint32_t)(next_rand() % 30);
  }

  ind->msg.len = g_ran.n;
  ind->msg.tstamp = t;
  ind->msg.rb = NULL;
  if (g_ran.n > 0) {
    /* Handed over: the agent face frees it with free(). */
    ind->msg.rb = malloc(g_ran.n * sizeof(pkt_radio_bearer_stats_t));
    if (ind->msg.rb == NULL) abort();
    /* Only the rb part is copied out; rates and carried fractions stay inside the simulation. */
    for (uint32_t i = 0; i < g_ran.n; ++i) ind->msg.rb[i] = g_ran.bearers[i].rb;
  }
  pthread_mutex_unlock(&g_ran.mu);
}

sm_ag_if_ans_t sim_ran_write_ctrl(void const* data)
{
  pkt_ctrl_req_data_t const* req = data;
  pthread_mutex_lock(&g_ran.mu);
  g_ran.last_ctrl = *req;
  g_ran.ctrl_count += 1;
  pthread_mutex_unlock(&g_ran.mu);

  sm_ag_if_ans_t ans;
  memset(&ans, 0, sizeof(ans));
  ans.type = CTRL_OUTCOME_SM_AG_IF_ANS_V0;
  ans.ctrl_out.type = PKT_AGENT_IF_CTRL_ANS_V0;
  ans.ctrl_out.pkt.ans = PKT_CTRL_OUT_OK;
  return ans;
}

bool sim_ran_last_ctrl(pkt_ctrl_req_data_t* out, uint32_t* count)
{
  pthread_mutex_lock(&g_ran.mu);
  *out = g_ran.last_ctrl;
  *count = g_ran.ctrl_count;
  pthread_mutex_unlock(&g_ran.mu);
  /* Reads the caller's own copy, so the lock is no longer needed. */
  return *count > 0;
}
