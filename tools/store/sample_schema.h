#ifndef PKT_SM_SAMPLE_SCHEMA_H
#define PKT_SM_SAMPLE_SCHEMA_H

/*
 * The recorded tables, one definition for every store. The names are a
 * contract with whoever queries the database (docs/schema.md lists them):
 *
 *   nodes(node_id, ran_function_id, short_name, address,
 *         first_seen_ms, last_seen_ms, connected, drops)
 *   samples(node_id, tstamp, rnti, rbid, mode, <the 30 counters>)
 *
 * One samples row per radio bearer per indication. The counters are the
 * bearer record's 32-bit fields in wire order, named exactly as the record
 * names them; rnti, mode and rbid are keys and come first.
 */

#include "sm/pkt_sm/ie/pkt_data_ie.h"

/* X(field): the 30 counters of pkt_radio_bearer_stats_t, in wire order. */
#define PKT_SAMPLE_COUNTERS(X) \
  X(txpdu_pkts)                \
  X(txpdu_bytes)               \
  X(txpdu_wt_ms)               \
  X(txpdu_dd_pkts)             \
  X(txpdu_dd_bytes)            \
  X(txpdu_retx_pkts)           \
  X(txpdu_retx_bytes)          \
  X(txpdu_segmented)           \
  X(txpdu_status_pkts)         \
  X(txpdu_status_bytes)        \
  X(txbuf_occ_bytes)           \
  X(txbuf_occ_pkts)            \
  X(rxpdu_pkts)                \
  X(rxpdu_bytes)               \
  X(rxpdu_dup_pkts)            \
  X(rxpdu_dup_bytes)           \
  X(rxpdu_dd_pkts)             \
  X(rxpdu_dd_bytes)            \
  X(rxpdu_ow_pkts)             \
  X(rxpdu_ow_bytes)            \
  X(rxpdu_status_pkts)         \
  X(rxpdu_status_bytes)        \
  X(rxbuf_occ_bytes)           \
  X(rxbuf_occ_pkts)            \
  X(txsdu_pkts)                \
  X(txsdu_bytes)               \
  X(rxsdu_pkts)                \
  X(rxsdu_bytes)               \
  X(rxsdu_dd_pkts)             \
  X(rxsdu_dd_bytes)

#ifdef __cplusplus
/* The counter list and the record must not drift apart: every counter the
 * list names is a 32-bit field of the record, and together with rnti, mode
 * and rbid they are all of its fields. */
#define PKT_SAMPLE_CHECK_(f) static_assert(sizeof(((pkt_radio_bearer_stats_t*)0)->f) == 4, #f);
PKT_SAMPLE_COUNTERS(PKT_SAMPLE_CHECK_)
#undef PKT_SAMPLE_CHECK_
#define PKT_SAMPLE_COUNT_(f) +1
#define PKT_RB_FIELD_COUNT_(t, f) +1
static_assert(0 PKT_SAMPLE_COUNTERS(PKT_SAMPLE_COUNT_) + 3 == 0 PKT_RADIO_BEARER_STATS_FIELDS(PKT_RB_FIELD_COUNT_),
              "every bearer field is a column");
#undef PKT_SAMPLE_COUNT_
#undef PKT_RB_FIELD_COUNT_
#endif

#endif
