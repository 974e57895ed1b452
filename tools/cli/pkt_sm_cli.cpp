// pkt-sm: decodes and encodes the packet-statistics wire messages from the
// command line, through the library's own codec.
//
// Exit status: 0 on success; 1 when the input (bytes, hex, JSON, a field
// value) is malformed or a file cannot be read or written; 2 when the command
// line itself is wrong. Every failure is one line on standard error, and any
// untrusted text in it is quoted (pkt_cli::quote), so that neither a second
// line nor a terminal control sequence can come out of it. Notes and
// warnings about accepted input go to standard error too, one line each,
// and leave the status 0. Inputs are bounded (pkt_cli::kMaxInputBytes), and
// an exhausted heap is one line and status 1, never an abort.

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli_hex.h"
#include "cli_json.h"
#include "cli_msg.h"
#include "cli_out.h"
#include "sm/pkt_sm/ie/pkt_data_ie.h"

namespace {

using pkt_cli::msg_kind_e;

constexpr int kExitOk = 0;
constexpr int kExitBadInput = 1;
constexpr int kExitUsage = 2;

constexpr char kKindsLine[] = "kinds: event-trigger, ind-hdr, ind-msg, ctrl-hdr, ctrl-msg\n";

void usage_main(FILE* to)
{
  fputs(
      "usage: pkt-sm decode <kind> [--json | --table] [--binary] [FILE | -]\n"
      "       pkt-sm encode <kind> [--json FILE | field flags] [--binary] [--out FILE]\n"
      "       pkt-sm [decode | encode] --help\n"
      "\n"
      "Decodes and encodes the wire messages of the packet-statistics service model\n"
      "with the codec of libpkt_sm.\n",
      to);
  fputs(kKindsLine, to);
  fputs("exit status: 0 success, 1 malformed input or I/O failure, 2 usage error\n", to);
  fputs("inputs larger than 64 MiB are refused\n", to);
}

void usage_decode(FILE* to)
{
  fputs(
      "usage: pkt-sm decode <kind> [--json | --table] [--binary] [FILE | -]\n"
      "\n"
      "Reads one message from FILE (standard input when FILE is - or left out),\n"
      "checks it as the library's decoder does, and prints its record.\n"
      "\n"
      "  --json      the record as JSON (default); encode --json reads the same shape\n"
      "              and gives back the same bytes. What the record cannot hold has\n"
      "              members of its own: \"extra_hex\" (event-trigger bytes after the\n"
      "              first 4, which decoders ignore), \"reserved\" (a bearer's two\n"
      "              reserved bytes, when not zero) and \"pkt_hex\" (a control\n"
      "              message's whole 2000-byte text field, trailing zero bytes left\n"
      "              out); \"text\" is printed beside it when it is valid UTF-8\n"
      "  --table     the record as a table; an indication message as one line per\n"
      "              bearer with its main counters (every field: --json)\n"
      "  --binary    the input is raw bytes; without it, hex text: pairs of digits,\n"
      "              whitespace between groups, optional 0x prefixes\n"
      "  -h, --help  this text\n"
      "\n"
      "Input may be at most 64 MiB. Bytes the decoder ignores, reserved bytes that\n"
      "are not zero and a text that is not UTF-8 are noted on standard error.\n",
      to);
  fputs(kKindsLine, to);
}

void usage_encode(FILE* to)
{
  fputs(
      "usage: pkt-sm encode <kind> [--json FILE | field flags] [--binary] [--out FILE]\n"
      "\n"
      "Builds one message with the library's encoder and prints it as hex, 16 bytes\n"
      "a line, or writes its raw bytes.\n"
      "\n"
      "The record comes either from\n"
      "  --json FILE         JSON of the shape decode prints (- for standard input);\n"
      "                      members left out are zero; \"extra_hex\", \"reserved\"\n"
      "                      and \"pkt_hex\" give back what decode kept in them.\n"
      "                      ctrl-msg: \"pkt_hex\", the lossless form of the text\n"
      "                      field, takes precedence over \"text\" when both are\n"
      "                      given (a warning says when they differ)\n"
      "or from flags:\n"
      "  event-trigger       --period 1_ms|2_ms|5_ms|10_ms, or --ms N\n"
      "  ind-hdr, ctrl-hdr   --dummy N (default 0)\n"
      "  ind-msg             --tstamp N (default 0)\n"
      "                      --bearers FILE: a JSON list of bearer objects (- for\n"
      "                      standard input); fields left out are zero\n"
      "  ctrl-msg            --action N (default 0)\n"
      "                      --text TEXT: UTF-8, at most 1999 bytes (default empty)\n"
      "                      --pkt-hex HEX: the 2000-byte text field as hex, zero\n"
      "                      bytes after it implied; takes precedence over --text\n"
      "\n"
      "  --binary    write raw bytes instead of hex (not to a terminal)\n"
      "  --out FILE  write to FILE instead of standard output\n"
      "  -h, --help  this text\n"
      "\n"
      "Input may be at most 64 MiB. Period 0 in an event trigger is encoded with a\n"
      "warning: agents treat 0 as no period.\n",
      to);
  fputs(kKindsLine, to);
  std::string names = "bearer fields:";
  size_t col = names.size();
#define PKT_CLI_NAME(type, name)  \
  if (col + sizeof(#name) > 78) { \
    names += "\n ";               \
    col = 1;                      \
  }                               \
  names += " " #name;             \
  col += sizeof(#name);
  PKT_RADIO_BEARER_STATS_FIELDS(PKT_CLI_NAME)
#undef PKT_CLI_NAME
  names += "\n  reserved (uint16: the two reserved bytes, little-endian)\n";
  fputs(names.c_str(), to);
}

void say(std::string const& line)
{
  std::string const s = "pkt-sm: " + line + "\n";
  fwrite(s.data(), 1, s.size(), stderr);
}

int usage_error(char const* cmd, std::string const& line)
{
  say(line + " (see pkt-sm " + cmd + (*cmd != '\0' ? " " : "") + "--help)");
  return kExitUsage;
}

// --- Command line -------------------------------------------------------------

struct option_def_t {
  char const* name;  // with its dashes
  bool takes_value;
};

constexpr option_def_t kDecodeOptions[] = {
    {"--json", false}, {"--table", false}, {"--binary", false}, {"--help", false}, {"-h", false},
};

constexpr option_def_t kEncodeOptions[] = {
    {"--json", true},    {"--binary", false}, {"--out", true},  {"--period", true}, {"--ms", true},
    {"--dummy", true},   {"--action", true},  {"--text", true}, {"--tstamp", true}, {"--bearers", true},
    {"--pkt-hex", true}, {"--help", false},   {"-h", false},
};

struct parsed_args_t {
  std::vector<std::string> positional;
  std::vector<std::string> names;                  // options in command-line order
  std::vector<std::optional<std::string>> values;  // values[i] belongs to names[i]

  bool has(std::string_view name) const
  {
    for (std::string const& n : names)
      if (n == name) return true;
    return false;
  }

  std::optional<std::string> value(std::string_view name) const
  {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return values[i];
    return std::nullopt;
  }
};

// Splits argv into options (as --name VALUE or --name=VALUE) and positional
// words. "-" is a word (standard input); "--" makes every later one a word.
// On a fault returns false with *err set.
bool parse_args(int argc, char** argv, int first, std::span<option_def_t const> known, parsed_args_t* out,
                std::string* err)
{
  bool words_only = false;
  for (int i = first; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (words_only || arg.size() < 2 || arg[0] != '-') {
      out->positional.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      words_only = true;
      continue;
    }
    std::optional<std::string> inline_value;
    if (size_t const eq = arg.find('='); eq != std::string_view::npos && arg.starts_with("--")) {
      inline_value = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
    }
    option_def_t const* opt = nullptr;
    for (option_def_t const& s : known)
      if (arg == s.name) opt = &s;
    if (opt == nullptr) {
      *err = "unknown option " + pkt_cli::quote(arg);
      return false;
    }
    if (out->has(arg)) {
      *err = std::string(arg) + " given more than once";
      return false;
    }
    std::optional<std::string> value;
    if (opt->takes_value) {
      if (inline_value) {
        value = std::move(inline_value);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        *err = std::string(arg) + " needs a value";
        return false;
      }
    } else if (inline_value) {
      *err = std::string(arg) + " takes no value";
      return false;
    }
    out->names.emplace_back(arg);
    out->values.push_back(std::move(value));
  }
  return true;
}

// --- Files --------------------------------------------------------------------

// Reads all of path ("-": standard input) into *out, refusing more than
// kMaxInputBytes: a file is judged by its size before it is read, a stream
// after one byte beyond the limit, so memory never exceeds the limit.
bool read_all(std::string const& path, std::string* out, std::string* err)
{
  bool const is_stdin = path == "-";
  std::string const where = is_stdin ? std::string("standard input") : pkt_cli::quote(path);
  FILE* f = is_stdin ? stdin : fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *err = "cannot open " + where + ": " + strerror(errno);
    return false;
  }
  auto const too_large = [&] {
    *err = where + " is larger than 64 MiB, the largest input the tool handles";
    if (!is_stdin) fclose(f);
    return false;
  };
  struct stat st = {};
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > pkt_cli::kMaxInputBytes) return too_large();
    out->reserve(static_cast<size_t>(st.st_size));
  }
  char chunk[65536];
  size_t n = 0;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) {
    if (n > pkt_cli::kMaxInputBytes - out->size()) return too_large();
    out->append(chunk, n);
  }
  bool const ok = ferror(f) == 0;
  int const saved = errno;
  if (!is_stdin) fclose(f);
  if (!ok) {
    *err = "cannot read " + where + ": " + strerror(saved);
    return false;
  }
  return true;
}

// Opens path ("-" or none: standard output) for the output. Called only
// once the message is built, so a failed encode leaves the file untouched.
FILE* open_out(std::optional<std::string> const& path, std::string* where, std::string* err)
{
  bool const is_stdout = !path || *path == "-";
  *where = is_stdout ? std::string("standard output") : pkt_cli::quote(*path);
  FILE* f = is_stdout ? stdout : fopen(path->c_str(), "wb");
  if (f == nullptr) *err = "cannot open " + *where + ": " + strerror(errno);
  return f;
}

// Flushes out and closes f (standard output stays open); false on any
// write fault, with *err set.
bool close_out(FILE* f, pkt_cli::text_out* out, std::string const& where, std::string* err)
{
  bool ok = out->flush();
  ok = (f == stdout ? fflush(f) : fclose(f)) == 0 && ok;
  if (!ok) *err = "cannot write " + where + ": " + strerror(errno);
  return ok;
}

void say_notes(pkt_cli::diag_t const& d)
{
  for (std::string const& n : d.notes) say(n);
}

// True when bytes hold what hex text never does (NUL and other controls but
// the whitespace ones, or bytes above ASCII): likely raw message bytes.
bool looks_binary(std::string_view bytes)
{
  for (char c : bytes) {
    auto const b = static_cast<unsigned char>(c);
    if (b >= 0x80 || (b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != '\v')) return true;
  }
  return false;
}

// --- Subcommands --------------------------------------------------------------

int run_decode(int argc, char** argv)
{
  parsed_args_t args;
  std::string err;
  if (!parse_args(argc, argv, 2, kDecodeOptions, &args, &err)) return usage_error("decode", err);
  if (args.has("--help") || args.has("-h")) {
    usage_decode(stdout);
    return kExitOk;
  }
  if (args.positional.empty()) return usage_error("decode", "decode needs a message kind");
  if (args.positional.size() > 2) return usage_error("decode", "decode takes one kind and at most one input");
  msg_kind_e const kind = pkt_cli::msg_kind_from_name(args.positional[0]);
  if (kind == msg_kind_e::END)
    return usage_error("decode", "unknown message kind " + pkt_cli::quote(args.positional[0]));
  if (args.has("--json") && args.has("--table")) return usage_error("decode", "--json and --table exclude each other");

  std::string input;
  if (!read_all(args.positional.size() == 2 ? args.positional[1] : "-", &input, &err)) {
    say(err);
    return kExitBadInput;
  }
  auto const* const raw = reinterpret_cast<uint8_t const*>(input.data());
  std::span<uint8_t const> wire(raw, input.size());
  std::vector<uint8_t> parsed;
  bool const binary = args.has("--binary");
  // Raw input is judged by the decoder alone; a hint is added when it looks
  // like the hex text it was probably meant to be.
  bool const hex_like = binary && pkt_cli::looks_like_hex(wire);
  if (!binary) {
    if (std::string const bom = pkt_cli::bom_fault(wire); !bom.empty()) {
      say("hex input: " + bom);
      return kExitBadInput;
    }
    if (!pkt_cli::parse_hex(input, &parsed, &err)) {
      say("hex input: " + err + (looks_binary(input) ? " (raw bytes? use --binary)" : ""));
      return kExitBadInput;
    }
    std::string().swap(input);  // the text is not needed beside its bytes
    wire = parsed;
  }

  pkt_cli::render_e const render = args.has("--table") ? pkt_cli::render_e::TABLE : pkt_cli::render_e::JSON;
  pkt_cli::text_out out(stdout);
  pkt_cli::diag_t d;
  if (!pkt_cli::decode_msg(kind, wire, render, &out, &d)) {
    say(d.err + (hex_like ? "; the input looks like hex text: leave out --binary" : ""));
    return kExitBadInput;
  }
  say_notes(d);
  if (hex_like) say("note: the input looks like hex text; it was read as raw bytes because of --binary");
  if (!close_out(stdout, &out, "standard output", &err)) {
    say(err);
    return kExitBadInput;
  }
  return kExitOk;
}

struct field_flag_t {
  char const* name;
  std::optional<std::string> pkt_cli::encode_flags_t::*member;
  msg_kind_e kind;
  msg_kind_e kind2;  // a second kind the flag applies to, or END
};

constexpr field_flag_t kFieldFlags[] = {
    {"--period", &pkt_cli::encode_flags_t::period, msg_kind_e::EVENT_TRIGGER, msg_kind_e::END},
    {"--ms", &pkt_cli::encode_flags_t::ms, msg_kind_e::EVENT_TRIGGER, msg_kind_e::END},
    {"--dummy", &pkt_cli::encode_flags_t::dummy, msg_kind_e::IND_HDR, msg_kind_e::CTRL_HDR},
    {"--tstamp", &pkt_cli::encode_flags_t::tstamp, msg_kind_e::IND_MSG, msg_kind_e::END},
    {"--bearers", &pkt_cli::encode_flags_t::bearers_json, msg_kind_e::IND_MSG, msg_kind_e::END},
    {"--action", &pkt_cli::encode_flags_t::action, msg_kind_e::CTRL_MSG, msg_kind_e::END},
    {"--text", &pkt_cli::encode_flags_t::text, msg_kind_e::CTRL_MSG, msg_kind_e::END},
    {"--pkt-hex", &pkt_cli::encode_flags_t::pkt_hex, msg_kind_e::CTRL_MSG, msg_kind_e::END},
};

int run_encode(int argc, char** argv)
{
  parsed_args_t args;
  std::string err;
  if (!parse_args(argc, argv, 2, kEncodeOptions, &args, &err)) return usage_error("encode", err);
  if (args.has("--help") || args.has("-h")) {
    usage_encode(stdout);
    return kExitOk;
  }
  if (args.positional.empty()) return usage_error("encode", "encode needs a message kind");
  if (args.positional.size() > 1) return usage_error("encode", "encode takes one kind and no other words");
  msg_kind_e const kind = pkt_cli::msg_kind_from_name(args.positional[0]);
  if (kind == msg_kind_e::END)
    return usage_error("encode", "unknown message kind " + pkt_cli::quote(args.positional[0]));

  pkt_cli::encode_flags_t flags;
  bool any_field_flag = false;
  for (field_flag_t const& f : kFieldFlags) {
    if (!args.has(f.name)) continue;
    if (f.kind != kind && f.kind2 != kind)
      return usage_error("encode", std::string(f.name) + " does not apply to " + pkt_cli::msg_kind_name(kind));
    flags.*f.member = args.value(f.name);
    any_field_flag = true;
  }
  bool const from_json = args.has("--json");
  if (from_json && any_field_flag) return usage_error("encode", "--json excludes the field flags");
  if (kind == msg_kind_e::EVENT_TRIGGER && !from_json && flags.period.has_value() == flags.ms.has_value())
    return usage_error("encode", "event-trigger needs exactly one of --period and --ms (or --json)");

  bool const binary = args.has("--binary");
  std::optional<std::string> const out_path = args.value("--out");
  // Raw message bytes can hold anything, the control text included; on a
  // terminal they would be taken as control sequences.
  if (binary && (!out_path || *out_path == "-") && isatty(STDOUT_FILENO))
    return usage_error("encode", "refusing to write binary to a terminal; use --out FILE or a pipe");

  std::vector<uint8_t> wire;
  pkt_cli::diag_t d;
  if (from_json) {
    std::string text;
    if (!read_all(*args.value("--json"), &text, &err)) {
      say(err);
      return kExitBadInput;
    }
    if (!pkt_cli::encode_msg_from_json(kind, text, &wire, &d)) {
      say(d.err);
      return kExitBadInput;
    }
  } else {
    if (flags.bearers_json) {
      // The flag held a path; the record builder wants what it names.
      std::string text;
      if (!read_all(*flags.bearers_json, &text, &err)) {
        say(err);
        return kExitBadInput;
      }
      flags.bearers_json = std::move(text);
    }
    if (!pkt_cli::encode_msg_from_flags(kind, flags, &wire, &d)) {
      say(d.err);
      return kExitBadInput;
    }
  }
  say_notes(d);

  std::string where;
  FILE* const f = open_out(out_path, &where, &err);
  if (f == nullptr) {
    say(err);
    return kExitBadInput;
  }
  pkt_cli::text_out out(f);
  if (binary)
    out.put(std::string_view(reinterpret_cast<char const*>(wire.data()), wire.size()));
  else
    pkt_cli::format_hex(wire, &out);
  if (!close_out(f, &out, where, &err)) {
    say(err);
    return kExitBadInput;
  }
  return kExitOk;
}

int run(int argc, char** argv)
{
  if (argc < 2) return usage_error("", "expected a command, decode or encode");
  std::string_view const cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    usage_main(stdout);
    return kExitOk;
  }
  if (cmd == "decode") return run_decode(argc, argv);
  if (cmd == "encode") return run_encode(argc, argv);
  return usage_error("", "unknown command " + pkt_cli::quote(cmd) + ", expected decode or encode");
}

}  // namespace

int main(int argc, char** argv)
{
  // The tool's own containers report exhaustion by throwing; the library's
  // blocks are tried beforehand (pkt_cli::room_for). Either way one line.
  try {
    return run(argc, argv);
  } catch (std::bad_alloc const&) {
    static char const kLine[] = "pkt-sm: out of memory\n";
    (void)!write(STDERR_FILENO, kLine, sizeof(kLine) - 1);
    return kExitBadInput;
  }
}
