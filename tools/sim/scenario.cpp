/*
 * Turns JSON text or a file into a checked scenario, or builds a fixed one from two counts. A file
 * is read under a size cap and passed on as text; the text is checked for nesting depth, parsed to
 * a DOM, then walked section by section by one reader that checks keys, types and ranges. Absent
 * keys keep the defaults of the structs being filled. The first failure writes one line with its
 * path and ends the walk, and the caller's scenario is assigned only after everything has passed.
 */
#include "scenario.h"

#include "common/escaped_text.h"
#include "common/regular_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace pkt_sim {
namespace {

using nlohmann::json;

// A scenario is a few objects deep; deeper text is not one, and refusing it
// before the parser sees it keeps hostile nesting away from the DOM.
constexpr int kMaxDepth = 16;

// Counts open brackets in one pass without building anything: 16 levels pass, the 17th opening
// bracket is refused. Whether the text is JSON at all is left to the parser.
bool too_deep(std::string_view text)
{
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char const ch : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (ch == '\\')
        escaped = true;
      else if (ch == '"')
        in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (ch == ']' || ch == '}') {
      // A stray closer can take the depth below zero; the parser stops at such a closer, so no
      // deeper level after it gets built.
      --depth;
    }
  }
  return false;
}

// Text of the file in an error line, cut at 40 bytes: an escape sequence
// in a key reaches the terminal as text.
std::string printable(std::string const& s) { return pkt_common::escaped_text(s, 40); }

// Field names in errors are the path into the document: "events[2].at_s".
class reader {
 public:
  explicit reader(std::string* err) : err_(err) {}

  // Returns false in every case, so a check can report and leave in one return statement. The
  // message replaces what *err held.
  bool fail(std::string const& where, std::string const& what)
  {
    *err_ = where + ": " + what;
    return false;
  }

  // Refuses keys outside the allowed list: a misspelt key would otherwise be
  // a silently ignored setting.
  bool only_keys(json const& obj, std::string const& where, std::initializer_list<char const*> allowed)
  {
    // An empty path is the document itself, which has no key to name, so the error calls it
    // "scenario".
    if (!obj.is_object()) return fail(where.empty() ? "scenario" : where, "must be an object");
    for (auto const& [key, value] : obj.items()) {
      bool known = false;
      for (char const* a : allowed) known = known || key == a;
      if (!known) {
        std::string list;
        for (char const* a : allowed) list += std::string(list.empty() ? "" : ", ") + a;
        return fail(join(where, printable(key)), "unknown key (known: " + list + ")");
      }
    }
    return true;
  }

  // A number in [lo, hi] (lo excluded when open_lo); absent keys keep *out.
  bool number(json const& obj, char const* key, std::string const& where, double lo, double hi, bool open_lo,
              double* out)
  {
    // Absence is success: the caller sets the default in *out before calling, and a required key
    // needs its own check.
    auto const it = obj.find(key);
    if (it == obj.end()) return true;
    std::string const at = join(where, key);
    if (!it->is_number()) return fail(at, "must be a number");
    double const v = it->get<double>();
    // The finite test is needed beside the comparisons, since a NaN compares false with both
    // bounds. With lo 0, hi 1 and open_lo, a 0 is reported as "must be in (0, 1], got 0".
    if (!std::isfinite(v) || v < lo || (open_lo && v == lo) || v > hi) {
      char range[128];
      snprintf(range, sizeof(range), "must be in %c%g, %g], got %g", open_lo ? '(' : '[', lo, hi, v);
      return fail(at, range);
    }
    *out = v;
    return true;
  }

  // As number(), for whole numbers with both bounds included. A value written with a fraction or
  // an exponent, such as 8.0 or 1e3, is a float to the parser and is refused.
  bool count(json const& obj, char const* key, std::string const& where, uint32_t lo, uint32_t hi, uint32_t* out)
  {
    auto const it = obj.find(key);
    if (it == obj.end()) return true;
    std::string const at = join(where, key);
    if (!it->is_number_integer()) return fail(at, "must be a whole number");
    // The sign is looked at only for values held as signed: an unsigned one above INT64_MAX would
    // turn negative in the conversion. The range is then compared in 64 bits, so 4294967297 is
    // refused instead of being narrowed to 1.
    bool const neg = it->is_number_unsigned() ? false : it->get<int64_t>() < 0;
    uint64_t const v = neg ? 0 : it->get<uint64_t>();
    if (neg || v < lo || v > hi)
      return fail(at, "must be in [" + std::to_string(lo) + ", " + std::to_string(hi) + "], got " + it->dump());
    *out = static_cast<uint32_t>(v);
    return true;
  }

  // Top-level keys stand alone; "cell" and "scheduler" give "cell.scheduler".
  static std::string join(std::string const& where, std::string const& key)
  {
    return where.empty() ? key : where + "." + key;
  }

 private:
  // Borrowed from the caller, and written only on a failure.
  std::string* err_;
};

bool class_index(std::string const& name, size_t* at)
{
  for (size_t i = 0; i < kClasses; ++i)
    if (name == kClassNames[i]) {
      *at = i;
      return true;
    }
  return false;
}

// Fills an event that arrives with its struct defaults. The type is settled first, because it
// decides the defaults that the later reads may override.
bool parse_event(reader& r, json const& e, std::string const& where, sim_event* out)
{
  if (!r.only_keys(e, where, {"type", "at_s", "duration_s", "capacity_factor", "interference_db", "ues"})) return false;
  auto const t = e.find("type");
  if (t == e.end() || !t->is_string())
    return r.fail(where + ".type", "missing (congestion, radio_failure, mass_arrival)");
  std::string const type = t->get<std::string>();
  if (type == "congestion")
    out->kind = event_kind::congestion;
  else if (type == "radio_failure")
    out->kind = event_kind::radio_failure;
  else if (type == "mass_arrival") {
    // These replace the general defaults of 10 s and 1 UE, and must be set before the fields are
    // read: done afterwards, they would overwrite the file's own values.
    out->kind = event_kind::mass_arrival;
    out->duration_s = 60;
    out->ues = 16;
  } else {
    return r.fail(where + ".type", "unknown event '" + printable(type) + "' (congestion, radio_failure, mass_arrival)");
  }
  // The start time has no default; without this check number() would accept the absence and leave
  // the event at 0.
  if (e.find("at_s") == e.end()) return r.fail(where + ".at_s", "missing");
  return r.number(e, "at_s", where, 0, 1e7, false, &out->at_s) &&
         r.number(e, "duration_s", where, 0, 1e7, true, &out->duration_s) &&
         r.number(e, "capacity_factor", where, 0, 1, true, &out->capacity_factor) &&
         r.number(e, "interference_db", where, 0, 60, false, &out->interference_db) &&
         r.count(e, "ues", where, 1, kMaxUes, &out->ues);
}

bool parse_document(json const& doc, scenario* s, std::string* err)
{
  reader r(err);
  if (!r.only_keys(doc, "", {"name", "cell", "population", "mean_stay_s", "bearers_per_ue", "mix", "radio", "events"}))
    return false;
  if (auto const n = doc.find("name"); n != doc.end()) {
    if (!n->is_string() || n->get<std::string>().size() > 64)
      return r.fail("name", "must be a text of at most 64 bytes");
    s->name = n->get<std::string>();
  }
  if (auto const c = doc.find("cell"); c != doc.end()) {
    if (!r.only_keys(*c, "cell", {"dl_capacity_mbps", "ul_capacity_mbps", "scheduler", "buffer_kib"}) ||
        !r.number(*c, "dl_capacity_mbps", "cell", 0, 100000, true, &s->dl_capacity_mbps) ||
        !r.number(*c, "ul_capacity_mbps", "cell", 0, 100000, true, &s->ul_capacity_mbps) ||
        !r.count(*c, "buffer_kib", "cell", 16, 1 << 20, &s->buffer_kib))
      return false;
    if (auto const k = c->find("scheduler"); k != c->end()) {
      // A value that is no string matches neither name and so gets the same error as a misspelt
      // one.
      std::string const v = k->is_string() ? k->get<std::string>() : "";
      if (v == "proportional_fair")
        s->scheduler = scheduler_kind::proportional_fair;
      else if (v == "round_robin")
        s->scheduler = scheduler_kind::round_robin;
      else
        return r.fail("cell.scheduler", "must be \"proportional_fair\" or \"round_robin\"");
    }
  }
  if (auto const p = doc.find("population"); p != doc.end()) {
    // The default step must go first, or the file's steps would be appended to it.
    s->population.clear();
    // Any number takes this branch, so 8.5 is reported by count() as not whole. A plain 20 becomes
    // one step of 20 UEs from time 0.
    if (p->is_number()) {
      population_step step;
      if (!r.count(doc, "population", "", 0, kMaxUes, &step.ues)) return false;
      s->population.push_back(step);
    } else if (p->is_array() && !p->empty() && p->size() <= 1000) {
      for (size_t i = 0; i < p->size(); ++i) {
        std::string const at = "population[" + std::to_string(i) + "]";
        population_step step;
        json const& e = (*p)[i];
        if (!r.only_keys(e, at, {"at_s", "ues"}) || !r.number(e, "at_s", at, 0, 1e7, false, &step.at_s) ||
            !r.count(e, "ues", at, 0, kMaxUes, &step.ues))
          return false;
        if (i == 0 && step.at_s != 0) return r.fail(at + ".at_s", "the first step starts at 0");
        // Equal times are refused too: 0, 60, 60 fails at population[2]. A later step without at_s
        // reads as 0 and fails here as well.
        if (i > 0 && step.at_s <= s->population.back().at_s)
          return r.fail(at + ".at_s", "steps must be in ascending time");
        s->population.push_back(step);
      }
    } else {
      return r.fail("population", "must be a number of UEs or a list of 1 to 1000 {\"at_s\", \"ues\"} steps");
    }
  }
  if (!r.number(doc, "mean_stay_s", "", 0, 1e7, false, &s->mean_stay_s) ||
      !r.count(doc, "bearers_per_ue", "", 1, kMaxBearersPerUe, &s->bearers_per_ue))
    return false;
  // Every UE would come and go several times a period: the cell would spend
  // its time on arrivals and fall behind the clock without a word.
  if (s->mean_stay_s > 0 && s->mean_stay_s < kMinMeanStayS) {
    char why[160];
    snprintf(why, sizeof(why), "must be 0 (UEs stay) or at least %g s, got %g", kMinMeanStayS, s->mean_stay_s);
    return r.fail("mean_stay_s", why);
  }
  if (auto const m = doc.find("mix"); m != doc.end()) {
    if (!m->is_object() || m->empty()) return r.fail("mix", "must be an object of class weights");
    // Starts from zeros, not from the default weights: a class the file leaves out gets no traffic
    // share. {"video": 3, "web": 1} is stored as 3 and 1, not scaled to a sum of 1.
    std::array<double, kClasses> mix{};
    double sum = 0;
    for (auto const& [key, value] : m->items()) {
      size_t at = 0;
      if (!class_index(key, &at))
        return r.fail("mix." + printable(key), "unknown traffic class (video, voice, web, bulk, signalling)");
      if (!r.number(*m, key.c_str(), "mix", 0, 1e6, false, &mix[at])) return false;
      sum += mix[at];
    }
    // With every weight at 0 there would be no proportion to draw classes by.
    if (!(sum > 0)) return r.fail("mix", "the weights sum to 0");
    s->mix = mix;
  }
  if (auto const rd = doc.find("radio"); rd != doc.end()) {
    if (!r.only_keys(*rd, "radio", {"mean_sinr_db", "spread_db"}) ||
        !r.number(*rd, "mean_sinr_db", "radio", -10, 40, false, &s->mean_sinr_db) ||
        !r.number(*rd, "spread_db", "radio", 0, 20, false, &s->sinr_spread_db))
      return false;
  }
  if (auto const ev = doc.find("events"); ev != doc.end()) {
    // An empty list is accepted, unlike for the population. Events keep the file's order, and
    // their times are not compared.
    if (!ev->is_array() || ev->size() > 1000) return r.fail("events", "must be a list of at most 1000 events");
    for (size_t i = 0; i < ev->size(); ++i) {
      sim_event e;
      if (!parse_event(r, (*ev)[i], "events[" + std::to_string(i) + "]", &e)) return false;
      s->events.push_back(e);
    }
  }
  return true;
}

}  // namespace

// The depth check has to precede the parse, which builds the whole tree.
bool parse_scenario(std::string_view text, scenario* out, std::string* err)
{
  if (too_deep(text)) {
    *err = "not a scenario: nested deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (json::parse_error const& e) {
    // Where the parser stopped, as an editor counts it (byte is 1-based;
    // past the end at an unfinished document).
    size_t const at = std::min(e.byte == 0 ? size_t{0} : e.byte - 1, text.size());
    size_t line = 1, column = 1;
    for (size_t i = 0; i < at; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    std::string const what = e.what();
    // Keeps only the reason after the first " - " (3 bytes long), since the position has already
    // been written.
    size_t const dash = what.find(" - ");
    *err = "not valid JSON at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
           (dash != std::string::npos ? what.substr(dash + 3) : std::string("syntax error"));
    return false;
  }
  // Filled apart from *out, so a failure halfway through the document leaves the caller's scenario
  // whole.
  scenario s;
  s.events.clear();
  if (!parse_document(doc, &s, err)) return false;
  *out = std::move(s);
  return true;
}

bool load_scenario(char const* path, scenario* out, std::string* err)
{
  std::string const where = std::string("scenario ") + path + ": ";
  std::string why;
  FILE* f = pkt_common::open_regular_file(path, &why);
  if (f == nullptr) {
    *err = where + why;
    return false;
  }
  // One byte past the cap tells a file at the cap from a larger one without
  // reading (or trusting the size of) the rest.
  std::string text(kMaxScenarioBytes + 1, '\0');
  size_t const n = fread(text.data(), 1, text.size(), f);
  // Asked before fclose(), after which the stream may not be used. A short read alone is just a
  // file below the cap.
  bool const read_error = ferror(f) != 0;
  fclose(f);
  if (read_error) {
    *err = where + "cannot read the file";
    return false;
  }
  if (n > kMaxScenarioBytes) {
    *err = where + "larger than " + std::to_string(kMaxScenarioBytes >> 10) + " KiB; not a scenario";
    return false;
  }
  // Drops the unread tail of the buffer, whose zero bytes the parser would otherwise see as text
  // after the document.
  text.resize(n);
  if (!parse_scenario(text, out, err)) {
    *err = where + *err;
    return false;
  }
  return true;
}

// Out-of-range arguments are clamped, not reported: 0 bearers become 1, while 0 UEs stay 0.
// Downlink capacity for 10 UEs with 2 bearers is 6 x 20 = 120 Mbit/s; 2 UEs with 1 bearer would
// get 12 and are raised to 20.
scenario fixed_scenario(uint32_t ues, uint32_t bearers)
{
  scenario s;
  s.name = "fixed";
  s.population = {{0, std::min(ues, kMaxUes)}};
  s.bearers_per_ue = std::clamp<uint32_t>(bearers, 1, kMaxBearersPerUe);
  // About 6 Mbit/s of peak capacity per bearer: the heavy classes saturate
  // their share now and then, the light ones never.
  s.dl_capacity_mbps = std::clamp(6.0 * s.population[0].ues * s.bearers_per_ue, 20.0, 2000.0);
  // Taken from the clamped downlink value, so it lies between about 6.7 and 667 Mbit/s.
  s.ul_capacity_mbps = s.dl_capacity_mbps / 3;
  return s;
}

}  // namespace pkt_sim
