#ifndef PKT_SM_TESTS_E2AP_INTEROP_UTIL_H
#define PKT_SM_TESTS_E2AP_INTEROP_UTIL_H

// The foreign PDUs of ../shared/e2ap-interop (beside the source tree, as CI
// lays it out): one file a PDU, line 1 its source, line 2 "# expect: ..."
// with the judged outcome, line 3 the PDU in hex. Tests using them need
// PKT_SM_SOURCE_DIR defined.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/e2ap/e2ap_test_util.h"

namespace e2ap_test {

struct interop_pdu {
  std::string file;    // the name, without the directory
  std::string expect;  // line 2 after "# expect: "
  std::vector<uint8_t> wire;
};

inline std::filesystem::path interop_dir()
{
  return std::filesystem::path(PKT_SM_SOURCE_DIR).parent_path() / "shared" / "e2ap-interop";
}

// Every .hex file, sorted by name; false with `err` set when the directory
// or a file is missing or not in the form above.
inline bool load_interop(std::vector<interop_pdu>& out, std::string& err)
{
  std::filesystem::path dir = interop_dir();
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    err = dir.string() + " is missing: the foreign PDUs must lie in shared/ beside the source tree";
    return false;
  }
  for (auto const& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".hex") continue;
    std::ifstream f(e.path());
    std::string source, expect, hexline;
    if (!std::getline(f, source) || !std::getline(f, expect) || !std::getline(f, hexline) ||
        source.rfind("# source:", 0) != 0 || expect.rfind("# expect: ", 0) != 0) {
      err = e.path().string() + ": not source / expect / hex lines";
      return false;
    }
    out.push_back({e.path().filename().string(), expect.substr(10), hex(hexline)});
  }
  if (ec) {
    err = dir.string() + ": " + ec.message();
    return false;
  }
  std::sort(out.begin(), out.end(), [](interop_pdu const& a, interop_pdu const& b) { return a.file < b.file; });
  return true;
}

}  // namespace e2ap_test

#endif
