/*
 * Releases, copies and compares the packet-statistics records, doing real work only for the
 * indication header, message, call process id and the indication data that joins them. The
 * indication data functions delegate to the per-part ones, so ownership of the bearer array is
 * decided in the message functions alone. Copies are deep: source and copy are released
 * separately. Running out of memory ends in a failed check, so no caller receives a partial copy.
 * The remaining families are stubs that check their pointers and stop.
 */
#include "sm/pkt_sm/ie/pkt_data_ie.h"

#include <stdlib.h>
#include <string.h>

#include "util/sm_check.h"

namespace {

// Field by field, never memcmp: the two padding bytes of a record hold
// whatever the producer left there and take no part in equality.
bool eq_radio_bearer_stats(pkt_radio_bearer_stats_t const& a, pkt_radio_bearer_stats_t const& b)
{
// Each listed field expands to its own early return, so the first difference ends the comparison.
// A field added to the record but not to the list would be silently left out of equality.
#define PKT_EQ_FIELD(type, name) \
  if (a.name != b.name) return false;
  PKT_RADIO_BEARER_STATS_FIELDS(PKT_EQ_FIELD)
#undef PKT_EQ_FIELD
  return true;
}

}  // namespace

// --- Event trigger: not supported --------------------------------------------

extern "C" void free_pkt_event_trigger(pkt_event_trigger_t* src)
{
  SM_CHECK(src != NULL);
  SM_NOT_IMPLEMENTED();
}

extern "C" pkt_event_trigger_t cp_pkt_event_trigger(pkt_event_trigger_t* src)
{
  SM_CHECK(src != NULL);
  // There is no return statement after this, here and in the other non-void stubs, so the macro
  // must not come back.
  SM_NOT_IMPLEMENTED();
}

extern "C" bool eq_pkt_event_trigger(pkt_event_trigger_t* m0, pkt_event_trigger_t* m1)
{
  SM_CHECK(m0 != NULL);
  SM_CHECK(m1 != NULL);
  SM_NOT_IMPLEMENTED();
}

// --- Action definition: not supported ----------------------------------------

extern "C" void free_pkt_action_def(pkt_action_def_t* src)
{
  SM_CHECK(src != NULL);
  SM_NOT_IMPLEMENTED();
}

extern "C" pkt_action_def_t cp_pkt_action_def(pkt_action_def_t* src)
{
  SM_CHECK(src != NULL);
  SM_NOT_IMPLEMENTED();
}

extern "C" bool eq_pkt_action_def(pkt_action_def_t* m0, pkt_action_def_t* m1)
{
  SM_CHECK(m0 != NULL);
  SM_CHECK(m1 != NULL);
  SM_NOT_IMPLEMENTED();
}

// --- Indication header --------------------------------------------------------

extern "C" void free_pkt_ind_hdr(pkt_ind_hdr_t* src)
{
  SM_CHECK(src != NULL);
  // Owns nothing.
}

extern "C" pkt_ind_hdr_t cp_pkt_ind_hdr(pkt_ind_hdr_t const* src)
{
  SM_CHECK(src != NULL);
  return *src;
}

extern "C" bool eq_pkt_ind_hdr(pkt_ind_hdr_t* m0, pkt_ind_hdr_t* m1)
{
  SM_CHECK(m0 != 0);
  SM_CHECK(m1 != 0);
  return m0->dummy == m1->dummy;
}

// --- Indication message -------------------------------------------------------

extern "C" void free_pkt_ind_msg(pkt_ind_msg_t* src)
{
  SM_CHECK(src != NULL);
  // With len 0, rb may hold anything (a zero-filled record holds NULL) and is
  // not ours to free.
  if (src->len == 0) return;
  // A non-zero len promises an array. After the free both members still describe it, so releasing
  // the same record again would be a double free.
  SM_CHECK(src->rb != NULL);
  free(src->rb);
}

extern "C" pkt_ind_msg_t cp_pkt_ind_msg(pkt_ind_msg_t const* src)
{
  SM_CHECK(src != NULL);

  // Zero-filling makes rb NULL in the copy of an empty message, whatever the source's rb holds.
  pkt_ind_msg_t dst = {};
  dst.len = src->len;
  dst.tstamp = src->tstamp;
  if (src->len > 0) {
    // calloc refuses a product that overflows. With a 32-bit size_t, 2^25 records of 128 bytes
    // make 2^32, which would wrap to 0 in a plain multiplication; here the result is NULL and the
    // check stops before the memcpy.
    dst.rb = static_cast<pkt_radio_bearer_stats_t*>(calloc(src->len, sizeof(pkt_radio_bearer_stats_t)));
    SM_CHECK_MSG(dst.rb != NULL, "memory exhausted");
    // Takes whole records, padding included: 3 bearers move 384 bytes. The source's rb must point
    // to at least len records.
    memcpy(dst.rb, src->rb, src->len * sizeof(pkt_radio_bearer_stats_t));
  }
  return dst;
}

extern "C" bool eq_pkt_ind_msg(pkt_ind_msg_t* m0, pkt_ind_msg_t* m1)
{
  SM_CHECK(m0 != NULL);
  SM_CHECK(m1 != NULL);
  if (m0->tstamp != m1->tstamp) return false;
  // Must come before the loop, which indexes both arrays up to m0's len. Two empty messages never
  // have their rb read.
  if (m0->len != m1->len) return false;
  for (uint32_t i = 0; i < m0->len; ++i) {
    if (!eq_radio_bearer_stats(m0->rb[i], m1->rb[i])) return false;
  }
  return true;
}

// --- Call process id ----------------------------------------------------------

extern "C" void free_pkt_call_proc_id(pkt_call_proc_id_t* src) { free(src); }

extern "C" pkt_call_proc_id_t cp_pkt_call_proc_id(pkt_call_proc_id_t* src)
{
  SM_CHECK(src != NULL);
  return *src;
}

extern "C" bool eq_pkt_call_proc_id(pkt_call_proc_id_t* m0, pkt_call_proc_id_t* m1)
{
  // Two NULLs are equal; a NULL and an object are not.
  if (m0 == nullptr || m1 == nullptr) return m0 == m1;
  return m0->dummy == m1->dummy;
}

// --- Control header, message, outcome, RAN function definition: not supported

extern "C" void free_pkt_ctrl_hdr(pkt_ctrl_hdr_t* src)
{
  SM_CHECK(src != NULL);
  SM_NOT_IMPLEMENTED();
}

extern "C" pkt_ctrl_hdr_t cp_pkt_ctrl_hdr(pkt_ctrl_hdr_t* src)
{
  SM_CHECK(src != NULL);
  SM_NOT_IMPLEMENTED();
}

extern "C" bool eq_pkt_ctrl_hdr(pkt_ctrl_hdr_t* m0, pkt_ctrl_hdr_t* m1)
{
  SM_CHECK(m0 != NULL);
  SM_CHECK(m1 != NULL);
  SM_NOT_IMPLEMENTED();
}

extern "C" void free_pkt_ctrl_msg(pkt_ctrl_msg_t* src)
{
  SM_CHECK(src != NULL);
  SM_NOT_IMPLEMENTED();
}

extern "C" pkt_ctrl_msg_t cp_pkt_ctrl_msg(pkt_ctrl_msg_t* src)
{
  SM_CHECK(src != NULL);
  SM_NOT_IMPLEMENTED();
}

extern "C" bool eq_pkt_ctrl_msg(pkt_ctrl_msg_t* m0, pkt_ctrl_msg_t* m1)
{
  SM_CHECK(m0 != NULL);
  SM_CHECK(m1 != NULL);
  SM_NOT_IMPLEMENTED();
}

extern "C" void free_pkt_ctrl_out(pkt_ctrl_out_t* src)
{
  SM_CHECK(src != NULL);
  SM_NOT_IMPLEMENTED();
}

extern "C" pkt_ctrl_out_t cp_pkt_ctrl_out(pkt_ctrl_out_t* src)
{
  SM_CHECK(src != NULL);
  SM_NOT_IMPLEMENTED();
}

extern "C" bool eq_pkt_ctrl_out(pkt_ctrl_out_t* m0, pkt_ctrl_out_t* m1)
{
  SM_CHECK(m0 != NULL);
  SM_CHECK(m1 != NULL);
  SM_NOT_IMPLEMENTED();
}

extern "C" void free_pkt_func_def(pkt_func_def_t* src)
{
  SM_CHECK(src != NULL);
  SM_NOT_IMPLEMENTED();
}

extern "C" pkt_func_def_t cp_pkt_func_def(pkt_func_def_t* src)
{
  SM_CHECK(src != NULL);
  SM_NOT_IMPLEMENTED();
}

extern "C" bool eq_pkt_func_def(pkt_func_def_t* m0, pkt_func_def_t* m1)
{
  SM_CHECK(m0 != NULL);
  SM_CHECK(m1 != NULL);
  SM_NOT_IMPLEMENTED();
}

// --- Indication data ----------------------------------------------------------

extern "C" void free_pkt_ind_data(pkt_ind_data_t* ind)
{
  SM_CHECK(ind != NULL);
  free_pkt_ind_hdr(&ind->hdr);
  free_pkt_ind_msg(&ind->msg);
  // May be NULL, which free accepts. The ind record itself stays with the caller.
  free_pkt_call_proc_id(ind->proc_id);
}

extern "C" pkt_ind_data_t cp_pkt_ind_data(pkt_ind_data_t const* src)
{
  SM_CHECK(src != NULL);

  // Leaves proc_id NULL when the source has none.
  pkt_ind_data_t dst = {};
  dst.hdr = cp_pkt_ind_hdr(&src->hdr);
  dst.msg = cp_pkt_ind_msg(&src->msg);
  if (src->proc_id != nullptr) {
    // Must come from malloc, since free_pkt_call_proc_id hands the object to free.
    dst.proc_id = static_cast<pkt_call_proc_id_t*>(malloc(sizeof(pkt_call_proc_id_t)));
    SM_CHECK_MSG(dst.proc_id != NULL, "Memory exhausted");
    *dst.proc_id = cp_pkt_call_proc_id(src->proc_id);
  }
  return dst;
}
