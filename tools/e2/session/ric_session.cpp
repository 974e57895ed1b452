#include "e2/session/ric_session.h"

namespace e2sess {

decoded_indication::decoded_indication(decoded_indication&& o) noexcept : face_(o.face_), rd_(o.rd_) { o.face_ = nullptr; }
decoded_indication& decoded_indication::operator=(decoded_indication&& o) noexcept
{
  if (this != &o) {
    release();
    face_ = o.face_;
    rd_ = o.rd_;
    o.face_ = nullptr;
  }
  return *this;
}
decoded_indication::~decoded_indication() { release(); }
void decoded_indication::release()
{
  if (face_ != nullptr) face_->alloc.free_ind_data(&rd_);
  face_ = nullptr;
}

ric_session::ric_session(ric_config cfg, ric_host& host, int64_t) : cfg_(std::move(cfg)), host_(host) {}
void ric_session::on_pdu(e2ap::pdu const&, int64_t, ric_output&) {}
void ric_session::on_decoded(e2ap::decode_result const&, int64_t, ric_output&) {}
void ric_session::on_timer(int64_t, ric_output&) {}
int64_t ric_session::deadline() const { return no_deadline; }
uint64_t ric_session::submit_control(pkt_ctrl_req_data_t const&, int64_t, ric_output&) { return 0; }
void ric_session::reset(int64_t, ric_output&) {}
void ric_session::stop(int64_t, ric_output&) {}
void ric_session::on_connection_lost(int64_t, ric_output&) {}
bool ric_session::is_up() const { return false; }

}  // namespace e2sess
