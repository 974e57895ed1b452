#ifndef PKT_ENC_PLAIN_H
#define PKT_ENC_PLAIN_H

/*
 * Plain encoders: each message is the packed little-endian image of its
 * record (the offset tables live in pkt_plain_layout.h). Every encoder makes
 * exactly one allocation, the output block, sized exactly to the message;
 * the caller owns it and releases it with free (or through the procedure
 * data record it moves into). The record pointer must not be NULL.
 */

#include "sm/pkt_sm/ie/pkt_data_ie.h"
#include "util/byte_array.h"

#ifdef __cplusplus
extern "C" {
#endif

/* State of the plain encoding, embedded in both faces: it keeps nothing and
 * no encoder or decoder takes it. ISO C has no empty struct, so one unused
 * byte stands in; it gives the record the same size in C and C++. */
typedef struct {
  char unused_;
} pkt_enc_plain_t;

/* 4 bytes: ms. */
byte_array_t pkt_enc_event_trigger_plain(pkt_event_trigger_t const* event_trigger);

/* 4 bytes: dummy. */
byte_array_t pkt_enc_ind_hdr_plain(pkt_ind_hdr_t const* ind_hdr);

/* 12 + 128 * len bytes; the reserved bytes of every bearer record are zero.
 * When len is non-zero, rb must point to len records. */
byte_array_t pkt_enc_ind_msg_plain(pkt_ind_msg_t const* ind_msg);

/* 4 bytes: dummy as the caller set it. */
byte_array_t pkt_enc_ctrl_hdr_plain(pkt_ctrl_hdr_t const* ctrl_hdr);

/* 2004 bytes: action, then all 2000 bytes of pkt as they are. */
byte_array_t pkt_enc_ctrl_msg_plain(pkt_ctrl_msg_t const* ctrl_msg);

/* Not supported: these records have no plain byte form. */
byte_array_t pkt_enc_action_def_plain(pkt_action_def_t const* action_def);
byte_array_t pkt_enc_call_proc_id_plain(pkt_call_proc_id_t const* call_proc_id);
byte_array_t pkt_enc_ctrl_out_plain(pkt_ctrl_out_t const* ctrl);
byte_array_t pkt_enc_func_def_plain(pkt_func_def_t const* func);

#ifdef __cplusplus
}
#endif

#endif
