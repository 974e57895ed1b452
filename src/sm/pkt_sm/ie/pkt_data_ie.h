#ifndef PKT_DATA_IE_H
#define PKT_DATA_IE_H

/*
 * The information elements of the packet-statistics model and their release,
 * copy and equality families. Their byte form is the plain encoding
 * (pkt_enc_plain.h / pkt_dec_plain.h).
 *
 * Records are plain values. The only owned memory is the radio-bearer array of
 * an indication message and the call-process-id object of an indication; both
 * come from malloc/calloc because the agent host's RAN callback allocates them
 * and the plug-in frees them.
 *
 * Operations marked "not supported" are declared for completeness of the
 * families but unreachable from a host: they check their pointer arguments and
 * then stop the process with "Not implemented".
 */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reporting period of a subscription. */
typedef struct {
  uint32_t ms;
} pkt_event_trigger_t;

/* Placeholders: one meaningless field each. */
typedef struct {
  uint32_t dummy;
} pkt_action_def_t;

typedef struct {
  uint32_t dummy; /* the agent face always sends 0 */
} pkt_ind_hdr_t;

typedef struct {
  uint32_t dummy;
} pkt_call_proc_id_t;

typedef struct {
  uint32_t dummy;
} pkt_ctrl_hdr_t;

typedef struct {
  uint32_t dummy;
} pkt_func_def_t;

typedef enum {
  PKT_CTRL_OUT_OK = 0,
  PKT_CTRL_OUT_END = 1, /* end marker, not an outcome */
} pkt_ctrl_out_e;

typedef struct {
  pkt_ctrl_out_e ans;
} pkt_ctrl_out_t;

/* Control message: an action code for the RAN and a NUL-terminated text that,
 * with its terminator, lies within pkt. What follows the terminator has no
 * meaning. */
typedef struct {
  uint32_t action;
  char pkt[2000];
} pkt_ctrl_msg_t;

/* The 33 fields of a radio-bearer record in declaration (= wire) order, for
 * code that walks them by name: X(type, name). */
#define PKT_RADIO_BEARER_STATS_FIELDS(X) \
  X(uint32_t, txpdu_pkts)                \
  X(uint32_t, txpdu_bytes)               \
  X(uint32_t, txpdu_wt_ms)               \
  X(uint32_t, txpdu_dd_pkts)             \
  X(uint32_t, txpdu_dd_bytes)            \
  X(uint32_t, txpdu_retx_pkts)           \
  X(uint32_t, txpdu_retx_bytes)          \
  X(uint32_t, txpdu_segmented)           \
  X(uint32_t, txpdu_status_pkts)         \
  X(uint32_t, txpdu_status_bytes)        \
  X(uint32_t, txbuf_occ_bytes)           \
  X(uint32_t, txbuf_occ_pkts)            \
  X(uint32_t, rxpdu_pkts)                \
  X(uint32_t, rxpdu_bytes)               \
  X(uint32_t, rxpdu_dup_pkts)            \
  X(uint32_t, rxpdu_dup_bytes)           \
  X(uint32_t, rxpdu_dd_pkts)             \
  X(uint32_t, rxpdu_dd_bytes)            \
  X(uint32_t, rxpdu_ow_pkts)             \
  X(uint32_t, rxpdu_ow_bytes)            \
  X(uint32_t, rxpdu_status_pkts)         \
  X(uint32_t, rxpdu_status_bytes)        \
  X(uint32_t, rxbuf_occ_bytes)           \
  X(uint32_t, rxbuf_occ_pkts)            \
  X(uint32_t, txsdu_pkts)                \
  X(uint32_t, txsdu_bytes)               \
  X(uint32_t, rxsdu_pkts)                \
  X(uint32_t, rxsdu_bytes)               \
  X(uint32_t, rxsdu_dd_pkts)             \
  X(uint32_t, rxsdu_dd_bytes)            \
  X(uint32_t, rnti)                      \
  X(uint8_t, mode)                       \
  X(uint8_t, rbid)

/* Statistics of one radio bearer, as the RAN reports them; the model copies
 * every field without interpreting it. Note that in the two buffer-occupancy
 * pairs the byte count precedes the packet count. The record is 128 bytes:
 * the two bytes after rbid are padding in memory and reserved on the wire. */
typedef struct {
  uint32_t txpdu_pkts;
  uint32_t txpdu_bytes;
  uint32_t txpdu_wt_ms;
  uint32_t txpdu_dd_pkts;
  uint32_t txpdu_dd_bytes;
  uint32_t txpdu_retx_pkts;
  uint32_t txpdu_retx_bytes;
  uint32_t txpdu_segmented;
  uint32_t txpdu_status_pkts;
  uint32_t txpdu_status_bytes;
  uint32_t txbuf_occ_bytes;
  uint32_t txbuf_occ_pkts;
  uint32_t rxpdu_pkts;
  uint32_t rxpdu_bytes;
  uint32_t rxpdu_dup_pkts;
  uint32_t rxpdu_dup_bytes;
  uint32_t rxpdu_dd_pkts;
  uint32_t rxpdu_dd_bytes;
  uint32_t rxpdu_ow_pkts;
  uint32_t rxpdu_ow_bytes;
  uint32_t rxpdu_status_pkts;
  uint32_t rxpdu_status_bytes;
  uint32_t rxbuf_occ_bytes;
  uint32_t rxbuf_occ_pkts;
  uint32_t txsdu_pkts;
  uint32_t txsdu_bytes;
  uint32_t rxsdu_pkts;
  uint32_t rxsdu_bytes;
  uint32_t rxsdu_dd_pkts;
  uint32_t rxsdu_dd_bytes;
  uint32_t rnti; /* the UE the bearer serves */
  uint8_t mode;
  uint8_t rbid;
} pkt_radio_bearer_stats_t;

/* One indication's statistics. */
typedef struct {
  pkt_radio_bearer_stats_t* rb; /* owned, malloc'ed; NULL when len is 0 */
  uint32_t len;                 /* number of records in rb */
  int64_t tstamp;               /* as the RAN set it; no unit attached */
} pkt_ind_msg_t;

typedef struct {
  pkt_event_trigger_t et;
  pkt_action_def_t* ad; /* may be NULL */
} pkt_sub_data_t;

typedef struct {
  pkt_ind_hdr_t hdr;
  pkt_ind_msg_t msg;           /* owns msg.rb */
  pkt_call_proc_id_t* proc_id; /* owned heap object, NULL when absent */
} pkt_ind_data_t;

typedef struct {
  pkt_ctrl_hdr_t hdr;
  pkt_ctrl_msg_t msg;
} pkt_ctrl_req_data_t;

typedef struct {
  pkt_func_def_t func_def;
} pkt_e2_setup_data_t;

typedef struct {
  pkt_func_def_t func_def;
} pkt_ric_service_update_t;

/* Event trigger: not supported. */
void free_pkt_event_trigger(pkt_event_trigger_t* src);
pkt_event_trigger_t cp_pkt_event_trigger(pkt_event_trigger_t* src);
bool eq_pkt_event_trigger(pkt_event_trigger_t* m0, pkt_event_trigger_t* m1);

/* Action definition: not supported. */
void free_pkt_action_def(pkt_action_def_t* src);
pkt_action_def_t cp_pkt_action_def(pkt_action_def_t* src);
bool eq_pkt_action_def(pkt_action_def_t* m0, pkt_action_def_t* m1);

/* Indication header: owns nothing, so release does nothing. */
void free_pkt_ind_hdr(pkt_ind_hdr_t* src);
pkt_ind_hdr_t cp_pkt_ind_hdr(pkt_ind_hdr_t const* src);
bool eq_pkt_ind_hdr(pkt_ind_hdr_t* m0, pkt_ind_hdr_t* m1);

/* Indication message. Release frees rb when len is non-zero (rb and len keep
 * their stale values). Copy returns a message with its own rb, owned by the
 * caller. Equality compares tstamp, len and the 33 fields of every record,
 * never the rb pointers or the padding. */
void free_pkt_ind_msg(pkt_ind_msg_t* src);
pkt_ind_msg_t cp_pkt_ind_msg(pkt_ind_msg_t const* src);
bool eq_pkt_ind_msg(pkt_ind_msg_t* m0, pkt_ind_msg_t* m1);

/* Call process id. Unlike every other release, free_pkt_call_proc_id frees
 * the object itself (it lives behind pkt_ind_data_t.proc_id); NULL is
 * accepted. Equality is NULL-aware. */
void free_pkt_call_proc_id(pkt_call_proc_id_t* src);
pkt_call_proc_id_t cp_pkt_call_proc_id(pkt_call_proc_id_t* src);
bool eq_pkt_call_proc_id(pkt_call_proc_id_t* m0, pkt_call_proc_id_t* m1);

/* Control header, control message, control outcome, RAN function
 * definition: not supported. */
void free_pkt_ctrl_hdr(pkt_ctrl_hdr_t* src);
pkt_ctrl_hdr_t cp_pkt_ctrl_hdr(pkt_ctrl_hdr_t* src);
bool eq_pkt_ctrl_hdr(pkt_ctrl_hdr_t* m0, pkt_ctrl_hdr_t* m1);

void free_pkt_ctrl_msg(pkt_ctrl_msg_t* src);
pkt_ctrl_msg_t cp_pkt_ctrl_msg(pkt_ctrl_msg_t* src);
bool eq_pkt_ctrl_msg(pkt_ctrl_msg_t* m0, pkt_ctrl_msg_t* m1);

void free_pkt_ctrl_out(pkt_ctrl_out_t* src);
pkt_ctrl_out_t cp_pkt_ctrl_out(pkt_ctrl_out_t* src);
bool eq_pkt_ctrl_out(pkt_ctrl_out_t* m0, pkt_ctrl_out_t* m1);

void free_pkt_func_def(pkt_func_def_t* src);
pkt_func_def_t cp_pkt_func_def(pkt_func_def_t* src);
bool eq_pkt_func_def(pkt_func_def_t* m0, pkt_func_def_t* m1);

/* Indication data. Release frees msg.rb and the proc_id object. Copy returns
 * a record with its own array and object, owned by the caller. */
void free_pkt_ind_data(pkt_ind_data_t* ind);
pkt_ind_data_t cp_pkt_ind_data(pkt_ind_data_t const* src);

#ifdef __cplusplus
}
#endif

#endif
