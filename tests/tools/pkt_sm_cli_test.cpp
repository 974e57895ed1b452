// The pkt-sm tool, run as a user runs it: a separate process with its own
// standard input, output and error, judged by its exit status and output.

#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/sanitized.h"
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Drives the pkt-sm executable through its decode and encode commands and compares exit status,
// standard output and standard error with expected text and bytes. Most cases go through run_cli,
// which puts each standard stream in a temporary file, waits for the child and returns a run_t;
// cases that need pipes, redirection or ulimit go through run_shell instead. distinct_msg builds a
// message together with the values it should decode to, and expect_record and expect_table check
// the tool's JSON and table against those values. Many tests feed one command's output to the
// next, so a decode result is checked again by encoding it. The temp_file objects must outlive the
// child that uses their paths, since their destructor unlinks the file.
extern char** environ;

namespace {

// A file under the test's scratch directory, removed with the object.
class temp_file {
 public:
  // Uses EXPECT, not ASSERT, because gtest's fatal assertions return from the function and cannot
  // be used in a constructor. If creation fails, the test is marked failed but the object still
  // exists, with a path that does not name a usable file.
  explicit temp_file(std::string const& content = "")
  {
    // mkstemp rewrites the six X characters in place, so it needs a writable buffer, and tmpl
    // holds the real name afterwards. That is why path_ is assigned only after the call.
    std::string tmpl = testing::TempDir() + "pkt_sm_cli_XXXXXX";
    int const fd = mkstemp(tmpl.data());
    EXPECT_GE(fd, 0) << strerror(errno);
    if (fd >= 0) {
      // One write call must take the whole content; a short write is reported as a failure rather
      // than continued. Empty content writes 0 bytes and passes, which leaves an existing empty
      // file for a child to fill.
      EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      close(fd);
    }
    path_ = tmpl;
  }
  ~temp_file() { unlink(path_.c_str()); }
  // A copy would share the path, and whichever object died first would unlink the file under the
  // other.
  temp_file(temp_file const&) = delete;
  temp_file& operator=(temp_file const&) = delete;

  std::string const& path() const { return path_; }
  // Opens the path afresh on each call, so it returns what the file holds now, including what a
  // child wrote after construction. An empty file gives an empty string. Binary mode keeps raw
  // message bytes unchanged.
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
  // The exit status when exited is true. run_cli stores the negated signal number for a killed
  // child, for example -6 for SIGABRT; run_shell leaves -1 there. A process that could not be
  // started also leaves -1.
  int code = -1;
  std::string out;
  std::string err;
};

// Runs pkt-sm with args, stdin holding in; output goes to files, not pipes,
// so a large output can never dead-lock the two processes.
run_t run_cli(std::vector<std::string> const& args, std::string const& in = "")
{
  // All three files must exist before the spawn, because the child's opens below pass no O_CREAT.
  // With no input given, the child reads an empty file and meets end of input at once instead of
  // waiting on the test's own terminal.
  temp_file const stdin_file(in), stdout_file, stderr_file;
  std::vector<char*> argv;
  // A cross build runs the tool through its emulator: words of
  // PKT_SM_CLI_EMULATOR, separated by spaces, go before the tool's path.
  std::vector<std::string> copies;
#ifdef PKT_SM_CLI_EMULATOR
  std::istringstream emulator(PKT_SM_CLI_EMULATOR);
  // Extraction with >> splits on whitespace, so each emulator word becomes an argument of its own.
  // A word that itself contains a space cannot be expressed.
  for (std::string word; emulator >> word;) copies.push_back(word);
#endif
  copies.push_back(PKT_SM_CLI_PATH);
  // The program to start is the first word: the emulator if there is one, otherwise the tool. It
  // must be taken after the tool's path is added, since without an emulator copies would still be
  // empty.
  std::string const prog = copies.front();
  copies.insert(copies.end(), args.begin(), args.end());
  // argv points into the strings of copies, so this loop must come after the last insertion: a
  // later one could reallocate the vector and leave the pointers dangling. The strings are copies
  // because argv needs char* while args is const.
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the child, so the test's own descriptors 0, 1 and 2 stay as they are.
  posix_spawn_file_actions_addopen(&fa, 0, stdin_file.path().c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, stdout_file.path().c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&fa, 2, stderr_file.path().c_str(), O_WRONLY | O_TRUNC, 0);
  pid_t pid = 0;
  // posix_spawnp searches PATH when the name has no slash, so an emulator can be given by its bare
  // name. It returns the error number instead of setting errno, hence strerror(rc) below.
  int const rc = posix_spawnp(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  run_t r;
  if (rc != 0) {
    // A non-fatal failure, because gtest's fatal forms need a function returning void. The default
    // run_t returned here has code -1, which matches none of the statuses the tests expect.
    ADD_FAILURE() << "cannot start " << prog << ": " << strerror(rc);
    return r;
  }
  int status = 0;
  // The output files are read only after this wait, when the child has ended and its output is
  // complete.
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  r.exited = WIFEXITED(status);
  r.code = r.exited ? WEXITSTATUS(status) : -1;
  // Negating the signal number keeps a crash apart from an exit status, which lies between 0 and
  // 255.
  if (WIFSIGNALED(status)) r.code = -WTERMSIG(status);
  r.out = stdout_file.read();
  r.err = stderr_file.read();
  return r;
}

// Builds a string that may contain zero bytes, which construction from a plain character literal
// would cut short. Each int is meant to be a byte value from 0 to 255, as the cast keeps just the
// low eight bits.
std::string bytes_of(std::vector<int> const& v)
{
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Writes each byte as 0x, two lowercase digits and a separator. The separator after bytes 10, 20
// and so on is a newline, so 140 bytes end in a newline and 268 bytes end in a space; the tool's
// hex reader has to take both endings.
std::string hex_of(std::string const& bytes)
{
  static char const kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Without the unsigned cast a byte such as 0xEE could be negative where char is signed, and
    // the shift below would index outside kHex.
    auto const b = static_cast<unsigned char>(bytes[i]);
    s += "0x";
    s += kHex[b >> 4];
    s += kHex[b & 0xF];
    s += (i % 10 == 9) ? "\n" : " ";  // odd line breaks on purpose
  }
  return s;
}

// Stores the low width bytes of v, least significant first: 258 with width 4 becomes 02 01 00 00.
// The string must already reach off + width, because nothing is appended, and width may be at most
// 8, the size of v.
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
// The position in the name list fixes the offset, so names must stay in wire order. The 31
// four-byte fields take offsets 0 to 123, with rnti, the last, at 120; the two single-byte fields
// follow at 124 and 125. Offsets 126 and 127 are reserved and have no entry, so that decoded
// values can be listed without them.
std::vector<wire_field_t> const kRbWire = [] {
  char const* const u32[] = {"txpdu_pkts",
                             "txpdu_bytes",
                             "txpdu_wt_ms",
                             "txpdu_dd_pkts",
                             "txpdu_dd_bytes",
                             "txpdu_retx_pkts",
                             "txpdu_retx_bytes",
                             "txpdu_segmented",
                             "txpdu_status_pkts",
                             "txpdu_status_bytes",
                             "txbuf_occ_bytes",
                             "txbuf_occ_pkts",
                             "rxpdu_pkts",
                             "rxpdu_bytes",
                             "rxpdu_dup_pkts",
                             "rxpdu_dup_bytes",
                             "rxpdu_dd_pkts",
                             "rxpdu_dd_bytes",
                             "rxpdu_ow_pkts",
                             "rxpdu_ow_bytes",
                             "rxpdu_status_pkts",
                             "rxpdu_status_bytes",
                             "rxbuf_occ_bytes",
                             "rxbuf_occ_pkts",
                             "txsdu_pkts",
                             "txsdu_bytes",
                             "rxsdu_pkts",
                             "rxsdu_bytes",
                             "rxsdu_dd_pkts",
                             "rxsdu_dd_bytes",
                             "rnti"};
  std::vector<wire_field_t> v;
  // Takes the count from the array itself, so adding a name shifts the later offsets by 4 but does
  // not move mode and rbid, whose offsets are written out below.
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

// Lays out a 4-byte count, n records of 128 bytes and an 8-byte timestamp, 12 + 128n bytes in all.
// The first two records use the byte values 1 to 126 and 129 to 254, so they share none. From the
// third record on the pattern repeats, since 128 * 2 is 256: record 2 carries the same field
// values as record 0.
vector_msg_t distinct_msg(uint32_t n)
{
  vector_msg_t m;
  m.wire.assign(12 + 128 * size_t{n}, '\0');
  put_le(&m.wire, 0, n, 4);
  for (uint32_t r = 0; r < n; ++r) {
    size_t const base = 4 + 128 * size_t{r};
    // Stops at 126 so that the two reserved bytes keep their own marker value, set on the next
    // line.
    for (size_t j = 0; j < 126; ++j) m.wire[base + j] = static_cast<char>(1 + j + 128 * r);
    m.wire[base + 126] = m.wire[base + 127] = static_cast<char>(0xEE);
    std::vector<uint64_t> vals;
    // Expected values are read back from the bytes through kRbWire instead of being computed from
    // the pattern. In record 0 the first field covers bytes 01 02 03 04 and gives 0x04030201, or
    // 67305985, while mode is 125 and rbid is 126.
    for (wire_field_t const& f : kRbWire) {
      uint64_t v = 0;
      for (size_t k = 0; k < f.width; ++k)
        v |= uint64_t{static_cast<unsigned char>(m.wire[base + f.offset + k])} << (8 * k);
      vals.push_back(v);
    }
    m.values.push_back(vals);
  }
  // Eight different bytes, so a wrong byte order shows, with the top bit set, so the signed value
  // is negative and a tool printing it as unsigned would fail.
  uint64_t const ts = 0x8887868584838281ull;
  put_le(&m.wire, 4 + 128 * size_t{n}, ts, 8);
  m.tstamp = static_cast<int64_t>(ts);
  return m;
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
      // JSON members other than the last in an object are followed by a comma, which would
      // otherwise be part of the value.
      if (!table && !value.empty() && value.back() == ',') value.pop_back();
      found.push_back(value);
    }
  }
  return found;
}

// Compares lists instead of searching for single values, so a missing field, a repeated one or
// records in the wrong order all fail. The comparison is on decimal text, which also rules out a
// value printed with a wrong sign.
void expect_record(std::string const& out, vector_msg_t const& m)
{
  EXPECT_EQ(values_of(out, "len", false), std::vector<std::string>{std::to_string(m.values.size())});
  EXPECT_EQ(values_of(out, "tstamp", false), std::vector<std::string>{std::to_string(m.tstamp)});
  for (size_t k = 0; k < kRbWire.size(); ++k) {
    SCOPED_TRACE(kRbWire[k].name);
    std::vector<std::string> want;
    // Collects one field across the records; values_of returns them in order of appearance, so the
    // two lists line up by record index.
    for (auto const& rec : m.values) want.push_back(std::to_string(rec[k]));
    EXPECT_EQ(values_of(out, kRbWire[k].name, false), want);
  }
}

// An unknown name marks the test failed and yields index 0, so the caller can go on indexing
// without running past the end.
size_t rb_field_index(char const* name)
{
  for (size_t k = 0; k < kRbWire.size(); ++k)
    if (strcmp(kRbWire[k].name, name) == 0) return k;
  ADD_FAILURE() << "no field " << name;
  return 0;
}

// The table: "len", "tstamp", a header, one line per bearer (index, then the
// identity and the main counters of each direction), a footer. Checked
// against the wire values, column by column.
void expect_table(std::string const& out, vector_msg_t const& m)
{
  struct {
    char const* head;
    char const* field;
  } const cols[] = {{"rnti", "rnti"},
                    {"rb", "rbid"},
                    {"mode", "mode"},
                    {"tx pkts", "txpdu_pkts"},
                    {"tx bytes", "txpdu_bytes"},
                    {"retx pkts", "txpdu_retx_pkts"},
                    {"txbuf B", "txbuf_occ_bytes"},
                    {"rx pkts", "rxpdu_pkts"},
                    {"rx bytes", "rxpdu_bytes"},
                    {"dd pkts", "rxpdu_dd_pkts"},
                    {"rxbuf B", "rxbuf_occ_bytes"}};
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Four lines besides the bearers: len, tstamp, header and footer. This has to be fatal, since
  // the checks below index lines directly and would run past the end of a short table.
  ASSERT_EQ(lines.size(), m.values.size() + 4) << out;
  EXPECT_EQ(lines[0], "len     " + std::to_string(m.values.size()));
  EXPECT_EQ(lines[1], "tstamp  " + std::to_string(m.tstamp));
  size_t at = 0;
  for (auto const& c : cols) {
    size_t const found = lines[2].find(c.head, at);
    EXPECT_NE(found, std::string::npos) << c.head << " in " << lines[2];
    // Each search starts where the previous heading was found, so a heading that occurs just to
    // the left of its predecessor is reported as missing. On a miss the position stays put and the
    // remaining headings can still be checked.
    at = found == std::string::npos ? at : found;
  }
  for (size_t r = 0; r < m.values.size(); ++r) {
    // Splitting on whitespace makes the check independent of column widths. Separators printed as
    // a lone | are dropped, leaving 12 cells: the row index and the 11 columns of cols.
    std::istringstream words(lines[3 + r]);
    std::vector<std::string> cells;
    for (std::string w; words >> w;)
      if (w != "|") cells.push_back(w);
    ASSERT_EQ(cells.size(), 1 + std::size(cols)) << lines[3 + r];
    EXPECT_EQ(cells[0], std::to_string(r));
    for (size_t c = 0; c < std::size(cols); ++c)
      EXPECT_EQ(cells[1 + c], std::to_string(m.values[r][rb_field_index(cols[c].field)])) << cols[c].head;
  }
}

TEST(PktSmCli, BearerVectorsDecodeEveryField)
{
  // One bearer checks the field offsets; the second adds a record that starts 128 bytes further
  // on, which catches a wrong step between records.
  for (uint32_t n : {1u, 2u}) {
    SCOPED_TRACE(n);
    vector_msg_t const m = distinct_msg(n);
    ASSERT_EQ(m.wire.size(), n == 1 ? 140u : 268u);

    // No output form is named, so this also relies on JSON being decode's default.
    run_t const json = run_cli({"decode", "ind-msg", "--binary"}, m.wire);
    ASSERT_EQ(json.code, 0) << json.err;
    expect_record(json.out, m);

    // The table run takes the same message as hex text from a named file, whereas the JSON run
    // takes raw bytes on standard input, so both input forms and both sources are exercised.
    temp_file const hex(hex_of(m.wire));
    run_t const table = run_cli({"decode", "ind-msg", "--table", hex.path()});
    ASSERT_EQ(table.code, 0) << table.err;
    expect_table(table.out, m);

    // Back through the encoder: the same bytes, the reserved ones included.
    run_t const back = run_cli({"encode", "ind-msg", "--json", "-", "--binary"}, json.out);
    ASSERT_EQ(back.code, 0) << back.err;
    EXPECT_EQ(back.out, m.wire);
  }
}

// A thousand bearers of ten-digit counters: a line each, within a wide
// terminal's 120 columns.
TEST(PktSmCli, TableOfManyBearersScrollsByRows)
{
  // The message is 12 + 128 * 1000 = 128012 bytes long. Odd-numbered records have the top bit set
  // in their four-byte fields, so their counters reach ten digits, for example 0x84838281, which
  // is 2223211137.
  vector_msg_t const m = distinct_msg(1000);
  run_t const table = run_cli({"decode", "ind-msg", "--table", "--binary"}, m.wire);
  ASSERT_EQ(table.code, 0) << table.err;
  expect_table(table.out, m);
  std::istringstream in(table.out);
  for (std::string line; std::getline(in, line);) ASSERT_LE(line.size(), 120u) << line;
}

// decode's JSON for a control message: action, the text as a JSON string
// literal, and the whole field in hex (its trailing zero bytes left out).
std::string ctrl_json(std::string const& action, std::string const& text_literal, std::string const& text_bytes)
{
  static char const kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (char c : text_bytes) {
    hex += kHex[static_cast<unsigned char>(c) >> 4];
    hex += kHex[static_cast<unsigned char>(c) & 0xF];
  }
  return "{\n  \"action\": " + action + ",\n  \"text\": " + text_literal + ",\n  \"pkt_hex\": \"" + hex + "\"\n}\n";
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
      {"ctrl-msg", ctrl_json("4294967295", "\"q\\\"b\\\\s\\n\\t\\u0001 \xC3\xA9 \xF0\x9F\x98\x80\"",
                             "q\"b\\s\n\t\x01 \xC3\xA9 \xF0\x9F\x98\x80")},
      // Control sequences are never printed raw; with DEL or a C1 control
      // in the text, nothing but ASCII is.
      {"ctrl-msg", ctrl_json("1", "\"\\u001b[2J\\u007f\\u009b\\u00e9\"", "\x1b[2J\x7f\xC2\x9B\xC3\xA9")},
      {"ctrl-msg", ctrl_json("0", std::string("\"").append(1999, 'x').append("\""), std::string(1999, 'x'))},
  };
  // Both commands run without --binary, so the message passes between them as hex text. The final
  // comparison is on the exact string, so spacing, escapes and member order count too.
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
  // Two records give 12 + 2 * 128 = 268 bytes. The first record starts at offset 4, so rnti lands
  // at 124 and rbid at 129; the second, given as {}, stays zero from 132 to 259; the timestamp
  // follows at 260.
  std::string want(268, '\0');
  want[0] = 2;
  put_le(&want, 4 + 0, 1, 4);
  put_le(&want, 4 + 120, 7, 4);
  put_le(&want, 4 + 125, 255, 1);
  // The cast to uint64_t keeps the two's complement bits, so -3 is stored as FD followed by seven
  // FF bytes.
  put_le(&want, 260, static_cast<uint64_t>(int64_t{-3}), 8);
  temp_file const file(bearers);
  // Here -3 is a separate argument that begins with a dash, so the option parser has to take it as
  // the value of --tstamp and not as another option.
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
  // One byte more than the 140 that a count of 1 calls for.
  std::string ind_141 = distinct_msg(1).wire + "x";
  // The first 4 bytes are the action; the remaining 2000 fill the whole text field with no zero
  // byte among them.
  std::string const no_nul(2004, 'x');
  // The count is 4294967295 in a 12-byte message. The size it implies, 12 + 128 * 4294967295 =
  // 549755813772, does not fit in 32 bits, so the expected text also shows that the size was not
  // computed with wraparound.
  std::string huge_n = bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0});
  temp_file const bad_bearers(R"([{"rnti": 1, "foo": 2}])");
  std::string e_acute_1000;
  for (int i = 0; i < 1000; ++i) e_acute_1000 += "\xC3\xA9";
  // What used to build a JSON tree of 1.3 GB before the first type error.
  std::string zeros_10mb = "[0";
  zeros_10mb.reserve(10 << 20);
  while (zeros_10mb.size() < (10 << 20)) zeros_10mb += ",0";
  zeros_10mb += "]";
  std::string too_many_bearers = "{\"rb\": [{}";
  // With the {} already present this makes 524288 bearers, one above the limit. A message of
  // 524287 bearers is 67108748 bytes and fits in 64 MiB (67108864); one more bearer makes it
  // 67108876.
  for (int i = 0; i < 524287; ++i) too_many_bearers += ",{}";
  too_many_bearers += "]}";

  struct {
    char const* name;
    std::vector<std::string> args;
    std::string in;
    // Offsets in the expected text count from 0. In {"ms": } the misplaced brace is at 7. In the
    // "61 6G" case the G is at 4 within the hex string, while 25 is where the opening quote of
    // that string stands in the whole input.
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
      {"ind msg 8 bytes",
       {"decode", "ind-msg", "--binary"},
       std::string(8, '\0'),
       "indication message of 8 bytes is shorter than the 12 bytes"},
      {"ind msg 11 bytes",
       {"decode", "ind-msg", "--binary"},
       std::string(11, '\0'),
       "of 11 bytes does not match its bearer count 0 (expected 12)"},
      {"count 1 in 12 bytes",
       {"decode", "ind-msg"},
       "01 00 00 00 00 00 00 00 00 00 00 00",
       "of 12 bytes does not match its bearer count 1 (expected 140)"},
      {"count mismatch",
       {"decode", "ind-msg", "--binary"},
       ind_141,
       "indication message of 141 bytes does not match its bearer count 1 (expected 140)"},
      {"forged count", {"decode", "ind-msg", "--binary"}, huge_n, "bearer count 4294967295 (expected 549755813772)"},
      {"no terminator", {"decode", "ctrl-msg", "--binary"}, no_nul, "text has no terminator within its 2000 bytes"},
      {"bad hex digit", {"decode", "ind-hdr"}, "0A 0G 00 00", "bad hex digit 'G' at offset 4"},
      {"control byte in hex", {"decode", "ind-hdr"}, "\x1b[2J", "bad hex digit (byte 0x1B) at offset 0"},
      {"odd hex", {"decode", "ind-hdr"}, "0A 000 00", "odd number of hex digits in the group at offset 3"},
      {"bare 0x", {"decode", "ind-hdr"}, "0x", "0x without hex digits at offset 0"},
      {"missing file", {"decode", "ind-hdr", "/nonexistent/pkt"}, "", "cannot open \"/nonexistent/pkt\""},
      {"JSON value missing",
       {"encode", "event-trigger", "--json", "-"},
       R"({"ms": })",
       "JSON syntax error at offset 7"},
      {"JSON trailing comma",
       {"encode", "event-trigger", "--json", "-"},
       R"({"ms": 1,})",
       "JSON syntax error at offset 9"},
      {"JSON trailing text", {"encode", "event-trigger", "--json", "-"}, R"({"ms": 1} {})", "at offset 10"},
      {"JSON literal",
       {"encode", "event-trigger", "--json", "-"},
       "true",
       "event trigger: expected an object, got a literal at offset 0"},
      {"JSON null member",
       {"encode", "ind-hdr", "--json", "-"},
       R"({"dummy": null})",
       "expected an integer, got a literal in field \"dummy\" at offset 10"},
      {"JSON fraction", {"encode", "event-trigger", "--json", "-"}, R"({"ms": 1.5})", "only integers"},
      {"JSON open string", {"encode", "ctrl-msg", "--json", "-"}, R"({"text": "abc)", "missing closing quote"},
      {"JSON lone surrogate",
       {"encode", "ctrl-msg", "--json", "-"},
       R"({"text": "\ud800"})",
       "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"JSON not UTF-8", {"encode", "ctrl-msg", "--json", "-"}, "{\"text\": \"\xFF\"}", "ill-formed UTF-8 byte"},
      {"JSON deep nesting",
       {"encode", "ind-msg", "--json", "-"},
       std::string(100000, '['),
       "indication message: expected an object, got a list at offset 0"},
      {"JSON nested bearers",
       {"encode", "ind-msg", "--json", "-"},
       R"({"rb": [[[[[[]]]]]]})",
       "bearer 0: expected an object, got a list at offset 8"},
      {"JSON not an object", {"encode", "ind-hdr", "--json", "-"}, "[]", "indication header: expected an object"},
      {"unknown field",
       {"encode", "event-trigger", "--json", "-"},
       R"({"mss": 1})",
       "event trigger: unknown field \"mss\" at offset 1"},
      {"unknown bearer field",
       {"encode", "ind-msg", "--bearers", bad_bearers.path()},
       "",
       "bearer 0: unknown field \"foo\""},
      {"duplicate field", {"encode", "ind-hdr", "--json", "-"}, R"({"dummy": 1, "dummy": 2})", "duplicate field"},
      {"wrong type",
       {"encode", "ctrl-msg", "--json", "-"},
       R"({"text": 5})",
       "expected a string, got an integer in field \"text\" at offset 9"},
      {"len mismatch",
       {"encode", "ind-msg", "--json", "-"},
       R"({"len": 2, "rb": [{}]})",
       "field \"len\" is 2 but \"rb\" lists 1"},
      {"uint32 too big",
       {"encode", "event-trigger", "--json", "-"},
       R"({"ms": 4294967296})",
       "value out of range for uint32"},
      {"uint32 negative", {"encode", "event-trigger", "--json", "-"}, R"({"ms": -1})", "value out of range for uint32"},
      {"uint8 too big",
       {"encode", "ind-msg", "--json", "-"},
       R"({"rb": [{"mode": 256}]})",
       "bearer 0: value out of range for uint8 in field \"mode\""},
      {"int64 too big",
       {"encode", "ind-msg", "--json", "-"},
       R"({"tstamp": 9223372036854775808})",
       "value out of range for int64"},
      {"beyond uint64",
       {"encode", "ind-hdr", "--json", "-"},
       R"({"dummy": 99999999999999999999})",
       "value out of range for uint32"},
      {"flag too big",
       {"encode", "event-trigger", "--ms", "4294967296"},
       "",
       "--ms: value \"4294967296\" out of range"},
      {"flag int64 too small", {"encode", "ind-msg", "--tstamp", "-9223372036854775809"}, "", "out of range for int64"},
      {"flag not a number", {"encode", "ctrl-hdr", "--dummy", "12abc"}, "", "--dummy: not an integer: \"12abc\""},
      {"unknown period", {"encode", "event-trigger", "--period", "3_ms"}, "", "unknown period name \"3_ms\""},
      {"text too long",
       {"encode", "ctrl-msg", "--text", std::string(2000, 'x')},
       "",
       "text is longer than 1999 bytes (got 2000)"},
      {"JSON text too long",
       {"encode", "ctrl-msg", "--json", "-"},
       "{\"text\": \"" + std::string(2000, 'x') + "\"}",
       "text is longer than 1999 bytes (got 2000) in field \"text\" at offset 9"},
      // 1000 two-byte characters are 2000 bytes: one too many.
      {"JSON text too long in bytes",
       {"encode", "ctrl-msg", "--json", "-"},
       "{\"text\": \"" + e_acute_1000 + "\"}",
       "text is longer than 1999 bytes (got 2000)"},
      {"text with NUL", {"encode", "ctrl-msg", "--json", "-"}, R"({"text": "a\u0000b"})", "NUL byte"},
      {"flag text not UTF-8", {"encode", "ctrl-msg", "--text", "a\xFF"}, "", "text is not valid UTF-8 (--text)"},
      {"pkt_hex too long",
       {"encode", "ctrl-msg", "--json", "-"},
       "{\"pkt_hex\": \"" + std::string(4002, '4') + "\"}",
       "text field is longer than 2000 bytes (got 2001)"},
      {"pkt_hex unterminated",
       {"encode", "ctrl-msg", "--pkt-hex", std::string(4000, 'F')},
       "",
       "text field has no terminator within its 2000 bytes (--pkt-hex)"},
      {"pkt_hex bad digit",
       {"encode", "ctrl-msg", "--json", "-"},
       R"({"action": 1, "pkt_hex": "61 6G"})",
       "bad hex digit 'G' at offset 4 of the hex in field \"pkt_hex\" at offset 25"},
      {"pkt_hex not a string", {"encode", "ctrl-msg", "--json", "-"}, R"({"pkt_hex": 61})", "expected a string"},
      {"extra_hex odd",
       {"encode", "event-trigger", "--json", "-"},
       R"({"extra_hex": "ABC"})",
       "odd number of hex digits in the group at offset 0"},
      {"reserved too big",
       {"encode", "ind-msg", "--json", "-"},
       R"({"rb": [{"reserved": 65536}]})",
       "bearer 0: value out of range for uint16 in field \"reserved\""},
      {"BOM before hex",
       {"decode", "event-trigger"},
       "\xEF\xBB\xBF"
       "0A000000",
       "UTF-8 byte-order mark"},
      {"BOM before JSON", {"encode", "event-trigger", "--json", "-"}, "\xEF\xBB\xBF{}", "UTF-8 byte-order mark"},
      {"BOM before bearers", {"encode", "ind-msg", "--bearers", "-"}, "\xEF\xBB\xBF[]", "UTF-8 byte-order mark"},
      {"binary given as hex",
       {"decode", "ind-hdr"},
       bytes_of({0, 1, 2, 3}),
       "bad hex digit (byte 0x00) at offset 0 (raw bytes? use --binary)"},
      {"hex given as binary",
       {"decode", "ind-hdr", "--binary"},
       "0A 00 00 00",
       "expected length 4, got 11; the input looks like hex text: leave out --binary"},
      {"bearer list not a list",
       {"encode", "ind-msg", "--bearers", "-"},
       R"({"rnti": 1})",
       "--bearers: expected a list of bearer objects, got an object at offset 0"},
      {"bearers 10 MB of zeros",
       {"encode", "ind-msg", "--bearers", "-"},
       zeros_10mb,
       "--bearers: bearer 0: expected an object, got an integer at offset 1"},
      {"too many bearers",
       {"encode", "ind-msg", "--json", "-"},
       too_many_bearers,
       "more bearers than the largest message the tool handles (524287)"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    run_t const r = run_cli(c.args, c.in);
    // Checked apart from the code so that a crash is named by its signal; run_cli stored that
    // number negated.
    EXPECT_TRUE(r.exited) << "ended by signal " << -r.code;
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match just at the start of the string, which makes this a prefix
    // test.
    EXPECT_EQ(r.err.rfind("pkt-sm: ", 0), 0u) << r.err;
    // Needed before the next check: for an empty string size() - 1 wraps to npos, which is also
    // what find returns, so a missing message would pass as one line.
    ASSERT_FALSE(r.err.empty());
    // The first newline being the last character means exactly one line, properly ended.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }
}

// Every message the decoder accepts comes back byte for byte through
// decode --json and encode --json, and the table form decodes it too.
TEST(PktSmCli, DecodeThenEncodeGivesTheSameBytes)
{
  // Builds a control message with action 7 and the given bytes at the start of the text field.
  // Replacing as many bytes as are inserted keeps the length at 2004, so text_field may hold at
  // most 2000 bytes. Taking a std::string lets the cases put zero bytes inside it.
  auto ctrl = [](std::string const& text_field) {
    std::string m(2004, '\0');
    m[0] = 7;
    m.replace(4, text_field.size(), text_field);
    return m;
  };
  std::string ind_reserved = distinct_msg(3).wire;  // 0xEE in every reserved byte
  std::string const ind_one_reserved = [] {
    std::string m = distinct_msg(2).wire;
    // The first bearer's reserved bytes lie at offsets 130 and 131; the second bearer's, at 258
    // and 259, stay set. This gives the singular form of the note.
    m[4 + 126] = m[4 + 127] = '\0';  // only the second bearer keeps 0xEE
    return m;
  }();
  struct {
    char const* name;
    char const* kind;
    std::string wire;
    char const* note;  // part of the one line on stderr, or "" for none
  } const cases[] = {
      {"text not UTF-8, tail after the terminator", "ctrl-msg",
       ctrl("\xFF\x80"
            "A" +
            std::string(1, '\0') + "TAIL"),
       "not valid UTF-8"},
      {"longest text of bytes that are not UTF-8", "ctrl-msg", ctrl(std::string(1999, '\xFF')), "not valid UTF-8"},
      {"tail only", "ctrl-msg", ctrl("abc" + std::string(1, '\0') + "xyz"), "after the text's terminator"},
      {"terminator at the end", "ctrl-msg", ctrl(std::string(1999, 'y')), ""},
      {"last byte of the field set", "ctrl-msg", ctrl(std::string(1, '\0') + std::string(1998, '\0') + "z"),
       "after the text's terminator"},
      {"empty text", "ctrl-msg", ctrl(""), ""},
      {"trigger with extra bytes", "event-trigger", bytes_of({0x0A, 0, 0, 0, 0xFF, 0xEE}), "2 bytes after the first 4"},
      {"trigger", "event-trigger", bytes_of({0, 0, 0, 0x80}), ""},
      {"reserved bytes", "ind-msg", ind_reserved, "3 bearers have reserved bytes"},
      {"one bearer's reserved bytes", "ind-msg", ind_one_reserved, "1 bearer has reserved bytes"},
      {"headers", "ind-hdr", bytes_of({1, 2, 3, 4}), ""},
      {"ctrl header", "ctrl-hdr", bytes_of({0xFF, 0xFF, 0xFF, 0xFF}), ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    run_t const dec = run_cli({"decode", c.kind, "--binary"}, c.wire);
    ASSERT_EQ(dec.code, 0) << dec.err;
    // An empty note demands complete silence on standard error; otherwise find("") would succeed
    // on whatever text was printed.
    if (*c.note == '\0') {
      EXPECT_EQ(dec.err, "");
    } else {
      EXPECT_NE(dec.err.find(c.note), std::string::npos) << dec.err;
    }
    run_t const enc = run_cli({"encode", c.kind, "--json", "-", "--binary"}, dec.out);
    ASSERT_EQ(enc.code, 0) << enc.err;
    // The decisive check: bytes the plain fields cannot express, such as a tail after the
    // terminator or reserved bytes, must have travelled through the JSON to appear here again.
    EXPECT_EQ(enc.out, c.wire);
    // For the table just the exit status is checked; its layout is covered by expect_table in the
    // bearer tests.
    run_t const table = run_cli({"decode", c.kind, "--binary", "--table"}, c.wire);
    EXPECT_EQ(table.code, 0) << table.err;
  }
}

// Accepted with a note or a warning: status 0, the output as usual, one line
// on stderr saying what to look at.
TEST(PktSmCli, NotesAndWarningsGoToStderr)
{
  temp_file const zero_ms(R"({"ms": 0})");
  struct {
    char const* name;
    std::vector<std::string> args;
    std::string in;
    // Compared as a prefix, because an encoded control message is 2004 bytes long and the cases
    // give just its first line of 16. In the "0a00" case the four characters are taken as bytes 30
    // 61 30 30, which read little-endian as 0x30306130, or 808476976.
    std::string out;
    char const* err;  // part of the line
  } const cases[] = {
      {"ignored trigger bytes",
       {"decode", "event-trigger"},
       "0A 00 00 00 FF EE",
       "{\n  \"ms\": 10,\n  \"extra_hex\": \"FFEE\"\n}\n",
       "note: event trigger: 2 bytes after the first 4 are ignored by the decoder"},
      {"period 0 from a flag",
       {"encode", "event-trigger", "--ms", "0"},
       "",
       "00 00 00 00\n",
       "warning: event trigger: period 0 ms; agents treat 0 as no period"},
      {"period 0 from JSON",
       {"encode", "event-trigger", "--json", zero_ms.path()},
       "",
       "00 00 00 00\n",
       "agents treat 0 as no period"},
      {"hex read as raw bytes",
       {"decode", "ind-hdr", "--binary"},
       "0a00",
       "{\n  \"dummy\": 808476976\n}\n",
       "note: the input looks like hex text"},
      // "pkt_hex" takes precedence over "text", and a difference is named.
      {"pkt_hex wins",
       {"encode", "ctrl-msg", "--json", "-"},
       R"({"text": "abd", "pkt_hex": "616263"})",
       "00 00 00 00 61 62 63 00 00 00 00 00 00 00 00 00\n",
       "warning: control message: \"text\" differs from the text in \"pkt_hex\"; encoded \"pkt_hex\""},
      {"--pkt-hex wins",
       {"encode", "ctrl-msg", "--text", "abd", "--pkt-hex", "61 62 63"},
       "",
       "00 00 00 00 61 62 63 00 00 00 00 00 00 00 00 00\n",
       "--text differs from the text in --pkt-hex"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    run_t const r = run_cli(c.args, c.in);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    EXPECT_EQ(r.err.rfind("pkt-sm: ", 0), 0u) << r.err;
    // An empty standard error would satisfy this comparison, but it fails the prefix check just
    // above.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

#ifdef PKT_SM_CLI_EMULATOR
constexpr bool kEmulated = true;
#else
constexpr bool kEmulated = false;
#endif

// Runs a shell command line (pkt-sm is $PKT_SM) and returns its status and
// standard error; the shell and everything it starts end with it.
run_t run_shell(std::string const& line)
{
  // Standard error is the one stream kept; the command line sends standard output to /dev/null, so
  // out stays empty in the result. The redirections are appended to the line and so apply to its
  // last command, which has to be pkt-sm.
  temp_file const err;
#ifdef PKT_SM_CLI_EMULATOR
  // Unquoted in the lines, $PKT_SM splits into the emulator's words.
  std::string const cmd =
      "PKT_SM='" PKT_SM_CLI_EMULATOR " " PKT_SM_CLI_PATH "'; " + line + " >/dev/null 2>" + err.path();
#else
  // Cases expand $PKT_SM unquoted and append file paths as they are, so these must contain no
  // spaces or quotes. A ulimit in the line affects this shell and its children, not the test
  // process.
  std::string const cmd = "PKT_SM='" PKT_SM_CLI_PATH "'; " + line + " >/dev/null 2>" + err.path();
#endif
  // args must be complete before its pointers go into argv, and must live until the spawn returns.
  std::vector<std::string> args = {"/bin/sh", "-c", cmd};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  run_t r;
  int const rc = posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start /bin/sh: " << strerror(rc);
    return r;
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  r.exited = WIFEXITED(status);
  // This is the shell's status, that of the last command in a pipeline. A tool killed by a signal
  // usually appears as 128 plus the signal number, 134 for an abort, with exited still true, so
  // callers have to check the code as well.
  r.code = r.exited ? WEXITSTATUS(status) : -1;
  r.err = err.read();
  return r;
}

// Input beyond 64 MiB is refused before it is held; a heap too small for a
// message is one line and status 1, never an abort.
TEST(PktSmCli, BoundedInputAndMemory)
{
  temp_file const big;
  // One byte above the limit, 67108865 in all, so the boundary itself is tested.
  ASSERT_EQ(truncate(big.path().c_str(), (64 << 20) + 1), 0);  // sparse: nothing written
  temp_file const ind60;                                       // 60 MiB of zero bearers, valid
  {
    // 62914560 / 128 = 491520 bearers, which with the 12 bytes around them make a file of 62914572
    // bytes, below the 64 MiB limit. The size refusal therefore does not hide the memory error
    // this file is for.
    uint32_t const n = (60u << 20) / 128;
    ASSERT_EQ(truncate(ind60.path().c_str(), 12 + 128 * off_t{n}), 0);
    // Opened without O_TRUNC, which would throw away the size just set. Just the first four bytes
    // change; the holes read back as zeros.
    int const fd = open(ind60.path().c_str(), O_WRONLY);
    // 491520 is 0x78000, so the bytes are 00 80 07 00. Spelling them out by shifts gives the same
    // file on a machine of either byte order.
    ASSERT_GE(fd, 0);
    uint8_t const count[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                              static_cast<uint8_t>(n >> 24)};  // little-endian, as it travels
    EXPECT_EQ(pwrite(fd, count, sizeof(count), 0), static_cast<ssize_t>(sizeof(count)));
    close(fd);
  }
  std::string many = "{\"rb\": [{}";
  // 500000 bearers with the one already there, fewer than the 524287 allowed, so the count check
  // does not reject the list first. The text is just about 1.5 MB, while the bearers it describes
  // take 64000000 bytes on the wire.
  for (int i = 1; i < 500000; ++i) many += ",{}";
  temp_file const many_bearers(many + "]}");

  struct {
    char const* name;
    std::string line;
    char const* want;
    // ulimit -v counts units of 1024 bytes, so 100000 allows 102400000 bytes of address space. The
    // 60 MiB file and a decoded block of 62914560 bytes come to about 126 million together and
    // cannot both fit.
    bool needs_rlimit;  // ulimit -v cannot work beside a sanitizer's shadow memory or an emulator's JIT
  } const cases[] = {
      {"file", "$PKT_SM decode ind-msg --binary " + big.path(), "is larger than 64 MiB", false},
      {"standard input from a file", "$PKT_SM decode ind-msg --binary < " + big.path(), "is larger than 64 MiB", false},
      {"pipe", "head -c 300000000 /dev/zero | $PKT_SM decode ind-msg --binary", "standard input is larger than 64 MiB",
       false},
      {"JSON", "$PKT_SM encode ind-msg --json " + big.path(), "is larger than 64 MiB", false},
      {"pipe under a small heap", "ulimit -v 400000; head -c 300000000 /dev/zero | $PKT_SM decode ind-msg --binary",
       "standard input is larger than 64 MiB", true},
      {"decoder's block", "ulimit -v 100000; $PKT_SM decode ind-msg --binary " + ind60.path(),
       "out of memory: the message needs 62914560 bytes", true},
      {"tool's own containers", "ulimit -v 60000; $PKT_SM encode ind-msg --json " + many_bearers.path(),
       "pkt-sm: out of memory", true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Skips the single case and goes on, so the size-limit cases still run in sanitized and
    // emulated builds.
    if (c.needs_rlimit && (kSanitized || kEmulated)) continue;
    run_t const r = run_shell(c.line);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    // Also catches an empty standard error, which the newline comparison above would let through.
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }
}

TEST(PktSmCli, UsageErrorsExitTwoHelpExitsZero)
{
  // Covers missing, unknown and surplus arguments, options given twice or together with one that
  // excludes them, options of another message kind, and an option without its value. Status 2
  // keeps these apart from status 1, which stands for bad input data.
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
      {"encode", "ctrl-hdr", "--pkt-hex", "00"},
  };
  for (auto const& args : usage_errors) {
    SCOPED_TRACE(testing::PrintToString(args));
    run_t const r = run_cli(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }

  // Help is asked for at the top level, after a command and after a message kind, in both
  // spellings. It is a normal result, so it goes to standard output and leaves standard error
  // empty.
  std::vector<std::vector<std::string>> const helps = {
      {"--help"}, {"decode", "--help"}, {"encode", "-h"}, {"encode", "ind-msg", "--help"}};
  for (auto const& args : helps) {
    SCOPED_TRACE(testing::PrintToString(args));
    run_t const r = run_cli(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("usage: pkt-sm", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // Pins phrases of the encode help that describe behaviour other tests check: the precedence of
  // "pkt_hex" over "text" and the input limit.
  run_t const enc = run_cli({"encode", "--help"});
  EXPECT_NE(enc.out.find("\"pkt_hex\", the lossless form"), std::string::npos) << enc.out;
  EXPECT_NE(enc.out.find("takes precedence over"), std::string::npos) << enc.out;
  EXPECT_NE(enc.out.find("64 MiB"), std::string::npos) << enc.out;
}

TEST(PktSmCli, OutputFileIsWrittenOnlyOnSuccess)
{
  temp_file const out("before");
  // -1 is out of range for the unsigned field, so encoding fails. Finding "before" intact shows
  // that the output file was not opened for truncation ahead of that check.
  run_t const bad = run_cli({"encode", "ind-hdr", "--dummy", "-1", "--binary", "--out", out.path()});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(out.read(), "before");

  run_t const good = run_cli({"encode", "ind-hdr", "--dummy", "258", "--binary", "--out", out.path()});
  EXPECT_EQ(good.code, 0) << good.err;
  EXPECT_EQ(good.out, "");
  // 258 is 0x0102, stored low byte first. The old content had 6 bytes and the new has 4, so an
  // exact match also shows that the file was cut and no tail of "before" remains.
  EXPECT_EQ(out.read(), bytes_of({2, 1, 0, 0}));

  run_t const hex = run_cli({"encode", "ind-hdr", "--dummy", "258", "--out", out.path()});
  EXPECT_EQ(hex.code, 0) << hex.err;
  // Without --binary the file gets the same hex text that would go to standard output, newline
  // included, in place of the four raw bytes from the previous run.
  EXPECT_EQ(out.read(), "02 01 00 00\n");
}

}  // namespace
