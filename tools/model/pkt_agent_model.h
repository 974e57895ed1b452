#ifndef PKT_SM_MODEL_PKT_AGENT_MODEL_H
#define PKT_SM_MODEL_PKT_AGENT_MODEL_H

/*
 * The PKT model on the agent: the plug-in's agent face behind
 * e2sm::agent_model. The face is borrowed and must outlive this object; its
 * RAN callbacks are the host's (the face calls them from report() and
 * control()).
 *
 * control() checks the request with the model's own decoders before the
 * face sees it: the face answers an empty outcome both when it takes a
 * control and when it refuses one, so a refusal must be seen here to be
 * answered as one.
 */

#include "model/model.h"
#include "sm/sm_agent.h"

namespace e2sm {

class pkt_agent_model final : public agent_model {
 public:
  explicit pkt_agent_model(sm_agent_t const* face) : face_(face) {}

  uint16_t ran_function_id() const override { return face_->ran_func_id; }
  function_definition setup() const override;
  std::optional<int64_t> period_ms(bytes const& trigger, bytes const* action_definition) const override;
  indication_bytes report() override;
  control_result control(bytes const& header, bytes const& message) override;

 private:
  sm_agent_t const* face_;
};

}  // namespace e2sm

#endif
