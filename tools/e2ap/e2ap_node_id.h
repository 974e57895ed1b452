#ifndef PKT_SM_E2AP_NODE_ID_H
#define PKT_SM_E2AP_NODE_ID_H

/*
 * The one text form of a node's GlobalE2node-ID, used wherever a node is
 * named (database, logs, live view, certificates, URLs, metric labels):
 *
 *   gnb-MCC-MNC-ID[.LEN]
 *
 * MCC three digits, MNC two or three digits as the PLMN's BCD says, ID the
 * gNB-ID in decimal without leading zeros, ".LEN" only when the gNB-ID is
 * not 32 bits long. Examples: gnb-001-01-3584, gnb-208-93-1.22,
 * gnb-310-410-4294967295. The other node types name their own id the same
 * way after their own prefix: engnb- (the en-gNB's gNB-ID), ngenb- and enb-
 * (the eNB-ID, whose length always follows, as it names the alternative:
 * .20 macro, .18 short macro, .21 long macro, .28 home), e.g.
 * enb-001-01-703710.20. The optional ids (CU-UP, DU, an ng-eNB's eNB, a
 * gNB's en-gNB) are not part of the name. The text uses only [a-z0-9.-], so it is safe in a URL path, a file
 * name, a certificate subject and a Prometheus label.
 *
 * parse_node_id accepts exactly what node_id_text produces: one text per id
 * and one id per text.
 */

#include <optional>
#include <string>
#include <string_view>

#include "e2ap_msg.h"

namespace e2ap {

// Empty when the id has no text form: a PLMN whose octets are not BCD, an
// id out of its range or length. A caller that names
// nodes refuses such a node.
std::string node_id_text(global_e2node_id const& id);
std::optional<global_e2node_id> parse_node_id(std::string_view text);

// "MCC-MNC", e.g. "001-01" or "310-410".
std::string plmn_text(plmn_id const& p);
// "MCC-MNC" or "MCCMNC" (five digits: two-digit MNC; six: three-digit).
std::optional<plmn_id> parse_plmn(std::string_view text);
// Digits of a PLMN; false when the octets are not BCD of that shape.
bool plmn_digits(plmn_id const& p, std::string& mcc, std::string& mnc);

}  // namespace e2ap

#endif
