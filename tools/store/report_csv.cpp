/*
 * Streams the selected samples from the reader into a CSV file: rows inside the time window
 * collect in a text buffer that is written out in blocks, and the output is committed only after
 * the last block has gone through.
 */
#include "report_csv.h"

#include <string.h>

#include <cerrno>

#include "atomic_output.h"

namespace pkt_store::report {
namespace {

// RFC 4180: a field with a comma, quote or line break is quoted, its quotes
// doubled; records end with CRLF.
void csv_field(std::string& out, std::string_view s)
{
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

bool export_csv(sample_reader& src, selection const& sel, std::string const& path, std::string* err)
{
  atomic_output out(path);
  if (out.fd() < 0) {
    *err = "cannot write '" + path + "': " + strerror(errno);
    return false;
  }
  std::string buf;
  bool wrote = true;
  bool started = false;
  std::vector<std::string> header;
  bool const ok = src.rows(
      sel.nodes, &header,
      [&](std::string_view node_id, int64_t const* v) {
        // Runs ahead of the time filter, so the header comes out even when the window drops every
        // row.
        if (!started) {
          for (size_t i = 0; i < header.size(); ++i) buf += (i ? "," : "") + header[i];
          buf += "\r\n";
          started = true;
        }
        if (!sel.in(row_time(v[0], v[1]))) return true;
        csv_field(buf, node_id);
        for (int i = 0; i < k_sample_int_columns; ++i) {
          buf += ',';
          buf += i == k_sample_rnti_column ? rnti_cell(v[i]) : std::to_string(v[i]);
        }
        buf += "\r\n";
        // Emptying the buffer at 65536 bytes keeps memory from growing with the length of the
        // export.
        if (buf.size() >= (1u << 16)) {
          wrote = write_all(out.fd(), buf);
          buf.clear();
        }
        return wrote;
      },
      err);
  if (!ok) return false;
  // The callback never ran, so an empty selection still yields a header line.
  if (!started) {
    for (size_t i = 0; i < header.size(); ++i) buf += (i ? "," : "") + header[i];
    buf += "\r\n";
  }
  // Writes the remainder below the block size, unless an earlier block already failed.
  wrote = wrote && write_all(out.fd(), buf);
  if (!wrote || !out.commit()) {
    *err = "cannot write '" + path + "': " + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace pkt_store::report
