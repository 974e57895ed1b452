#include "e2/session/agent_session.h"

namespace e2sess {

agent_session::agent_session(agent_config cfg) : cfg_(std::move(cfg)) {}

void agent_session::start(int64_t, agent_output&) {}
void agent_session::on_pdu(e2ap::pdu const&, int64_t, agent_output&) {}
void agent_session::on_decoded(e2ap::decode_result const&, int64_t, agent_output&) {}
void agent_session::on_timer(int64_t, agent_output&, bool) {}
int64_t agent_session::deadline() const { return no_deadline; }
int64_t agent_session::period_ms() const { return 0; }

}  // namespace e2sess
