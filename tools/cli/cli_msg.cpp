#include "cli_msg.h"

#include <stdio.h>
#include <string.h>

#include <array>
#include <limits>
#include <type_traits>
#include <variant>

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
constexpr char kWhyIndHdrLen[] = "len == sizeof(pkt_ind_hdr_t)";
constexpr char kWhyCtrlHdrLen[] = "len == sizeof(pkt_ctrl_hdr_t)";
constexpr char kWhyCtrlMsgLen[] = "len == sizeof(pkt_ctrl_msg_t)";
constexpr char kWhyIndMsgShort[] = "Less bytes than the case where there are not active Radio bearers!";
constexpr char kWhyIndMsgLayout[] = "Mismatch of data layout";

constexpr size_t kCtrlTextBytes = sizeof(pkt_ctrl_msg_t::pkt);
constexpr size_t kIndMsgBaseLen = sizeof(uint32_t) + sizeof(int64_t);
constexpr size_t kRbWireLen = sizeof(pkt_radio_bearer_stats_t);

bool fail(std::string* err, std::string line)
{
  *err = std::move(line);
  return false;
}

std::string at(size_t offset)
{
  return " at offset " + std::to_string(offset);
}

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
  if (strcmp(why, kWhyIndMsgLayout) == 0 && wire.size() >= sizeof(uint32_t)) {
    // The count as it travels: little-endian, whatever the host's order.
    uint32_t const n = uint32_t{wire[0]} | uint32_t{wire[1]} << 8 | uint32_t{wire[2]} << 16 | uint32_t{wire[3]} << 24;
    uint64_t const expected = kIndMsgBaseLen + uint64_t{kRbWireLen} * n;
    return label + " of " + got + " bytes does not match its bearer count " + std::to_string(n) + " (expected " +
           std::to_string(expected) + ")";
  }
  return label + ": rejected by the decoder: " + why;
}

// --- Records to text ----------------------------------------------------------

#define PKT_CLI_VISIT(type, name) f(#name, uint64_t{rb.name});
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

void render_rows(std::span<row_t const> rows, render_e render, std::string* out)
{
  if (render == render_e::TABLE) {
    for (row_t const& r : rows) {
      char name[32];
      snprintf(name, sizeof(name), "%-8s", r.name);
      *out += name + r.value + "\n";
    }
    return;
  }
  *out += "{\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    *out += "  \"" + std::string(rows[i].name) + "\": " + rows[i].value;
    *out += i + 1 < rows.size() ? ",\n" : "\n";
  }
  *out += "}\n";
}

void render_ind_msg(pkt_ind_msg_t const& msg, render_e render, std::string* out)
{
  if (render == render_e::TABLE) {
    row_t const head[] = {{"len", std::to_string(msg.len)}, {"tstamp", std::to_string(msg.tstamp)}};
    render_rows(head, render, out);
    for (uint32_t i = 0; i < msg.len; ++i) {
      *out += "bearer " + std::to_string(i) + "\n";
      for_each_rb_field(msg.rb[i], [out](char const* name, uint64_t v) {
        char line[64];
        snprintf(line, sizeof(line), "  %-20s%llu\n", name, static_cast<unsigned long long>(v));
        *out += line;
      });
    }
    return;
  }
  *out += "{\n  \"len\": " + std::to_string(msg.len) + ",\n  \"tstamp\": " + std::to_string(msg.tstamp) +
          ",\n  \"rb\": [";
  for (uint32_t i = 0; i < msg.len; ++i) {
    *out += i == 0 ? "\n    {" : ",\n    {";
    char const* sep = "\n";
    for_each_rb_field(msg.rb[i], [out, &sep](char const* name, uint64_t v) {
      *out += sep;
      *out += "      \"" + std::string(name) + "\": " + std::to_string(v);
      sep = ",\n";
    });
    *out += "\n    }";
  }
  *out += msg.len == 0 ? "]\n}\n" : "\n  ]\n}\n";
}

// --- Text to records ----------------------------------------------------------

// Where a member's value goes; the pointer type says what the value must be.
using field_dst_t = std::variant<uint8_t*, uint32_t*, int64_t*, std::string*, json_value_t const**>;

struct field_t {
  char const* name;
  field_dst_t dst;
  bool given = false;  // set by read_object
};

template <typename T>
constexpr char const* int_type_name()
{
  if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
  if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  return "int64";
}

// Converts an INTEGER value to T; false when it lies outside T.
template <typename T>
bool json_to_int(json_value_t const& v, T* out)
{
  static_assert(std::is_same_v<T, uint8_t> || std::is_same_v<T, uint32_t> || std::is_same_v<T, int64_t>);
  if (v.too_big) return false;
  if constexpr (std::is_signed_v<T>) {
    uint64_t const max = uint64_t{std::numeric_limits<T>::max()};
    if (v.magnitude > (v.negative ? max + 1 : max)) return false;
    // Two's-complement wrap is defined in C++20, and gives -2^63 for 2^63.
    *out = static_cast<T>(v.negative ? 0 - v.magnitude : v.magnitude);
  } else {
    if (v.negative && v.magnitude != 0) return false;
    if (v.magnitude > uint64_t{std::numeric_limits<T>::max()}) return false;
    *out = static_cast<T>(v.magnitude);
  }
  return true;
}

// Fills the fields from the members of obj. Every member must name one of the
// fields, once; fields without a member keep what they hold.
bool read_object(json_value_t const& obj, std::string const& context, std::span<field_t> fields, std::string* err)
{
  if (obj.kind != json_kind_e::OBJECT) return fail(err, context + ": expected an object" + at(obj.offset));
  for (size_t i = 0; i < obj.keys.size(); ++i) {
    std::string const& key = obj.keys[i];
    field_t* f = nullptr;
    for (field_t& c : fields)
      if (key == c.name) f = &c;
    if (f == nullptr) return fail(err, context + ": unknown field " + json_quote(key) + at(obj.key_offsets[i]));
    if (f->given) return fail(err, context + ": duplicate field " + json_quote(key) + at(obj.key_offsets[i]));
    f->given = true;
    json_value_t const& v = obj.items[i];
    std::string const where = " in field " + json_quote(key) + at(v.offset);
    bool const ok = std::visit(
        [&](auto* dst) -> bool {
          using T = std::remove_pointer_t<decltype(dst)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (v.kind != json_kind_e::STRING) return fail(err, context + ": expected a string" + where);
            *dst = v.str;
          } else if constexpr (std::is_same_v<T, json_value_t const*>) {
            if (v.kind != json_kind_e::ARRAY) return fail(err, context + ": expected an array" + where);
            *dst = &v;
          } else {
            if (v.kind != json_kind_e::INTEGER) return fail(err, context + ": expected an integer" + where);
            if (!json_to_int(v, dst))
              return fail(err, context + ": value out of range for " + int_type_name<T>() + where);
          }
          return true;
        },
        f->dst);
    if (!ok) return false;
  }
  return true;
}

#define PKT_CLI_COUNT(type, name) +1
constexpr size_t kRbFieldCount = 0 PKT_RADIO_BEARER_STATS_FIELDS(PKT_CLI_COUNT);
#undef PKT_CLI_COUNT

bool read_bearer(json_value_t const& obj, size_t index, pkt_radio_bearer_stats_t* rb, std::string* err)
{
#define PKT_CLI_FIELD(type, name) field_t{#name, &rb->name},
  std::array<field_t, kRbFieldCount> fields = {PKT_RADIO_BEARER_STATS_FIELDS(PKT_CLI_FIELD)};
#undef PKT_CLI_FIELD
  return read_object(obj, "bearer " + std::to_string(index), fields, err);
}

// Bearers left without a member stay zero, as value-initialisation leaves them.
bool read_bearers(json_value_t const& list, std::vector<pkt_radio_bearer_stats_t>* rbs, std::string* err)
{
  if (list.kind != json_kind_e::ARRAY) return fail(err, "expected a list of bearer objects" + at(list.offset));
  if (list.items.size() > std::numeric_limits<uint32_t>::max())
    return fail(err, "more bearers than an indication message can count");
  rbs->assign(list.items.size(), pkt_radio_bearer_stats_t{});
  for (size_t i = 0; i < list.items.size(); ++i)
    if (!read_bearer(list.items[i], i, &(*rbs)[i], err)) return false;
  return true;
}

// A flag's value read as a JSON integer, so that flags and files share one
// grammar and one set of range checks.
template <typename T>
bool read_flag_int(char const* flag, std::string const& text, T* out, std::string* err)
{
  json_value_t v;
  std::string ignored;
  if (!parse_json(text, &v, &ignored) || v.kind != json_kind_e::INTEGER)
    return fail(err, std::string(flag) + ": not an integer: " + json_quote(text));
  if (!json_to_int(v, out))
    return fail(err, std::string(flag) + ": value " + json_quote(text) + " out of range for " + int_type_name<T>());
  return true;
}

bool check_ctrl_text(std::string const& text, std::string* err)
{
  if (text.size() >= kCtrlTextBytes)
    return fail(err, "control message: text is longer than " + std::to_string(kCtrlTextBytes - 1) +
                         " characters (got " + std::to_string(text.size()) + ")");
  if (text.find('\0') != std::string::npos)
    return fail(err, "control message: text holds a NUL character, which would end it early");
  return true;
}

// --- Encoding -----------------------------------------------------------------

void take(byte_array_t ba, std::vector<uint8_t>* wire)
{
  wire->assign(ba.buf, ba.buf + ba.len);
  free_byte_array(ba);
}

// The encoder only reads rbs; the record's pointer is simply not const.
void encode_ind_msg(std::vector<pkt_radio_bearer_stats_t>& rbs, int64_t tstamp, std::vector<uint8_t>* wire)
{
  pkt_ind_msg_t msg = {};
  // read_bearers bounded the count; the encoder needs rb only when len > 0.
  msg.len = static_cast<uint32_t>(rbs.size());
  msg.rb = rbs.empty() ? nullptr : rbs.data();
  msg.tstamp = tstamp;
  take(pkt_enc_ind_msg_plain(&msg), wire);
}

void encode_ctrl_msg(uint32_t action, std::string const& text, std::vector<uint8_t>* wire)
{
  // Zero-filled, so the terminator is in place and nothing stale follows it.
  pkt_ctrl_msg_t msg = {};
  msg.action = action;
  memcpy(msg.pkt, text.data(), text.size());
  take(pkt_enc_ctrl_msg_plain(&msg), wire);
}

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

}  // namespace

msg_kind_e msg_kind_from_name(std::string_view name)
{
  for (kind_info_t const& k : kKinds)
    if (name == k.name) return k.kind;
  return msg_kind_e::END;
}

char const* msg_kind_name(msg_kind_e kind)
{
  for (kind_info_t const& k : kKinds)
    if (k.kind == kind) return k.name;
  return "?";
}

bool decode_msg(msg_kind_e kind, std::span<uint8_t const> wire, render_e render, std::string* out,
                std::string* err)
{
  // The decoders test the length before they look at the pointer, but the
  // tool does not lean on that order: it never passes NULL.
  static uint8_t const kNoBytes[1] = {0};
  uint8_t const* const bytes = wire.empty() ? kNoBytes : wire.data();
  char const* why = "";

  switch (kind) {
    case msg_kind_e::EVENT_TRIGGER: {
      pkt_event_trigger_t et = {};
      if (!pkt_try_dec_event_trigger_plain(wire.size(), bytes, &et, &why)) return fail(err, rejection(kind, wire, why));
      row_t const rows[] = {{"ms", std::to_string(et.ms)}};
      render_rows(rows, render, out);
      return true;
    }
    case msg_kind_e::IND_HDR: {
      pkt_ind_hdr_t hdr = {};
      if (!pkt_try_dec_ind_hdr_plain(wire.size(), bytes, &hdr, &why)) return fail(err, rejection(kind, wire, why));
      row_t const rows[] = {{"dummy", std::to_string(hdr.dummy)}};
      render_rows(rows, render, out);
      return true;
    }
    case msg_kind_e::CTRL_HDR: {
      pkt_ctrl_hdr_t hdr = {};
      if (!pkt_try_dec_ctrl_hdr_plain(wire.size(), bytes, &hdr, &why)) return fail(err, rejection(kind, wire, why));
      row_t const rows[] = {{"dummy", std::to_string(hdr.dummy)}};
      render_rows(rows, render, out);
      return true;
    }
    case msg_kind_e::IND_MSG: {
      pkt_ind_msg_t msg = {};
      if (!pkt_try_dec_ind_msg_plain(wire.size(), bytes, &msg, &why)) return fail(err, rejection(kind, wire, why));
      defer({ free_pkt_ind_msg(&msg); });
      render_ind_msg(msg, render, out);
      return true;
    }
    case msg_kind_e::CTRL_MSG: {
      pkt_ctrl_msg_t msg = {};
      if (!pkt_try_dec_ctrl_msg_plain(wire.size(), bytes, &msg, &why)) return fail(err, rejection(kind, wire, why));
      // The decoder copies the text as it came; bounding it is the reader's job.
      void const* const nul = memchr(msg.pkt, '\0', kCtrlTextBytes);
      if (nul == nullptr)
        return fail(err, "control message: text has no terminator within its " + std::to_string(kCtrlTextBytes) +
                             " bytes");
      std::string_view const text(msg.pkt, static_cast<size_t>(static_cast<char const*>(nul) - msg.pkt));
      row_t const rows[] = {{"action", std::to_string(msg.action)}, {"text", json_quote(text)}};
      render_rows(rows, render, out);
      return true;
    }
    case msg_kind_e::END:
      break;
  }
  return fail(err, "unknown message kind");
}

bool encode_msg_from_json(msg_kind_e kind, json_value_t const& doc, std::vector<uint8_t>* wire, std::string* err)
{
  std::string const label = kind_label(kind);
  switch (kind) {
    case msg_kind_e::EVENT_TRIGGER: {
      pkt_event_trigger_t et = {};
      field_t fields[] = {{"ms", &et.ms}};
      if (!read_object(doc, label, fields, err)) return false;
      take(pkt_enc_event_trigger_plain(&et), wire);
      return true;
    }
    case msg_kind_e::IND_HDR:
    case msg_kind_e::CTRL_HDR: {
      uint32_t dummy = 0;
      field_t fields[] = {{"dummy", &dummy}};
      if (!read_object(doc, label, fields, err)) return false;
      encode_dummy(kind, dummy, wire);
      return true;
    }
    case msg_kind_e::IND_MSG: {
      uint32_t len = 0;
      int64_t tstamp = 0;
      json_value_t const* rb = nullptr;
      field_t fields[] = {{"len", &len}, {"tstamp", &tstamp}, {"rb", &rb}};
      if (!read_object(doc, label, fields, err)) return false;
      std::vector<pkt_radio_bearer_stats_t> rbs;
      if (rb != nullptr && !read_bearers(*rb, &rbs, err)) return false;
      // len is redundant with rb; when both are given they must agree.
      if (fields[0].given && len != rbs.size())
        return fail(err, label + ": field \"len\" is " + std::to_string(len) + " but \"rb\" lists " +
                             std::to_string(rbs.size()));
      encode_ind_msg(rbs, tstamp, wire);
      return true;
    }
    case msg_kind_e::CTRL_MSG: {
      uint32_t action = 0;
      std::string text;
      field_t fields[] = {{"action", &action}, {"text", &text}};
      if (!read_object(doc, label, fields, err) || !check_ctrl_text(text, err)) return false;
      encode_ctrl_msg(action, text, wire);
      return true;
    }
    case msg_kind_e::END:
      break;
  }
  return fail(err, "unknown message kind");
}

bool encode_msg_from_flags(msg_kind_e kind, encode_flags_t const& flags, std::vector<uint8_t>* wire,
                           std::string* err)
{
  switch (kind) {
    case msg_kind_e::EVENT_TRIGGER: {
      pkt_event_trigger_t et = {};
      if (flags.period) {
        period_t const* found = nullptr;
        for (period_t const& p : kPeriods)
          if (*flags.period == p.name) found = &p;
        if (found == nullptr)
          return fail(err, "--period: unknown period name " + json_quote(*flags.period) +
                               " (expected 1_ms, 2_ms, 5_ms or 10_ms)");
        et.ms = found->ms;
      } else if (!read_flag_int("--ms", flags.ms.value_or(""), &et.ms, err)) {
        return false;
      }
      take(pkt_enc_event_trigger_plain(&et), wire);
      return true;
    }
    case msg_kind_e::IND_HDR:
    case msg_kind_e::CTRL_HDR: {
      uint32_t dummy = 0;
      if (flags.dummy && !read_flag_int("--dummy", *flags.dummy, &dummy, err)) return false;
      encode_dummy(kind, dummy, wire);
      return true;
    }
    case msg_kind_e::IND_MSG: {
      int64_t tstamp = 0;
      if (flags.tstamp && !read_flag_int("--tstamp", *flags.tstamp, &tstamp, err)) return false;
      std::vector<pkt_radio_bearer_stats_t> rbs;
      if (flags.bearers_json) {
        json_value_t list;
        std::string why;
        if (!parse_json(*flags.bearers_json, &list, &why) || !read_bearers(list, &rbs, &why))
          return fail(err, "--bearers: " + why);
      }
      encode_ind_msg(rbs, tstamp, wire);
      return true;
    }
    case msg_kind_e::CTRL_MSG: {
      uint32_t action = 0;
      if (flags.action && !read_flag_int("--action", *flags.action, &action, err)) return false;
      std::string const text = flags.text.value_or("");
      if (!check_ctrl_text(text, err)) return false;
      encode_ctrl_msg(action, text, wire);
      return true;
    }
    case msg_kind_e::END:
      break;
  }
  return fail(err, "unknown message kind");
}

}  // namespace pkt_cli
