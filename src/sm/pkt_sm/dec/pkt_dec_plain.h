#ifndef PKT_DEC_PLAIN_H
#define PKT_DEC_PLAIN_H

/*
 * Plain decoders: a length test, then a copy out of the byte image. They
 * never keep, modify or release the input and never read past len.
 *
 * Each supported message has two forms:
 *
 *  - pkt_try_dec_*_plain(len, bytes, out, why) is the form for bytes that
 *    come from a peer. It returns false when it refuses the length, and then
 *    allocates nothing, leaves *out untouched and, if why is not NULL, points
 *    *why at a static text saying what was wrong. On true, *out holds the
 *    record (for the indication message, owning its rb array).
 *
 *  - pkt_dec_*_plain(len, bytes) returns the record by value. It is for bytes
 *    the caller already knows to be well formed (its own encodings): a length
 *    it refuses is treated as the caller's programming error and stops the
 *    process with the reason.
 *
 * At most one allocation per call: the radio-bearer array of an indication
 * message with at least one bearer, released with free_pkt_ind_msg.
 */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "sm/pkt_sm/ie/pkt_data_ie.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PKT_DEC_MUST_CHECK __attribute__((warn_unused_result))

/* Accepts 4 bytes or more; bytes after the first 4 are ignored. */
PKT_DEC_MUST_CHECK bool pkt_try_dec_event_trigger_plain(size_t len, uint8_t const* ev_tr, pkt_event_trigger_t* out,
                                                        char const** why);
pkt_event_trigger_t pkt_dec_event_trigger_plain(size_t len, uint8_t const* ev_tr);

/* Accepts exactly 4 bytes. */
PKT_DEC_MUST_CHECK bool pkt_try_dec_ind_hdr_plain(size_t len, uint8_t const* ind_hdr, pkt_ind_hdr_t* out,
                                                  char const** why);
pkt_ind_hdr_t pkt_dec_ind_hdr_plain(size_t len, uint8_t const* ind_hdr);

/* Accepts exactly 12 + 128 * n bytes, n read from offset 0. */
PKT_DEC_MUST_CHECK bool pkt_try_dec_ind_msg_plain(size_t len, uint8_t const* ind_msg, pkt_ind_msg_t* out,
                                                  char const** why);
pkt_ind_msg_t pkt_dec_ind_msg_plain(size_t len, uint8_t const* ind_msg);

/* Accepts exactly 4 bytes. */
PKT_DEC_MUST_CHECK bool pkt_try_dec_ctrl_hdr_plain(size_t len, uint8_t const* ctrl_hdr, pkt_ctrl_hdr_t* out,
                                                   char const** why);
pkt_ctrl_hdr_t pkt_dec_ctrl_hdr_plain(size_t len, uint8_t const* ctrl_hdr);

/* Accepts exactly 2004 bytes; the text is copied as it is, terminated or not:
 * bounding it is up to the consumer. */
PKT_DEC_MUST_CHECK bool pkt_try_dec_ctrl_msg_plain(size_t len, uint8_t const* ctrl_msg, pkt_ctrl_msg_t* out,
                                                   char const** why);
pkt_ctrl_msg_t pkt_dec_ctrl_msg_plain(size_t len, uint8_t const* ctrl_msg);

/* Not supported: these records have no plain byte form. */
pkt_action_def_t pkt_dec_action_def_plain(size_t len, uint8_t const* action_def);
pkt_call_proc_id_t pkt_dec_call_proc_id_plain(size_t len, uint8_t const* call_proc_id);
pkt_ctrl_out_t pkt_dec_ctrl_out_plain(size_t len, uint8_t const* ctrl_out);
pkt_func_def_t pkt_dec_func_def_plain(size_t len, uint8_t const* func_def);

/* The least power of two not below x, for 1 <= x <= 2^63 (2^31 where size_t
 * has 32 bits); 0 for x = 0 and for every x above (wrapping arithmetic of
 * size_t). Used by the indication-message decoder's minimum-length test. */
size_t next_pow2(size_t x);

#ifdef __cplusplus
}
#endif

#endif
