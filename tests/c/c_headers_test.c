/* Compiled as C11 with the library's warnings: every public header of the
 * tree must be usable from a C host. */
#include "util/sm_check.h"
#include "util/byte_array.h"
#include "util/alg_ds/alg/eq_float.h"
#include "lib/ap/e2ap_types/common/e2ap_ran_function.h"
#include "sm/sm_proc_data.h"
#include "sm/sm_agent.h"
#include "sm/sm_ric.h"
#include "sm/sm_io.h"
#include "sm/sm_alloc.h"
#include "sm/agent_if/read/sm_ag_if_rd.h"
#include "sm/agent_if/write/sm_ag_if_wr.h"
#include "sm/agent_if/write/subscribe_timer.h"
#include "sm/agent_if/ans/sm_ag_if_ans.h"
#include "sm/pkt_sm/pkt_sm_id.h"
#include "sm/pkt_sm/pkt_sm_agent.h"
#include "sm/pkt_sm/pkt_sm_ric.h"
#include "sm/pkt_sm/ie/pkt_data_ie.h"
#include "sm/pkt_sm/enc/pkt_enc_plain.h"
#include "sm/pkt_sm/dec/pkt_dec_plain.h"
#include "util/alg_ds/ds/seq_container/seq_arr.h"
#include "util/alg_ds/ds/seq_container/seq_ring.h"
#include "util/alg_ds/ds/assoc_container/assoc_rb_tree.h"
#include "util/alg_ds/ds/assoc_container/bimap.h"

#include <string.h>

/* A few uses, so that the records are complete types in C too. */
int main(void)
{
  sm_io_ag_ran_t io = {0};
  sm_ag_if_rd_ind_t rd = {0};
  subscribe_timer_t timer = {0};
  byte_array_t ba = {0, NULL};
  (void)io;
  (void)timer;
  rd.type = PKT_STATS_V0;

  /* The containers' inline bodies, compiled and linked as C: a push that
   * stays inline, one that grows through the out-of-line function, a pop. */
  seq_ring_t ring;
  seq_ring_init(&ring, sizeof(uint32_t));
  for (uint32_t i = 0; i < 32; ++i) seq_ring_push_back(&ring, (uint8_t*)&i, sizeof i);
  seq_ring_erase(&ring, seq_ring_front(&ring), seq_ring_next(&ring, seq_ring_front(&ring)));
  uint32_t front;
  memcpy(&front, seq_ring_front(&ring), sizeof front);
  int const ring_ok = seq_ring_size(&ring) == 31 && ring.cap == 64 && front == 1;
  seq_ring_free(&ring, NULL);
  seq_arr_t arr;
  seq_arr_init(&arr, sizeof(uint32_t));
  for (uint32_t i = 0; i < 8; ++i) seq_arr_push_back(&arr, &i, sizeof i);
  int const arr_ok = seq_arr_size(&arr) == 8 && arr.cap == 16 && *(uint32_t*)seq_arr_at(&arr, 7) == 7;
  seq_arr_free(&arr, NULL);

  return (rd.type == 8 && SM_PKT_ID == 149 && eq_byte_array(&ba, &ba) && ring_ok && arr_ok) ? 0 : 1;
}
