// pkt-sm: decodes and encodes the packet-statistics wire messages from the
// command line, through the library's own codec.
//
// Exit status: 0 on success; 1 when the input (bytes, hex, JSON, a field
// value) is malformed or a file cannot be read or written; 2 when the command
// line itself is wrong. Every failure is one line on standard error, and any
// untrusted text in it is quoted with JSON escapes, so that neither a second
// line nor a terminal control sequence can come out of it.

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli_hex.h"
#include "cli_json.h"
#include "cli_msg.h"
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
      "  --table     the record as a table: one row per field, one block per bearer\n"
      "  --binary    the input is raw bytes; without it, hex text: pairs of digits,\n"
      "              whitespace between groups, optional 0x prefixes\n"
      "  -h, --help  this text\n",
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
      "                      members left out are zero\n"
      "or from flags:\n"
      "  event-trigger       --period 1_ms|2_ms|5_ms|10_ms, or --ms N\n"
      "  ind-hdr, ctrl-hdr   --dummy N (default 0)\n"
      "  ind-msg             --tstamp N (default 0)\n"
      "                      --bearers FILE: a JSON list of bearer objects (- for\n"
      "                      standard input); fields left out are zero\n"
      "  ctrl-msg            --action N (default 0)\n"
      "                      --text TEXT: at most 1999 characters (default empty)\n"
      "\n"
      "  --binary    write raw bytes instead of hex (not to a terminal)\n"
      "  --out FILE  write to FILE instead of standard output\n"
      "  -h, --help  this text\n",
      to);
  fputs(kKindsLine, to);
  std::string names = "bearer fields:";
  size_t col = names.size();
#define PKT_CLI_NAME(type, name)           \
  if (col + sizeof(#name) > 78) {          \
    names += "\n ";                        \
    col = 1;                               \
  }                                        \
  names += " " #name;                      \
  col += sizeof(#name);
  PKT_RADIO_BEARER_STATS_FIELDS(PKT_CLI_NAME)
#undef PKT_CLI_NAME
  names += "\n";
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
    {"--json", true},   {"--binary", false}, {"--out", true},    {"--period", true},
    {"--ms", true},     {"--dummy", true},   {"--action", true}, {"--text", true},
    {"--tstamp", true}, {"--bearers", true}, {"--help", false},  {"-h", false},
};

struct parsed_args_t {
  std::vector<std::string> positional;
  std::vector<std::string> names;                   // options in command-line order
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
      *err = "unknown option " + pkt_cli::json_quote(arg);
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

// Reads all of path ("-": standard input) into *out.
bool read_all(std::string const& path, std::string* out, std::string* err)
{
  bool const is_stdin = path == "-";
  FILE* f = is_stdin ? stdin : fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *err = "cannot open " + pkt_cli::json_quote(path) + ": " + strerror(errno);
    return false;
  }
  char chunk[65536];
  size_t n = 0;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) out->append(chunk, n);
  bool const ok = ferror(f) == 0;
  int const saved = errno;
  if (!is_stdin) fclose(f);
  if (!ok) {
    *err = "cannot read " + (is_stdin ? std::string("standard input") : pkt_cli::json_quote(path)) + ": " +
           strerror(saved);
    return false;
  }
  return true;
}

// Writes data to path ("-" or none: standard output). The file is opened only
// now, after the message was built, so a failed encode leaves it untouched.
bool write_all(std::optional<std::string> const& path, std::string_view data, std::string* err)
{
  bool const is_stdout = !path || *path == "-";
  FILE* f = is_stdout ? stdout : fopen(path->c_str(), "wb");
  std::string const where = is_stdout ? std::string("standard output") : pkt_cli::json_quote(*path);
  if (f == nullptr) {
    *err = "cannot open " + where + ": " + strerror(errno);
    return false;
  }
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = (is_stdout ? fflush(f) : fclose(f)) == 0 && ok;
  if (!ok) *err = "cannot write " + where + ": " + strerror(errno);
  return ok;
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
    return usage_error("decode", "unknown message kind " + pkt_cli::json_quote(args.positional[0]));
  if (args.has("--json") && args.has("--table")) return usage_error("decode", "--json and --table exclude each other");

  std::string input;
  if (!read_all(args.positional.size() == 2 ? args.positional[1] : "-", &input, &err)) {
    say(err);
    return kExitBadInput;
  }
  std::vector<uint8_t> wire;
  if (args.has("--binary")) {
    wire.assign(input.begin(), input.end());
  } else if (!pkt_cli::parse_hex(input, &wire, &err)) {
    say("hex input: " + err);
    return kExitBadInput;
  }

  std::string out;
  pkt_cli::render_e const render = args.has("--table") ? pkt_cli::render_e::TABLE : pkt_cli::render_e::JSON;
  if (!pkt_cli::decode_msg(kind, wire, render, &out, &err)) {
    say(err);
    return kExitBadInput;
  }
  if (!write_all(std::nullopt, out, &err)) {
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
    return usage_error("encode", "unknown message kind " + pkt_cli::json_quote(args.positional[0]));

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
  if (from_json) {
    std::string text;
    pkt_cli::json_value_t doc;
    if (!read_all(*args.value("--json"), &text, &err)) {
      say(err);
      return kExitBadInput;
    }
    if (!pkt_cli::parse_json(text, &doc, &err) || !pkt_cli::encode_msg_from_json(kind, doc, &wire, &err)) {
      say(err);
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
    if (!pkt_cli::encode_msg_from_flags(kind, flags, &wire, &err)) {
      say(err);
      return kExitBadInput;
    }
  }

  std::string const out = binary ? std::string(wire.begin(), wire.end()) : pkt_cli::format_hex(wire);
  if (!write_all(out_path, out, &err)) {
    say(err);
    return kExitBadInput;
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc < 2) return usage_error("", "expected a command, decode or encode");
  std::string_view const cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    usage_main(stdout);
    return kExitOk;
  }
  if (cmd == "decode") return run_decode(argc, argv);
  if (cmd == "encode") return run_encode(argc, argv);
  return usage_error("", "unknown command " + pkt_cli::json_quote(cmd) + ", expected decode or encode");
}
