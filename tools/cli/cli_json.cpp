#include "cli_json.h"

#include <stdio.h>
#include <string.h>

#include <array>
#include <nlohmann/json.hpp>

namespace pkt_cli {

namespace {

using json = nlohmann::json;

char const* type_name(slot_e t)
{
  switch (t) {
    case slot_e::U8: return "uint8";
    case slot_e::U16: return "uint16";
    case slot_e::U32: return "uint32";
    case slot_e::I64: return "int64";
    case slot_e::STRING: return "string";
    case slot_e::BEARERS: return "list";
    case slot_e::END: break;
  }
  return "?";
}

// Stores sign and magnitude into dst as type t; false when out of range.
bool store_int(slot_e t, bool negative, uint64_t magnitude, void* dst)
{
  uint64_t max = 0;
  switch (t) {
    case slot_e::U8: max = UINT8_MAX; break;
    case slot_e::U16: max = UINT16_MAX; break;
    case slot_e::U32: max = UINT32_MAX; break;
    case slot_e::I64: {
      uint64_t const lim = uint64_t{INT64_MAX} + (negative ? 1 : 0);
      if (magnitude > lim) return false;
      // Two's-complement wrap is defined in C++20 and gives -2^63 for 2^63.
      int64_t const v = static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
      memcpy(dst, &v, sizeof(v));
      return true;
    }
    default: return false;
  }
  if (negative && magnitude != 0) return false;
  if (magnitude > max) return false;
  if (t == slot_e::U8) {
    auto const v = static_cast<uint8_t>(magnitude);
    memcpy(dst, &v, sizeof(v));
  } else if (t == slot_e::U16) {
    auto const v = static_cast<uint16_t>(magnitude);
    memcpy(dst, &v, sizeof(v));
  } else {
    auto const v = static_cast<uint32_t>(magnitude);
    memcpy(dst, &v, sizeof(v));
  }
  return true;
}

template <typename T>
constexpr slot_e slot_of()
{
  if constexpr (sizeof(T) == 1) return slot_e::U8;
  return slot_e::U32;
}

// The bearer object's members: every record field, then the reserved bytes,
// which live outside the record.
struct rb_member_t {
  char const* name;
  slot_e type;
  size_t offset;  // in pkt_radio_bearer_stats_t; unused for the reserved bytes
};
#define PKT_CLI_MEMBER(type, name) rb_member_t{#name, slot_of<type>(), offsetof(pkt_radio_bearer_stats_t, name)},
constexpr rb_member_t kRbMembers[] = {PKT_RADIO_BEARER_STATS_FIELDS(PKT_CLI_MEMBER)
                                          rb_member_t{kReservedMember, slot_e::U16, 0}};
#undef PKT_CLI_MEMBER
constexpr size_t kRbMemberCount = sizeof(kRbMembers) / sizeof(kRbMembers[0]);
constexpr size_t kReservedIndex = kRbMemberCount - 1;

// nlohmann reports "[json.exception.parse_error.101] parse error at line 1,
// column 8: syntax error while parsing value - unexpected '}'; ...": keep the
// part after the location and its "syntax error while parsing X - " lead,
// drop the "last read" echo of the input, and show only printable ASCII of
// what remains, since the message quotes input bytes.
std::string syntax_reason(std::string const& what)
{
  std::string r = what;
  if (size_t const col = r.find("column "); col != std::string::npos) {
    if (size_t const colon = r.find(": ", col); colon != std::string::npos) r = r.substr(colon + 2);
  }
  if (r.starts_with("syntax error while parsing ")) {
    if (size_t const dash = r.find(" - "); dash != std::string::npos) r = r.substr(dash + 3);
  }
  if (size_t const echo = r.find("; last read: '"); echo != std::string::npos) {
    size_t const tail = r.rfind("'; expected ");
    r = r.substr(0, echo) + (tail != std::string::npos && tail > echo ? r.substr(tail + 1) : "");
  }
  std::string out;
  for (char c : r) {
    auto const b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      out.push_back(c);
    } else {
      char e[8];
      snprintf(e, sizeof(e), "\\x%02X", b);
      out += e;
    }
  }
  return out;
}

// The SAX handler: a schema walked alongside the parser. Each callback
// checks the value against what may stand there and stores it; the first
// misfit sets *err and returns false, which stops the parser at once.
class reader final : public nlohmann::json_sax<json> {
 public:
  enum class top_e { OBJECT, LIST, INT };

  reader(std::string_view text, top_e top, std::string* err) : text_(text), top_(top), err_(err) {}

  // Configuration for top_e::OBJECT.
  std::string context;
  std::span<field_t> fields;
  // For top_e::LIST.
  bearer_list_t* list = nullptr;
  // For top_e::INT.
  slot_e int_type = slot_e::END;
  void* int_dst = nullptr;
  bool int_range_fault = false;  // INT: the fault was the range, not the grammar

  bool run()
  {
    return json::sax_parse(text_.begin(), text_.end(), this, nlohmann::json::input_format_t::json, true, false);
  }

  bool null() override { return scalar_misfit(token(), "a literal"); }
  bool boolean(bool) override { return scalar_misfit(token(), "a literal"); }
  bool binary(binary_t&) override { return scalar_misfit(token(), "binary data"); }

  bool number_integer(number_integer_t v) override
  {
    bool const negative = v < 0;
    uint64_t const mag = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    return integer(token(), negative, mag, false);
  }

  bool number_unsigned(number_unsigned_t v) override { return integer(token(), false, v, false); }

  bool number_float(number_float_t, string_t const& raw) override
  {
    size_t const at = token();
    // The lexer hands integers beyond 64 bits over as floats; those are a
    // range fault of the field, the rest are not integers at all.
    if (raw.find_first_of(".eE") != std::string::npos) return fail_at(at, "only integers are accepted");
    return integer(at, false, 0, true);
  }

  bool string(string_t& v) override
  {
    size_t const at = token();
    if (pending_ != nullptr) {
      field_t* f = take_pending(at);
      if (f->type != slot_e::STRING) return type_misfit(at, f->name, f->type, "a string");
      *static_cast<std::string*>(f->dst) = std::move(v);
      return true;
    }
    return scalar_misfit(at, "a string");
  }

  bool start_object(std::size_t) override
  {
    size_t const at = token();
    if (depth_ == 0 && !started_ && top_ == top_e::OBJECT) {
      started_ = true;
      push(frame_e::OBJECT);
      return true;
    }
    if (pending_ != nullptr) return type_misfit(at, pending_->name, pending_->type, "an object");
    if (pending_rb_ != kNone) return bearer_type_misfit(at, "an object");
    if (in(frame_e::LIST)) {
      if (list->rbs.size() >= list->max)
        return fail_at(at,
                       "more bearers than the largest message the tool handles (" + std::to_string(list->max) + ")");
      list->rbs.emplace_back();
      list->reserved.push_back(0);
      rb_given_.fill(false);
      push(frame_e::BEARER);
      return true;
    }
    return scalar_misfit(at, "an object");
  }

  bool key(string_t& k) override
  {
    size_t const at = token();
    if (in(frame_e::OBJECT)) {
      field_t* f = nullptr;
      for (field_t& c : fields)
        if (k == c.name) f = &c;
      if (f == nullptr) return fail_at(at, context + ": unknown field " + quote(k), false);
      if (f->given) return fail_at(at, context + ": duplicate field " + quote(k), false);
      f->given = true;
      pending_ = f;
      return true;
    }
    // A bearer: records are usually written in field order, so try the
    // member after the last one first.
    size_t idx = kNone;
    for (size_t n = 0; n < kRbMemberCount; ++n) {
      size_t const c = (rb_hint_ + n) % kRbMemberCount;
      if (k == kRbMembers[c].name) {
        idx = c;
        break;
      }
    }
    if (idx == kNone) return fail_at(at, bearer_context() + ": unknown field " + quote(k), false);
    if (rb_given_[idx]) return fail_at(at, bearer_context() + ": duplicate field " + quote(k), false);
    rb_given_[idx] = true;
    rb_hint_ = idx + 1;
    pending_rb_ = idx;
    return true;
  }

  bool end_object() override
  {
    token();
    pop();
    return true;
  }

  bool start_array(std::size_t) override
  {
    size_t const at = token();
    if (depth_ == 0 && !started_ && top_ == top_e::LIST) {
      started_ = true;
      push(frame_e::LIST);
      return true;
    }
    if (pending_ != nullptr) {
      field_t* f = take_pending(at);
      if (f->type != slot_e::BEARERS) return type_misfit(at, f->name, f->type, "a list");
      list = static_cast<bearer_list_t*>(f->dst);
      push(frame_e::LIST);
      return true;
    }
    if (pending_rb_ != kNone) return bearer_type_misfit(at, "a list");
    return scalar_misfit(at, "a list");
  }

  bool end_array() override
  {
    token();
    pop();
    return true;
  }

  bool parse_error(std::size_t position, std::string const&, nlohmann::detail::exception const& ex) override
  {
    // position counts the bytes read, the offending one included.
    size_t at = position > 0 ? position - 1 : 0;
    if (at > text_.size()) at = text_.size();
    *err_ = "JSON syntax error at offset " + std::to_string(at) + ": " + syntax_reason(ex.what());
    return false;
  }

 private:
  enum class frame_e { NONE, OBJECT, LIST, BEARER };
  static constexpr size_t kNone = SIZE_MAX;
  static constexpr int kMaxDepth = 3;  // message object, bearer list, bearer

  // The parser has validated the text up to the token it reports, so the
  // token's start is the first byte after the previous token that is not
  // whitespace or a separator; moves past the token and returns its start.
  size_t token()
  {
    auto const sep = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':'; };
    while (pos_ < text_.size() && sep(text_[pos_])) ++pos_;
    size_t const start = pos_;
    if (pos_ >= text_.size()) return start;
    char const c = text_[pos_];
    if (c == '"') {
      for (++pos_; pos_ < text_.size() && text_[pos_] != '"'; ++pos_)
        if (text_[pos_] == '\\') ++pos_;
      ++pos_;
    } else if (c == '{' || c == '}' || c == '[' || c == ']') {
      ++pos_;
    } else if (c == 't' || c == 'n') {
      pos_ += 4;
    } else if (c == 'f') {
      pos_ += 5;
    } else {
      while (pos_ < text_.size() && strchr("+-.eE0123456789", text_[pos_]) != nullptr && text_[pos_] != '\0') ++pos_;
    }
    if (pos_ > text_.size()) pos_ = text_.size();
    return start;
  }

  bool in(frame_e f) const { return depth_ > 0 && frames_[static_cast<size_t>(depth_ - 1)] == f; }

  void push(frame_e f)
  {
    frames_[static_cast<size_t>(depth_)] = f;
    ++depth_;
  }

  void pop()
  {
    if (depth_ > 0) --depth_;
  }

  field_t* take_pending(size_t at)
  {
    field_t* f = pending_;
    pending_ = nullptr;
    f->offset = at;
    return f;
  }

  std::string bearer_context() const { return "bearer " + std::to_string(list->rbs.size() - 1); }

  bool fail_at(size_t at, std::string const& line, bool prefix = true)
  {
    if (!prefix) {
      *err_ = line + " at offset " + std::to_string(at);
    } else if (depth_ > 0 && in(frame_e::BEARER)) {
      *err_ = bearer_context() + ": " + line + " at offset " + std::to_string(at);
    } else if (top_ == top_e::OBJECT) {
      *err_ = context + ": " + line + " at offset " + std::to_string(at);
    } else {
      *err_ = line + " at offset " + std::to_string(at);
    }
    return false;
  }

  bool type_misfit(size_t at, char const* name, slot_e want, char const* got)
  {
    std::string expected = want == slot_e::STRING    ? "a string"
                           : want == slot_e::BEARERS ? "a list of bearer objects"
                                                     : "an integer";
    return fail_at(at, context + ": expected " + expected + ", got " + got + " in field " + quote(name), false);
  }

  bool bearer_type_misfit(size_t at, char const* got)
  {
    char const* name = kRbMembers[pending_rb_].name;
    pending_rb_ = kNone;
    return fail_at(at, bearer_context() + ": expected an integer, got " + got + " in field " + quote(name), false);
  }

  // A value that is neither a member's nor a list item's.
  bool scalar_misfit(size_t at, char const* got)
  {
    if (pending_ != nullptr) return type_misfit(at, pending_->name, pending_->type, got);
    if (pending_rb_ != kNone) return bearer_type_misfit(at, got);
    if (in(frame_e::LIST))
      return fail_at(at, "bearer " + std::to_string(list->rbs.size()) + ": expected an object, got " + got, false);
    if (top_ == top_e::OBJECT) return fail_at(at, context + ": expected an object, got " + got, false);
    if (top_ == top_e::LIST) return fail_at(at, std::string("expected a list of bearer objects, got ") + got, false);
    *err_ = "not an integer";
    return false;
  }

  bool integer(size_t at, bool negative, uint64_t mag, bool too_big)
  {
    if (pending_ != nullptr) {
      field_t* f = take_pending(at);
      if (f->type == slot_e::STRING || f->type == slot_e::BEARERS)
        return type_misfit(at, f->name, f->type, "an integer");
      if (too_big || !store_int(f->type, negative, mag, f->dst))
        return fail_at(at, context + ": value out of range for " + type_name(f->type) + " in field " + quote(f->name),
                       false);
      return true;
    }
    if (pending_rb_ != kNone) {
      size_t const idx = pending_rb_;
      pending_rb_ = kNone;
      rb_member_t const& m = kRbMembers[idx];
      void* dst = idx == kReservedIndex
                      ? static_cast<void*>(&list->reserved.back())
                      : static_cast<void*>(reinterpret_cast<unsigned char*>(&list->rbs.back()) + m.offset);
      if (too_big || !store_int(m.type, negative, mag, dst))
        return fail_at(
            at, bearer_context() + ": value out of range for " + type_name(m.type) + " in field " + quote(m.name),
            false);
      return true;
    }
    if (top_ == top_e::INT && depth_ == 0 && !started_) {
      started_ = true;
      if (too_big || !store_int(int_type, negative, mag, int_dst)) {
        int_range_fault = true;
        *err_ = std::string("out of range for ") + type_name(int_type);
        return false;
      }
      return true;
    }
    return scalar_misfit(at, "an integer");
  }

  std::string_view text_;
  top_e top_;
  std::string* err_;
  size_t pos_ = 0;
  bool started_ = false;
  int depth_ = 0;
  std::array<frame_e, kMaxDepth + 1> frames_{};
  field_t* pending_ = nullptr;  // an object member whose value comes next
  size_t pending_rb_ = kNone;   // a bearer member whose value comes next
  size_t rb_hint_ = 0;
  std::array<bool, kRbMemberCount> rb_given_{};
};

// Length of the well-formed UTF-8 sequence at s[i], or 0.
size_t utf8_sequence(std::string_view s, size_t i)
{
  auto const b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return 1;
  size_t n = 0;
  uint32_t cp = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = b0 & 0x1Fu;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = b0 & 0x0Fu;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = b0 & 0x07u;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto const b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

bool read_json_object(std::string_view text, std::string const& context, std::span<field_t> fields, std::string* err)
{
  reader r(text, reader::top_e::OBJECT, err);
  r.context = context;
  r.fields = fields;
  return r.run();
}

bool read_json_bearers(std::string_view text, bearer_list_t* out, std::string* err)
{
  out->rbs.clear();
  out->reserved.clear();
  reader r(text, reader::top_e::LIST, err);
  r.list = out;
  return r.run();
}

bool read_json_int(std::string_view text, slot_e type, void* dst, std::string* err)
{
  reader r(text, reader::top_e::INT, err);
  r.int_type = type;
  r.int_dst = dst;
  if (r.run()) return true;
  if (!r.int_range_fault) *err = "not an integer";
  return false;
}

bool is_utf8(std::string_view bytes)
{
  for (size_t i = 0; i < bytes.size();) {
    size_t const n = utf8_sequence(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_json_string(std::string* out, std::string_view utf8)
{
  bool steering = false;  // DEL or a C1 control (U+0080..U+009F, C2 80..C2 9F)
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto const b = static_cast<uint8_t>(utf8[i]);
    if (b == 0x7F || (b == 0xC2 && i + 1 < utf8.size() && static_cast<uint8_t>(utf8[i + 1]) <= 0x9F)) steering = true;
  }
  // The library escapes C0 controls always, and with ensure_ascii every code
  // point from DEL up; strict: is_utf8 was the caller's precondition.
  *out += json(std::string(utf8)).dump(-1, ' ', steering, json::error_handler_t::strict);
}

std::string quote(std::string_view bytes)
{
  std::string s = "\"";
  for (char c : bytes) {
    auto const b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      s.push_back('\\');
      s.push_back(c);
    } else if (b >= 0x20 && b < 0x7F) {
      s.push_back(c);
    } else {
      char e[8];
      snprintf(e, sizeof(e), "\\x%02X", b);
      s += e;
    }
  }
  s.push_back('"');
  return s;
}

}  // namespace pkt_cli
