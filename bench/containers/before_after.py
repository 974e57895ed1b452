#!/usr/bin/env python3
"""Writes the before/after table of container_peers_bench runs.

    bench/containers/before_after.py --before CALLS.json[,CALLS2.json] LTO.json \
        --after CALLS.json[,CALLS2.json] LTO.json --out bench/results/containers.md [--note TEXT]

Each JSON is a Google Benchmark output with repetitions (aggregates); the
medians are read. A ratio is ours / peer within one run, so the machine's
drift between runs cancels out of it; given several runs of one binary
(comma-separated), a cell shows the median over the runs that have it.
"""

import argparse
import json
import re
import statistics

# (family, work, ours, peers)
ROWS = [
    ("seq_arr", "push_back", "seq_arr", ["std_vector"]),
    ("seq_ring", "fifo", "seq_ring", ["std_deque", "boost_circular_buffer"]),
    ("seq_ring", "fill_drain", "seq_ring", ["std_deque", "boost_circular_buffer"]),
    ("assoc_rb_tree", "insert_extract", "assoc_rb_tree", ["std_multimap"]),
    ("bi_map", "insert_extract", "bi_map", ["boost_bimap"]),
]
SIZES = [1_000, 100_000, 1_000_000]
UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load_one(path):
    """{(family, work, impl, n): median ns per element}; the _lto suffix of the
    inlined build's family names is dropped."""
    out = {}
    with open(path) as f:
        doc = json.load(f)
    for b in doc["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        m = re.match(r"([a-z_]+?)(?:_lto)?/([a-z_]+)/([a-z_]+)/n:(\d+)_median$", b["name"])
        if not m:
            continue
        fam, work, impl, n = m.group(1), m.group(2), m.group(3), int(m.group(4))
        out[(fam, work, impl, n)] = b["real_time"] * UNIT_NS[b["time_unit"]] / n
    return out


class runs:
    """Several runs of one binary: per-run figures, medians across runs."""

    def __init__(self, paths):
        self.each = [load_one(p) for p in paths.split(",")]

    def ns(self, key):
        v = [r[key] for r in self.each if key in r]
        return statistics.median(v) if v else None

    def ratio(self, a, b):
        v = [r[a] / r[b] for r in self.each if a in r and b in r]
        return statistics.median(v) if v else None


def fmt_ns(v):
    return "" if v is None else (f"{v:,.0f}" if v >= 100 else f"{v:.2f}")


def fmt_ratio(r):
    return "" if r is None else f"{r:.2f}×"


def table(before, after, build):
    head = ["container / work", "N", "peer", "before: ours", "before: peer", "before ratio",
            "after: ours", "after: peer", "after ratio"]
    if build == "calls":
        head += ["after, out of line", "out of line ratio"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * 2 + "---|" + "---:|" * (len(head) - 3)]
    for fam, work, ours, peers in ROWS:
        for n in SIZES:
            for peer in peers:
                k = lambda impl: (fam, work, impl, n)
                bo, ao = before.ns(k(ours)), after.ns(k(ours))
                if bo is None and ao is None:
                    continue
                row = [f"{fam}/{work}", f"{n:,}", peer, fmt_ns(bo), fmt_ns(before.ns(k(peer))),
                       fmt_ratio(before.ratio(k(ours), k(peer))), fmt_ns(ao), fmt_ns(after.ns(k(peer))),
                       fmt_ratio(after.ratio(k(ours), k(peer)))]
                if build == "calls":
                    row += [fmt_ns(after.ns(k(ours + "_out_of_line"))),
                            fmt_ratio(after.ratio(k(ours + "_out_of_line"), k(peer)))]
                lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines) + "\n"


# (text, family, work, ours, peer, limit, build); met when the worst ratio over
# the sizes is within limit.
TARGETS = [
    ("seq_arr push_back within 1.5× of std::vector, through calls", "seq_arr", "push_back", "seq_arr", "std_vector", 1.5, "calls"),
    ("seq_ring fifo faster than std::deque, through calls", "seq_ring", "fifo", "seq_ring", "std_deque", 1.0, "calls"),
    ("seq_ring fifo within 1.5× of boost::circular_buffer, through calls", "seq_ring", "fifo", "seq_ring", "boost_circular_buffer", 1.5, "calls"),
    ("seq_ring fill_drain faster than std::deque, through calls", "seq_ring", "fill_drain", "seq_ring", "std_deque", 1.0, "calls"),
    ("seq_ring fill_drain within 1.5× of boost::circular_buffer, through calls", "seq_ring", "fill_drain", "seq_ring", "boost_circular_buffer", 1.5, "calls"),
    ("assoc_rb_tree within 1.5× of std::multimap, through calls", "assoc_rb_tree", "insert_extract", "assoc_rb_tree", "std_multimap", 1.5, "calls"),
    ("bi_map within 1.5× of boost::bimap, through calls", "bi_map", "insert_extract", "bi_map", "boost_bimap", 1.5, "calls"),
    ("seq_arr at or ahead of std::vector, inlined", "seq_arr", "push_back", "seq_arr", "std_vector", 1.0, "lto"),
    ("seq_ring fifo at or ahead of std::deque, inlined", "seq_ring", "fifo", "seq_ring", "std_deque", 1.0, "lto"),
    ("seq_ring fifo at or ahead of boost::circular_buffer, inlined", "seq_ring", "fifo", "seq_ring", "boost_circular_buffer", 1.0, "lto"),
    ("assoc_rb_tree at or ahead of std::multimap, inlined", "assoc_rb_tree", "insert_extract", "assoc_rb_tree", "std_multimap", 1.0, "lto"),
    ("bi_map at or ahead of boost::bimap, inlined", "bi_map", "insert_extract", "bi_map", "boost_bimap", 1.0, "lto"),
]


def worst(res, fam, work, ours, peer):
    rs = [(res.ratio((fam, work, ours, n), (fam, work, peer, n)), n) for n in SIZES]
    rs = [r for r in rs if r[0] is not None]
    return max(rs) if rs else None


def targets(by_build):
    lines = ["| target | before (worst N) | after (worst N) | after |", "|---|---:|---:|---|"]
    for text, fam, work, ours, peer, limit, build in TARGETS:
        b = worst(by_build["before", build], fam, work, ours, peer)
        a = worst(by_build["after", build], fam, work, ours, peer)
        cell = lambda w: "" if w is None else f"{w[0]:.2f}× (N={w[1]:,})"
        verdict = "" if a is None else ("met" if a[0] <= limit else "missed")
        lines.append(f"| {text} | {cell(b)} | {cell(a)} | {verdict} |")
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", nargs=2, required=True, metavar=("CALLS", "LTO"))
    ap.add_argument("--after", nargs=2, required=True, metavar=("CALLS", "LTO"))
    ap.add_argument("--out", required=True)
    ap.add_argument("--note", default="")
    a = ap.parse_args()
    bc, bl = runs(a.before[0]), runs(a.before[1])
    ac, al = runs(a.after[0]), runs(a.after[1])
    md = ["# Containers beside their peers: before and after\n",
          "Median ns per element (an iteration's time / N) from `container_peers_bench`; "
          "ratio = ours / peer in the same run (below 1: ours is faster). "
          "`before` is the tree at 1eb46b4, before the changes in bench/containers/COSTS.md, "
          "`after` this tree; both binaries built with the `bench` preset and run one after the "
          "other on the same pinned CPU. " + a.note + "\n",
          "## Targets\n",
          targets({("before", "calls"): bc, ("before", "lto"): bl, ("after", "calls"): ac, ("after", "lto"): al}),
          "## Through calls (the static library, as a host links it)\n",
          "`after: ours` uses the header's inline bodies, as any host compiling against the headers "
          "does; `after, out of line` calls the same operations through their addresses, the cost "
          "of the call boundary when nothing is inlined.\n",
          table(bc, ac, "calls"),
          "## Inlined (containers compiled into the binary, LTO)\n",
          table(bl, al, "lto")]
    with open(a.out, "w") as f:
        f.write("\n".join(md))


if __name__ == "__main__":
    main()
