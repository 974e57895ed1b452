#ifndef PKT_SM_ID_H
#define PKT_SM_ID_H

/* Identity of the packet-statistics model, as both faces announce it. The
 * array constants hold their terminating NUL. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PKT_SM_ID_UNUSED __attribute__((unused))

static const uint16_t SM_PKT_ID PKT_SM_ID_UNUSED = 149;
static const uint16_t SM_PKT_REV PKT_SM_ID_UNUSED = 1;
/* Model name: copied into ran_func_name, and the agent's RAN function definition bytes. */
static char const* const SM_PKT_STR PKT_SM_ID_UNUSED = "PKT_STATS_V0";
/* RAN function short name: the def of the RAN function record. */
static char const SM_PKT_SHORT_NAME[9] PKT_SM_ID_UNUSED = "E2SM-PKT";
static char const SM_PKT_OID[24] PKT_SM_ID_UNUSED = "0.0.0.0.0.0.0.0.1.149.0";
/* For people; no procedure sends it. */
static char const SM_PKT_DESCRIPTION[18] PKT_SM_ID_UNUSED = "PKT Service Model";

#ifdef __cplusplus
}
#endif

#endif
