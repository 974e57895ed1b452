#ifndef SM_PROC_DATA_H
#define SM_PROC_DATA_H

/*
 * The records in which encoded procedure data travels between a host and the
 * plug-in, one per E2 procedure. Layout contract with separately built hosts.
 *
 * Every buffer/length pair follows the byte-array rules: a malloc'ed block
 * released with free, present exactly when its length is non-zero (an empty
 * field is NULL/0). The pointer comes first and its length second. A record
 * returned by value hands every buffer in it to the receiver, who releases
 * them with the matching free_sm_* below; a record passed by const pointer
 * stays the caller's. The free_sm_* functions release the buffers, not the
 * record, and do not clear the fields.
 */

#include <stddef.h>
#include <stdint.h>

#include "lib/ap/e2ap_types/common/e2ap_ran_function.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint32_t ric_req_id;    /* the RIC request the subscription belongs to */
  uint8_t* event_trigger; /* owned */
  size_t len_et;
  uint8_t* action_def; /* owned; empty when the subscription has none */
  size_t len_ad;
} sm_subs_data_t;

typedef struct {
  uint8_t* ind_hdr; /* owned */
  size_t len_hdr;
  uint8_t* ind_msg; /* owned */
  size_t len_msg;
  uint8_t* call_process_id; /* owned; empty when absent */
  size_t len_cpid;
} sm_ind_data_t;

typedef struct {
  uint8_t* ctrl_hdr; /* owned */
  size_t len_hdr;
  uint8_t* ctrl_msg; /* owned */
  size_t len_msg;
} sm_ctrl_req_data_t;

typedef struct {
  uint8_t* ctrl_out; /* owned; empty when the control has no outcome */
  size_t len_out;
} sm_ctrl_out_data_t;

typedef struct {
  ran_function_t rf;    /* owned in place: its def buffer, oid record and oid buffer */
  uint8_t* ran_fun_def; /* owned */
  size_t len_rfd;
} sm_e2_setup_data_t;

typedef struct {
  uint8_t* ran_fun_def; /* owned */
  size_t len_rfd;
} sm_ric_service_update_data_t;

/* Releases action_def, then event_trigger. */
void free_sm_subs_data(sm_subs_data_t* data);

/* Releases ind_hdr, ind_msg, then call_process_id. */
void free_sm_ind_data(sm_ind_data_t* data);

/* Releases ctrl_hdr, then ctrl_msg. */
void free_sm_ctrl_req_data(sm_ctrl_req_data_t* data);

/* Releases ctrl_out. A non-zero len_out requires a buffer; a buffer with
 * len_out 0 is released too rather than leaked. */
void free_sm_ctrl_out_data(sm_ctrl_out_data_t* data);

/* Releases ran_fun_def, then everything rf owns. */
void free_sm_e2_setup(sm_e2_setup_data_t* data);

/* Releases ran_fun_def. */
void free_sm_ric_service_update(sm_ric_service_update_data_t* data);

#ifdef __cplusplus
}
#endif

#endif
