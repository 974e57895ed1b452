/*
 * Parses a command line against a table of rows and prints the same table as help. parse_options()
 * works left to right and calls a row's apply as soon as its option is read, so options before a
 * bad argument or --help have already taken effect. parse_u64() is a strict number reader that
 * leaves *out alone unless it succeeds.
 */
#include "e2/options.h"

#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace e2io {

bool parse_u64(char const* s, uint64_t lo, uint64_t hi, uint64_t* out)
{
  // strtoull would skip blanks and accept a sign, turning "-1" into a huge number, so the first
  // character must be a digit.
  if (s == nullptr || s[0] < '0' || s[0] > '9') return false;
  char* end = nullptr;
  // strtoull reports overflow through errno but does not clear it on success.
  errno = 0;
  unsigned long long const v = strtoull(s, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

parse_outcome parse_options(std::span<option_row const> rows, int argc, char** argv, std::string* err)
{
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help") return parse_outcome::help;
    if (arg.size() < 3 || arg.substr(0, 2) != "--") {
      *err = "unexpected argument '" + std::string(arg) + "' (try --help)";
      return parse_outcome::bad;
    }
    arg.remove_prefix(2);
    std::string_view name = arg;
    char const* value = nullptr;
    std::string inline_value;
    size_t const eq = arg.find('=');
    // Only the first '=' splits: --a=b=c gives name a and value b=c, and --a= gives an empty
    // value.
    if (eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inline_value = std::string(arg.substr(eq + 1));
    }
    option_row const* row = nullptr;
    for (auto const& r : rows)
      if (name == r.name) row = &r;
    if (row == nullptr) {
      *err = "unknown option '--" + std::string(name) + "' (try --help)";
      return parse_outcome::bad;
    }
    if (row->value != nullptr) {
      if (eq != std::string_view::npos) value = inline_value.c_str();
      else if (i + 1 < argc) value = argv[++i];
      else {
        *err = "--" + std::string(name) + " needs a value (try --help)";
        return parse_outcome::bad;
      }
    } else if (eq != std::string_view::npos) {
      *err = "--" + std::string(name) + " takes no value (try --help)";
      return parse_outcome::bad;
    }
    std::string why;
    // value may point into inline_value, which dies with this iteration, so apply must copy what
    // it keeps.
    if (!row->apply(value, &why)) {
      *err = "bad --" + std::string(name) + (value != nullptr ? " '" + std::string(value) + "'" : std::string()) +
             (why.empty() ? std::string() : ": " + why) + " (try --help)";
      return parse_outcome::bad;
    }
  }
  return parse_outcome::run;
}

void print_help(FILE* to, char const* usage, std::span<option_row const> rows)
{
  fprintf(to, "%s", usage);
  for (auto const& r : rows) {
    std::string left = std::string("  --") + r.name;
    if (r.value != nullptr) left += std::string(" ") + r.value;
    std::string help = r.help;
    if (r.shown_default != nullptr) help += std::string(" (default ") + r.shown_default + ")";
    if (left.size() < 26) fprintf(to, "%-26s%s\n", left.c_str(), help.c_str());
    else fprintf(to, "%s\n%-26s%s\n", left.c_str(), "", help.c_str());
  }
  fprintf(to, "  --help                  this text\n");
}

}  // namespace e2io
