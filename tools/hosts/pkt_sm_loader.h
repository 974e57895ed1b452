#ifndef PKT_SM_LOADER_H
#define PKT_SM_LOADER_H

/* How a host reaches the plug-in: dlopen by path, then the two constructors
 * by name. Nothing else of the library is visible to a host. */

#include <stdbool.h>
#include <stddef.h>

#include "sm/sm_agent.h"
#include "sm/sm_ric.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  void* dl; /* dlopen handle, owned; closed by pkt_sm_lib_close */
  sm_agent_t* (*make_agent)(sm_io_ag_ran_t io);
  sm_ric_t* (*make_ric)(void);
} pkt_sm_lib_t;

/* Loads the library at path and looks both constructors up. On failure
 * returns false, writes the loader's reason into err (err_len bytes, always
 * terminated) and leaves nothing open. */
bool pkt_sm_lib_open(pkt_sm_lib_t* lib, char const* path, char* err, size_t err_len);

/* The plug-in's path as seen from the running program: its own directory
 * (from /proc/self/exe, so that an installed tree works wherever it was
 * put and no build path is compiled in), then rel (the relative directory
 * from the program's to the plug-in's, e.g. "../lib/pkt-sm"), then
 * libpkt_sm.so. False when the program's path cannot be read or the result
 * does not fit in out_len bytes. */
bool pkt_sm_lib_beside_program(char const* rel, char* out, size_t out_len);

/* Closes the library. Every face made from it must have been released. */
void pkt_sm_lib_close(pkt_sm_lib_t* lib);

#ifdef __cplusplus
}
#endif

#endif
