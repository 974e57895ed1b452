#!/usr/bin/env python3
"""Writes bench/results/e2ap.md from a Google Benchmark JSON file of
e2ap_bench (run with repetitions): medians of encode and decode of the
RICindication beside the copy floor, their ratios and the target."""

import argparse
import json
import pathlib

TARGET = 1.5  # at 1,024 bearers


def medians(path):
    data = json.loads(pathlib.Path(path).read_text())
    out, cv = {}, {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "aggregate":
            continue
        name = b["run_name"]
        if b["aggregate_name"] == "median":
            out[name] = b["real_time"]
        elif b["aggregate_name"] == "cv":
            cv[name] = b["real_time"]
    return data["context"], out, cv


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("json")
    args = ap.parse_args()
    ctx, med, cv = medians(args.json)
    rows, verdicts = [], []
    for n in (64, 1024):
        e, ef = med[f"encode/{n}"], med[f"encode_floor/{n}"]
        cells = [f"{e:,.0f} ns", f"{ef:,.0f} ns", f"{e / ef:.2f}×"]
        ratios = {"encode": e / ef}
        for p in (40, 2048):
            d, df = med[f"decode/{n}/{p}"], med[f"decode_floor/{n}/{p}"]
            cells += [f"{d:,.0f} ns", f"{df:,.0f} ns", f"{d / df:.2f}×"]
            ratios[f"decode, placement {p}"] = d / df
        rows.append(f"| {n:,} | " + " | ".join(cells) + " |")
        if n == 1024:
            for what, r in ratios.items():
                verdicts.append(f"| {what} within {TARGET}× of its floor at 1,024 bearers | {r:.3f}× | "
                                f"{'met' if r <= TARGET else 'missed'} |")
    worst_cv = 100 * max(cv.values()) if cv else 0
    text = f"""# E2AP indication: encode and decode against the copy floor

Run {ctx.get('date', '')} on `{ctx.get('host_name', '')}`: {ctx.get('num_cpus', '')} CPUs; `bench/e2ap/e2ap_bench`
built with the Release `bench` preset, written by `bench/run`. A RICindication
carrying a PKT message of n bearers (12 + 128 n octets; at 1,024 bearers
131,084 octets, fragmented at the string, IE-value and PDU-value levels). The
floor is one allocation and one memcpy of the message, at the offset the
message has in the PDU and at the same placement as the codec beside it: the
destination 40 octets above the source modulo 4 KiB (what decoding a PDU
read into a fresh large buffer meets; a large memcpy is slow there on some
cores) or 2048 apart; the encoder's own placement for the encode. Medians of
repetitions in random order; lower is faster.

| n | encode | floor | ratio | decode (40) | floor (40) | ratio | decode (2048) | floor (2048) | ratio |
|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|
{chr(10).join(rows)}

| target | measured | |
|---|---:|---|
{chr(10).join(verdicts)}

The machine is shared: the largest coefficient of variation of a figure in
this run was {worst_cv:.0f} %. The placement effect is described in
`bench/e2ap/e2ap_bench.cpp` and `bench/codec/codec_bench.cpp`.

How the floor is approached: the encoder lays the PDU out as a rope of small
pieces and references to the caller's octet strings, frames each open-type
level around it, and appends the result to the output once; the decoder
walks open types as views into the input (one per fragment), sizes each
OCTET STRING from its fragment headers first and copies it once, without
zero-filling. At 1,024 bearers about 80 % of a decode is that one memcpy.
What remains is a fixed cost of about 0.5 µs (the walk over the IE
container, and the header, message and call process id vectors the message
owns), which is what dominates at 64 bearers.
"""
    out = pathlib.Path(args.out) / "e2ap.md"
    out.write_text(text)
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
