#include "model/pkt_ric_model.h"

#include <string.h>

#include <vector>

#include "sm/pkt_sm/pkt_sm_id.h"
#include "sm/sm_proc_data.h"

namespace e2sm {
namespace {

// The face reads the procedure records through const pointers only; their
// fields are plain uint8_t* because the same records also carry owned
// buffers the other way.
uint8_t* borrow(bytes const& b) { return b.empty() ? nullptr : const_cast<uint8_t*>(b.data()); }

bytes take(uint8_t const* p, size_t n) { return n == 0 ? bytes{} : bytes(p, p + n); }

// The face's record, released through the face when the object dies or is
// decoded into again. The bearer array is the one the face decoded into;
// nothing copies it.
class pkt_indication final : public indication {
 public:
  explicit pkt_indication(sm_ric_t const* face) : face_(face) { rd_.type = SM_AGENT_IF_READ_V0_END; }
  pkt_indication(pkt_indication const&) = delete;
  pkt_indication& operator=(pkt_indication const&) = delete;
  ~pkt_indication() override { release(); }

  bearer_rows rows() const override { return rd_.type == PKT_STATS_V0 ? rows_of(rd_.pkt.msg) : bearer_rows{}; }
  // The face takes a record of either type back (an empty one holds nothing).
  void release() override
  {
    face_->alloc.free_ind_data(&rd_);
    rd_ = {};
    rd_.type = SM_AGENT_IF_READ_V0_END;
  }
  void hold(sm_ag_if_rd_ind_t const& rd)
  {
    release();
    rd_ = rd;
  }

 private:
  sm_ric_t const* face_;
  sm_ag_if_rd_ind_t rd_{};
};

}  // namespace

pkt_ric_model::pkt_ric_model(sm_ric_t const* face) : face_(face), id_(face->ran_func_id), short_name_(SM_PKT_SHORT_NAME)
{
}

std::optional<subscription_bytes> pkt_ric_model::subscription(std::string const& period) const
{
  // The face takes the name through a writable pointer; it is copied so the
  // caller's stays untouched whatever the face does.
  std::vector<char> name(period.begin(), period.end());
  name.push_back('\0');
  sm_subs_data_t sub = face_->proc.on_subscription(face_, name.data());
  std::optional<subscription_bytes> out;
  if (sub.len_et != 0) {
    out.emplace();
    out->event_trigger = take(sub.event_trigger, sub.len_et);
    if (sub.len_ad != 0) out->action_definition = take(sub.action_def, sub.len_ad);
  }
  free_sm_subs_data(&sub);
  return out;
}

int64_t pkt_ric_model::period_ms(std::string const& period) const
{
  int64_t v = 0;
  size_t i = 0;
  for (; i < period.size() && period[i] >= '0' && period[i] <= '9' && v < 1000000000; ++i)
    v = v * 10 + (period[i] - '0');
  return period.compare(i, std::string::npos, "_ms") == 0 ? v : 0;
}

std::unique_ptr<indication> pkt_ric_model::decode(bytes const& header, bytes const& message,
                                                  bytes const* call_process_id,
                                                  std::unique_ptr<indication>& spare) const
{
  // The spare's old record goes back first, so that the face's allocation
  // for this one can be the block just freed (still in cache).
  if (spare != nullptr) spare->release();
  // One decode, straight from the message's buffers; the face allocates the
  // bearer array the rows point into (one block per call: its interface
  // hands out what it decoded and takes it back, and has no way to decode
  // into a caller's storage).
  sm_ind_data_t d{};
  d.ind_hdr = borrow(header);
  d.len_hdr = header.size();
  d.ind_msg = borrow(message);
  d.len_msg = message.size();
  if (call_process_id != nullptr) {
    d.call_process_id = borrow(*call_process_id);
    d.len_cpid = call_process_id->size();
  }
  sm_ag_if_rd_ind_t rd = face_->proc.on_indication(face_, &d);
  if (rd.type != PKT_STATS_V0) {
    face_->alloc.free_ind_data(&rd);
    return nullptr;
  }
  // Only this model's decode hands out spares (the interface's contract).
  std::unique_ptr<indication> out = spare != nullptr ? std::move(spare) : std::make_unique<pkt_indication>(face_);
  static_cast<pkt_indication&>(*out).hold(rd);
  return out;
}

std::optional<control_bytes> pkt_ric_model::control(pkt_ctrl_req_data_t const& req) const
{
  if (memchr(req.msg.pkt, '\0', sizeof(req.msg.pkt)) == nullptr) return std::nullopt;
  pkt_ctrl_req_data_t copy = req;
  sm_ctrl_req_data_t enc = face_->proc.on_control_req(face_, &copy);
  control_bytes out{take(enc.ctrl_hdr, enc.len_hdr), take(enc.ctrl_msg, enc.len_msg)};
  free_sm_ctrl_req_data(&enc);
  return out;
}

}  // namespace e2sm
