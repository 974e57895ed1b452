#!/usr/bin/env python3
"""Writes bench/results/ingest.md from the ingest runs of bench/run.

Usage: report.py --out DIR BENCH.json [E2E.json]

BENCH.json is the Google Benchmark output of ingest_bench (median
aggregates); E2E.json, when given, the end-to-end runs of e2e.py. Every
figure is set against the raw SQLite insert floor of the same bearer count.
Standard library only.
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
    ap.add_argument("e2e", nargs="?")
    args = ap.parse_args()

    runs, errors, ctx = medians(args.bench)
    floors, stores = {}, {}
    for name, b in runs.items():
        m = re.match(r"^(floor|store)/sqlite/k:(\d+)/b:(\d+)$", name)
        if m:
            (floors if m.group(1) == "floor" else stores)[(int(m.group(2)), int(m.group(3)))] = b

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
        "## The floor and the store",
        "",
        "`floor`: one thread, one prepared statement, one transaction per 10,000 rows, the store's schema,",
        "index and connection settings. `store`: the same rows appended as indications through the store's",
        "interface from one thread and committed by its writer thread (a flush ends each iteration of",
        "100,000 rows). Rows come from K nodes of B bearers; each run grows an empty database to 1,000,000",
        "rows. Latency: commit time minus the rows' time stamps, which the store's queue dominates here",
        "(appends run ahead of the disk).",
        "",
        "| K x B | Floor rows/s | Store rows/s | Store / floor | Store latency p50 / p99 (ms) |",
        "|---|---:|---:|---:|---:|",
    ]
    for b in sorted(set(floors) | set(stores)):
        f = floors.get(b, {}).get("items_per_second")
        s = stores.get(b, {}).get("items_per_second")
        ratio = f"{s / f:.2f}x" if f and s else "-"
        lat = "-"
        if b in stores:
            lat = f"{stores[b].get('latency_p50_ms', 0):.0f} / {stores[b].get('latency_p99_ms', 0):.0f}"
        lines.append(f"| {b[0]} x {b[1]} | {fmt_rate(f) if f else '-'} | {fmt_rate(s) if s else '-'} | {ratio} | {lat} |")
    lines.append("")

    if args.e2e and os.path.exists(args.e2e):
        with open(args.e2e) as f:
            e2e = json.load(f)
        lines += [
            "## End to end",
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
        lines += ["### Targets", ""]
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
