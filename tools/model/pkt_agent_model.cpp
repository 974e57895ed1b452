#include "model/pkt_agent_model.h"

#include <string.h>

#include "sm/pkt_sm/dec/pkt_dec_plain.h"
#include "sm/sm_proc_data.h"

namespace e2sm {
namespace {

// The face reads the procedure records through const pointers only; their
// fields are plain uint8_t* because the same records also carry owned
// buffers the other way.
uint8_t* borrow(bytes const& b) { return b.empty() ? nullptr : const_cast<uint8_t*>(b.data()); }

bytes take(uint8_t const* p, size_t n) { return n == 0 ? bytes{} : bytes(p, p + n); }

// What the face would refuse, with its reason.
bool control_acceptable(bytes const& header, bytes const& message, char const** why)
{
  pkt_ctrl_hdr_t hdr{};
  if (!pkt_try_dec_ctrl_hdr_plain(header.size(), header.data(), &hdr, why)) return false;
  pkt_ctrl_msg_t msg{};
  if (!pkt_try_dec_ctrl_msg_plain(message.size(), message.data(), &msg, why)) return false;
  if (memchr(msg.pkt, '\0', sizeof(msg.pkt)) == nullptr) {
    *why = "control text without terminator";
    return false;
  }
  return true;
}

}  // namespace

function_definition pkt_agent_model::setup() const
{
  sm_e2_setup_data_t setup = face_->proc.on_e2_setup(face_);
  function_definition f;
  f.id = setup.rf.id;
  f.revision = setup.rf.rev;
  f.definition = take(setup.rf.def.buf, setup.rf.def.len);
  if (setup.rf.oid != nullptr && setup.rf.oid->len != 0)
    f.oid.assign(reinterpret_cast<char const*>(setup.rf.oid->buf), setup.rf.oid->len);
  else
    f.oid = face_->ran_func_name;  // the OID is mandatory on the wire; the model name stands in
  free_sm_e2_setup(&setup);
  return f;
}

std::optional<int64_t> pkt_agent_model::period_ms(bytes const& trigger, bytes const* action_definition) const
{
  sm_subs_data_t sub{};
  sub.event_trigger = borrow(trigger);
  sub.len_et = trigger.size();
  if (action_definition != nullptr) {
    sub.action_def = borrow(*action_definition);
    sub.len_ad = action_definition->size();
  }
  // This model answers no action definition object (act_def stays NULL), so
  // there is nothing of the answer to keep or release.
  subscribe_timer_t const t = face_->proc.on_subscription(face_, &sub);
  if (t.type == END_SUB_DATA_ENUM) return std::nullopt;
  return t.ms;
}

indication_bytes pkt_agent_model::report()
{
  sm_ind_data_t ind = face_->proc.on_indication(face_, nullptr);
  indication_bytes out;
  out.header = take(ind.ind_hdr, ind.len_hdr);
  out.message = take(ind.ind_msg, ind.len_msg);
  if (ind.len_cpid != 0) out.call_process_id = take(ind.call_process_id, ind.len_cpid);
  free_sm_ind_data(&ind);
  return out;
}

control_result pkt_agent_model::control(bytes const& header, bytes const& message)
{
  control_result r;
  char const* why = "refused";
  if (!control_acceptable(header, message, &why)) {
    r.why = why;
    return r;
  }
  sm_ctrl_req_data_t req{};
  req.ctrl_hdr = borrow(header);
  req.len_hdr = header.size();
  req.ctrl_msg = borrow(message);
  req.len_msg = message.size();
  sm_ctrl_out_data_t res = face_->proc.on_control(face_, &req);
  r.taken = true;
  r.outcome = take(res.ctrl_out, res.len_out);
  free_sm_ctrl_out_data(&res);
  return r;
}

}  // namespace e2sm
