#include "e2ap_node_id.h"

namespace e2ap {

std::string node_id_text(const global_e2node_id&) { return {}; }
std::optional<global_e2node_id> parse_node_id(std::string_view) { return std::nullopt; }
std::string plmn_text(const plmn_id&) { return {}; }
std::optional<plmn_id> parse_plmn(std::string_view) { return std::nullopt; }
bool plmn_digits(const plmn_id&, std::string&, std::string&) { return false; }

}  // namespace e2ap
