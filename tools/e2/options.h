#ifndef PKT_SM_E2_OPTIONS_H
#define PKT_SM_E2_OPTIONS_H

/*
 * One table of options per program: each row names an option, its value,
 * its default as shown, its help text and what it sets. The same table is
 * parsed once into the program's settings record and printed by --help, so
 * the two cannot drift apart.
 */

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>

namespace e2io {

struct option_row {
  char const* name;       // without the leading "--"
  char const* value;      // the value's name in --help; nullptr for a flag
  char const* shown_default;  // nullptr: none
  char const* help;
  // Sets the settings from the value (nullptr for a flag); false: the value
  // is not acceptable, and why goes to *why when there is more to say than
  // the help text.
  std::function<bool(char const* value, std::string* why)> apply;
};

enum class parse_outcome { run, help, bad };

// Parses "--name value" and "--name=value" arguments against rows; --help
// is always there. bad: *err holds one line.
parse_outcome parse_options(std::span<option_row const> rows, int argc, char** argv, std::string* err);
void print_help(FILE* to, char const* usage, std::span<option_row const> rows);

// A whole decimal number in [lo, hi], nothing before or after it.
bool parse_u64(char const* s, uint64_t lo, uint64_t hi, uint64_t* out);

}  // namespace e2io

#endif
