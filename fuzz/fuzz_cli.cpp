// The readers and printers of the pkt-sm tool. Input: one selector byte,
// then the text or bytes it applies to. The selector modulo 13 picks:
//
//   0..4   decode a wire message of kind 0..4 (event trigger, indication
//          header, indication message, control header, control message)
//   5..9   encode a message of kind 0..4 from JSON text
//   10     encode an indication message from a --bearers list
//   11     read hex text
//   12     read a numeric flag
//
// Oracles: whatever decode accepts comes back byte for byte through its JSON
// and encode, and its table renders; whatever encode accepts decodes, and its
// JSON encodes to the same bytes again (encode, decode, encode is the
// identity); hex read, printed and read again gives the same bytes; a
// rejection always says why in one line. No heap block of the library
// outlives an input.

#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "cli_hex.h"
#include "cli_json.h"
#include "cli_msg.h"
#include "support/fuzz_support.h"

namespace {

using pkt_cli::diag_t;
using pkt_cli::msg_kind_e;

void require_one_line(std::string const& line)
{
  FUZZ_REQUIRE(!line.empty());
  FUZZ_REQUIRE(line.find('\n') == std::string::npos);
}

// JSON of an accepted message must give the message back, and render the
// same JSON once more.
void require_json_round_trip(msg_kind_e kind, std::vector<uint8_t> const& wire, std::string const& json)
{
  std::vector<uint8_t> again;
  diag_t d;
  FUZZ_REQUIRE(pkt_cli::encode_msg_from_json(kind, json, &again, &d));
  FUZZ_REQUIRE(again == wire);
  pkt_cli::text_out out;
  diag_t d2;
  FUZZ_REQUIRE(pkt_cli::decode_msg(kind, again, pkt_cli::render_e::JSON, &out, &d2));
  FUZZ_REQUIRE(out.str() == json);
}

void decode(msg_kind_e kind, std::vector<uint8_t> const& wire)
{
  pkt_cli::text_out json;
  diag_t d;
  if (!pkt_cli::decode_msg(kind, wire, pkt_cli::render_e::JSON, &json, &d)) {
    require_one_line(d.err);
    FUZZ_REQUIRE(json.str().empty());
    return;
  }
  for (std::string const& n : d.notes) require_one_line(n);
  pkt_cli::text_out table;
  diag_t dt;
  FUZZ_REQUIRE(pkt_cli::decode_msg(kind, wire, pkt_cli::render_e::TABLE, &table, &dt));
  require_json_round_trip(kind, wire, json.str());
}

void check_encoded(msg_kind_e kind, bool ok, std::vector<uint8_t> const& wire, diag_t const& d)
{
  if (!ok) {
    require_one_line(d.err);
    return;
  }
  for (std::string const& n : d.notes) require_one_line(n);
  pkt_cli::text_out json;
  diag_t dd;
  FUZZ_REQUIRE(pkt_cli::decode_msg(kind, wire, pkt_cli::render_e::JSON, &json, &dd));
  require_json_round_trip(kind, wire, json.str());
}

void encode_json(msg_kind_e kind, std::string_view text)
{
  std::vector<uint8_t> wire;
  diag_t d;
  bool const ok = pkt_cli::encode_msg_from_json(kind, text, &wire, &d);
  check_encoded(kind, ok, wire, d);
}

void encode_bearers(std::string_view text)
{
  pkt_cli::encode_flags_t flags;
  flags.bearers_json = std::string(text);
  std::vector<uint8_t> wire;
  diag_t d;
  bool const ok = pkt_cli::encode_msg_from_flags(msg_kind_e::IND_MSG, flags, &wire, &d);
  check_encoded(msg_kind_e::IND_MSG, ok, wire, d);
}

void hex(std::string_view text)
{
  std::vector<uint8_t> bytes;
  std::string err;
  if (!pkt_cli::parse_hex(text, &bytes, &err)) {
    require_one_line(err);
    return;
  }
  pkt_cli::text_out printed;
  pkt_cli::format_hex(bytes, &printed);
  std::vector<uint8_t> again;
  FUZZ_REQUIRE(pkt_cli::parse_hex(printed.str(), &again, &err));
  FUZZ_REQUIRE(again == bytes);
  FUZZ_REQUIRE(pkt_cli::looks_like_hex(std::span<uint8_t const>(reinterpret_cast<uint8_t const*>(printed.str().data()),
                                                                printed.str().size())) == !bytes.empty());
}

void flag(std::string_view text)
{
  int64_t v = 0;
  std::string err;
  if (!pkt_cli::read_json_int(text, pkt_cli::slot_e::I64, &v, &err)) {
    require_one_line(err);
    return;
  }
  // What the grammar accepts as an int64 is its decimal form, give or take
  // whitespace, a "-0" and the sign of zero.
  int64_t w = 0;
  FUZZ_REQUIRE(pkt_cli::read_json_int(std::to_string(v), pkt_cli::slot_e::I64, &w, &err));
  FUZZ_REQUIRE(v == w);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  fuzz::quiet_library_stdio();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  fuzz::fields in(data, size);
  uint8_t const sel = static_cast<uint8_t>(in.byte() % 13);
  std::vector<uint8_t> const rest = in.rest();
  std::string_view const text(reinterpret_cast<char const*>(rest.data()), rest.size());

  uint64_t const live = fuzz::live_blocks();
  if (sel < 5) {
    decode(static_cast<msg_kind_e>(sel), rest);
  } else if (sel < 10) {
    encode_json(static_cast<msg_kind_e>(sel - 5), text);
  } else if (sel == 10) {
    encode_bearers(text);
  } else if (sel == 11) {
    hex(text);
  } else {
    flag(text);
  }
  FUZZ_REQUIRE(fuzz::live_blocks() == live);
  return 0;
}
