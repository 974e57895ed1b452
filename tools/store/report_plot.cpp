// The plot: gnuplot reads the data, and writes the picture, through file
// descriptors it inherits; its script is a constant but for counts this
// file formats, so nothing of the store or of the command line is ever part
// of it. The picture is renamed into place only once gnuplot has succeeded.

#include "report_plot.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "atomic_output.h"

extern char** environ;

namespace pkt_store::report {
namespace {

// The script, always the same text but for the block counts and the choice
// of clock format: data on descriptor 4, one block per line (a label line,
// then "epoch_s dl_mbps ul_mbps" lines, a blank line where a bin has no
// data), the picture on descriptor 3. The nodes' blocks come first.
std::string plot_script(size_t node_lines, size_t bearer_lines, bool days, int64_t span_ms)
{
  std::string const n_last = std::to_string(node_lines - 1);
  std::string const b_first = std::to_string(node_lines);
  std::string const b_last = std::to_string(node_lines + bearer_lines - 1);
  std::string s =
      "set terminal pngcairo noenhanced size 1400,1000 font 'sans,9'\n"
      "set output '/dev/fd/3'\n"
      "set multiplot layout 2,2\n"
      "set grid\n"
      "set key below\n"
      "set xdata time\n"
      "set timefmt '%s'\n"
      // The time axis spans the data exactly (gnuplot would round it out to
      // the next tick, up to a quarter of the axis past the last sample),
      // and each clock label ends at its tick, so that the last one is not
      // cut off at the picture's right edge.
      "set autoscale xfix\n"
      "set xtics rotate by 30 right\n"
      "set rmargin 4\n";
  s += days ? "set format x '%m-%d\\n%H:%M'\n" : "set format x '%H:%M:%S'\n";
  // A clock label names whole seconds, so a short run gets whole-second
  // ticks (gnuplot's own choice of half seconds prints each label twice).
  if (span_ms < 60 * 1000) s += "set xtics " + std::to_string(span_ms < 12 * 1000 ? 1 : 5) + "\n";
  s += "set ylabel 'Mbit/s'\n"
       "set yrange [0:*]\n"
       "set offsets graph 0, 0, 0.05, 0\n"
       "set title 'DL throughput per node (time in UTC)'\n"
       "plot for [i=0:" +
       n_last +
       "] '/dev/fd/4' index i using 1:2 with lines lw 2 title columnheader(1)\n"
       "set title 'UL throughput per node (time in UTC)'\n"
       "plot for [i=0:" +
       n_last + "] '/dev/fd/4' index i using 1:3 with lines lw 2 title columnheader(1)\n";
  if (bearer_lines > 0) {
    s += "set title 'DL throughput, busiest bearers (node rnti/rbid)'\n"
         "plot for [i=" +
         b_first + ":" + b_last +
         "] '/dev/fd/4' index i using 1:2 with lines title columnheader(1)\n"
         "set title 'UL throughput, busiest bearers (node rnti/rbid)'\n"
         "plot for [i=" +
         b_first + ":" + b_last + "] '/dev/fd/4' index i using 1:3 with lines title columnheader(1)\n";
  }
  s += "unset multiplot\n";
  return s;
}

}  // namespace

bool draw_png(sample_reader& src, selection const& sel, tally const& first_pass, std::vector<size_t> const& top,
              size_t max_bearers, std::string const& path, size_t* drawn, std::string* err)
{
  if (first_pass.samples < 2 || first_pass.last <= first_pass.first) {
    *err = "fewer than two samples apart in time: nothing to plot";
    return false;
  }
  bins b;
  b.t0 = first_pass.first;
  b.width = std::max<int64_t>(1, (first_pass.last - first_pass.first + kPlotBins - 1) / kPlotBins);
  // The second pass fills the lines: every node, and the busiest bearers.
  tally t;
  std::vector<plot_line> lines;
  auto blank = [](std::string label) {
    plot_line l;
    l.label = std::move(label);
    l.dl.assign(kPlotBins, 0), l.ul.assign(kPlotBins, 0), l.cover_ms.assign(kPlotBins, 0);
    return l;
  };
  for (node_acc const& n : first_pass.nodes) {
    t.node_of(n.id);
    lines.push_back(blank(label_text(n.id)));
  }
  size_t bearer_lines = 0;
  for (size_t i : top) {
    if (bearer_lines == std::min(kPlotBearers, max_bearers)) break;
    bearer_acc const& fb = first_pass.bearers[i];
    bearer_acc& tb = t.bearer_of(fb.node, fb.rnti, fb.rbid);
    tb.plot = static_cast<int>(lines.size());
    lines.push_back(
        blank(label_text(first_pass.nodes[fb.node].id) + " " + rnti_cell(fb.rnti) + "/" + std::to_string(fb.rbid)));
    ++bearer_lines;
  }
  t.plot_bins = &b;
  t.lines = &lines;
  if (!src.scan(
          sel.nodes, [&](scan_row const& r) { t.add(sel, r); }, err))
    return false;

  std::string data;
  for (size_t li = 0; li < lines.size(); ++li) {
    plot_line const& l = lines[li];
    data += "\"" + l.label + "\"\n";
    bool gap = false;
    for (int64_t k = 0; k < kPlotBins; ++k) {
      auto const i = static_cast<size_t>(k);
      int64_t const lo = b.t0 + k * b.width;
      if (lo > first_pass.last) break;
      if (l.cover_ms[i] <= 0) {
        if (!gap) data += "\n";  // one blank line: the line breaks here
        gap = true;
        continue;
      }
      gap = false;
      // A node's bytes over the bin (its bearers run side by side); a
      // bearer's over the time its intervals cover in the bin.
      // Bytes over the time the line's intervals cover in the bin.
      double const ms = l.cover_ms[i];
      char line[128];
      snprintf(line, sizeof line, "%.3f %.6f %.6f\n", static_cast<double>(lo + b.width / 2) / 1000.0,
               l.dl[i] * 8.0 / ms / 1000.0, l.ul[i] * 8.0 / ms / 1000.0);
      data += line;
    }
    data += "\n\n";
  }
  *drawn = bearer_lines;
  bool const days = first_pass.last - first_pass.first > 24 * 3600 * 1000;
  atomic_output out(path);
  if (out.fd() < 0) {
    *err = "cannot write '" + path + "': " + strerror(errno);
    return false;
  }
  int const script_fd =
      temp_with(plot_script(first_pass.nodes.size(), bearer_lines, days, first_pass.last - first_pass.first));
  int const data_fd = temp_with(data);
  // Above every descriptor the child is given, so the dup2s cannot clash.
  int const hi_script = script_fd < 0 ? -1 : fcntl(script_fd, F_DUPFD_CLOEXEC, 10);
  int const hi_data = data_fd < 0 ? -1 : fcntl(data_fd, F_DUPFD_CLOEXEC, 10);
  int const hi_out = fcntl(out.fd(), F_DUPFD_CLOEXEC, 10);
  for (int fd : {script_fd, data_fd})
    if (fd >= 0) ::close(fd);
  auto close_all = [&] {
    for (int fd : {hi_script, hi_data, hi_out})
      if (fd >= 0) ::close(fd);
  };
  if (hi_script < 0 || hi_data < 0 || hi_out < 0) {
    *err = std::string("cannot prepare the plot: ") + strerror(errno);
    close_all();
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, hi_script, 0);
  posix_spawn_file_actions_adddup2(&fa, hi_out, 3);
  posix_spawn_file_actions_adddup2(&fa, hi_data, 4);
  char gnuplot[] = "gnuplot";
  char* argv[] = {gnuplot, nullptr};
  pid_t pid = -1;
  int const rc = posix_spawnp(&pid, "gnuplot", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close_all();
  if (rc != 0) {
    *err = std::string("cannot run gnuplot (install gnuplot-nox): ") + strerror(rc);
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  struct stat st;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fstat(out.fd(), &st) != 0 || st.st_size == 0) {
    *err = "gnuplot failed; no picture written";
    return false;
  }
  if (!out.commit()) {
    *err = "cannot write '" + path + "': " + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace pkt_store::report
