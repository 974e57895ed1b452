#!/usr/bin/env python3
"""Writes bench/results/ingest.md from the ingest runs of bench/run.

Usage: report.py --out DIR BENCH.json [E2E.json ...] [--more-bench MORE.json]...

BENCH.json is the Google Benchmark output of ingest_bench (median
aggregates; several files are merged); each E2E.json the end-to-end runs of
e2e.py at one period. The store and its floor are set against the floor of
the earlier schema ("legacy") at each shape, and end-to-end figures against
the floor of the same shape. Standard library only.
"""

import argparse
import json
import os
import re
import sys

TARGET = 0.8  # end-to-end ingest against the floor


def medians(path):
    """name -> (items_per_second, counters) of the median aggregates."""
    with open(path) as f:
        doc = json.load(f)
    out, errors = {}, {}
    for b in doc.get("benchmarks", []):
        name = re.sub(r"(/iterations:\d+)?(/real_time)?$", "", b.get("run_name", b["name"]))
        if b.get("error_occurred"):
            errors[name] = b.get("error_message", "error")
        elif b.get("aggregate_name") == "median" or (b.get("run_type") == "iteration" and name not in out):
            out[name] = b
    return out, errors, doc.get("context", {})


def floor_for(floors, shape):
    """The floor of the same (K, B) shape, else of the closest K x B."""
    if not floors:
        return None, None
    key = shape if shape in floors else min(floors, key=lambda s: abs(s[0] * s[1] - shape[0] * shape[1]))
    return key, floors[key]


def fmt_rate(v):
    return f"{v / 1000:,.1f}k"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("bench")
    ap.add_argument("e2e", nargs="*")
    ap.add_argument("--more-bench", action="append", default=[])
    args = ap.parse_args()

    runs, errors, ctx = {}, {}, {}
    for path in [args.bench] + args.more_bench:
        r, e, c = medians(path)
        runs.update(r)
        errors.update(e)
        ctx = ctx or c
    floors, stores, legacy = {}, {}, {}
    for name, b in runs.items():
        m = re.match(r"^(floor|store|legacy)/sqlite/k:(\d+)/b:(\d+)$", name)
        if m:
            {"floor": floors, "store": stores, "legacy": legacy}[m.group(1)][(int(m.group(2)), int(m.group(3)))] = b

    lines = ["# Ingest into SQLite", ""]
    lines.append(
        f"Machine: {ctx.get('num_cpus', '?')} CPUs at {ctx.get('mhz_per_cpu', '?')} MHz, "
        f"{ctx.get('date', '')}. Medians of the repetitions; rows per second over wall-clock time.")
    lines.append("")
    for name, msg in sorted(errors.items()):
        lines.append(f"- **{name} failed**: {msg}")
    if errors:
        lines.append("")

    lines += [
        "## The earlier schema, the floor and the store",
        "",
        "`earlier`: the schema recorded before this one (a rowid table indexed by (node_id, rnti, rbid, tstamp),",
        "one row per statement, 4 KiB pages), one thread, one transaction per 10,000 rows. `floor`: the same",
        "with this store's schema, settings and statement (one INSERT ... SELECT per indication from the decoded",
        "bearers). `store`: the same rows appended as indications through the store's interface from one",
        "thread and committed by its writer thread (a flush ends each iteration of 100,000 rows). Rows come",
        "from K nodes of B bearers; each run grows an empty database to 1,000,000 rows. Latency: commit time",
        "minus the rows' time stamps, which the store's queue dominates here (appends run ahead of the disk).",
        "Bytes per row: the file and its WAL after the run.",
        "",
        "| K x B (bearers) | Earlier rows/s | Floor rows/s (x earlier) | Store rows/s (x earlier) | Store / floor "
        "| Store latency p50 / p99 (ms) | Bytes/row earlier / floor / store |",
        "|---|---:|---:|---:|---:|---:|---:|",
    ]
    for b in sorted(set(floors) | set(stores) | set(legacy), key=lambda k: (k[0] * k[1], k[0])):
        e = legacy.get(b, {}).get("items_per_second")
        f = floors.get(b, {}).get("items_per_second")
        s_ = stores.get(b, {}).get("items_per_second")
        x = lambda v: f" ({v / e:.2f}x)" if e and v else ""
        ratio = f"{s_ / f:.2f}x" if f and s_ else "-"
        lat = "-"
        if b in stores:
            lat = f"{stores[b].get('latency_p50_ms', 0):.0f} / {stores[b].get('latency_p99_ms', 0):.0f}"
        bpr = " / ".join(f"{d.get(b, {}).get('bytes_per_row', 0):.0f}" for d in (legacy, floors, stores))
        lines.append(f"| {b[0]} x {b[1]} ({b[0] * b[1]:,}) | {fmt_rate(e) if e else '-'} | "
                     f"{fmt_rate(f) if f else '-'}{x(f)} | {fmt_rate(s_) if s_ else '-'}{x(s_)} | {ratio} | {lat} | {bpr} |")
    lines.append("")

    for e2e_path in args.e2e:
        if not os.path.exists(e2e_path):
            continue
        with open(e2e_path) as f:
            e2e = json.load(f)
        lines += [
            f"## End to end at {e2e.get('period', '?')}",
            "",
            f"One `pkt-sm-ric` and K `pkt-sm-agent` processes of B bearers each, every agent reporting at "
            f"{e2e.get('period', '?')} over {e2e.get('transport', '?')} on loopback for "
            f"{e2e.get('seconds', '?')} s. Stored/s: rows committed per second from the first second until the "
            "agents are done (the offered rate below the store's limit, the writer's rate above it), against the "
            "floor of the same K x B; CPU: the RIC's user + "
            "system time per indication received, all threads and all but the store's writer; memory: the RIC's VmRSS in the second half of the run "
            "and its VmHWM at exit; drops as counted by the RIC.",
            "",
            "| K x B | Offered rows/s | Stored rows/s | Stored / floor | RIC CPU per indication, all / network (us) | "
            "Latency p50 / p99 (ms) | VmRSS / VmHWM (MiB) | Drops | Lost |",
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
        ]
        verdicts = []
        for r in e2e.get("runs", []):
            fb, f = floor_for(floors, (r["agents"], r["bearers"]))
            fr = f.get("items_per_second") if f else None
            ratio = r["stored_per_s"] / fr if fr else None
            lines.append(
                f"| {r['agents']} x {r['bearers']} | {fmt_rate(r['offered_per_s'])} | {fmt_rate(r['stored_per_s'])} | "
                f"{f'{ratio:.2f}x' if ratio else '-'}{'' if fb == (r['agents'], r['bearers']) or not ratio else f' ({fb[0]} x {fb[1]})'} | {r['cpu_us_per_indication']:.1f} / "
                f"{r.get('net_cpu_us_per_indication', 0):.1f} | "
                f"{r['latency_p50_ms']:.0f} / {r['latency_p99_ms']:.0f} | "
                f"{r['rss_kib'] / 1024:.0f} / {r['hwm_kib'] / 1024:.0f} | {r['drops']:,} | {r['lost']:,} |")
            if r.get("error"):
                verdicts.append(f"- {r['agents']} x {r['bearers']}: **{r['error']}**")
        lines.append("")
        lines += [f"### Targets at {e2e.get('period', '?')}", ""]
        for r in e2e.get("runs", []):
            fb, f = floor_for(floors, (r["agents"], r["bearers"]))
            fr = f.get("items_per_second") if f else None
            label = f"{r['agents']} x {r['bearers']}"
            if r["offered_per_s"] < (fr or 0):
                ok = r["drops"] == 0 and r["lost"] == 0
                verdicts.append(f"- {label}, below the floor: nothing dropped or lost: "
                                f"{'met' if ok else 'NOT met'} ({r['drops']} drops, {r['lost']} lost)")
            else:
                ratio = r["stored_per_s"] / fr if fr else 0
                verdicts.append(f"- {label}, above the floor: stored >= {TARGET}x the floor: "
                                f"{'met' if ratio >= TARGET else 'NOT met'} ({ratio:.2f}x); every row stored or "
                                f"counted as a drop: {'met' if r['lost'] == 0 else 'NOT met'}; memory bounded: "
                                f"VmHWM {r['hwm_kib'] / 1024:.0f} MiB")
        lines += verdicts
        lines.append("")

    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "ingest.md"), "w") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
