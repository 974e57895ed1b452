#ifndef SM_CHECK_H
#define SM_CHECK_H

/*
 * The one check of the tree, used for every precondition and every allocation.
 *
 * It is always on: NDEBUG does not touch it, because a violated contract or an
 * exhausted heap inside a plug-in must stop the host loudly in production too.
 * On failure it writes one line
 *
 *   <file>:<line>: <function>: Assertion '<condition>' failed.[ <message>]
 *
 * to standard error and aborts. The failure path allocates nothing, so it is
 * safe to take when malloc itself has just failed.
 *
 * Input from a peer is never checked with this macro: such input is validated
 * and rejected by the code that receives it.
 */

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((noreturn, cold)) void sm_check_fail(char const* cond, char const* file, int line, char const* func,
                                                   char const* msg);

#ifdef __cplusplus
}
#endif

/* One expression, so that it is safe under a bare if/else. The condition is
 * stringified here, at the outermost level: passed on to another macro first,
 * NULL would already have become __null in C++. */
#define SM_CHECK_MSG(cond, msg) \
  (__builtin_expect(!!(cond), 1) ? (void)0 : sm_check_fail(#cond, __FILE__, __LINE__, __func__, (msg)))

#define SM_CHECK(cond) \
  (__builtin_expect(!!(cond), 1) ? (void)0 : sm_check_fail(#cond, __FILE__, __LINE__, __func__, (char const*)0))

/* For operations the model declares but does not provide; they are internal
 * and unreachable from a host, so reaching one is a programming error. */
#define SM_NOT_IMPLEMENTED() sm_check_fail("false", __FILE__, __LINE__, __func__, "Not implemented")

#endif
