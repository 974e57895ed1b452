// The pkt-sm tool, run as a user runs it: a separate process with its own
// standard input, output and error, judged by its exit status and output.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// A file under the test's scratch directory, removed with the object.
class temp_file {
 public:
  explicit temp_file(std::string const& content = "")
  {
    std::string tmpl = testing::TempDir() + "pkt_sm_cli_XXXXXX";
    int const fd = mkstemp(tmpl.data());
    EXPECT_GE(fd, 0) << strerror(errno);
    if (fd >= 0) {
      EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      close(fd);
    }
    path_ = tmpl;
  }
  ~temp_file() { unlink(path_.c_str()); }
  temp_file(temp_file const&) = delete;
  temp_file& operator=(temp_file const&) = delete;

  std::string const& path() const { return path_; }
  std::string read() const
  {
    std::ifstream f(path_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
};

struct run_t {
  bool exited = false;  // false: killed by a signal (or not run at all)
  int code = -1;
  std::string out;
  std::string err;
};

// Runs pkt-sm with args, stdin holding in; output goes to files, not pipes,
// so a large output can never dead-lock the two processes.
run_t run_cli(std::vector<std::string> const& args, std::string const& in = "")
{
  temp_file const stdin_file(in), stdout_file, stderr_file;
  std::vector<char*> argv;
  // A cross build runs the tool through its emulator: words of
  // PKT_SM_CLI_EMULATOR, separated by spaces, go before the tool's path.
  std::vector<std::string> copies;
#ifdef PKT_SM_CLI_EMULATOR
  std::istringstream emulator(PKT_SM_CLI_EMULATOR);
  for (std::string word; emulator >> word;) copies.push_back(word);
#endif
  copies.push_back(PKT_SM_CLI_PATH);
  std::string const prog = copies.front();
  copies.insert(copies.end(), args.begin(), args.end());
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_file.path().c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, stdout_file.path().c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&fa, 2, stderr_file.path().c_str(), O_WRONLY | O_TRUNC, 0);
  pid_t pid = 0;
  int const rc = posix_spawnp(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  run_t r;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << prog << ": " << strerror(rc);
    return r;
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  r.exited = WIFEXITED(status);
  r.code = r.exited ? WEXITSTATUS(status) : -1;
  if (WIFSIGNALED(status)) r.code = -WTERMSIG(status);
  r.out = stdout_file.read();
  r.err = stderr_file.read();
  return r;
}

std::string bytes_of(std::vector<int> const& v)
{
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

std::string hex_of(std::string const& bytes)
{
  static char const kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto const b = static_cast<unsigned char>(bytes[i]);
    s += "0x";
    s += kHex[b >> 4];
    s += kHex[b & 0xF];
    s += (i % 10 == 9) ? "\n" : " ";  // odd line breaks on purpose
  }
  return s;
}

void put_le(std::string* s, size_t off, uint64_t v, size_t width)
{
  for (size_t k = 0; k < width; ++k) (*s)[off + k] = static_cast<char>(v >> (8 * k));
}

// The radio-bearer record as the wire table lays it out, written here rather
// than taken from the library so that a field the tool puts at the wrong
// offset, or under the wrong name, shows.
struct wire_field_t {
  char const* name;
  size_t offset;
  size_t width;
};
std::vector<wire_field_t> const kRbWire = [] {
  char const* const u32[] = {
      "txpdu_pkts",      "txpdu_bytes",        "txpdu_wt_ms",     "txpdu_dd_pkts",     "txpdu_dd_bytes",
      "txpdu_retx_pkts", "txpdu_retx_bytes",   "txpdu_segmented", "txpdu_status_pkts", "txpdu_status_bytes",
      "txbuf_occ_bytes", "txbuf_occ_pkts",     "rxpdu_pkts",      "rxpdu_bytes",       "rxpdu_dup_pkts",
      "rxpdu_dup_bytes", "rxpdu_dd_pkts",      "rxpdu_dd_bytes",  "rxpdu_ow_pkts",     "rxpdu_ow_bytes",
      "rxpdu_status_pkts", "rxpdu_status_bytes", "rxbuf_occ_bytes", "rxbuf_occ_pkts",  "txsdu_pkts",
      "txsdu_bytes",     "rxsdu_pkts",         "rxsdu_bytes",     "rxsdu_dd_pkts",     "rxsdu_dd_bytes",
      "rnti"};
  std::vector<wire_field_t> v;
  for (size_t i = 0; i < sizeof(u32) / sizeof(u32[0]); ++i) v.push_back({u32[i], 4 * i, 4});
  v.push_back({"mode", 124, 1});
  v.push_back({"rbid", 125, 1});
  return v;
}();

// An indication message whose every byte differs: byte j of record r is
// 1 + j + 128r (mod 256) except that the record's reserved bytes hold 0xEE,
// which receivers must ignore; tstamp is negative. Any field read from a
// shifted offset, or any two fields swapped, decodes to another value.
struct vector_msg_t {
  std::string wire;
  std::vector<std::vector<uint64_t>> values;  // per record, in kRbWire order
  int64_t tstamp;
};

vector_msg_t distinct_msg(uint32_t n)
{
  vector_msg_t m;
  m.wire.assign(12 + 128 * size_t{n}, '\0');
  put_le(&m.wire, 0, n, 4);
  for (uint32_t r = 0; r < n; ++r) {
    size_t const base = 4 + 128 * size_t{r};
    for (size_t j = 0; j < 126; ++j) m.wire[base + j] = static_cast<char>(1 + j + 128 * r);
    m.wire[base + 126] = m.wire[base + 127] = static_cast<char>(0xEE);
    std::vector<uint64_t> vals;
    for (wire_field_t const& f : kRbWire) {
      uint64_t v = 0;
      for (size_t k = 0; k < f.width; ++k)
        v |= uint64_t{static_cast<unsigned char>(m.wire[base + f.offset + k])} << (8 * k);
      vals.push_back(v);
    }
    m.values.push_back(vals);
  }
  uint64_t const ts = 0x8887868584838281ull;
  put_le(&m.wire, 4 + 128 * size_t{n}, ts, 8);
  m.tstamp = static_cast<int64_t>(ts);
  return m;
}

std::string reserved_zeroed(std::string wire)
{
  size_t const n = (wire.size() - 12) / 128;
  for (size_t r = 0; r < n; ++r) wire[4 + 128 * r + 126] = wire[4 + 128 * r + 127] = '\0';
  return wire;
}

// Every value printed for `name` in decode's JSON ("name": value) or table
// ("name   value") form, in order of appearance.
std::vector<std::string> values_of(std::string const& out, std::string const& name, bool table)
{
  std::vector<std::string> found;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, value;
    words >> key >> value;
    if (table ? key == name : key == "\"" + name + "\":") {
      if (!table && !value.empty() && value.back() == ',') value.pop_back();
      found.push_back(value);
    }
  }
  return found;
}

void expect_record(std::string const& out, vector_msg_t const& m, bool table)
{
  EXPECT_EQ(values_of(out, "len", table), std::vector<std::string>{std::to_string(m.values.size())});
  EXPECT_EQ(values_of(out, "tstamp", table), std::vector<std::string>{std::to_string(m.tstamp)});
  for (size_t k = 0; k < kRbWire.size(); ++k) {
    SCOPED_TRACE(kRbWire[k].name);
    std::vector<std::string> want;
    for (auto const& rec : m.values) want.push_back(std::to_string(rec[k]));
    EXPECT_EQ(values_of(out, kRbWire[k].name, table), want);
  }
}

TEST(PktSmCli, WireVectors)
{
  std::string ctrl_abc(2004, '\0');
  ctrl_abc[0] = 7;
  ctrl_abc.replace(4, 3, "abc");
  std::string ctrl_tail = ctrl_abc;  // what follows the terminator is not text
  ctrl_tail.replace(8, 3, "xyz");

  struct {
    char const* name;
    std::vector<std::string> args;
    std::string in;
    std::string want;
  } const cases[] = {
      {"trigger from ms", {"encode", "event-trigger", "--ms", "10"}, "", "0A 00 00 00\n"},
      {"trigger 1_ms", {"encode", "event-trigger", "--period", "1_ms"}, "", "01 00 00 00\n"},
      {"trigger 2_ms", {"encode", "event-trigger", "--period", "2_ms"}, "", "02 00 00 00\n"},
      {"trigger 5_ms", {"encode", "event-trigger", "--period", "5_ms"}, "", "05 00 00 00\n"},
      {"trigger 10_ms", {"encode", "event-trigger", "--period=10_ms"}, "", "0A 00 00 00\n"},
      {"trigger max", {"encode", "event-trigger", "--ms", "4294967295"}, "", "FF FF FF FF\n"},
      {"ind hdr", {"encode", "ind-hdr", "--dummy", "16909060"}, "", "04 03 02 01\n"},
      {"ctrl hdr default", {"encode", "ctrl-hdr"}, "", "00 00 00 00\n"},
      {"no bearers", {"encode", "ind-msg", "--tstamp", "1"}, "", "00 00 00 00 01 00 00 00 00 00 00 00\n"},
      {"negative tstamp", {"encode", "ind-msg", "--tstamp", "-2"}, "", "00 00 00 00 FE FF FF FF FF FF FF FF\n"},
      {"ctrl msg", {"encode", "ctrl-msg", "--action", "7", "--text", "abc", "--binary"}, "", ctrl_abc},
      {"decode trigger", {"decode", "event-trigger"}, "0A 00 00 00", "{\n  \"ms\": 10\n}\n"},
      {"trigger ignores extra", {"decode", "event-trigger"}, "0x0a000000ffff", "{\n  \"ms\": 10\n}\n"},
      {"decode ind hdr", {"decode", "ind-hdr", "--table"}, "01020304", "dummy   67305985\n"},
      {"decode no bearers", {"decode", "ind-msg"}, "00 00 00 00\n01 00 00 00 00 00 00 00\n",
       "{\n  \"len\": 0,\n  \"tstamp\": 1,\n  \"rb\": []\n}\n"},
      {"decode ctrl msg", {"decode", "ctrl-msg", "--binary", "-"}, ctrl_tail,
       "{\n  \"action\": 7,\n  \"text\": \"abc\"\n}\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    run_t const r = run_cli(c.args, c.in);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.err, "");
  }
}

TEST(PktSmCli, BearerVectorsDecodeEveryField)
{
  for (uint32_t n : {1u, 2u}) {
    SCOPED_TRACE(n);
    vector_msg_t const m = distinct_msg(n);
    ASSERT_EQ(m.wire.size(), n == 1 ? 140u : 268u);

    run_t const json = run_cli({"decode", "ind-msg", "--binary"}, m.wire);
    ASSERT_EQ(json.code, 0) << json.err;
    expect_record(json.out, m, false);

    temp_file const hex(hex_of(m.wire));
    run_t const table = run_cli({"decode", "ind-msg", "--table", hex.path()});
    ASSERT_EQ(table.code, 0) << table.err;
    expect_record(table.out, m, true);

    // Back through the encoder: the same bytes, reserved ones now zero.
    run_t const back = run_cli({"encode", "ind-msg", "--json", "-", "--binary"}, json.out);
    ASSERT_EQ(back.code, 0) << back.err;
    EXPECT_EQ(back.out, reserved_zeroed(m.wire));
  }
}

TEST(PktSmCli, JsonRoundTrips)
{
  // Decode prints exactly these (its canonical form), so encode then decode
  // must give the text back unchanged.
  struct {
    char const* kind;
    std::string json;
  } const cases[] = {
      {"event-trigger", "{\n  \"ms\": 4294967295\n}\n"},
      {"ind-hdr", "{\n  \"dummy\": 0\n}\n"},
      {"ctrl-hdr", "{\n  \"dummy\": 123456789\n}\n"},
      {"ind-msg", "{\n  \"len\": 0,\n  \"tstamp\": -9223372036854775808,\n  \"rb\": []\n}\n"},
      {"ctrl-msg",
       "{\n  \"action\": 4294967295,\n  \"text\": \"q\\\"b\\\\s\\n\\t\\u0001 \xC3\xA9 \xF0\x9F\x98\x80\"\n}\n"},
      // Control sequences are never printed raw.
      {"ctrl-msg", "{\n  \"action\": 1,\n  \"text\": \"\\u001b[2J\\u007f\\u009b\"\n}\n"},
      {"ctrl-msg", "{\n  \"action\": 0,\n  \"text\": \"" + std::string(1999, 'x') + "\"\n}\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.json);
    run_t const enc = run_cli({"encode", c.kind, "--json", "-"}, c.json);
    ASSERT_EQ(enc.code, 0) << enc.err;
    run_t const dec = run_cli({"decode", c.kind}, enc.out);
    ASSERT_EQ(dec.code, 0) << dec.err;
    EXPECT_EQ(dec.out, c.json);
  }

  // Bearers given in part: what is left out is zero, and the flags and the
  // JSON record build the same bytes.
  std::string const bearers = R"([ {"rnti": 7, "rbid": 255, "txpdu_pkts": 1}, {} ])";
  std::string want(268, '\0');
  want[0] = 2;
  put_le(&want, 4 + 0, 1, 4);
  put_le(&want, 4 + 120, 7, 4);
  put_le(&want, 4 + 125, 255, 1);
  put_le(&want, 260, static_cast<uint64_t>(int64_t{-3}), 8);
  temp_file const file(bearers);
  run_t const flags = run_cli({"encode", "ind-msg", "--tstamp", "-3", "--bearers", file.path(), "--binary"});
  EXPECT_EQ(flags.code, 0) << flags.err;
  EXPECT_EQ(flags.out, want);
  run_t const json = run_cli({"encode", "ind-msg", "--json", "-", "--binary"},
                             "{\"tstamp\": -3, \"len\": 2, \"rb\": " + bearers + "}");
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, want);
}

// Bad input of every sort: status 1, one line on stderr saying what is wrong,
// nothing on stdout, and never a signal (the library's checks would abort).
TEST(PktSmCli, MalformedInputFailsWithOneLine)
{
  std::string ind_141 = distinct_msg(1).wire + "x";
  std::string const no_nul(2004, 'x');
  std::string huge_n = bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0});
  temp_file const bad_bearers(R"([{"rnti": 1, "foo": 2}])");

  struct {
    char const* name;
    std::vector<std::string> args;
    std::string in;
    char const* want;  // part of the line
  } const cases[] = {
      {"trigger short", {"decode", "event-trigger"}, "0A 00 00", "event trigger: expected at least 4 bytes, got 3"},
      {"trigger empty", {"decode", "event-trigger"}, "", "expected at least 4 bytes, got 0"},
      {"ind hdr short", {"decode", "ind-hdr"}, "00 00 00", "indication header: expected length 4, got 3"},
      {"ind hdr long", {"decode", "ind-hdr"}, "00 00 00 00 00", "expected length 4, got 5"},
      {"ctrl hdr short", {"decode", "ctrl-hdr"}, "00 00 00", "control header: expected length 4, got 3"},
      {"ctrl hdr long", {"decode", "ctrl-hdr"}, "00 00 00 00 00", "expected length 4, got 5"},
      {"ctrl msg short", {"decode", "ctrl-msg", "--binary"}, std::string(2003, '\0'), "expected length 2004, got 2003"},
      {"ctrl msg long", {"decode", "ctrl-msg", "--binary"}, std::string(2005, '\0'), "expected length 2004, got 2005"},
      {"ind msg 8 bytes", {"decode", "ind-msg", "--binary"}, std::string(8, '\0'),
       "indication message of 8 bytes is shorter than the 12 bytes"},
      {"ind msg 11 bytes", {"decode", "ind-msg", "--binary"}, std::string(11, '\0'),
       "of 11 bytes does not match its bearer count 0 (expected 12)"},
      {"count 1 in 12 bytes", {"decode", "ind-msg"}, "01 00 00 00 00 00 00 00 00 00 00 00",
       "of 12 bytes does not match its bearer count 1 (expected 140)"},
      {"count mismatch", {"decode", "ind-msg", "--binary"}, ind_141,
       "indication message of 141 bytes does not match its bearer count 1 (expected 140)"},
      {"forged count", {"decode", "ind-msg", "--binary"}, huge_n, "bearer count 4294967295 (expected 549755813772)"},
      {"no terminator", {"decode", "ctrl-msg", "--binary"}, no_nul, "text has no terminator within its 2000 bytes"},
      {"bad hex digit", {"decode", "ind-hdr"}, "0A 0G 00 00", "bad hex digit 'G' at offset 4"},
      {"control byte in hex", {"decode", "ind-hdr"}, "\x1b[2J", "bad hex digit (byte 0x1B) at offset 0"},
      {"odd hex", {"decode", "ind-hdr"}, "0A 000 00", "odd number of hex digits in the group at offset 3"},
      {"bare 0x", {"decode", "ind-hdr"}, "0x", "0x without hex digits at offset 0"},
      {"missing file", {"decode", "ind-hdr", "/nonexistent/pkt"}, "", "cannot open \"/nonexistent/pkt\""},
      {"JSON value missing", {"encode", "event-trigger", "--json", "-"}, R"({"ms": })",
       "JSON syntax error at offset 7"},
      {"JSON trailing comma", {"encode", "event-trigger", "--json", "-"}, R"({"ms": 1,})",
       "JSON syntax error at offset 9"},
      {"JSON trailing text", {"encode", "event-trigger", "--json", "-"}, R"({"ms": 1} {})", "at offset 10"},
      {"JSON literal", {"encode", "event-trigger", "--json", "-"}, "true", "JSON syntax error at offset 0"},
      {"JSON fraction", {"encode", "event-trigger", "--json", "-"}, R"({"ms": 1.5})", "only integers"},
      {"JSON open string", {"encode", "ctrl-msg", "--json", "-"}, R"({"text": "abc)", "unterminated string"},
      {"JSON lone surrogate", {"encode", "ctrl-msg", "--json", "-"}, R"({"text": "\ud800"})", "unpaired surrogate"},
      {"JSON not UTF-8", {"encode", "ctrl-msg", "--json", "-"}, "{\"text\": \"\xFF\"}", "not valid UTF-8"},
      {"JSON deep nesting", {"encode", "ind-msg", "--json", "-"}, std::string(100000, '['), "nested too deeply"},
      {"JSON not an object", {"encode", "ind-hdr", "--json", "-"}, "[]", "indication header: expected an object"},
      {"unknown field", {"encode", "event-trigger", "--json", "-"}, R"({"mss": 1})",
       "event trigger: unknown field \"mss\" at offset 1"},
      {"unknown bearer field", {"encode", "ind-msg", "--bearers", bad_bearers.path()}, "",
       "bearer 0: unknown field \"foo\""},
      {"duplicate field", {"encode", "ind-hdr", "--json", "-"}, R"({"dummy": 1, "dummy": 2})", "duplicate field"},
      {"wrong type", {"encode", "ctrl-msg", "--json", "-"}, R"({"text": 5})", "expected a string"},
      {"len mismatch", {"encode", "ind-msg", "--json", "-"}, R"({"len": 2, "rb": [{}]})",
       "field \"len\" is 2 but \"rb\" lists 1"},
      {"uint32 too big", {"encode", "event-trigger", "--json", "-"}, R"({"ms": 4294967296})",
       "value out of range for uint32"},
      {"uint32 negative", {"encode", "event-trigger", "--json", "-"}, R"({"ms": -1})", "value out of range for uint32"},
      {"uint8 too big", {"encode", "ind-msg", "--json", "-"}, R"({"rb": [{"mode": 256}]})",
       "bearer 0: value out of range for uint8 in field \"mode\""},
      {"int64 too big", {"encode", "ind-msg", "--json", "-"}, R"({"tstamp": 9223372036854775808})",
       "value out of range for int64"},
      {"beyond uint64", {"encode", "ind-hdr", "--json", "-"}, R"({"dummy": 99999999999999999999})",
       "value out of range for uint32"},
      {"flag too big", {"encode", "event-trigger", "--ms", "4294967296"}, "",
       "--ms: value \"4294967296\" out of range"},
      {"flag int64 too small", {"encode", "ind-msg", "--tstamp", "-9223372036854775809"}, "", "out of range for int64"},
      {"flag not a number", {"encode", "ctrl-hdr", "--dummy", "12abc"}, "", "--dummy: not an integer: \"12abc\""},
      {"unknown period", {"encode", "event-trigger", "--period", "3_ms"}, "", "unknown period name \"3_ms\""},
      {"text too long", {"encode", "ctrl-msg", "--text", std::string(2000, 'x')}, "",
       "text is longer than 1999 characters"},
      {"JSON text too long", {"encode", "ctrl-msg", "--json", "-"}, "{\"text\": \"" + std::string(2000, 'x') + "\"}",
       "text is longer than 1999 characters"},
      {"text with NUL", {"encode", "ctrl-msg", "--json", "-"}, R"({"text": "a\u0000b"})", "NUL character"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    run_t const r = run_cli(c.args, c.in);
    EXPECT_TRUE(r.exited) << "ended by signal " << -r.code;
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("pkt-sm: ", 0), 0u) << r.err;
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }
}

TEST(PktSmCli, UsageErrorsExitTwoHelpExitsZero)
{
  std::vector<std::vector<std::string>> const usage_errors = {
      {},
      {"transcode"},
      {"decode"},
      {"decode", "ind-message"},
      {"decode", "ind-hdr", "a", "b"},
      {"decode", "ind-hdr", "--hex"},
      {"decode", "ind-hdr", "--json", "--table"},
      {"encode", "event-trigger"},
      {"encode", "event-trigger", "--ms", "1", "--period", "1_ms"},
      {"encode", "event-trigger", "--ms", "1", "--ms", "2"},
      {"encode", "ind-msg", "--ms", "3"},
      {"encode", "ctrl-hdr", "--json", "-", "--dummy", "1"},
      {"encode", "ctrl-msg", "--text"},
      {"encode", "ind-hdr", "--binary=yes"},
  };
  for (auto const& args : usage_errors) {
    SCOPED_TRACE(testing::PrintToString(args));
    run_t const r = run_cli(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }

  std::vector<std::vector<std::string>> const helps = {
      {"--help"}, {"decode", "--help"}, {"encode", "-h"}, {"encode", "ind-msg", "--help"}};
  for (auto const& args : helps) {
    SCOPED_TRACE(testing::PrintToString(args));
    run_t const r = run_cli(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("usage: pkt-sm", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(PktSmCli, OutputFileIsWrittenOnlyOnSuccess)
{
  temp_file const out("before");
  run_t const bad = run_cli({"encode", "ind-hdr", "--dummy", "-1", "--binary", "--out", out.path()});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(out.read(), "before");

  run_t const good = run_cli({"encode", "ind-hdr", "--dummy", "258", "--binary", "--out", out.path()});
  EXPECT_EQ(good.code, 0) << good.err;
  EXPECT_EQ(good.out, "");
  EXPECT_EQ(out.read(), bytes_of({2, 1, 0, 0}));

  run_t const hex = run_cli({"encode", "ind-hdr", "--dummy", "258", "--out", out.path()});
  EXPECT_EQ(hex.code, 0) << hex.err;
  EXPECT_EQ(out.read(), "02 01 00 00\n");
}

}  // namespace
