/*
 * The road of one subscription, end to end, through libpkt_sm.so loaded at
 * run time: E2 setup, a subscription from a period name, a periodic timer
 * firing indications that the RIC face decodes, and a control request that
 * reaches the simulated RAN.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <getopt.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "hosts/hosts.h"
#include "hosts/sim_ran.h"
#include "sm/agent_if/read/sm_ag_if_rd.h"

#ifndef PKT_SM_DEFAULT_LIB
#define PKT_SM_DEFAULT_LIB "libpkt_sm.so"
#endif

typedef struct {
  char const* period;
  uint32_t ues;
  uint32_t bearers;
  uint32_t count; /* 0: about one second of indications */
  uint32_t every; /* 0: four tables over the run */
  char const* lib;
  int hex;
} options_t;

static void usage(FILE* to)
{
  fprintf(to,
          "usage: pkt_sm_demo [options]\n"
          "  -p, --period NAME   reporting period: 1_ms, 2_ms, 5_ms or 10_ms (default 10_ms)\n"
          "  -u, --ues N         UEs of the simulated RAN, 1..%d (default 3)\n"
          "  -b, --bearers N     radio bearers per UE, 1..%d (default 2)\n"
          "  -n, --count N       indications to run (default: about one second)\n"
          "  -e, --every N       print the bearer table every N indications (default: 4 tables)\n"
          "  -l, --lib PATH      the plug-in to load (default %s)\n"
          "  -x, --hex           hex dump of the wire messages\n"
          "  -h, --help          this text\n",
          SIM_RAN_MAX_UES, SIM_RAN_MAX_BEARERS, PKT_SM_DEFAULT_LIB);
}

#include <stdarg.h>

__attribute__((format(printf, 1, 2))) static int fail(char const* fmt, ...)
{
  char line[600];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  fprintf(stderr, "pkt_sm_demo: %s\n", line);
  return 1;
}

static int parse_u32(char const* s, uint32_t lo, uint32_t hi, uint32_t* out)
{
  char* end = NULL;
  errno = 0;
  unsigned long v = strtoul(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || s[0] == '-' || v < lo || v > hi) return 0;
  *out = (uint32_t)v;
  return 1;
}

static void hex_dump(char const* what, uint8_t const* buf, size_t len)
{
  printf("  %s, %zu bytes:", what, len);
  size_t const shown = len < 160 ? len : 160;
  for (size_t i = 0; i < shown; ++i) printf("%s%02X", i % 32 == 0 ? "\n    " : " ", buf[i]);
  if (shown < len) printf(" ... (%zu more)", len - shown);
  printf("\n");
}

/* Rates are measured on the RAN's own clock (tstamp, in ms), against a
 * reference sample that moves forward only once it is RATE_WINDOW_MS old:
 * at a 1 ms period two indications often share a time stamp, and a rate
 * over zero time does not exist, so such a row shows the last rate again. */
enum { RATE_WINDOW_MS = 10 };

typedef struct {
  uint32_t rnti;
  uint8_t rbid;
  uint32_t tx_bytes, rx_bytes; /* at the reference sample */
  int64_t tstamp;              /* of the reference sample */
  double dl, ul;               /* the last rates measured */
  int seen;
  int have_rate;
} prev_t;

static prev_t* find_prev(prev_t* prev, uint32_t n, uint32_t rnti, uint8_t rbid)
{
  for (uint32_t i = 0; i < n; ++i)
    if (prev[i].seen && prev[i].rnti == rnti && prev[i].rbid == rbid) return &prev[i];
  for (uint32_t i = 0; i < n; ++i)
    if (!prev[i].seen) return &prev[i];
  return NULL;
}

static void set_reference(prev_t* p, pkt_radio_bearer_stats_t const* rb, int64_t tstamp)
{
  p->rnti = rb->rnti;
  p->rbid = rb->rbid;
  p->tx_bytes = rb->txpdu_bytes;
  p->rx_bytes = rb->rxpdu_bytes;
  p->tstamp = tstamp;
  p->seen = 1;
}

/* Updates p with the bearer's sample and returns whether p holds a rate. */
static int update_rate(prev_t* p, pkt_radio_bearer_stats_t const* rb, int64_t tstamp)
{
  if (!p->seen || tstamp < p->tstamp) {
    /* The first sample, or the RAN's clock stepped back: start over. */
    set_reference(p, rb, tstamp);
    p->have_rate = 0;
    return 0;
  }
  if (tstamp > p->tstamp) {
    double const ms = (double)(tstamp - p->tstamp);
    /* Unsigned differences: the RAN's 32-bit counters may wrap. */
    p->dl = (double)(uint32_t)(rb->txpdu_bytes - p->tx_bytes) * 8.0 / (ms * 1000.0);
    p->ul = (double)(uint32_t)(rb->rxpdu_bytes - p->rx_bytes) * 8.0 / (ms * 1000.0);
    p->have_rate = 1;
    if (tstamp - p->tstamp >= RATE_WINDOW_MS) set_reference(p, rb, tstamp);
  }
  return p->have_rate;
}

static void print_table(pkt_ind_msg_t const* msg, prev_t* prev, uint32_t n_prev, int print)
{
  if (print) {
    printf("  %-8s %3s %4s | %9s %12s %9s | %9s %12s %9s | %9s %9s\n", "UE", "RB", "mode", "DL pkts", "DL bytes",
           "DL Mbit/s", "UL pkts", "UL bytes", "UL Mbit/s", "txbuf B", "rxbuf B");
  }
  for (uint32_t i = 0; i < msg->len; ++i) {
    pkt_radio_bearer_stats_t const* rb = &msg->rb[i];
    prev_t* p = find_prev(prev, n_prev, rb->rnti, rb->rbid);
    int const have_rate = p != NULL && update_rate(p, rb, msg->tstamp);
    if (print) {
      char ue[16];
      snprintf(ue, sizeof(ue), "0x%04" PRIX32, rb->rnti);
      char dls[16] = "-", uls[16] = "-";
      if (have_rate) {
        snprintf(dls, sizeof(dls), "%.2f", p->dl);
        snprintf(uls, sizeof(uls), "%.2f", p->ul);
      }
      printf("  %-8s %3u %4u | %9" PRIu32 " %12" PRIu32 " %9s | %9" PRIu32 " %12" PRIu32 " %9s | %9" PRIu32 " %9" PRIu32
             "\n",
             ue, rb->rbid, rb->mode, rb->txpdu_pkts, rb->txpdu_bytes, dls, rb->rxpdu_pkts, rb->rxpdu_bytes, uls,
             rb->txbuf_occ_bytes, rb->rxbuf_occ_bytes);
    }
  }
}

static int known_period(char const* name, uint32_t* ms)
{
  static char const* const names[] = {"1_ms", "2_ms", "5_ms", "10_ms"};
  static uint32_t const values[] = {1, 2, 5, 10};
  for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
    if (strcmp(name, names[i]) == 0) {
      *ms = values[i];
      return 1;
    }
  }
  return 0;
}

int main(int argc, char** argv)
{
  options_t opt = {"10_ms", 3, 2, 0, 0, PKT_SM_DEFAULT_LIB, 0};
  static struct option const longopts[] = {{"period", required_argument, NULL, 'p'},
                                           {"ues", required_argument, NULL, 'u'},
                                           {"bearers", required_argument, NULL, 'b'},
                                           {"count", required_argument, NULL, 'n'},
                                           {"every", required_argument, NULL, 'e'},
                                           {"lib", required_argument, NULL, 'l'},
                                           {"hex", no_argument, NULL, 'x'},
                                           {"help", no_argument, NULL, 'h'},
                                           {NULL, 0, NULL, 0}};
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":p:u:b:n:e:l:xh", longopts, NULL)) != -1) {
    switch (c) {
      case 'p': opt.period = optarg; break;
      case 'u':
        if (!parse_u32(optarg, 1, SIM_RAN_MAX_UES, &opt.ues)) return fail("bad --ues '%s'", optarg);
        break;
      case 'b':
        if (!parse_u32(optarg, 1, SIM_RAN_MAX_BEARERS, &opt.bearers)) return fail("bad --bearers '%s'", optarg);
        break;
      case 'n':
        if (!parse_u32(optarg, 1, 1000000, &opt.count)) return fail("bad --count '%s'", optarg);
        break;
      case 'e':
        if (!parse_u32(optarg, 1, 1000000, &opt.every)) return fail("bad --every '%s'", optarg);
        break;
      case 'l': opt.lib = optarg; break;
      case 'x': opt.hex = 1; break;
      case 'h': usage(stdout); return 0;
      case ':': return fail("option %s needs a value", argv[optind - 1]);
      default: return fail("unknown option '%s' (try --help)", argv[optind - 1]);
    }
  }
  if (optind < argc) return fail("unexpected argument '%s' (try --help)", argv[optind]);

  /* The names the RIC face accepts; checked here only to say so in one line. */
  uint32_t period_ms = 0;
  if (!known_period(opt.period, &period_ms))
    return fail("unknown period name '%s' (use 1_ms, 2_ms, 5_ms or 10_ms)", opt.period);
  if (opt.count == 0) opt.count = 1000 / period_ms;
  if (opt.every == 0) opt.every = opt.count >= 4 ? opt.count / 4 : 1;

  pkt_sm_lib_t lib;
  char err[512];
  if (!pkt_sm_lib_open(&lib, opt.lib, err, sizeof(err))) return fail("%s", err);

  /* The fixed population of the simulated RAN, bound to the context-less
   * callbacks the agent face calls. */
  sim_ran_t* ran = sim_ran_new(NULL, opt.ues, opt.bearers, 42, NULL, 0);
  sim_ran_bind(ran);
  agent_host_t agent;
  ric_host_t ric;
  agent_host_start(&agent, &lib, sim_ran_read_ind, sim_ran_write_ctrl);
  ric_host_start(&ric, &lib);
  printf("Loaded %s: agent face and RIC face for RAN function %u \"%s\"\n\n", opt.lib, ric.sm->ran_func_id,
         ric.sm->ran_func_name);

  /* 1. E2 setup: the agent announces the RAN function. */
  sm_e2_setup_data_t setup = agent.sm->proc.on_e2_setup(agent.sm);
  printf(
      "E2 setup\n  RAN function id %u, revision %u, short name \"%.*s\", OID \"%.*s\"\n  definition \"%.*s\" (%zu "
      "bytes)\n\n",
      setup.rf.id, setup.rf.rev, (int)setup.rf.def.len, (char const*)setup.rf.def.buf, (int)setup.rf.oid->len,
      (char const*)setup.rf.oid->buf, (int)setup.len_rfd, (char const*)setup.ran_fun_def, setup.len_rfd);
  free_sm_e2_setup(&setup);

  /* 2. Subscription: the RIC encodes the period, the agent decodes it. */
  char period[16];
  snprintf(period, sizeof(period), "%s", opt.period);
  sm_subs_data_t subs = ric.sm->proc.on_subscription(ric.sm, period);
  printf("Subscription \"%s\"\n  event trigger:", opt.period);
  for (size_t i = 0; i < subs.len_et; ++i) printf(" %02X", subs.event_trigger[i]);
  sm_subs_data_t at_agent = e2_link_subscription(&subs);
  subscribe_timer_t timer = agent.sm->proc.on_subscription(agent.sm, &at_agent);
  free_sm_subs_data(&at_agent);
  printf("\n  agent timer: every %" PRId64 " ms\n\n", timer.ms);
  /* Each indication covers one period of the RAN's simulated time. */
  sim_ran_set_period(ran, (uint32_t)timer.ms);

  /* 3. Indications on a real periodic timer. */
  int tfd = timerfd_create(CLOCK_MONOTONIC, 0);
  struct itimerspec its;
  memset(&its, 0, sizeof(its));
  /* The period came through a 4-byte trigger, so its seconds fit a 32-bit
   * time_t as well. */
  its.it_interval.tv_sec = (time_t)(timer.ms / 1000);
  its.it_interval.tv_nsec = (long)((timer.ms % 1000) * 1000000);
  its.it_value = its.it_interval;
  if (tfd < 0 || timerfd_settime(tfd, 0, &its, NULL) != 0) return fail("%s", "cannot arm the reporting timer");

  uint32_t const n_bearers = opt.ues * opt.bearers;
  prev_t* prev = calloc(n_bearers, sizeof(prev_t));
  uint64_t missed = 0;
  size_t wire_bytes = 0;
  for (uint32_t k = 1; k <= opt.count; ++k) {
    uint64_t expirations = 0;
    if (read(tfd, &expirations, sizeof(expirations)) != (ssize_t)sizeof(expirations)) break;
    missed += expirations - 1;

    sm_ind_data_t sent = agent.sm->proc.on_indication(agent.sm, timer.act_def);
    if (opt.hex && k == 1) {
      printf("Indication 1 on the wire\n");
      hex_dump("header", sent.ind_hdr, sent.len_hdr);
      hex_dump("message", sent.ind_msg, sent.len_msg);
      printf("\n");
    }
    wire_bytes += sent.len_hdr + sent.len_msg;
    sm_ind_data_t received = e2_link_indication(&sent);
    sm_ag_if_rd_ind_t rd = ric.sm->proc.on_indication(ric.sm, &received);
    free_sm_ind_data(&received);
    if (rd.type != PKT_STATS_V0) {
      fprintf(stderr, "pkt_sm_demo: indication %u rejected by the RIC face\n", k);
      continue;
    }
    int const show = (k % opt.every == 0) || k == 1;
    if (show)
      printf("Indication %u/%u, tstamp %" PRId64 ", %u bearers\n", k, opt.count, rd.pkt.msg.tstamp, rd.pkt.msg.len);
    print_table(&rd.pkt.msg, prev, n_bearers, show);
    if (show) printf("\n");
    ric.sm->alloc.free_ind_data(&rd);
  }
  close(tfd);
  free(prev);
  printf("%u indications, %zu bytes on the wire, %" PRIu64 " timer expirations missed\n\n", opt.count, wire_bytes,
         missed);

  /* 4. Control: the RIC encodes a request, the agent hands it to the RAN. */
  pkt_ctrl_req_data_t req;
  memset(&req, 0, sizeof(req));
  req.msg.action = 7;
  snprintf(req.msg.pkt, sizeof(req.msg.pkt), "prioritise rnti 0x4601 rb 1");
  sm_ctrl_req_data_t ctrl = ric.sm->proc.on_control_req(ric.sm, &req);
  printf("Control request: action %u, text \"%s\" -> header %zu bytes, message %zu bytes\n", req.msg.action,
         req.msg.pkt, ctrl.len_hdr, ctrl.len_msg);
  if (opt.hex) hex_dump("control message", ctrl.ctrl_msg, ctrl.len_msg);
  sm_ctrl_req_data_t at_ran = e2_link_control(&ctrl);
  fflush(stdout);
  sm_ctrl_out_data_t out = agent.sm->proc.on_control(agent.sm, &at_ran);
  fflush(stdout);
  free_sm_ctrl_req_data(&at_ran);
  pkt_ctrl_req_data_t got;
  uint32_t n_ctrl = 0;
  if (sim_ran_ctrl_seen(ran, &got, &n_ctrl))
    printf("RAN received control %u: action %u, text \"%s\"; outcome %zu bytes\n", n_ctrl, got.msg.action, got.msg.pkt,
           out.len_out);
  free_sm_ctrl_out_data(&out);

  ric_host_stop(&ric);
  agent_host_stop(&agent);
  sim_ran_free(ran);
  pkt_sm_lib_close(&lib);
  return 0;
}
