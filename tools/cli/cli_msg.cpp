/*
 * Turns the wire bytes of five message kinds into JSON or a text table, and JSON or command-line
 * values back into wire bytes. Decoding runs the library's try-decoder first, words a refusal as
 * one error line through rejection, and otherwise collects notes and renders the record into the
 * text_out. Encoding from JSON and from flags differ in how values are read; both then meet in the
 * same encode helpers, which call the library's encoder and copy its block into the caller's
 * vector. A bearer's reserved bytes are read from and patched into the wire directly, so the
 * offsets declared near the top must match the library's layout.
 */
#include "cli_msg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>

#include "cli_hex.h"
#include "cli_json.h"
#include "sm/pkt_sm/dec/pkt_dec_plain.h"
#include "sm/pkt_sm/enc/pkt_enc_plain.h"
#include "util/alg_ds/alg/defer.h"
#include "util/byte_array.h"

namespace pkt_cli {

namespace {

struct kind_info_t {
  msg_kind_e kind;
  char const* name;   // on the command line
  char const* label;  // in error lines
};
// END has no row, so the lookups below that search by kind fall back to a fixed word for it. A new
// kind needs a row here as well as a case in the three switches at the end.
constexpr kind_info_t kKinds[] = {
    {msg_kind_e::EVENT_TRIGGER, "event-trigger", "event trigger"},
    {msg_kind_e::IND_HDR, "ind-hdr", "indication header"},
    {msg_kind_e::IND_MSG, "ind-msg", "indication message"},
    {msg_kind_e::CTRL_HDR, "ctrl-hdr", "control header"},
    {msg_kind_e::CTRL_MSG, "ctrl-msg", "control message"},
};

char const* kind_label(msg_kind_e kind)
{
  for (kind_info_t const& k : kKinds)
    if (k.kind == kind) return k.label;
  // Reached for END: decode_msg and encode_msg_from_json fetch the label before their switch has
  // looked at the kind.
  return "message";
}

// The period names the RIC face turns into event triggers. The face keeps its
// table to itself and reports an unknown name with a line of its own, so the
// tool carries the same four names; the encoding is still the library's.
struct period_t {
  char const* name;
  uint32_t ms;
};
constexpr period_t kPeriods[] = {{"1_ms", 1}, {"2_ms", 2}, {"5_ms", 5}, {"10_ms", 10}};

// The try-decoders' reasons, worded as the decoder words them. Only these are
// translated; any other reason is passed on as it is rather than guessed at.
constexpr char kWhyEvTrShort[] = "len >= sizeof(pkt_event_trigger_t)";
// rejection compares these with strcmp, so they must equal the decoder's strings character for
// character. If the library rewords one, nothing breaks, but the user gets the general "rejected
// by the decoder" line instead.
constexpr char kWhyIndHdrLen[] = "len == sizeof(pkt_ind_hdr_t)";
constexpr char kWhyCtrlHdrLen[] = "len == sizeof(pkt_ctrl_hdr_t)";
constexpr char kWhyCtrlMsgLen[] = "len == sizeof(pkt_ctrl_msg_t)";
constexpr char kWhyIndMsgShort[] = "Less bytes than the case where there are not active Radio bearers!";
constexpr char kWhyIndMsgLayout[] = "Mismatch of data layout";

constexpr size_t kEvTrLen = sizeof(pkt_event_trigger_t);
constexpr size_t kCtrlTextBytes = sizeof(pkt_ctrl_msg_t::pkt);
// The 4-byte bearer count and the 8-byte timestamp. The bearer records start at offset 4, right
// after the count, so the timestamp's 8 bytes come last: with 2 bearers, at offset 260 of 268.
constexpr size_t kIndMsgBaseLen = sizeof(uint32_t) + sizeof(int64_t);
constexpr size_t kRbWireLen = sizeof(pkt_radio_bearer_stats_t);
constexpr size_t kRbReservedAt = 126;  // within a bearer record, 2 bytes
// The literal 4 in the record offsets, kRbReservedAt and the 12 and 128 behind kMaxBearers in the
// header rest on these sizes, so a change of the library's structs stops the build here.
static_assert(kRbWireLen == 128 && kIndMsgBaseLen == 12 && kCtrlTextBytes == 2000);

constexpr char kExtraMember[] = "extra_hex";
constexpr char kPktHexMember[] = "pkt_hex";

// Wire integers are little-endian whatever the host's order; the tool reads
// the few it looks at itself byte by byte.
uint32_t le32(uint8_t const* p)
{
  // Needs 4 readable bytes at p. Each byte is widened before its shift, since a plain uint8_t
  // would become a signed int and a top byte of 0x80 or more would reach the sign bit. Bytes 01 02
  // 00 00 give 513.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Returns false so that a caller can set the error and leave in one statement. It replaces err but
// leaves any notes already collected.
bool fail(diag_t* d, std::string line)
{
  d->err = std::move(line);
  return false;
}

// Picks the line by the text of why, not by kind, and adds the numbers the decoder's reason lacks.
// Call it only after a refusal, with the same wire the decoder saw.
std::string rejection(msg_kind_e kind, std::span<uint8_t const> wire, char const* why)
{
  std::string const label = kind_label(kind);
  std::string const got = std::to_string(wire.size());
  if (strcmp(why, kWhyEvTrShort) == 0) return label + ": expected at least 4 bytes, got " + got;
  if (strcmp(why, kWhyIndHdrLen) == 0 || strcmp(why, kWhyCtrlHdrLen) == 0)
    return label + ": expected length 4, got " + got;
  if (strcmp(why, kWhyCtrlMsgLen) == 0)
    return label + ": expected length " + std::to_string(sizeof(pkt_ctrl_msg_t)) + ", got " + got;
  if (strcmp(why, kWhyIndMsgShort) == 0)
    return label + " of " + got + " bytes is shorter than the " + std::to_string(kIndMsgBaseLen) +
           " bytes of one without bearers";
  // The size test comes before le32, which reads 4 bytes. A 140-byte message whose count says 2 is
  // reported with 268 expected bytes, 12 + 128 * 2.
  if (strcmp(why, kWhyIndMsgLayout) == 0 && wire.size() >= sizeof(uint32_t)) {
    uint32_t const n = le32(wire.data());
    // The count is whatever the input claims, so the product is taken in 64 bits: from 33554432
    // bearers on, 128 * n no longer fits 32.
    uint64_t const expected = kIndMsgBaseLen + uint64_t{kRbWireLen} * n;
    return label + " of " + got + " bytes does not match its bearer count " + std::to_string(n) + " (expected " +
           std::to_string(expected) + ")";
  }
  return label + ": rejected by the decoder: " + why;
}

std::string json_string(std::string_view utf8)
{
  std::string s;
  append_json_string(&s, utf8);
  return s;
}

// --- Records to text ----------------------------------------------------------

#define PKT_CLI_VISIT(type, name) f(#name, uint64_t{rb.name});
// The library's field list expands into one call of f for each field, in list order, so a field
// added there reaches the JSON without a change here. The braces in uint64_t{...} refuse a
// narrowing conversion, so a signed field would not compile.
template <typename F>
void for_each_rb_field(pkt_radio_bearer_stats_t const& rb, F f)
{
  PKT_RADIO_BEARER_STATS_FIELDS(PKT_CLI_VISIT)
}
#undef PKT_CLI_VISIT

// A flat record as (name, value already in its JSON form) pairs.
struct row_t {
  char const* name;
  std::string value;
};

// Values are printed as given in both forms, so a string keeps its quotes and escapes in the table
// too. Any render value other than TABLE gives JSON.
void render_rows(std::span<row_t const> rows, render_e render, text_out* out)
{
  if (render == render_e::TABLE) {
    for (row_t const& r : rows) {
      char name[32];
      snprintf(name, sizeof(name), "%-8s", r.name);
      // The padding leaves no gap once a name fills its 8 columns, so such a name gets a space of
      // its own: "extra_hex" is followed by one space, while "ms" is padded with six.
      out->put(std::string(name) + (strlen(r.name) >= 8 ? " " : "") + r.value + "\n");
    }
    return;
  }
  out->put("{\n");
  for (size_t i = 0; i < rows.size(); ++i) {
    out->put("  \"" + std::string(rows[i].name) + "\": " + rows[i].value);
    out->put(i + 1 < rows.size() ? ",\n" : "\n");
  }
  out->put("}\n");
}

// Call it only for a wire the decoder has accepted and for i below its count, because nothing is
// checked here. For bearer 1 the two bytes are at 4 + 128 + 126 = 258.
uint16_t reserved_of(std::span<uint8_t const> wire, uint32_t i)
{
  uint8_t const* const p = wire.data() + 4 + kRbWireLen * i + kRbReservedAt;
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The table: one line per bearer, its identity (rnti, rbid, mode) first and
// then the counters people look at first, grouped by direction as the demo
// host groups them; every column as wide as its widest value, so that a
// message of any size scrolls by rows and stays within a screen's width.
struct column_t {
  char const* head;
  // Every getter widens to uint64_t, so that width and text are computed the same way for all
  // columns. The lambdas below capture nothing, which lets them convert to this plain function
  // pointer.
  uint64_t (*get)(pkt_radio_bearer_stats_t const& rb);
  bool group;  // a separator stands before it
};
constexpr column_t kTableColumns[] = {
    {"rnti", [](pkt_radio_bearer_stats_t const& rb) { return uint64_t{rb.rnti}; }, false},
    {"rb", [](pkt_radio_bearer_stats_t const& rb) { return uint64_t{rb.rbid}; }, false},
    {"mode", [](pkt_radio_bearer_stats_t const& rb) { return uint64_t{rb.mode}; }, false},
    {"tx pkts", [](pkt_radio_bearer_stats_t const& rb) { return uint64_t{rb.txpdu_pkts}; }, true},
    {"tx bytes", [](pkt_radio_bearer_stats_t const& rb) { return uint64_t{rb.txpdu_bytes}; }, false},
    {"retx pkts", [](pkt_radio_bearer_stats_t const& rb) { return uint64_t{rb.txpdu_retx_pkts}; }, false},
    {"txbuf B", [](pkt_radio_bearer_stats_t const& rb) { return uint64_t{rb.txbuf_occ_bytes}; }, false},
    {"rx pkts", [](pkt_radio_bearer_stats_t const& rb) { return uint64_t{rb.rxpdu_pkts}; }, true},
    {"rx bytes", [](pkt_radio_bearer_stats_t const& rb) { return uint64_t{rb.rxpdu_bytes}; }, false},
    {"dd pkts", [](pkt_radio_bearer_stats_t const& rb) { return uint64_t{rb.rxpdu_dd_pkts}; }, false},
    {"rxbuf B", [](pkt_radio_bearer_stats_t const& rb) { return uint64_t{rb.rxbuf_occ_bytes}; }, false},
};
constexpr size_t kTableCols = sizeof(kTableColumns) / sizeof(kTableColumns[0]);

// Counts the decimal characters std::to_string would produce. It starts at 1 so that 0 has a width
// of one; 1234 is divided three times and gives 4.
size_t digits(uint64_t v)
{
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Right-aligns the cell after one separating space. A cell wider than width is written whole; the
// comparison also keeps the unsigned subtraction from wrapping. "42" at width 5 becomes four
// spaces and the digits.
void pad_left(std::string* s, std::string_view cell, size_t width)
{
  s->push_back(' ');
  if (cell.size() < width) s->append(width - cell.size(), ' ');
  s->append(cell);
}

// Goes over the bearers twice, once to find the column widths and once to print, since the header
// line already needs the final widths.
void render_ind_table(pkt_ind_msg_t const& msg, text_out* out)
{
  out->put("len     " + std::to_string(msg.len) + "\ntstamp  " + std::to_string(msg.tstamp) + "\n");
  // Without this return, msg.len - 1 below would wrap to the largest uint32_t for a message
  // without bearers.
  if (msg.len == 0) return;
  // The widest index is the last one, not the count: 10 bearers end at index 9 and need one
  // column, 11 need two.
  size_t const idx_w = digits(msg.len - 1);
  std::array<size_t, kTableCols> w{};
  // Starting from the heading's length keeps a column at least as wide as its title when all its
  // values are short.
  for (size_t c = 0; c < kTableCols; ++c) w[c] = strlen(kTableColumns[c].head);
  for (uint32_t i = 0; i < msg.len; ++i)
    for (size_t c = 0; c < kTableCols; ++c) w[c] = std::max(w[c], digits(kTableColumns[c].get(msg.rb[i])));

  std::string s;
  s.append(idx_w > 1 ? idx_w - 1 : 0, ' ');
  s += "#";
  for (size_t c = 0; c < kTableCols; ++c) {
    // The row loop below must add its separators and padding in this same order, or the rows no
    // longer line up with the header.
    if (kTableColumns[c].group) s += " |";
    pad_left(&s, kTableColumns[c].head, w[c]);
  }
  out->put(s + "\n");
  for (uint32_t i = 0; i < msg.len; ++i) {
    s.clear();
    std::string const idx = std::to_string(i);
    // Cannot wrap, because i is at most msg.len - 1, the index idx_w was measured from.
    s.append(idx_w - idx.size(), ' ');
    s += idx;
    for (size_t c = 0; c < kTableCols; ++c) {
      if (kTableColumns[c].group) s += " |";
      pad_left(&s, std::to_string(kTableColumns[c].get(msg.rb[i])), w[c]);
    }
    out->put(s + "\n");
  }
  out->put("(one line per bearer; every field: --json)\n");
}

// Takes the wire beside the decoded record because the reserved bytes are read from the wire. Both
// must belong to the same message.
void render_ind_msg(pkt_ind_msg_t const& msg, std::span<uint8_t const> wire, render_e render, text_out* out)
{
  if (render == render_e::TABLE) {
    render_ind_table(msg, out);
    return;
  }
  out->put("{\n  \"len\": " + std::to_string(msg.len) + ",\n  \"tstamp\": " + std::to_string(msg.tstamp) +
           ",\n  \"rb\": [");
  std::string s;
  for (uint32_t i = 0; i < msg.len; ++i) {
    // The comma is written before a record rather than after it, so the loop needs no test for the
    // last one.
    s = i == 0 ? "\n    {" : ",\n    {";
    // Captured by reference: the first field is preceded by a bare newline and the callback then
    // switches to a comma for the rest. It is declared inside the loop so that each bearer starts
    // afresh.
    char const* sep = "\n";
    for_each_rb_field(msg.rb[i], [&s, &sep](char const* name, uint64_t v) {
      s += sep;
      s += "      \"";
      s += name;
      s += "\": ";
      s += std::to_string(v);
      sep = ",\n";
    });
    // Zero can be left out without losing anything, because the encoder writes zero there by
    // itself.
    if (uint16_t const r = reserved_of(wire, i); r != 0)
      s += ",\n      \"" + std::string(kReservedMember) + "\": " + std::to_string(r);
    s += "\n    }";
    // Handing over one bearer at a time lets text_out write its blocks as they fill, instead of
    // the whole text being gathered here first.
    out->put(s);
  }
  out->put(msg.len == 0 ? "]\n}\n" : "\n  ]\n}\n");
}

// --- Text to records ----------------------------------------------------------

// A hex member's value as bytes; the offset is the member's in the JSON.
bool member_hex(std::string const& context, field_t const& f, std::string const& text, std::vector<uint8_t>* out,
                diag_t* d)
{
  std::string why;
  if (!parse_hex(text, out, &why))
    return fail(d, context + ": field " + quote(f.name) + " at offset " + std::to_string(f.offset) + ": " + why +
                       " of its text");
  return true;
}

// The text field of a control message, from the readable text or the whole
// field in hex. Both sources obey the rules the agent face applies: a
// terminator within the 2000 bytes, so 1999 bytes of text at most.
struct ctrl_text_t {
  // Optional, so that a member or flag that was left out can be told from one given as empty text.
  std::optional<std::string> text;     // UTF-8, as in "text" and --text
  std::optional<std::string> pkt_hex;  // as in "pkt_hex" and --pkt-hex
  std::string text_where;              // for error lines: " in field ..." or the flag
  std::string hex_where;
  char const* text_name;  // "\"text\"" or "--text", in the warning
  char const* hex_name;
};

// Fills pkt from the hex when there is one, else from the text, else leaves it all zero. On
// success pkt holds a terminator. Taking the array by reference makes the compiler reject a buffer
// of another size.
bool build_ctrl_text(ctrl_text_t const& in, char (&pkt)[kCtrlTextBytes], diag_t* d)
{
  // Must come first: it supplies the terminator for a short text, and the zero bytes after it,
  // since all 2000 bytes are encoded and the callers pass an uninitialised array.
  memset(pkt, 0, kCtrlTextBytes);
  std::string const label = "control message";
  if (in.text) {
    // A readable text is checked even when the hex wins, so that a fault in
    // either is never silently passed over.
    if (!is_utf8(*in.text)) return fail(d, label + ": text is not valid UTF-8" + in.text_where);
    // Equality is refused too, because 2000 bytes of text would leave no room for the terminator;
    // 1999 is the longest that passes.
    if (in.text->size() >= kCtrlTextBytes)
      return fail(d, label + ": text is longer than " + std::to_string(kCtrlTextBytes - 1) + " bytes (got " +
                         std::to_string(in.text->size()) + ")" + in.text_where);
    if (in.text->find('\0') != std::string::npos)
      return fail(d, label + ": text holds a NUL byte, which would end it early" + in.text_where);
  }
  if (in.pkt_hex) {
    std::vector<uint8_t> bytes;
    std::string why;
    if (!parse_hex(*in.pkt_hex, &bytes, &why)) return fail(d, label + ": " + why + " of the hex" + in.hex_where);
    if (bytes.size() > kCtrlTextBytes)
      return fail(d, label + ": text field is longer than " + std::to_string(kCtrlTextBytes) + " bytes (got " +
                         std::to_string(bytes.size()) + ")" + in.hex_where);
    // Only a full field needs the search: anything shorter is followed by at least one zero from
    // the memset. 2000 bytes with a zero among them are accepted.
    if (bytes.size() == kCtrlTextBytes && memchr(bytes.data(), 0, bytes.size()) == nullptr)
      return fail(d, label + ": text field has no terminator within its " + std::to_string(kCtrlTextBytes) + " bytes" +
                         in.hex_where);
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) memcpy(pkt, bytes.data(), bytes.size());
    // Both checks above guarantee a terminator in pkt, so strcmp stops inside it. The comparison
    // ends there as well: bytes after the terminator that differ give no warning.
    if (in.text && strcmp(pkt, in.text->c_str()) != 0)
      d->notes.push_back("warning: " + label + ": " + in.text_name + " differs from the text in " + in.hex_name +
                         "; encoded " + in.hex_name + ", which takes precedence");
    return true;
  }
  if (in.text && !in.text->empty()) memcpy(pkt, in.text->data(), in.text->size());
  return true;
}

// --- Encoding -----------------------------------------------------------------

void take(byte_array_t ba, std::vector<uint8_t>* wire)
{
  // The library's block is owned here and released once copied. assign replaces whatever wire held
  // before, so anything to be appended has to come after take.
  wire->assign(ba.buf, ba.buf + ba.len);
  free_byte_array(ba);
}

void encode_event_trigger(uint32_t ms, std::span<uint8_t const> extra, std::vector<uint8_t>* wire, diag_t* d)
{
  pkt_event_trigger_t et = {};
  et.ms = ms;
  take(pkt_enc_event_trigger_plain(&et), wire);
  // Puts back the bytes decode_msg reported as extra_hex. From flags the span is empty and the
  // message stays at 4 bytes.
  wire->insert(wire->end(), extra.begin(), extra.end());
  if (ms == 0)
    d->notes.push_back(
        "warning: event trigger: period 0 ms; agents treat 0 as no period (a 0 ms timer interval is "
        "a disarmed timer)");
}

// Uses up list.rbs, which is empty afterwards, while list.reserved is kept until the end. Entry i
// of reserved belongs to bearer i, and there must be no more entries than bearers, or the patch
// loop would write beyond the message.
bool encode_ind_msg(bearer_list_t& list, int64_t tstamp, std::vector<uint8_t>* wire, diag_t* d)
{
  // The list was bounded by kMaxBearers, so the size fits any size_t.
  size_t const len = kIndMsgBaseLen + kRbWireLen * list.rbs.size();
  // Tried before the encoder runs, for the block it will need for the whole message; two bearers
  // ask for 268 bytes.
  if (!room_for(len, &d->err)) return false;
  pkt_ind_msg_t msg = {};
  msg.len = static_cast<uint32_t>(list.rbs.size());
  msg.rb = list.rbs.empty() ? nullptr : list.rbs.data();  // read only; the record's pointer is not const
  msg.tstamp = tstamp;
  byte_array_t const ba = pkt_enc_ind_msg_plain(&msg);
  // The records are spent: give their block back before the copy, so that a
  // large message is held twice at most.
  std::vector<pkt_radio_bearer_stats_t>().swap(list.rbs);
  // msg.rb points at released memory by now, so msg must not be used from here on.
  take(ba, wire);
  // The encoder writes reserved bytes as zero; a record read from a message
  // that had others gets them back.
  for (size_t i = 0; i < list.reserved.size(); ++i) {
    uint8_t* const p = wire->data() + 4 + kRbWireLen * i + kRbReservedAt;
    // Low byte first, the order reserved_of reads them in: 0x0102 is written as 02 01.
    p[0] = static_cast<uint8_t>(list.reserved[i] & 0xFF);
    p[1] = static_cast<uint8_t>(list.reserved[i] >> 8);
  }
  return true;
}

void encode_ctrl_msg(uint32_t action, char const (&pkt)[kCtrlTextBytes], std::vector<uint8_t>* wire)
{
  pkt_ctrl_msg_t msg = {};
  msg.action = action;
  memcpy(msg.pkt, pkt, kCtrlTextBytes);
  take(pkt_enc_ctrl_msg_plain(&msg), wire);
}

// Expects one of the two header kinds, which its callers' switch cases ensure; anything but
// IND_HDR is encoded as a control header.
void encode_dummy(msg_kind_e kind, uint32_t dummy, std::vector<uint8_t>* wire)
{
  if (kind == msg_kind_e::IND_HDR) {
    pkt_ind_hdr_t hdr = {dummy};
    take(pkt_enc_ind_hdr_plain(&hdr), wire);
  } else {
    pkt_ctrl_hdr_t hdr = {dummy};
    take(pkt_enc_ctrl_hdr_plain(&hdr), wire);
  }
}

// A flag's value read as a JSON integer, so that flags and files share one
// grammar and one set of range checks.
bool read_flag_int(char const* flag, std::string const& text, slot_e type, void* dst, diag_t* d)
{
  // dst is untyped, so it must point to what type names: a uint32_t for U32, an int64_t for I64.
  // The callers below keep to that pairing.
  std::string why;
  if (read_json_int(text, type, dst, &why)) return true;
  // This one reason is matched by its text to get a more natural word order; the others are
  // appended after the quoted value.
  if (why == "not an integer") return fail(d, std::string(flag) + ": not an integer: " + quote(text));
  return fail(d, std::string(flag) + ": value " + quote(text) + " " + why);
}

}  // namespace

bool room_for(size_t bytes, std::string* err)
{
  // malloc(0) may return null without any shortage, so a size of zero asks for one byte instead.
  void* p = malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) {
    *err = "out of memory: the message needs " + std::to_string(bytes) + " bytes";
    return false;
  }
  free(p);
  return true;
}

std::string bom_fault(std::span<uint8_t const> text)
{
  if (!starts_with_bom(text)) return "";
  return "the input starts with a UTF-8 byte-order mark (EF BB BF), which is not allowed here; save it without one";
}

msg_kind_e msg_kind_from_name(std::string_view name)
{
  for (kind_info_t const& k : kKinds)
    if (name == k.name) return k.kind;
  // Names are matched whole and case-sensitively, so "IND-MSG" or a prefix also ends here.
  return msg_kind_e::END;
}

char const* msg_kind_name(msg_kind_e kind)
{
  for (kind_info_t const& k : kKinds)
    if (k.kind == kind) return k.name;
  return "?";
}

// In every case the fallible checks come before rendering, so a refused message leaves out
// untouched. The switch has no default, and END falls through to the last line.
bool decode_msg(msg_kind_e kind, std::span<uint8_t const> wire, render_e render, text_out* out, diag_t* d)
{
  // The decoders test the length before they look at the pointer, but the
  // tool does not lean on that order: it never passes NULL.
  static uint8_t const kNoBytes[1] = {0};
  uint8_t const* const bytes = wire.empty() ? kNoBytes : wire.data();
  char const* why = "";
  std::string const label = kind_label(kind);

  switch (kind) {
    case msg_kind_e::EVENT_TRIGGER: {
      pkt_event_trigger_t et = {};
      if (!pkt_try_dec_event_trigger_plain(wire.size(), bytes, &et, &why)) return fail(d, rejection(kind, wire, why));
      std::vector<row_t> rows = {{"ms", std::to_string(et.ms)}};
      // An event trigger may be longer than its record. Of 6 bytes, the first 4 give ms and the
      // last 2 are kept in extra_hex.
      if (wire.size() > kEvTrLen) {
        std::span<uint8_t const> const extra = wire.subspan(kEvTrLen);
        rows.push_back({kExtraMember, "\"" + hex_compact(extra) + "\""});
        d->notes.push_back("note: " + label + ": " + std::to_string(extra.size()) +
                           " bytes after the first 4 are ignored by the decoder, as agents ignore them (kept in \"" +
                           kExtraMember + "\")");
      }
      render_rows(rows, render, out);
      return true;
    }
    case msg_kind_e::IND_HDR:
    case msg_kind_e::CTRL_HDR: {
      uint32_t dummy = 0;
      bool ok = false;
      if (kind == msg_kind_e::IND_HDR) {
        pkt_ind_hdr_t hdr = {};
        ok = pkt_try_dec_ind_hdr_plain(wire.size(), bytes, &hdr, &why);
        dummy = hdr.dummy;
      } else {
        pkt_ctrl_hdr_t hdr = {};
        ok = pkt_try_dec_ctrl_hdr_plain(wire.size(), bytes, &hdr, &why);
        dummy = hdr.dummy;
      }
      if (!ok) return fail(d, rejection(kind, wire, why));
      row_t const rows[] = {{"dummy", std::to_string(dummy)}};
      render_rows(rows, render, out);
      return true;
    }
    case msg_kind_e::IND_MSG: {
      // The decoder allocates the bearer array, as large as the message less
      // its 12 fixed bytes, once the length matches the count.
      if (wire.size() >= kIndMsgBaseLen && (wire.size() - kIndMsgBaseLen) % kRbWireLen == 0) {
        // The allocation is tried only when the length fits the count, as in 268 bytes with a
        // count of 2. On a mismatch the decoder is left to refuse with its own reason. The size
        // test outside comes first so that the subtraction cannot wrap.
        uint32_t const n = le32(wire.data());
        if ((wire.size() - kIndMsgBaseLen) / kRbWireLen == n && !room_for(wire.size() - kIndMsgBaseLen, &d->err))
          return false;
      }
      pkt_ind_msg_t msg = {};
      if (!pkt_try_dec_ind_msg_plain(wire.size(), bytes, &msg, &why)) return fail(d, rejection(kind, wire, why));
      // Registered only after a successful decode, and run when this case returns, so the bearer
      // array outlives the rendering that reads it.
      defer({ free_pkt_ind_msg(&msg); });
      // Counted over the whole message to give one note, where a note per bearer could run to
      // hundreds of thousands of lines.
      size_t nonzero = 0;
      for (uint32_t i = 0; i < msg.len; ++i)
        if (reserved_of(wire, i) != 0) ++nonzero;
      if (nonzero != 0)
        d->notes.push_back(
            "note: " + label + ": " + std::to_string(nonzero) + (nonzero == 1 ? " bearer has" : " bearers have") +
            " reserved bytes that are not zero; receivers ignore them (kept in \"" + kReservedMember + "\")");
      render_ind_msg(msg, wire, render, out);
      return true;
    }
    case msg_kind_e::CTRL_MSG: {
      pkt_ctrl_msg_t msg = {};
      if (!pkt_try_dec_ctrl_msg_plain(wire.size(), bytes, &msg, &why)) return fail(d, rejection(kind, wire, why));
      // The decoder copies the text as it came; bounding it is the reader's job.
      void const* const nul = memchr(msg.pkt, '\0', kCtrlTextBytes);
      // Checked before text_len is computed, since that subtracts from the position of the
      // terminator.
      if (nul == nullptr)
        return fail(d, label + ": text has no terminator within its " + std::to_string(kCtrlTextBytes) + " bytes");
      size_t const text_len = static_cast<size_t>(static_cast<char const*>(nul) - msg.pkt);
      std::string_view const text(msg.pkt, text_len);
      // The whole field, but for the zero bytes that end it, which encode
      // puts back: lossless, and short for the usual zero-filled field.
      size_t used = kCtrlTextBytes;
      while (used > 0 && msg.pkt[used - 1] == '\0') --used;
      auto const* const field = reinterpret_cast<uint8_t const*>(msg.pkt);
      std::vector<row_t> rows = {{"action", std::to_string(msg.action)}};
      if (is_utf8(text)) {
        rows.push_back({"text", json_string(text)});
      } else {
        d->notes.push_back("note: " + label + ": the text is not valid UTF-8; only \"" + kPktHexMember +
                           "\" carries it");
      }
      // Printed even when text is present, because text ends at the terminator and cannot show
      // what follows it. A field of all zeros gives an empty string.
      rows.push_back({kPktHexMember, "\"" + hex_compact(std::span<uint8_t const>(field, used)) + "\""});
      // The terminator is itself zero, so used is either at most text_len or at least text_len +
      // 2, and the count in the note is at least 1. For "ab", three zeros and an "X", text_len is
      // 2, used is 6, and 3 bytes are reported.
      if (used > text_len)
        d->notes.push_back("note: " + label + ": " + std::to_string(used - text_len - size_t{1}) +
                           " bytes after the text's terminator are not all zero; they travel unchanged (kept in \"" +
                           kPktHexMember + "\")");
      render_rows(rows, render, out);
      return true;
    }
    case msg_kind_e::END: break;
  }
  return fail(d, "unknown message kind");
}

// The reader stores values through the pointers in fields and marks which members were given. The
// numeric indexes used afterwards follow the order of each fields array, so reordering one means
// changing them too.
bool encode_msg_from_json(msg_kind_e kind, std::string_view json, std::vector<uint8_t>* wire, diag_t* d)
{
  std::string const label = kind_label(kind);
  std::span<uint8_t const> const raw(reinterpret_cast<uint8_t const*>(json.data()), json.size());
  if (std::string const bom = bom_fault(raw); !bom.empty()) return fail(d, "JSON input: " + bom);
  switch (kind) {
    case msg_kind_e::EVENT_TRIGGER: {
      uint32_t ms = 0;
      std::string extra_hex;
      field_t fields[] = {{"ms", slot_e::U32, &ms}, {kExtraMember, slot_e::STRING, &extra_hex}};
      if (!read_json_object(json, label, fields, &d->err)) return false;
      std::vector<uint8_t> extra;
      if (fields[1].given && !member_hex(label, fields[1], extra_hex, &extra, d)) return false;
      // The first 4 bytes of the message count towards the limit as well. Subtracting from the
      // constant avoids a sum that could overflow.
      if (extra.size() > kMaxInputBytes - kEvTrLen)
        return fail(d, label + ": \"" + kExtraMember + "\" is longer than the largest message the tool handles");
      encode_event_trigger(ms, extra, wire, d);
      return true;
    }
    case msg_kind_e::IND_HDR:
    case msg_kind_e::CTRL_HDR: {
      uint32_t dummy = 0;
      field_t fields[] = {{"dummy", slot_e::U32, &dummy}};
      if (!read_json_object(json, label, fields, &d->err)) return false;
      encode_dummy(kind, dummy, wire);
      return true;
    }
    case msg_kind_e::IND_MSG: {
      uint32_t len = 0;
      int64_t tstamp = 0;
      bearer_list_t list;
      // Set before the list is read, because encode_ind_msg relies on this bound when it computes
      // the message size.
      list.max = kMaxBearers;
      field_t fields[] = {{"len", slot_e::U32, &len}, {"tstamp", slot_e::I64, &tstamp}, {"rb", slot_e::BEARERS, &list}};
      if (!read_json_object(json, label, fields, &d->err)) return false;
      // len is redundant with rb; when both are given they must agree.
      if (fields[0].given && len != list.rbs.size())
        return fail(d, label + ": field \"len\" is " + std::to_string(len) + " but \"rb\" lists " +
                           std::to_string(list.rbs.size()));
      // The count written to the wire comes from the list itself, so leaving out "len" is no
      // fault.
      return encode_ind_msg(list, tstamp, wire, d);
    }
    case msg_kind_e::CTRL_MSG: {
      uint32_t action = 0;
      std::string text, pkt_hex;
      field_t fields[] = {
          {"action", slot_e::U32, &action}, {"text", slot_e::STRING, &text}, {kPktHexMember, slot_e::STRING, &pkt_hex}};
      if (!read_json_object(json, label, fields, &d->err)) return false;
      ctrl_text_t in;
      in.text_name = "\"text\"";
      in.hex_name = "\"pkt_hex\"";
      if (fields[1].given) {
        in.text = text;
        in.text_where = " in field \"text\" at offset " + std::to_string(fields[1].offset);
      }
      if (fields[2].given) {
        in.pkt_hex = pkt_hex;
        in.hex_where = " in field \"" + std::string(kPktHexMember) + "\" at offset " + std::to_string(fields[2].offset);
      }
      char pkt[kCtrlTextBytes];
      if (!build_ctrl_text(in, pkt, d)) return false;
      encode_ctrl_msg(action, pkt, wire);
      return true;
    }
    case msg_kind_e::END: break;
  }
  return fail(d, "unknown message kind");
}

// Parses the flag texts and then uses the same helpers as the JSON path, so both give the same
// bytes for the same values.
bool encode_msg_from_flags(msg_kind_e kind, encode_flags_t const& flags, std::vector<uint8_t>* wire, diag_t* d)
{
  switch (kind) {
    case msg_kind_e::EVENT_TRIGGER: {
      uint32_t ms = 0;
      // A period name would win if both flags were set. With neither, value_or hands the parser an
      // empty text rather than reading an empty optional.
      if (flags.period) {
        period_t const* found = nullptr;
        for (period_t const& p : kPeriods)
          if (*flags.period == p.name) found = &p;
        if (found == nullptr)
          return fail(
              d, "--period: unknown period name " + quote(*flags.period) + " (expected 1_ms, 2_ms, 5_ms or 10_ms)");
        ms = found->ms;
      } else if (!read_flag_int("--ms", flags.ms.value_or(""), slot_e::U32, &ms, d)) {
        return false;
      }
      encode_event_trigger(ms, {}, wire, d);
      return true;
    }
    case msg_kind_e::IND_HDR:
    case msg_kind_e::CTRL_HDR: {
      uint32_t dummy = 0;
      if (flags.dummy && !read_flag_int("--dummy", *flags.dummy, slot_e::U32, &dummy, d)) return false;
      encode_dummy(kind, dummy, wire);
      return true;
    }
    case msg_kind_e::IND_MSG: {
      int64_t tstamp = 0;
      if (flags.tstamp && !read_flag_int("--tstamp", *flags.tstamp, slot_e::I64, &tstamp, d)) return false;
      bearer_list_t list;
      list.max = kMaxBearers;
      if (flags.bearers_json) {
        std::span<uint8_t const> const raw(reinterpret_cast<uint8_t const*>(flags.bearers_json->data()),
                                           flags.bearers_json->size());
        if (std::string const bom = bom_fault(raw); !bom.empty()) return fail(d, "--bearers: " + bom);
        std::string why;
        // The file holds the bare list rather than a whole message object, so there is no "len" to
        // compare, and the timestamp comes from its own flag.
        if (!read_json_bearers(*flags.bearers_json, &list, &why)) return fail(d, "--bearers: " + why);
      }
      return encode_ind_msg(list, tstamp, wire, d);
    }
    case msg_kind_e::CTRL_MSG: {
      uint32_t action = 0;
      if (flags.action && !read_flag_int("--action", *flags.action, slot_e::U32, &action, d)) return false;
      ctrl_text_t in;
      // The optionals are copied as they are, so a flag left out stays absent and leaves its part
      // of the 2000 bytes zero.
      in.text = flags.text;
      in.text_where = " (--text)";
      in.pkt_hex = flags.pkt_hex;
      in.hex_where = " (--pkt-hex)";
      in.text_name = "--text";
      in.hex_name = "--pkt-hex";
      char pkt[kCtrlTextBytes];
      if (!build_ctrl_text(in, pkt, d)) return false;
      encode_ctrl_msg(action, pkt, wire);
      return true;
    }
    case msg_kind_e::END: break;
  }
  return fail(d, "unknown message kind");
}

}  // namespace pkt_cli
