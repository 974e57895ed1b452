/*
 * Turns a finished tally into the tables on standard output, and holds the text and time
 * conversions they share with the report's other code. print_report first merges the nodes that
 * have samples with those the store merely knows, then prints a summary line, the node table, the
 * busiest bearers and a total for the rest. Both tables are built as rows of strings, so column
 * widths can be measured before anything is printed. The tally must be complete beforehand, since
 * it is read here and not changed.
 */
#include "report_tally.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <cctype>
#include <charconv>

#include "common/rnti_text.h"

namespace pkt_store::report {
namespace {

std::string fixed3(double v)
{
  char buf[64];
  snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// Columns separated by two spaces; numbers right-aligned, text left.
void print_table(std::vector<std::vector<std::string>> const& rows, std::vector<bool> const& right)
{
  // Two passes: the first finds the widest cell per column, so the padding subtraction in the
  // second cannot wrap below zero. right needs an entry for each column of the longest row.
  std::vector<size_t> width;
  for (auto const& r : rows)
    for (size_t i = 0; i < r.size(); ++i) {
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], r[i].size());
    }
  for (auto const& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      std::string const pad(width[i] - r[i].size(), ' ');
      if (i > 0) line += "  ";
      // A left-aligned cell that ends its row gets no padding, which avoids trailing spaces.
      line += right[i] ? pad + r[i] : (i + 1 == r.size() ? r[i] : r[i] + pad);
    }
    printf("%s\n", line.c_str());
  }
}

// bytes over ms, in Mbit/s; "-" when no time passed.
std::string mbps(uint64_t bytes, int64_t span_ms)
{
  if (span_ms <= 0) return "-";
  // Bytes times 8 per ms is kbit/s, and a further 1000 gives Mbit/s: 1250000 bytes over 1000 ms is
  // 10000 kbit/s, shown as 10.000.
  return fixed3(static_cast<double>(bytes) * 8.0 / static_cast<double>(span_ms) / 1000.0);
}

std::string utc(int64_t ms)
{
  time_t const t = static_cast<time_t>(ms / 1000);
  tm parts;
  // A stamp whose year does not fit in tm is shown as its raw millisecond count.
  if (gmtime_r(&t, &parts) == nullptr) return std::to_string(ms);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

}  // namespace

std::string printable(std::string_view s)
{
  std::string out(s);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

std::string label_text(std::string_view s)
{
  std::string out(s);
  for (char& c : out)
    if (!isalnum(static_cast<unsigned char>(c)) && strchr(" ._:/-", c) == nullptr) c = '_';
  return out;
}

std::string rnti_cell(int64_t v)
{
  // The range is checked before narrowing; 4294967296 would otherwise be cut to 0 and shown as a
  // different RNTI.
  return v >= 0 && v <= int64_t{UINT32_MAX} ? pkt_common::rnti_text(static_cast<uint32_t>(v)) : std::to_string(v);
}

std::optional<int64_t> parse_time(std::string_view s)
{
  int64_t v = 0;
  auto const [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must use up the whole text. For 2024-05-01T00:00:00 from_chars stops at the first
  // '-' with 2024, so parsing goes on to the date form.
  if (ec == std::errc() && end == s.data() + s.size()) return v;
  tm parts{};
  int used = 0;
  std::string const text(s);
  // %n stores how many characters were consumed and does not count towards the 6 conversions.
  if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour,
             &parts.tm_min, &parts.tm_sec, &used) != 6)
    return std::nullopt;
  if (static_cast<size_t>(used) != text.size() && text.substr(static_cast<size_t>(used)) != "Z") return std::nullopt;
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
  time_t const t = timegm(&parts);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t) * 1000;
}

void print_report(std::string const& store_name, tally const& t, std::map<std::string, node_meta> const& meta,
                  std::vector<size_t> const& order, size_t top)
{
  // The nodes the table lists: those with samples in the selection and
  // those the store knows (selected) without any.
  std::map<std::string, node_acc const*> by_id;
  for (node_acc const& n : t.nodes) by_id[n.id] = &n;
  // A null entry marks a node without samples, so the row code below tests n before reading it.
  for (auto const& [id, m] : meta)
    if (!by_id.count(id)) by_id[id] = nullptr;
  printf("%s: %zu node%s", printable(store_name).c_str(), by_id.size(), by_id.size() == 1 ? "" : "s");
  if (t.nodes.size() != by_id.size()) printf(" (%zu with samples)", t.nodes.size());
  printf(", %zu bearers, %llu samples", t.bearers.size(), static_cast<unsigned long long>(t.samples));
  // Without samples, first and last still hold their INT64_MAX and INT64_MIN starting values, and
  // subtracting them would overflow.
  if (t.samples > 0)
    printf(", %s to %s (%s s)", utc(t.first).c_str(), utc(t.last).c_str(),
           fixed3(static_cast<double>(t.last - t.first) / 1000.0).c_str());
  printf("\n");
  if (t.by_rx > 0)
    printf("%llu samples timed by the RIC's clock (rx_ms): their tstamp was more than an hour off it\n",
           static_cast<unsigned long long>(t.by_rx));
  printf("\nNodes (DL = txpdu_bytes, UL = rxpdu_bytes; Mbit/s are means over each span)\n");
  std::vector<std::vector<std::string>> rows = {{"node_id", "address", "connected", "drops", "bearers", "samples",
                                                 "span_s", "DL_bytes", "UL_bytes", "DL_Mbit/s", "UL_Mbit/s"}};
  for (auto const& [id, n] : by_id) {
    auto const m = meta.find(id);
    node_meta const none;
    node_meta const& nm = m != meta.end() ? m->second : none;
    // A node with no samples, or with all of them at one instant, has span 0, for which mbps gives
    // "-".
    int64_t const span = n != nullptr && n->samples > 0 ? n->last - n->first : 0;
    rows.push_back({printable(id), printable(nm.address), nm.connected, nm.drops,
                    std::to_string(n != nullptr ? n->bearers : 0), std::to_string(n != nullptr ? n->samples : 0),
                    fixed3(static_cast<double>(span) / 1000.0), std::to_string(n != nullptr ? n->dl : 0),
                    std::to_string(n != nullptr ? n->ul : 0), mbps(n != nullptr ? n->dl : 0, span),
                    mbps(n != nullptr ? n->ul : 0, span)});
  }
  print_table(rows, {false, false, false, true, true, true, true, true, true, true, true});

  size_t const shown = std::min(top, order.size());
  printf("\nBearers: the %zu busiest of %zu by DL + UL bytes (Mbit/s over the time their samples cover)\n", shown,
         order.size());
  rows = {{"node_id", "rnti", "rbid", "samples", "span_s", "gaps", "DL_bytes", "UL_bytes", "DL_Mbit/s", "UL_Mbit/s"}};
  for (size_t k = 0; k < shown; ++k) {
    bearer_acc const& b = t.bearers[order[k]];
    // span_s runs from first to last sample, but the rates divide by covered_ms, which leaves out
    // rejected intervals. With samples at 0, 1, 5 and 6 s and the middle interval rejected, span_s
    // is 6.000 and the rates are over 2 s.
    rows.push_back({printable(t.nodes[b.node].id), rnti_cell(b.rnti), std::to_string(b.rbid), std::to_string(b.samples),
                    fixed3(static_cast<double>(b.last - b.first) / 1000.0), std::to_string(b.gaps),
                    std::to_string(b.dl), std::to_string(b.ul), mbps(b.dl, b.covered_ms), mbps(b.ul, b.covered_ms)});
  }
  print_table(rows, {false, true, true, true, true, true, true, true, true, true});
  if (shown < order.size()) {
    uint64_t samples = 0, dl = 0, ul = 0;
    for (size_t k = shown; k < order.size(); ++k) {
      bearer_acc const& b = t.bearers[order[k]];
      samples += b.samples, dl += b.dl, ul += b.ul;
    }
    printf("the other %zu bearers: %llu samples, DL_bytes %llu, UL_bytes %llu\n", order.size() - shown,
           static_cast<unsigned long long>(samples), static_cast<unsigned long long>(dl),
           static_cast<unsigned long long>(ul));
  }
}

}  // namespace pkt_store::report
