#!/usr/bin/env python3
"""The scale table from scale.py's JSON files, one column group per file
(its name: before, sqlite, clickhouse...), Markdown on standard output."""
import json
import os
import sys


def fmt(v, spec):
    return "–" if v is None else format(v, spec)


def main():
    print("| run | nodes × bearers × period | ind/s received | network µs/ind | network cores | total cores "
          "| RSS/node KiB | commit p50 / p99 ms | dropped rows | generator missed |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for path in sys.argv[1:]:
        name = os.path.basename(path)[:-5]
        for r in json.load(open(path)):
            shape = f"{r['nodes']} × {r['bearers']} × " + ("idle" if "idle_rss_per_node_kib" in r else f"{r['period_ms']} ms")
            if "error" in r:
                print(f"| {name} | {shape} | {r['error']} |||||||| ")
                continue
            if "idle_rss_per_node_kib" in r:
                print(f"| {name} | {shape} | – | – | – | – | {r['idle_rss_per_node_kib']:.1f} | – | – | – |")
                continue
            print(f"| {name} | {shape} | {r['received_ind_per_s']:,.0f} | {fmt(r['net_us_per_ind'], '.2f')} "
                  f"| {r['net_cores']:.2f} | {r['total_cores']:.2f} | {r['rss_per_node_kib']:.1f} "
                  f"| {r['latency_p50_ms']:.0f} / {r['latency_p99_ms']:.0f} | {r['dropped']:,.0f} "
                  f"| {r['agent_missed_ticks']:,} |")


if __name__ == "__main__":
    main()
