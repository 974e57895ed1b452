#ifndef SM_STATIC_ASSERT_H
#define SM_STATIC_ASSERT_H

/* Layout facts of the host-boundary records, checked by whichever compiler
 * reads the header: a host built in C checks the same facts as the plug-in. */
#ifdef __cplusplus
#define SM_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define SM_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#endif
