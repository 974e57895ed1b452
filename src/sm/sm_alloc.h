#ifndef SM_ALLOC_H
#define SM_ALLOC_H

/* Release functions a face offers for the records it hands out. Each takes a
 * pointer to one record and releases what the record holds, not the record.
 * NULL means the face offers no release for that kind (all six on the agent
 * face, whose results the host releases with the free_sm_* functions). */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  void (*free_subs_data_msg)(void* msg);
  void (*free_ind_data)(void* msg);
  void (*free_ctrl_out_data)(void* msg);
  void (*free_ctrl_req_data)(void* msg);
  void (*free_e2_setup)(void* msg);
  void (*free_ric_service_update)(void* msg);
} sm_alloc_t;

#ifdef __cplusplus
}
#endif

#endif
