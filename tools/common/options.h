#ifndef PKT_SM_COMMON_OPTIONS_H
#define PKT_SM_COMMON_OPTIONS_H

/*
 * One table of options per program: each row names an option, its value,
 * its default as shown, its help text and what it sets. The same table is
 * parsed once into the program's settings record and printed by --help, so
 * the two cannot drift apart.
 *
 * The grammar, the same in every program: "--name value", "--name=value",
 * flags by name alone; -h and --help print the help; --config FILE reads
 * options from a file at that point of the command line (one a line, the
 * name without "--", then its value after a space or '='; '#' starts a
 * comment line), so that a later argument overrides a line of the file.
 * Exit status 2 is the programs' answer to any option they cannot use.
 */

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pkt_common {

struct option_row {
  char const* name;           // without the leading "--"
  char const* value;          // the value's name in --help; nullptr for a flag
  char const* shown_default;  // nullptr: none
  char const* help;
  // Sets the settings from the value (nullptr for a flag); false: the value
  // is not acceptable, and why goes to *why when there is more to say than
  // the help text.
  std::function<bool(char const* value, std::string* why)> apply;
};

enum class parse_outcome { run, help, bad };

// The names of the options given, each once, from the command line and
// any --config file: for the word about an option that does nothing where
// it was given.
class given_options {
 public:
  bool has(std::string_view name) const;
  void add(std::string_view name);

 private:
  std::vector<std::string> names_;
};

// Parses argv against rows. bad: *err holds one line (a config file's
// faults name the file and the line).
parse_outcome parse_options(std::span<option_row const> rows, int argc, char** argv, std::string* err,
                            given_options* given = nullptr);
// usage first, then every row, --config and --help; epilog (if any) last.
void print_help(FILE* to, char const* usage, std::span<option_row const> rows, char const* epilog = nullptr);

// The largest --config file taken: a page of options, with room to spare.
inline constexpr size_t kMaxConfigBytes = 64 * 1024;

// A whole decimal number in [lo, hi], nothing before or after it.
bool parse_u64(char const* s, uint64_t lo, uint64_t hi, uint64_t* out);

}  // namespace pkt_common

#endif
