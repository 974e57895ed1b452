#ifndef PKT_SM_MODEL_PKT_RIC_MODEL_H
#define PKT_SM_MODEL_PKT_RIC_MODEL_H

/*
 * The PKT model on the RIC: the plug-in's RIC face behind e2sm::ric_model.
 * The RAN function id is read from the face once, the short name is the
 * model's (the face carries its long name only); the face is borrowed and
 * must outlive this object and every indication it decoded.
 *
 * What only a PKT host asks for (a control request from the model's own
 * record) is here rather than in the interface.
 */

#include <optional>
#include <string>

#include "model/bearer_rows.h"
#include "model/model.h"
#include "sm/sm_ric.h"

namespace e2sm {

class pkt_ric_model final : public ric_model {
 public:
  explicit pkt_ric_model(sm_ric_t const* face);

  uint16_t ran_function_id() const override { return id_; }
  std::string const& short_name() const override { return short_name_; }
  std::optional<subscription_bytes> subscription(std::string const& period) const override;
  // "10_ms" -> 10, whether or not the face takes the name.
  int64_t period_ms(std::string const& period) const override;
  using ric_model::decode;
  std::unique_ptr<indication> decode(bytes const& header, bytes const& message, bytes const* call_process_id,
                                     std::unique_ptr<indication>& spare) const override;

  // A control request encoded by the face. nullopt when the text has no
  // terminator: the agent's face would refuse it, so it is not sent.
  std::optional<control_bytes> control(pkt_ctrl_req_data_t const& req) const;

 private:
  sm_ric_t const* face_;
  uint16_t id_;
  std::string short_name_;
};

}  // namespace e2sm

#endif
