#include "ric/ric_view.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string_view>
#include <vector>

#include "common/out_sink.h"
#include "common/rnti_text.h"

namespace ric {

namespace {

struct top_bearer {
  std::string const* node;
  bearer_view const* b;
};

void add(std::string& s, char const* fmt, ...) __attribute__((format(printf, 2, 3)));
void add(std::string& s, char const* fmt, ...)
{
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  s += line;
}

std::string fmt(char const* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(char const* f, ...)
{
  char b[128];
  va_list ap;
  va_start(ap, f);
  vsnprintf(b, sizeof(b), f, ap);
  va_end(ap);
  return b;
}

constexpr char kEllipsis[] = "\xe2\x80\xa6";  // one column wide

// Text in exactly w columns: padded, or cut with an ellipsis in the last
// column. The text is ASCII (node ids are printable ASCII).
std::string fit(std::string_view t, size_t w, bool right = false)
{
  if (w == 0) return {};
  std::string out;
  if (t.size() > w) {
    out.append(t.substr(0, w - 1));
    out += kEllipsis;
    return out;
  }
  if (right) out.append(w - t.size(), ' ');
  out.append(t);
  if (!right) out.append(w - t.size(), ' ');
  return out;
}

// The node table's columns, most wanted first: narrow terminals lose the
// later ones. The node column takes what is left, 16 to 24 columns (a canonical node id is 15).
struct column {
  char const* title;
  size_t width;
  std::string (*cell)(node_view const&);
};
// A node that is down has no live figures: its last connection's rates,
// bearers and buffers would read as the present.
bool down(node_view const& n) { return n.status == node_status::down; }
column const kColumns[] = {
    {"state", 5, [](node_view const& n) { return std::string(node_status_name(n.status)); }},
    {"DL Mbit/s", 10, [](node_view const& n) { return down(n) ? "-" : fmt("%.2f", n.dl_mbps); }},
    {"UL Mbit/s", 10, [](node_view const& n) { return down(n) ? "-" : fmt("%.2f", n.ul_mbps); }},
    {"drops", 9, [](node_view const& n) { return fmt("%" PRIu64, n.dropped); }},
    {"bearers", 7, [](node_view const& n) { return down(n) ? "-" : fmt("%u", n.bearers); }},
    {"ind/s", 7, [](node_view const& n) { return down(n) ? "-" : fmt("%.0f", n.inds_per_s); }},
    {"stored", 12, [](node_view const& n) { return fmt("%" PRIu64, n.stored); }},
    {"txbuf KiB", 10,
     [](node_view const& n) { return down(n) ? "-" : fmt("%.1f", static_cast<double>(n.txbuf_bytes) / 1024.0); }},
    {"rxbuf KiB", 10,
     [](node_view const& n) { return down(n) ? "-" : fmt("%.1f", static_cast<double>(n.rxbuf_bytes) / 1024.0); }},
};
constexpr size_t kNodeMin = 16, kNodeMax = 24;

// Lines of a terminal frame; each one placed by cursor position and cleared
// to its end, none past the last row given.
class frame {
 public:
  frame(int rows, int cols) : rows_(rows), cols_(static_cast<size_t>(cols)) {}
  bool full() const { return n_ >= rows_; }
  int left() const { return rows_ - n_; }
  void line(std::string const& text)
  {
    if (full()) return;
    ++n_;
    add(s_, "\x1b[%d;1H", n_);
    // Cut to the width: every line is ASCII but for the ellipses fit() put
    // in, which are counted as one column each.
    size_t cols = 0, i = 0;
    while (i < text.size() && cols < cols_) {
      size_t const len = static_cast<unsigned char>(text[i]) == 0xe2 ? 3 : 1;
      ++cols;
      i += len;
    }
    if (i < text.size() && cols_ > 0) {
      // Cut here: the last column becomes an ellipsis.
      size_t back = i;
      do {
        --back;
      } while (back > 0 && (static_cast<unsigned char>(text[back]) & 0xc0) == 0x80);
      s_ += text.substr(0, back);
      s_ += kEllipsis;
    } else {
      s_ += text.substr(0, i);
    }
    s_ += "\x1b[K";
  }
  std::string take(int clear_to)
  {
    // Rows the previous frame used and this one does not are blanked.
    for (int r = n_ + 1; r <= clear_to; ++r) add(s_, "\x1b[%d;1H\x1b[K", r);
    return std::move(s_);
  }

 private:
  int rows_;
  int n_ = 0;
  size_t cols_;
  std::string s_;
};

}  // namespace

view_geometry terminal_geometry(int fd, bool log_region)
{
  view_geometry g;
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    g.rows = ws.ws_row;
    g.cols = ws.ws_col;
  }
  // The log region takes a quarter of the screen, 3 to 10 rows, and only
  // where the table keeps at least 6.
  if (log_region) g.log_rows = std::clamp(g.rows / 4, 3, 10);
  if (g.rows - g.log_rows < 6) g.log_rows = std::max(0, g.rows - 6);
  return g;
}

namespace {

// Lines of nodes in the plain (not a terminal) view.
constexpr size_t kPlainNodes = 20;

bool busier(node_view const* a, node_view const* b)
{
  double const x = a->dl_mbps + a->ul_mbps, y = b->dl_mbps + b->ul_mbps;
  return x != y ? x > y : a->node_id < b->node_id;
}

}  // namespace

std::string render_view(view_header const& h, live_snapshot const& snap, pkt_store::store_counters const& sc,
                        bool terminal, view_geometry const& g)
{
  std::string s;
  if (!terminal) {
    add(s,
        "pkt-sm-ric: t=%.0fs nodes=%zu/%zu stored=%" PRIu64 " queued=%" PRIu64 " dropped=%" PRIu64 " refused=%" PRIu64
        " turned_away=%" PRIu64 "%s\n",
        h.up_s, h.nodes_up, h.nodes_known, sc.samples_stored, sc.samples_queued, sc.samples_dropped, h.refused,
        h.turned_away, sc.failed ? " recording=stopped" : "");
    // The busiest nodes up, then one line for the rest: a log that a
    // thousand nodes would fill with a thousand lines a second.
    std::vector<node_view const*> up;
    for (auto const& n : snap.nodes)
      if (n.status != node_status::down) up.push_back(&n);
    size_t const shown = std::min(up.size(), kPlainNodes);
    std::partial_sort(up.begin(), up.begin() + static_cast<std::ptrdiff_t>(shown), up.end(), busier);
    for (size_t i = 0; i < shown; ++i) {
      node_view const& n = *up[i];
      add(s,
          "pkt-sm-ric:   node=%s state=%s bearers=%u dl_mbps=%.2f ul_mbps=%.2f txbuf_kib=%.1f rxbuf_kib=%.1f "
          "ind_per_s=%.0f stored=%" PRIu64 " drops=%" PRIu64 "\n",
          n.node_id.c_str(), node_status_name(n.status), n.bearers, n.dl_mbps, n.ul_mbps,
          static_cast<double>(n.txbuf_bytes) / 1024.0, static_cast<double>(n.rxbuf_bytes) / 1024.0, n.inds_per_s,
          n.stored, n.dropped);
    }
    if (shown < up.size()) add(s, "pkt-sm-ric:   +%zu more nodes up, less busy\n", up.size() - shown);
    return s;
  }
  size_t const cols = static_cast<size_t>(std::max(g.cols, 1));
  frame f(std::max(g.view_rows(), 1), g.cols);
  // What must never scroll away comes first: the store's account, then where
  // and how long.
  f.line(fmt("stored %" PRIu64 "  queued %" PRIu64 "  dropped %" PRIu64, sc.samples_stored, sc.samples_queued,
             sc.samples_dropped) +
         (sc.failed ? "  RECORDING STOPPED" : "") + fmt("  nodes %zu/%zu", h.nodes_up, h.nodes_known) +
         fmt("  refused %" PRIu64 "  turned away %" PRIu64, h.refused, h.turned_away));
  f.line("pkt-sm-ric  " + h.listen + " " + h.transport + fmt("  up %.0f s", h.up_s));
  f.line("");

  // Columns while they fit beside the narrowest node column.
  size_t used = kNodeMin;
  size_t ncols = 0;
  for (column const& c : kColumns) {
    if (used + 1 + c.width > cols) break;
    used += 1 + c.width;
    ++ncols;
  }
  size_t const node_w = std::min(kNodeMax, kNodeMin + (cols > used ? cols - used : 0));
  auto row = [&](std::string first, auto&& cell) {
    std::string line = fit(first, node_w);
    // Appends, not " " + cell: GCC 12 at -O3 takes the prepend for an
    // overlapping copy.
    for (size_t i = 0; i < ncols; ++i) {
      line += ' ';
      line += fit(cell(kColumns[i]), kColumns[i].width, i > 0);
    }
    return line;
  };
  f.line(row("node", [](column const& c) { return std::string(c.title); }));

  // Up and stale nodes before those down, the busiest first, then by id;
  // what does not fit is counted on one line.
  std::vector<node_view const*> order;
  for (auto const& n : snap.nodes)
    if (n.status != node_status::down) order.push_back(&n);
  std::stable_sort(order.begin(), order.end(), busier);
  for (auto const& n : snap.nodes)
    if (n.status == node_status::down) order.push_back(&n);
  size_t const room = static_cast<size_t>(std::max(f.left(), 0));
  size_t const shown = order.size() <= room ? order.size() : (room > 0 ? room - 1 : 0);
  for (size_t i = 0; i < shown; ++i) {
    node_view const& n = *order[i];
    f.line(row(n.node_id, [&](column const& c) { return c.cell(n); }));
  }
  if (shown < order.size()) {
    size_t up = 0;
    for (size_t i = shown; i < order.size(); ++i) up += order[i]->status != node_status::down ? 1u : 0u;
    f.line(fmt("+%zu more nodes (%zu of them up); a taller terminal shows them", order.size() - shown, up));
  }

  // The busiest bearers over all nodes, where at least three rows remain.
  std::vector<top_bearer> top;
  for (auto const& n : snap.nodes)
    if (!down(n))
      for (auto const& b : n.bearer_list) top.push_back({&n.node_id, &b});
  int const rows_left = f.left() - 3;  // a blank line, the title, the column names
  if (!top.empty() && rows_left >= 1) {
    size_t const k = std::min<size_t>({top.size(), 8, static_cast<size_t>(rows_left)});
    std::partial_sort(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(k), top.end(),
                      [](top_bearer const& a, top_bearer const& b) {
                        return a.b->dl_mbps + a.b->ul_mbps > b.b->dl_mbps + b.b->ul_mbps;
                      });
    f.line("");
    f.line(fmt("top %zu of %zu bearers by throughput", k, top.size()));
    f.line(fit("node", node_w) + fmt(" %8s %4s %10s %10s %10s", "rnti", "rb", "DL Mbit/s", "UL Mbit/s", "txbuf KiB"));
    for (size_t i = 0; i < k; ++i)
      f.line(fit(*top[i].node, node_w) +
             fmt(" %8s %4u %10.2f %10.2f %10.1f", pkt_common::rnti_text(top[i].b->rnti).c_str(), top[i].b->rbid,
                 top[i].b->dl_mbps, top[i].b->ul_mbps, static_cast<double>(top[i].b->txbuf_occ_bytes) / 1024.0));
  }
  return f.take(g.view_rows());
}

view_writer::view_writer(int fd) : fd_(fd), t_([this] { run(); }) {}

view_writer::~view_writer()
{
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
  }
  cv_.notify_one();
  t_.join();
}

void view_writer::post(std::string frame)
{
  {
    std::lock_guard<std::mutex> g(m_);
    if (has_) ++replaced_;
    pending_ = std::move(frame);
    has_ = true;
  }
  cv_.notify_one();
}

void view_writer::leave(std::string after)
{
  {
    std::lock_guard<std::mutex> l(m_);
    leave_ = true;
    after_ += after;
  }
  cv_.notify_one();
}

void view_writer::set_geometry(view_geometry const& g)
{
  std::lock_guard<std::mutex> l(m_);
  geometry_ = g;
  geometry_dirty_ = true;
}

uint64_t view_writer::replaced() const
{
  std::lock_guard<std::mutex> g(m_);
  return replaced_;
}

void view_writer::run()
{
  // Written without waiting, through a bounded buffer: a reader that stalls
  // loses whole frames (counted, and told once it reads again), and the
  // writer still ends when asked instead of hanging in write().
  pkt_common::out_sink sink(fd_, size_t{1} << 20, "pkt-sm-ric: ");
  std::unique_lock<std::mutex> lk(m_);
  for (;;) {
    cv_.wait_for(lk, std::chrono::milliseconds(sink.pending() > 0 ? 50 : 1000),
                 [this] { return has_ || stop_ || leave_; });
    if (leave_) {
      // The screen back first, then what scrolled under the view, so that it
      // lands on the normal screen.
      leave_ = false;
      has_ = false;
      std::string out = on_terminal_ ? std::string("\x1b[r\x1b[?25h\x1b[?1049l") : std::string();
      on_terminal_ = false;
      out += std::move(after_);
      after_.clear();
      lk.unlock();
      if (!out.empty()) sink.put(out);
      lk.lock();
      continue;
    }
    if (has_) {
      std::string frame = std::move(pending_);
      has_ = false;
      std::string setup;
      if (geometry_dirty_) {
        geometry_dirty_ = false;
        on_terminal_ = true;
        view_geometry const& g = geometry_;
        // Alternate screen, cursor hidden, cleared; the rows below the table
        // scroll on their own, and the cursor waits on the last of them, where
        // standard error's next line goes.
        setup = "\x1b[?1049h\x1b[?25l\x1b[2J";
        if (g.log_rows > 0) {
          add(setup, "\x1b[%d;%dr\x1b[%d;1H", g.view_rows() + 1, g.rows, g.rows);
        } else {
          setup += "\x1b[r";
        }
      }
      lk.unlock();
      // The frame goes as one piece, between a save and a restore of the
      // cursor, so that a log line written meanwhile lands in its region.
      sink.put(on_terminal_ ? setup +
                                  "\x1b"
                                  "7" +
                                  frame +
                                  "\x1b"
                                  "8"
                            : frame);
      lk.lock();
    } else if (sink.pending() > 0) {
      lk.unlock();
      sink.flush();
      lk.lock();
    }
    if (stop_ && !has_) {
      lk.unlock();
      // The whole screen back: no scrolling region, the cursor shown, the
      // normal screen with what was on it before.
      if (on_terminal_) sink.put("\x1b[r\x1b[?25h\x1b[?1049l");
      sink.drain(500);
      return;
    }
  }
}

}  // namespace ric
