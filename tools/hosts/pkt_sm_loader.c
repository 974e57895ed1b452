/* readlink */
#define _POSIX_C_SOURCE 200809L

#include "pkt_sm_loader.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

bool pkt_sm_lib_open(pkt_sm_lib_t* lib, char const* path, char* err, size_t err_len)
{
  /* Cleared first, so that after a failed open dl is NULL and pkt_sm_lib_close does nothing. */
  memset(lib, 0, sizeof(*lib));
  /* RTLD_LOCAL: the plug-in's symbols never take part in the host's lookups. */
  void* dl = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (dl == NULL) {
    snprintf(err, err_len, "cannot load %s: %s", path, dlerror());
    return false;
  }
  /* dlsym returns void*; POSIX guarantees it converts to a function pointer. */
  void* agent = dlsym(dl, "make_pkt_sm_agent");
  void* ric = dlsym(dl, "make_pkt_sm_ric");
  if (agent == NULL || ric == NULL) {
    snprintf(err, err_len, "%s does not export make_pkt_sm_agent and make_pkt_sm_ric", path);
    dlclose(dl);
    return false;
  }
  lib->dl = dl;
  /* Copies the pointer's bytes, since ISO C defines no cast from void* to a function pointer. */
  memcpy(&lib->make_agent, &agent, sizeof(agent));
  memcpy(&lib->make_ric, &ric, sizeof(ric));
  return true;
}

void pkt_sm_lib_close(pkt_sm_lib_t* lib)
{
  if (lib->dl != NULL) dlclose(lib->dl);
  memset(lib, 0, sizeof(*lib));
}

bool pkt_sm_lib_beside_program(char const* rel, char* out, size_t out_len)
{
  char exe[4096];
  /* readlink writes no terminator, so one byte is held back for it. */
  ssize_t const n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  char* const slash = strrchr(exe, '/');
  if (slash == NULL) return false;
  *slash = '\0';
  int const len = snprintf(out, out_len, "%s/%s/libpkt_sm.so", exe, rel);
  /* snprintf returns the length it needed without the terminator, so len equal to out_len already
     means a cut path: "/opt/bin" with "../lib" gives 28 characters and needs 29 bytes. */
  return len > 0 && (size_t)len < out_len;
}
