// Options tables: parsing into settings, the faults, --help from the table.

#include "common/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace pkt_common;

// The zero in count lies outside the 1 to 100 that its row accepts, so a 0 after parsing means
// that the option stored nothing.
struct settings {
  uint64_t count = 0;
  std::string name = "x";
  bool quiet = false;
};

// The handlers keep the pointer, so the settings must outlive the rows. A handler returns false to
// refuse a value.
std::vector<option_row> rows_for(settings* s)
{
  // A null second field marks an option that takes no value, as for quiet; the third is the
  // default that the help text shows.
  return {
      {"count", "K", nullptr, "how many", [s](char const* v, std::string*) { return parse_u64(v, 1, 100, &s->count); }},
      {"name", "TEXT", "x", "a name",
       [s](char const* v, std::string* why) {
         // The text put in *why ends the fault line, as in "bad --name '': empty". The count
         // handler leaves it alone, so its fault stops after the value.
         if (v[0] == '\0') {
           *why = "empty";
           return false;
         }
         s->name = v;
         return true;
       }},
      {"quiet", nullptr, nullptr, "say less", [s](char const*, std::string*) { return s->quiet = true; }},
  };
}

TEST(Options, ArgumentsIntoSettingsAndOneLineFaults)
{
  // err is a part of the expected message, not the whole. The settings columns matter only where
  // the outcome is run; elsewhere they are fillers.
  struct options_case {
    std::vector<std::string> args;
    parse_outcome outcome;
    uint64_t count;
    std::string name;
    bool quiet;
    char const* err;
  };
  options_case const cases[] = {
      {{}, parse_outcome::run, 0, "x", false, ""},
      {{"--count", "7", "--name=a b", "--quiet"}, parse_outcome::run, 7, "a b", true, ""},
      {{"--count", "7", "--count", "9"}, parse_outcome::run, 9, "x", false, ""},
      {{"--help", "--bogus"}, parse_outcome::help, 0, "x", false, ""},
      {{"--bogus", "-h"}, parse_outcome::help, 0, "x", false, ""},
      {{"--count", "0"}, parse_outcome::bad, 0, "x", false, "bad --count '0' (try --help)"},
      {{"--count", "-1"}, parse_outcome::bad, 0, "x", false, "bad --count '-1'"},
      {{"--count", "1x"}, parse_outcome::bad, 0, "x", false, "bad --count '1x'"},
      {{"--count"}, parse_outcome::bad, 0, "x", false, "--count needs a value"},
      {{"--name", ""}, parse_outcome::bad, 0, "x", false, "bad --name '': empty"},
      {{"--quiet=1"}, parse_outcome::bad, 0, "x", false, "--quiet takes no value"},
      {{"--bogus"}, parse_outcome::bad, 0, "x", false, "unknown option '--bogus'"},
      {{"stray"}, parse_outcome::bad, 0, "x", false, "unexpected argument 'stray'"},
  };
  for (auto const& c : cases) {
    std::string joined;
    for (auto const& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    settings s;
    auto const rows = rows_for(&s);
    std::vector<std::string> storage = c.args;
    // The program name goes in before any pointer is taken: an insert moves the strings, and
    // pointers gathered earlier would dangle.
    storage.insert(storage.begin(), "prog");
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    std::string err;
    EXPECT_EQ(parse_options(rows, static_cast<int>(argv.size()), argv.data(), &err), c.outcome);
    // An empty c.err is found in any string, so the run and help rows do not check the message at
    // all.
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    if (c.outcome == parse_outcome::run) {
      EXPECT_EQ(s.count, c.count);
      EXPECT_EQ(s.name, c.name);
      EXPECT_EQ(s.quiet, c.quiet);
    }
  }
}

// --config FILE: the file's lines are options at the place of --config, so
// that what follows on the command line overrides them; its faults name the
// file and the line.
TEST(Options, ConfigFileLinesAreOptionsWhereTheFileIsNamed)
{
  // mkdtemp writes the final name over the X characters, so this must be a writable array, and dir
  // is copied from it only afterwards.
  char tmpl[] = "/tmp/pkt_options_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string const dir = tmpl;
  auto file = [&](char const* name, char const* text) {
    std::string const p = dir + "/" + name;
    FILE* f = fopen(p.c_str(), "w");
    fputs(text, f);
    fclose(f);
    return p;
  };
  // One file holds each accepted form: a comment, a blank line, outer spaces, an equals sign with
  // spaces, a CRLF ending and leading dashes. The expected name "a b" shows that neither the
  // spaces around the sign nor the carriage return stay in the value.
  std::string const good = file("good.conf", "# a comment\n\n  count 7  \nname = a b\r\n--quiet\n");
  std::string const unknown = file("unknown.conf", "count 7\nbogus 1\n");
  std::string const flag = file("flag.conf", "quiet yes\n");
  std::string const valueless = file("valueless.conf", "count\n");
  std::string const bad = file("bad.conf", "\n\ncount 0\n");
  std::string const nested = file("nested.conf", "config other.conf\n");
  struct config_case {
    std::vector<std::string> args;
    parse_outcome outcome;
    uint64_t count;
    std::string name;
    std::string err;
  };
  // The second and third rows differ only in order: --count 9 after the file gives 9, before it
  // the file's 7 wins.
  config_case const cases[] = {
      {{"--config", good}, parse_outcome::run, 7, "a b", ""},
      {{"--config=" + good, "--count", "9"}, parse_outcome::run, 9, "a b", ""},
      {{"--count", "9", "--config", good}, parse_outcome::run, 7, "a b", ""},
      {{"--config", unknown}, parse_outcome::bad, 0, "", unknown + ":2: unknown option 'bogus'"},
      {{"--config", flag}, parse_outcome::bad, 0, "", flag + ":1: --quiet takes no value"},
      {{"--config", valueless}, parse_outcome::bad, 0, "", valueless + ":1: --count needs a value"},
      {{"--config", bad}, parse_outcome::bad, 0, "", bad + ":3: bad --count '0'"},
      {{"--config", nested}, parse_outcome::bad, 0, "", nested + ":1: unknown option 'config'"},
      {{"--config", dir + "/none.conf"}, parse_outcome::bad, 0, "", "--config " + dir + "/none.conf: No such file"},
      {{"--config"}, parse_outcome::bad, 0, "", "--config needs a value"},
  };
  for (auto const& c : cases) {
    std::string joined;
    for (auto const& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    settings s;
    auto const rows = rows_for(&s);
    std::vector<std::string> storage = c.args;
    storage.insert(storage.begin(), "prog");
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    std::string err;
    given_options given;
    EXPECT_EQ(parse_options(rows, static_cast<int>(argv.size()), argv.data(), &err, &given), c.outcome);
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    if (c.outcome == parse_outcome::run) {
      EXPECT_EQ(s.count, c.count);
      EXPECT_EQ(s.name, c.name);
      // Each run row reads good.conf, which sets quiet, so the table needs no column for it.
      EXPECT_TRUE(s.quiet);
      EXPECT_TRUE(given.has("count") && given.has("name") && given.has("quiet"));
      // Options that came from the file count as given, but the --config that named it does not.
      EXPECT_FALSE(given.has("config"));
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(Options, HelpListsEveryRowWithItsDefault)
{
  settings s;
  auto const rows = rows_for(&s);
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  print_help(f, "usage: prog [options]\n", rows);
  // The stream's buffer and length are settled by the close, so text is read only after it; the
  // buffer is then the caller's to free.
  fclose(f);
  std::string const help(text, len);
  free(text);
  EXPECT_EQ(help.rfind("usage: prog [options]\n", 0), 0u);
  // rows_for has no row for --config or --help, so print_help has to add these two itself.
  for (char const* want : {"--count K", "--name TEXT", "a name (default x)", "--quiet", "--config FILE", "-h, --help"})
    EXPECT_NE(help.find(want), std::string::npos) << want << " in\n" << help;
}

}  // namespace
