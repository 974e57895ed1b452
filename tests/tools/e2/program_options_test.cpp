// The option grammar as the programs' users meet it: the same forms, exit
// status 2 and one line for every option a program cannot use, a word for
// one that does nothing where it was given, --config files, and a start
// that fails leaving no file behind.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tools/support/deploy_support.h"

namespace {

using namespace deploy;

// Upper bound in milliseconds for each wait in these tests. The polling waits also stop once the
// program has died, so a start that fails is reported by the check after the wait and does not use
// up the ten seconds.
constexpr int kWaitMs = 10000;

// The tests run the real programs, found through the PKT_SM_*_PATH macros, and read what they
// print and leave on disk. Googletest builds a new fixture for each test, so dir_ is not shared
// between tests, but the cases of one table do share it and reuse its file names.
class ProgramOptions : public ::testing::Test {
 protected:
  // The stream is a temporary that closes at the end of its statement, so the text is on disk
  // before a program is started on the returned path. Writing a name again replaces its content.
  std::string write(std::string const& name, std::string const& text)
  {
    std::string const p = dir_.path(name);
    std::ofstream(p) << text;
    return p;
  }
  bool exists(std::string const& name) const
  {
    struct stat st {};
    return stat(dir_.path(name).c_str(), &st) == 0;
  }

  scratch dir_;
};

TEST_F(ProgramOptions, EveryProgramAnswersItsCommandLineAlike)
{
  std::string const ric = PKT_SM_RIC_PATH, agent = PKT_SM_AGENT_PATH, demo = PKT_SM_WEB_DEMO_PATH;
  std::string const bad_config = write("bad.conf", "# the RIC\nquiet\nlisten-on 127.0.0.1:1\n");
  std::string const flag_value = write("flag.conf", "quiet = yes\n");
  // The directory "none" is not made, so this path can be neither read nor created. The --pcap
  // case needs that: a new name directly in dir_ could simply be created.
  std::string const none = dir_.path("none/such");
  struct option_case {
    char const* name;
    std::vector<std::string> argv;
    int status;
    char const* says;  // on standard error, or on standard output when status is 0
    size_t err_lines;  // lines on standard error
  };
  // Each text is searched for as a part of the output, so a case gives just the words that matter;
  // err_lines then bounds what else may be printed.
  option_case const cases[] = {
      {"help", {ric, "--help"}, 0, "usage: pkt-sm-ric", 0},
      {"-h", {ric, "-h"}, 0, "--config FILE", 0},
      {"agent -h", {agent, "-h"}, 0, "usage: pkt-sm-agent", 0},
      {"report -h", {ric, "report", "-h"}, 0, "usage: pkt-sm-ric report", 0},
      {"demo --help", {demo, "--help"}, 0, "usage: pkt-ric-web-demo", 0},
      {"http not an address", {ric, "--http", "foo"}, 2, "bad --http 'foo'", 1},
      {"period misspelt: no line of the plug-in's first", {ric, "--period", "10ms"}, 2, "bad --period '10ms'", 1},
      {"listen not an address", {ric, "--listen", "1.2.3.4"}, 2, "expected ADDR:PORT or PORT", 1},
      {"agent's ric not an address", {agent, "--ric", "host:port"}, 2, "bad --ric", 1},
      {"demo's http not an address", {demo, "--http", "x:y"}, 2, "bad --http", 1},
      {"demo's unknown option", {demo, "--port", "1"}, 2, "unknown option '--port'", 1},
      {"unknown option", {ric, "--bogus"}, 2, "unknown option '--bogus' (try --help)", 1},
      {"report's unknown option: a hint, not the usage",
       {ric, "report", "--bogus"},
       2,
       "unknown option '--bogus' (try pkt-sm-ric report --help)",
       1},
      {"report's bad count", {ric, "report", "--top", "x"}, 2, "--top takes a count", 1},
      {"report's --name=value", {ric, "report", "--top=x"}, 2, "--top takes a count, not 'x'", 1},
      {"report's option without its value", {ric, "report", "--node"}, 2, "missing value for '--node'", 1},
      {"report's bad time", {ric, "report", "--from", "yesterday"}, 2, "not a time", 1},
      {"ric's plug-in missing", {ric, "--lib", none}, 2, "cannot load the plug-in", 1},
      {"agent's plug-in missing", {agent, "--lib", none}, 2, "cannot load the plug-in", 1},
      {"agent's capture unopenable", {agent, "--pcap", none}, 2, "--pcap", 1},
      {"config missing", {ric, "--config", none}, 2, "No such file", 1},
      {"config with an unknown option: file and line",
       {ric, "--config", bad_config},
       2,
       "bad.conf:3: unknown option 'listen-on'",
       1},
      {"config giving a flag a value", {ric, "--config", flag_value}, 2, "flag.conf:1: --quiet takes no value", 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    process p(c.argv, dir_.path("o.out"), dir_.path("o.err"));
    // A wrong status ends the whole test, since the output checks below depend on how the program
    // exited. Those checks let the remaining cases run on.
    ASSERT_EQ(p.wait_exit(kWaitMs), c.status) << p.err();
    std::string const said = c.status == 0 ? p.out() : p.err();
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    // The exact count catches a second line beside the wanted one, which the search above would
    // let through.
    EXPECT_EQ(count_lines(p.err(), ""), c.err_lines) << p.err();
    EXPECT_EQ(p.err().find("usage:"), std::string::npos) << "a fault is a line, not the usage";
  }
}

// An option that does nothing where it was given is one word when the run
// starts, and the run goes on (until the test stops it).
TEST_F(ProgramOptions, IgnoredOptionsAreOneWordAndTheRunGoesOn)
{
  std::string const ric = PKT_SM_RIC_PATH, agent = PKT_SM_AGENT_PATH;
  std::string const token = write("token", "a-token-of-twenty-four-chars\n");
  // The mode of a file made by ofstream depends on the umask; this makes the token readable by its
  // owner alone, whatever the umask is.
  chmod(token.c_str(), 0600);
  std::string const scenario = write("s.json", "{\"population\": 2}");
  // The agents connect nowhere: they retry until stopped.
  std::string const nowhere = "127.0.0.1:" + std::to_string(free_port());
  struct ignored_case {
    std::vector<std::string> argv;
    char const* says;
  };
  // The ric cases listen on port 0, so the system picks a free one, and they pass --quiet, so the
  // word has to appear in spite of it.
  ignored_case const cases[] = {
      {{agent, "--ric", nowhere, "--speed", "2"}, "--speed does nothing without --replay"},
      {{agent, "--ric", nowhere, "--scenario", scenario, "--ues", "3"}, "--ues does nothing with --scenario"},
      {{agent, "--ric", nowhere, "--tls-name", "ric.example"}, "--tls-name does nothing without TLS"},
      {{ric, "--listen", "0", "--quiet", "--db", dir_.path("i.db"), "--http-token-file", token},
       "--http-token-file does nothing without --http"},
      {{ric, "--listen", "0", "--quiet", "--db", dir_.path("i.db"), "--writers", "4"},
       "--writers does nothing with SQLite"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.says);
    process p(c.argv, dir_.path("i.out"), dir_.path("i.err"));
    EXPECT_TRUE(wait_for([&] { return p.err().find(c.says) != std::string::npos || !p.running(); }, kWaitMs));
    // The wait also ends when the program dies, and one that printed the word and then exited
    // would satisfy it too; this check tells both from a run that goes on.
    EXPECT_TRUE(p.running()) << p.err();
    p.signal(SIGTERM);
    // Status 0 means the program handled SIGTERM and ended by itself; the signal's default action
    // would have killed it.
    EXPECT_EQ(p.wait_exit(kWaitMs), 0) << p.err();
    // Counted after the exit, so a repeat printed late in the run or while stopping is seen as
    // well.
    EXPECT_EQ(count_lines(p.err(), "does nothing"), 1u) << p.err();
  }
}

// A port alone is loopback for --listen and --ric as for --http, and a
// --config file carries the same options as the command line, which
// overrides it.
TEST_F(ProgramOptions, PortAloneIsLoopbackAndAConfigFileIsTheCommandLine)
{
  int const port = free_port();
  // The file mixes the forms it may use: name and value split by a space or by "=", a bare flag, a
  // comment and an empty line. The command line below overrides listen and db, while quiet and
  // batch-ms come from here alone.
  std::string const conf =
      write("ric.conf", "# a RIC\nlisten 127.0.0.1:1\n\ndb=" + dir_.path("first.db") + "\nquiet\nbatch-ms 20\n");
  process ric({PKT_SM_RIC_PATH, "--config", conf, "--listen", ":" + std::to_string(port), "--db", dir_.path("x.db")},
              dir_.path("ric.out"), dir_.path("ric.err"));
  ASSERT_TRUE(wait_for([&] { return port_open(port) || !ric.running(); }, kWaitMs)) << ric.err();
  ASSERT_TRUE(ric.running()) << ric.err();
  // The ric was given ":PORT" and the agent gets the bare number, so both short forms must lead to
  // the same loopback address. The agent ends by itself after its count.
  process agent({PKT_SM_AGENT_PATH, "--ric", std::to_string(port), "--node", "gnb-001-01-5", "--count", "5"},
                dir_.path("a.out"), dir_.path("a.err"));
  ASSERT_EQ(agent.wait_exit(kWaitMs), 0) << agent.err();
  ric.signal(SIGTERM);
  ASSERT_EQ(ric.wait_exit(kWaitMs), 0) << ric.err();
  EXPECT_NE(ric.err().find("listening on 127.0.0.1:" + std::to_string(port)), std::string::npos) << ric.err();
  // Read after the ric has exited, so nothing is still being written. The 40 rows are 8 for each
  // of the 5 that --count asks for.
  EXPECT_EQ(query_one(dir_.path("x.db"), "select count(*) from samples where node_id = 'gnb-001-01-5'"), "40");
  EXPECT_FALSE(exists("first.db")) << "the command line's --db overrides the file's";
}

// A start that fails leaves nothing it made: no database, no capture.
TEST_F(ProgramOptions, AFailedStartLeavesNoFileBehind)
{
  int const port = free_port();
  // This socket holds the loopback port through the whole table, which makes the two "in use"
  // cases fail every time.
  int const taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  struct start_case {
    char const* name;
    std::vector<std::string> args;
    int status;
    char const* says;
  };
  // The HTTP case gives E2 port 0, so that listener can start and the failure comes from the later
  // one; what was already set up has to be undone.
  start_case const cases[] = {
      {"E2 port in use", {"--listen", "127.0.0.1:" + std::to_string(port)}, 1, "Address already in use"},
      {"HTTP port in use", {"--listen", "127.0.0.1:0", "--http", std::to_string(port)}, 1, "cannot listen for HTTP"},
      {"tables required of a new file", {"--listen", "127.0.0.1:0", "--no-create-schema"}, 1, "--no-create-schema"},
      {"TLS files missing", {"--listen", "127.0.0.1:0", "--tls-cert", "c", "--tls-key", "k", "--tls-ca", "a"}, 2, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {PKT_SM_RIC_PATH,     "--quiet", "--db",
                                     dir_.path("new.db"), "--pcap",  dir_.path("new.pcap")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    process p(argv, dir_.path("f.out"), dir_.path("f.err"));
    // The checks in this loop are not fatal, so each case runs and the socket is closed after
    // them.
    EXPECT_EQ(p.wait_exit(kWaitMs), c.status) << p.err();
    EXPECT_NE(p.err().find(c.says), std::string::npos) << p.err();
    // Besides the database and the capture, these are the side files SQLite keeps next to a
    // database: write-ahead log, shared memory and rollback journal.
    for (char const* f : {"new.db", "new.db-wal", "new.db-shm", "new.db-journal", "new.pcap"})
      EXPECT_FALSE(exists(f)) << f << " left behind";
  }
  close(taken);
  // A database that was there before stays, whatever the start did.
  std::string const kept = write("kept.db", "");
  // The port is free again by now, so it is not what stops this start. The plug-in path names no
  // file, which ends with status 2 as in the first test's table.
  process p({PKT_SM_RIC_PATH, "--quiet", "--db", kept, "--listen", "127.0.0.1:" + std::to_string(port), "--period",
             "10_ms", "--lib", dir_.path("none.so")},
            dir_.path("k.out"), dir_.path("k.err"));
  EXPECT_EQ(p.wait_exit(kWaitMs), 2);
  EXPECT_TRUE(exists("kept.db"));
}

// Without --seed each node's traffic is its id's: two nodes differ, one
// node is the same on every run.
TEST_F(ProgramOptions, DefaultSeedsComeFromTheNodeId)
{
  int const port = free_port();
  process ric({PKT_SM_RIC_PATH, "--quiet", "--listen", std::to_string(port), "--db", dir_.path("s.db")},
              dir_.path("ric.out"), dir_.path("ric.err"));
  ASSERT_TRUE(wait_for([&] { return port_open(port) || !ric.running(); }, kWaitMs)) << ric.err();
  // Runs one agent to its end and returns a copy of the "sums" part of its printed summary. The
  // calls follow one another, so they can share the output files and the one ric.
  auto sent = [&](char const* node) {
    process a({PKT_SM_AGENT_PATH, "--ric", std::to_string(port), "--node", node, "--count", "30"}, dir_.path("a.out"),
              dir_.path("a.err"));
    EXPECT_EQ(a.wait_exit(kWaitMs), 0) << a.err();
    return agent_summary(a.out())["sums"];
  };
  nlohmann::json const one = sent("gnb-001-01-1"), again = sent("gnb-001-01-1"), other = sent("gnb-001-01-2");
  // Without this check, two summaries lacking "sums" would both give null, compare equal and pass
  // the next line.
  ASSERT_TRUE(one.is_object());
  EXPECT_EQ(one, again) << "the same node sends the same traffic";
  EXPECT_NE(one["txpdu_bytes"], other["txpdu_bytes"]) << "another node, other traffic";
  ric.signal(SIGTERM);
  EXPECT_EQ(ric.wait_exit(kWaitMs), 0) << ric.err();
}

}  // namespace
