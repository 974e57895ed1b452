/*
 * Turns a command line, and the config files it names, into calls of the apply function of the
 * matching rows in a caller-supplied table, and prints the help from that same table. Arguments
 * are handled from left to right and a config file is worked through at the place where --config
 * stands, so later settings act after earlier ones. Both sources share one step that checks for a
 * value, applies the row and records its name. The first error ends parsing with a message, but
 * rows applied before it stay applied.
 */
#include "common/options.h"

#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace pkt_common {

bool parse_u64(char const* s, uint64_t lo, uint64_t hi, uint64_t* out)
{
  // strtoull by itself skips leading blanks and accepts a sign, turning "-1" into a huge number.
  // Asking for a digit first rules out both, and the empty string as well.
  if (s == nullptr || s[0] < '0' || s[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long const v = strtoull(s, &end, 10);
  // Overflow shows in errno, which is why it is cleared before the call, and trailing text such as
  // the "x" of "12x" shows in end. On failure *out keeps its old value.
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool given_options::has(std::string_view name) const
{
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

void given_options::add(std::string_view name)
{
  if (!has(name)) names_.emplace_back(name);
}

namespace {

constexpr char kHint[] = " (try --help)";

option_row const* find_row(std::span<option_row const> rows, std::string_view name)
{
  for (auto const& r : rows)
    if (name == r.name) return &r;
  return nullptr;
}

// One option with its value (nullptr: none given) applied; where names the
// place in front of the message ("" on the command line, "FILE:LINE: " in a
// config file).
bool apply_one(option_row const& row, char const* value, std::string const& where, std::string* err,
               given_options* given)
{
  std::string const name = row.name;
  // A null row.value marks an option that takes no value, so both mismatches are refused before
  // apply runs.
  if (row.value != nullptr && value == nullptr) {
    *err = where + "--" + name + " needs a value" + kHint;
    return false;
  }
  if (row.value == nullptr && value != nullptr) {
    *err = where + "--" + name + " takes no value" + kHint;
    return false;
  }
  std::string why;
  if (!row.apply(value, &why)) {
    *err = where + "bad --" + name + (value != nullptr ? " '" + std::string(value) + "'" : std::string()) +
           (why.empty() ? std::string() : ": " + why) + kHint;
    return false;
  }
  if (given != nullptr) given->add(name);
  return true;
}

std::string_view trim(std::string_view s)
{
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool apply_config(std::span<option_row const> rows, char const* path, std::string* err, given_options* given)
{
  FILE* f = fopen(path, "rb");
  if (f == nullptr) {
    *err = std::string("--config ") + path + ": " + strerror(errno);
    return false;
  }
  // One byte above the limit is enough to tell a file of exactly kMaxConfigBytes, which passes,
  // from a larger one.
  std::string text(kMaxConfigBytes + 1, '\0');
  size_t const n = fread(text.data(), 1, text.size(), f);
  bool const read_error = ferror(f) != 0;
  fclose(f);
  if (read_error || n > kMaxConfigBytes) {
    *err = std::string("--config ") + path + (read_error ? ": cannot read the file" : ": larger than 64 KiB");
    return false;
  }
  text.resize(n);
  // The views below point into text, so it must not change while the loop runs.
  std::string_view rest = text;
  for (int line_no = 1; !rest.empty(); ++line_no) {
    size_t const nl = rest.find('\n');
    std::string_view const line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // A # starts a comment only at the front of a line; further on it belongs to the value.
    if (line.empty() || line.front() == '#') continue;
    std::string const where = std::string(path) + ":" + std::to_string(line_no) + ": ";
    // "--port = 80" is cut at the first blank: the name becomes "port", the rest trims to "= 80",
    // and dropping the equals sign leaves "80". "port=80" and "port 80" end up the same.
    size_t const cut = line.find_first_of(" \t=");
    std::string_view name = line.substr(0, cut);
    if (name.substr(0, 2) == "--") name.remove_prefix(2);
    option_row const* row = find_row(rows, name);
    if (row == nullptr) {
      *err = where + "unknown option '" + std::string(name) + "'" + kHint;
      return false;
    }
    std::string value;
    bool has_value = false;
    if (cut != std::string_view::npos) {
      std::string_view v = trim(line.substr(cut));
      if (!v.empty() && v.front() == '=') v = trim(v.substr(1));
      value = std::string(v);
      // After "name=" a row that takes a value gets the empty string, while one that takes none is
      // treated as given without a value.
      has_value = row->value != nullptr || !value.empty();
    }
    if (!apply_one(*row, has_value ? value.c_str() : nullptr, where, err, given)) return false;
  }
  return true;
}

}  // namespace

parse_outcome parse_options(std::span<option_row const> rows, int argc, char** argv, std::string* err,
                            given_options* given)
{
  // Help is looked for in a pass of its own, so it wins before any option is applied or file
  // opened, even where -h stands as another option's value.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return parse_outcome::help;
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // The size test also refuses a bare "--".
    if (arg.size() < 3 || arg.substr(0, 2) != "--") {
      *err = "unexpected argument '" + std::string(arg) + "'" + kHint;
      return parse_outcome::bad;
    }
    arg.remove_prefix(2);
    std::string_view name = arg;
    std::string inline_value;
    size_t const eq = arg.find('=');
    if (eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inline_value = std::string(arg.substr(eq + 1));
    }
    // value may point into inline_value, which lives for this iteration only, so an apply function
    // must copy what it wants to keep.
    char const* value = eq != std::string_view::npos ? inline_value.c_str() : nullptr;
    if (name == "config") {
      if (value == nullptr && i + 1 < argc) value = argv[++i];
      if (value == nullptr) {
        *err = std::string("--config needs a value") + kHint;
        return parse_outcome::bad;
      }
      if (!apply_config(rows, value, err, given)) return parse_outcome::bad;
      continue;
    }
    option_row const* row = find_row(rows, name);
    if (row == nullptr) {
      *err = "unknown option '--" + std::string(name) + "'" + kHint;
      return parse_outcome::bad;
    }
    // The next argument is consumed whatever it looks like: for a row with a value, "--a --b"
    // gives a the value "--b".
    if (row->value != nullptr && value == nullptr && i + 1 < argc) value = argv[++i];
    if (!apply_one(*row, value, "", err, given)) return parse_outcome::bad;
  }
  return parse_outcome::run;
}

void print_help(FILE* to, char const* usage, std::span<option_row const> rows, char const* epilog)
{
  fprintf(to, "%s", usage);
  auto line = [to](std::string const& left, std::string const& help) {
    // Up to 25 characters leave at least one space before the help column; anything longer moves
    // the help to the next line, indented by 26.
    if (left.size() < 26)
      fprintf(to, "%-26s%s\n", left.c_str(), help.c_str());
    else
      fprintf(to, "%s\n%-26s%s\n", left.c_str(), "", help.c_str());
  };
  for (auto const& r : rows) {
    std::string left = std::string("  --") + r.name;
    if (r.value != nullptr) left += std::string(" ") + r.value;
    std::string help = r.help;
    if (r.shown_default != nullptr) help += std::string(" (default ") + r.shown_default + ")";
    line(left, help);
  }
  line("  --config FILE", "options from FILE, one a line (\"name value\", # comments); later arguments override it");
  line("  -h, --help", "this text");
  if (epilog != nullptr) fprintf(to, "%s", epilog);
}

}  // namespace pkt_common
