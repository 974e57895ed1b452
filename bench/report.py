#!/usr/bin/env python3
"""Turns the Google Benchmark JSON of bench/run into results.md and codec.png.

Usage: report.py --out DIR FILE.json...

Reads the median aggregates (the runs use repetitions with random
interleaving), prints tables of medians and ratios, checks the targets of the
suite against them, and draws ns per message against bearers with gnuplot.
Standard library only.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
PLACEMENTS = ["above4", "below4", "apart"]
PLACEMENT_TEXT = {
    "above4": "destination 4 B above the source mod 4 KiB (the encoder's case when both blocks come from mmap)",
    "below4": "destination 4 B below the source mod 4 KiB (the decoder's case when both blocks come from mmap)",
    "apart": "2 KiB apart mod 4 KiB (no interference)",
}


def load(paths):
    """name -> {'ns', 'cv', 'error'}, and the context of the first file."""
    runs, context = {}, None
    for path in paths:
        with open(path) as f:
            doc = json.load(f)
        context = context or doc.get("context", {})
        for b in doc.get("benchmarks", []):
            name = b.get("run_name", b["name"])
            entry = runs.setdefault(name, {"ns": None, "cv": None, "error": None, "moved": None})
            if b.get("error_occurred"):
                entry["error"] = b.get("error_message", "error")
                continue
            scale = UNIT_NS[b.get("time_unit", "ns")]
            if b.get("aggregate_name") == "median":
                entry["ns"] = b["real_time"] * scale
                entry["moved"] = b.get("moved")
            elif b.get("aggregate_name") == "cv":
                entry["cv"] = b["real_time"]  # a fraction, whatever the unit
            elif b.get("run_type") == "iteration" and entry["ns"] is None:
                entry["ns"] = b["real_time"] * scale  # a single run, no aggregates
    return runs, context


def split(name):
    """'enc/plain/above4/n:64' -> ('enc/plain/above4', 64)."""
    m = re.match(r"^(.*)/n:(\d+)$", name)
    return (m.group(1), int(m.group(2))) if m else (name, None)


class Results:
    def __init__(self, runs):
        self.runs = runs
        self.series = {}  # variant -> {n: ns}
        for name, r in runs.items():
            variant, n = split(name)
            if n is not None and r["ns"] is not None and r["error"] is None:
                self.series.setdefault(variant, {})[n] = r["ns"]

    def ns(self, variant, n):
        return self.series.get(variant, {}).get(n)

    def ns_list(self, variant):
        return sorted(self.series.get(variant, {}))

    def errors(self):
        return sorted((k, v["error"]) for k, v in self.runs.items() if v["error"])


def fmt_ns(v):
    if v is None:
        return "—"
    if v >= 1e6:
        return f"{v / 1e6:,.2f} ms"
    if v >= 1e4:
        return f"{v / 1e3:,.1f} µs"
    return f"{v:,.1f}"


def fmt_x(v):
    if v is None:
        return "—"
    if v >= 100:
        return f"{v:,.0f}×"
    if v >= 10:
        return f"{v:.1f}×"
    return f"{v:.2f}×"


def ratio(a, b):
    return a / b if a is not None and b not in (None, 0) else None


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---:" if i else "---" for i in range(len(header))) + "|"]
    out += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(out)


# --- Codec ------------------------------------------------------------------------


def codec_tables(res):
    md = []
    bearers = res.ns_list("enc/plain/apart")
    for op, title in (("enc", "Encode (`pkt_enc_ind_msg_plain`)"), ("dec", "Decode (`pkt_try_dec_ind_msg_plain`)")):
        md.append(f"### {title}, placement `apart`\n")
        md.append(
            "Median ns per message; ratios are variant / floor, and the peer's time / ours "
            "(how many times faster the plain codec is).\n"
        )
        extra = [("floor_calloc/apart", "floor with calloc")] if op == "dec" else \
                [("floor_zeroed/apart", "floor + zeroing")]
        header = ["n", "floor", "plain", "plain / floor"]
        for _, label in extra:
            header += [label, f"{label} / floor"]
        header += ["protobuf", "protobuf / floor", "flatbuffers", "flatbuffers / floor", "protobuf / plain",
                   "flatbuffers / plain"]
        rows = []
        for n in bearers:
            fl = res.ns(f"{op}/floor/apart", n)
            pl = res.ns(f"{op}/plain/apart", n)
            pb = res.ns(f"{op}/protobuf", n)
            fb = res.ns(f"{op}/flatbuffers", n)
            row = [n, fmt_ns(fl), fmt_ns(pl), fmt_x(ratio(pl, fl))]
            for v, _ in extra:
                x = res.ns(f"{op}/{v}", n)
                row += [fmt_ns(x), fmt_x(ratio(x, fl))]
            row += [fmt_ns(pb), fmt_x(ratio(pb, fl)), fmt_ns(fb), fmt_x(ratio(fb, fl)), fmt_x(ratio(pb, pl)),
                    fmt_x(ratio(fb, pl))]
            rows.append(row)
        md.append(table(header, rows) + "\n")

    md.append("### Placement\n")
    md.append(
        "The same plain codec and floor with the record block's destination placed relative to its source:\n"
    )
    for p in PLACEMENTS:
        md.append(f"- `{p}`: {PLACEMENT_TEXT[p]}")
    md.append("")
    for op, title in (("enc", "Encode"), ("dec", "Decode")):
        header = ["n"] + [f"plain {p}" for p in PLACEMENTS] + ["plain worst / best"] + \
                 [f"floor {p}" for p in PLACEMENTS] + ["floor worst / best"]
        rows = []
        for n in bearers:
            pl = [res.ns(f"{op}/plain/{p}", n) for p in PLACEMENTS]
            fl = [res.ns(f"{op}/floor/{p}", n) for p in PLACEMENTS]
            row = [n] + [fmt_ns(v) for v in pl] + [fmt_x(spread(pl))] + [fmt_ns(v) for v in fl] + [fmt_x(spread(fl))]
            rows.append(row)
        md.append(f"{title}, median ns per message:\n")
        md.append(table(header, rows) + "\n")

    md.append("Per-bearer cost, median ns per message / n:\n")
    header = ["variant"] + [f"n = {n}" for n in (64, 512, 4096)] + ["max / min"]
    rows = []
    for op in ("enc", "dec"):
        for kind in ("plain", "floor"):
            for p in PLACEMENTS:
                v = [per_bearer(res, f"{op}/{kind}/{p}", n) for n in (64, 512, 4096)]
                rows.append([f"{op}/{kind}/{p}"] + [f"{x:.2f}" if x else "—" for x in v] + [fmt_x(spread(v))])
    md.append(table(header, rows) + "\n")

    md.append("### Whole procedures through the faces\n")
    md.append(
        "`agent/face`: `on_indication` with a `read_ind` that hands over a fresh malloc'ed copy of prepared "
        "records; `agent/reference`: the floor encode plus what the procedure adds (the 4-byte header block, "
        "the RAN's copy and its release). `ric/face`: `on_indication` + `free_ind_data`; `ric/reference`: the "
        "floor decode and the release.\n"
    )
    header = ["n", "agent face", "agent reference", "face / reference", "ric face", "ric reference",
              "face / reference"]
    rows = []
    for n in res.ns_list("agent/face"):
        af, ar = res.ns("agent/face", n), res.ns("agent/reference", n)
        rf, rr = res.ns("ric/face", n), res.ns("ric/reference", n)
        rows.append([n, fmt_ns(af), fmt_ns(ar), fmt_x(ratio(af, ar)), fmt_ns(rf), fmt_ns(rr), fmt_x(ratio(rf, rr))])
    md.append(table(header, rows) + "\n")
    return md


def spread(values):
    v = [x for x in values if x]
    return max(v) / min(v) if len(v) > 1 else None


def per_bearer(res, variant, n):
    v = res.ns(variant, n)
    return v / n if v is not None and n else None


# --- Containers -------------------------------------------------------------------

CONTAINERS = [
    # (family, work, ours, [peers])
    ("seq_arr", "push_back", "seq_arr", ["std_vector"]),
    ("seq_ring", "fifo", "seq_ring", ["std_deque", "boost_circular_buffer"]),
    ("seq_ring", "fill_drain", "seq_ring", ["std_deque", "boost_circular_buffer"]),
    ("assoc_rb_tree", "insert_extract", "assoc_rb_tree", ["std_multimap"]),
    ("bi_map", "insert_extract", "bi_map", ["boost_bimap"]),
]


def container_tables(res):
    md = ["Median ns per element (an iteration's time / N); ratio = ours / peer (below 1: ours is faster).\n"]
    rows = []
    for fam, work, ours, peers in CONTAINERS:
        for suffix, build in (("", "calls"), ("_lto", "inlined (LTO)")):
            base = f"{fam}{suffix}/{work}"
            if f"{base}/{ours}" not in res.series:
                continue
            for n in res.ns_list(f"{base}/{ours}"):
                o = res.ns(f"{base}/{ours}", n)
                row = [f"{fam}/{work}", build, f"{n:,}", f"{o / n:.2f}"]
                for p in peers:
                    v = res.ns(f"{base}/{p}", n)
                    row += [f"{p}: {v / n:.2f}" if v else "—", fmt_x(ratio(o, v))]
                while len(row) < 8:
                    row += ["", ""]
                rows.append(row)
    md.append(table(["container / work", "build", "N", "ours ns/elt", "peer 1 ns/elt", "ours / peer 1",
                     "peer 2 ns/elt", "ours / peer 2"], rows) + "\n")
    return md


# --- Targets ----------------------------------------------------------------------


def targets(res):
    goals = []

    def add(text, value, ok, detail=""):
        goals.append((text, value, "met" if ok else "missed", detail))

    def worst(values):
        v = [x for x in values if x[0] is not None]
        return max(v) if v else (None, "")

    for op, what in (("enc", "Encode"), ("dec", "Decode")):
        # The floor is compared at the placements where it runs at its own speed.
        for lo, hi, limit in ((8, None, 1.2), (0, 7, 1.5)):
            vals = []
            for n in res.ns_list(f"{op}/plain/apart"):
                if n < lo or (hi is not None and n > hi):
                    continue
                for p in ("apart", "below4"):
                    vals.append((ratio(res.ns(f"{op}/plain/{p}", n), res.ns(f"{op}/floor/{p}", n)), f"n={n} {p}"))
            r, where = worst(vals)
            span = f"n ≥ {lo}" if hi is None else f"n ≤ {hi}"
            add(f"{what} within {limit}× of the floor, {span}", fmt_x(r), r is not None and r <= limit, where)
    vals = [(ratio(res.ns("enc/plain/apart", n), res.ns("enc/floor_zeroed/apart", n)), f"n={n}")
            for n in res.ns_list("enc/plain/apart") if n >= 8]
    r, where = worst(vals)
    add("Encode within 1.2× of the floor plus the zeroing of the reserved bytes it owes, n ≥ 8", fmt_x(r),
        r is not None and r <= 1.2, where)
    for face in ("agent", "ric"):
        r, where = worst([(ratio(res.ns(f"{face}/face", n), res.ns(f"{face}/reference", n)), f"n={n}")
                          for n in res.ns_list(f"{face}/face")])
        add(f"{face} indication within 1.5× of its reference", fmt_x(r), r is not None and r <= 1.5, where)
    for op, what in (("enc", "encode"), ("dec", "decode")):
        pl = res.ns(f"{op}/plain/apart", 64)
        r = ratio(res.ns(f"{op}/protobuf", 64), pl)
        add(f"n = 64 {what}: at least 30× faster than Protocol Buffers", fmt_x(r), r is not None and r >= 30)
        r = ratio(res.ns(f"{op}/flatbuffers", 64), pl)
        add(f"n = 64 {what}: faster than FlatBuffers structs", fmt_x(r), r is not None and r > 1)
    for op, what in (("enc", "Encode"), ("dec", "Decode")):
        vals = []
        for p in PLACEMENTS:
            vals.append((spread([per_bearer(res, f"{op}/plain/{p}", n) for n in (64, 512, 4096)]), p))
        r, where = worst(vals)
        fl = max((spread([per_bearer(res, f"{op}/floor/{p}", n) for n in (64, 512, 4096)]) or 0) for p in ("apart",))
        add(f"{what}: per-bearer cost flat within 1.3× from 64 to 4096 bearers, every placement", fmt_x(r),
            r is not None and r <= 1.3, f"worst {where}; the floor's own spread (apart): {fmt_x(fl)}")
        vals = [(spread([res.ns(f"{op}/plain/{p}", n) for p in PLACEMENTS]), f"n={n}")
                for n in res.ns_list(f"{op}/plain/apart") if n > 0]
        r, where = worst(vals)
        add(f"{what}: no placement more than 1.5× slower than the best", fmt_x(r), r is not None and r <= 1.5, where)

    def cont(fam, work, ours, peer, limit, strict=False, text=""):
        vals = [(ratio(res.ns(f"{fam}/{work}/{ours}", n), res.ns(f"{fam}/{work}/{peer}", n)), f"N={n:,}")
                for n in res.ns_list(f"{fam}/{work}/{ours}")]
        r, where = worst(vals)
        ok = r is not None and (r < limit if strict else r <= limit)
        add(text, fmt_x(r), ok, where)

    cont("seq_arr", "push_back", "seq_arr", "std_vector", 1.5, text="seq_arr push_back within 1.5× of std::vector")
    for work in ("fifo", "fill_drain"):
        cont("seq_ring", work, "seq_ring", "std_deque", 1.0, strict=True,
             text=f"seq_ring {work} faster than std::deque")
        cont("seq_ring", work, "seq_ring", "boost_circular_buffer", 1.5,
             text=f"seq_ring {work} within 1.5× of boost::circular_buffer")
    cont("assoc_rb_tree", "insert_extract", "assoc_rb_tree", "std_multimap", 1.3,
         text="assoc_rb_tree within 1.3× of std::multimap")
    cont("bi_map", "insert_extract", "bi_map", "boost_bimap", 1.5, text="bi_map within 1.5× of boost::bimap")
    return goals


# --- Plot -------------------------------------------------------------------------


def plot(res, path):
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        print("report.py: gnuplot not found, no plot", file=sys.stderr)
        return False
    panels = [
        ("Encode", [v for v in sorted(res.series) if v.startswith("enc/")]),
        ("Decode", [v for v in sorted(res.series) if v.startswith("dec/")]),
        ("Whole indication procedures", [v for v in sorted(res.series) if v.startswith(("agent/", "ric/"))]),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        script = [
            "set terminal pngcairo noenhanced size 1800,640 font 'sans,10'",
            f"set output '{os.path.abspath(path)}'",
            "set multiplot layout 1,3",
            "set logscale xy",
            "set grid",
            "set key top left font 'sans,8'",
            "set xlabel 'bearers (n)'",
            "set ylabel 'median ns per message'",
            # n = 0 cannot sit on a log axis: it is drawn at 0.5.
            "set xtics ('0' 0.5, '1' 1, '8' 8, '64' 64, '512' 512, '4096' 4096)",
            "set xrange [0.4:6000]",
        ]
        for title, variants in panels:
            plots = []
            for i, v in enumerate(variants):
                data = os.path.join(tmp, f"s{len(script)}_{i}.dat")
                with open(data, "w") as f:
                    for n in res.ns_list(v):
                        f.write(f"{max(n, 0.5)} {res.ns(v, n)}\n")
                dash = "dt 2" if "/floor" in v or "reference" in v else "dt 1"
                plots.append(f"'{data}' using 1:2 with linespoints {dash} pt {i % 12 + 1} title '{v}'")
            script.append(f"set title '{title}'")
            script.append("plot " + ", \\\n  ".join(plots))
        script.append("unset multiplot")
        gp = os.path.join(tmp, "codec.gp")
        with open(gp, "w") as f:
            f.write("\n".join(script) + "\n")
        subprocess.run([gnuplot, gp], check=True)
    return True


# --- Main -------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True, help="directory for results.md and codec.png")
    ap.add_argument("json", nargs="+")
    args = ap.parse_args()
    runs, ctx = load(args.json)
    res = Results(runs)
    os.makedirs(args.out, exist_ok=True)

    md = ["# Benchmark results", ""]
    caches = ", ".join(f"L{c['level']} {c['type'][0].lower()} {c['size'] // 1024} KiB" for c in ctx.get("caches", []))
    md.append(
        f"Run {ctx.get('date', '?')} on `{ctx.get('host_name', '?')}`: {ctx.get('num_cpus', '?')} CPUs at "
        f"{ctx.get('mhz_per_cpu', '?')} MHz ({caches}); the code under test built with the Release `bench` "
        f"preset (the Google Benchmark library itself says {ctx.get('library_build_type', '?')}). "
        "Medians of repetitions run in random order (`bench/run`). "
        "Lower is faster. The machine is shared; a figure's coefficient of variation is in the last table.\n"
    )
    # calloc's blocks do not come back in order at small sizes; its row only shows the cost of the zero fill.
    moved = sorted(k for k, r in runs.items()
                   if (r.get("moved") or 0) > 0.01 and (split(k)[1] or 0) >= 8 and "calloc" not in k)
    if moved:
        md.append("**Placement did not hold (the allocator moved the block) for:** " +
                  ", ".join(f"`{k}`" for k in moved) + "\n")
    errs = res.errors()
    if errs:
        md.append("**Variants that failed their check and produced no figure:**\n")
        md += [f"- `{k}`: {e}" for k, e in errs]
        md.append("")

    md.append("## Targets\n")
    md.append(table(["target", "measured (worst case)", "", "where"], targets(res)) + "\n")
    md.append("## Codec: one indication message of n bearers\n")
    md += codec_tables(res)
    md.append("![ns per message against bearers](codec.png)\n")
    md.append("## Containers\n")
    md += container_tables(res)

    md.append("## Every median\n")
    rows = []
    for name in sorted(runs):
        r = runs[name]
        cv = f"{100 * r['cv']:.1f}%" if r["cv"] is not None else "—"
        rows.append([f"`{name}`", fmt_ns(r["ns"]) if not r["error"] else "error", cv])
    md.append(table(["benchmark", "median ns", "cv"], rows) + "\n")

    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write("\n".join(md))
    plot(res, os.path.join(args.out, "codec.png"))


if __name__ == "__main__":
    main()
