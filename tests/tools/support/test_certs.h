#ifndef PKT_SM_TEST_CERTS_H
#define PKT_SM_TEST_CERTS_H

// Certificates for tests, made by deploy/make-certs into the test's scratch
// directory: the same script an operator runs, so the tests check it too.

#include <initializer_list>
#include <string>
#include <vector>

#include "tools/support/deploy_support.h"

#ifndef PKT_SM_MAKE_CERTS
#error "PKT_SM_MAKE_CERTS: the path of deploy/make-certs"
#endif

namespace deploy {

// Runs make-certs DIR ARGS...; true when it exited 0 within the bound.
inline bool make_certs(std::string const& dir, std::initializer_list<std::string> args, std::string const& log_dir)
{
  std::vector<std::string> argv{"/bin/bash", PKT_SM_MAKE_CERTS, dir};
  argv.insert(argv.end(), args.begin(), args.end());
  process p(argv, log_dir + "/make-certs.out", log_dir + "/make-certs.err");
  return p.wait_exit(30000) == 0;
}

}  // namespace deploy

#endif
