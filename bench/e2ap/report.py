#!/usr/bin/env python3
"""Writes bench/results/e2ap.md from Google Benchmark JSON files of
e2ap_bench (run with repetitions): medians of encode and decode of the
RICindication beside the copy floor, their ratios, the allocations per call
and the targets. Several files of one build (runs interleaved with another
build's) give the median of their medians; --before names the other build's
files, whose figures then stand beside these."""

import argparse
import json
import pathlib
import statistics

TARGETS = {64: 2.0, 1024: 1.5}


def load(paths):
    """Median time and allocations per benchmark over the files, the largest
    coefficient of variation, and the first file's context."""
    times, allocs, cvs, ctx = {}, {}, [], None
    for path in paths:
        data = json.loads(pathlib.Path(path).read_text())
        ctx = ctx or data["context"]
        for b in data["benchmarks"]:
            if b.get("run_type") != "aggregate":
                continue
            name = b["run_name"]
            if b["aggregate_name"] == "median":
                times.setdefault(name, []).append(b["real_time"])
                if "allocs" in b:
                    allocs.setdefault(name, []).append(b["allocs"])
            elif b["aggregate_name"] == "cv":
                cvs.append(b["real_time"])
    med = {k: statistics.median(v) for k, v in times.items()}
    alloc = {k: statistics.median(v) for k, v in allocs.items()}
    return ctx, med, alloc, max(cvs) if cvs else 0.0


def rows_of(n):
    """(label, benchmark, its floor, judged against the target) for n bearers."""
    out = [("encode", f"encode/{n}", f"encode_floor/{n}", True)]
    for p in (40, 2048):
        out.append((f"decode, placement {p}", f"decode/{n}/{p}", f"decode_floor/{n}/{p}", True))
    for p in (40, 2048):
        out.append((f"decode, placement {p}, against the floor with a fresh result's three allocations",
                    f"decode/{n}/{p}", f"decode_floor_owned/{n}/{p}", False))
    for p in (40, 2048):
        out.append((f"decode into a kept result, placement {p}", f"decode_kept/{n}/{p}", f"decode_floor/{n}/{p}", True))
    return out


def cells(med, alloc, name, floor):
    if name not in med:
        return ["–", "–", "–"]
    a = alloc.get(name)
    return [f"{med[name]:,.0f} ns", f"{med[name] / med[floor]:.2f}×", "–" if a is None else f"{a:g}"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--before", nargs="*", default=[], help="JSON files of the build to compare with")
    ap.add_argument("--before-name", default="before")
    ap.add_argument("json", nargs="+")
    args = ap.parse_args()
    ctx, med, alloc, cv = load(args.json)
    before = load(args.before) if args.before else None
    head = "| n | | floor |"
    rule = "|---:|---|---:|"
    if before:
        head += f" {args.before_name} | ratio | allocs |"
        rule += "---:|---:|---:|"
    head += " now | ratio | allocs |"
    rule += "---:|---:|---:|"
    rows, verdicts = [], []
    for n, target in TARGETS.items():
        for label, name, floor, judged in rows_of(n):
            if name not in med or floor not in med:
                continue
            row = f"| {n:,} | {label} | {med[floor]:,.0f} ns |"
            if before:
                row += " " + " | ".join(cells(before[1], before[2], name, floor)) + " |"
            row += " " + " | ".join(cells(med, alloc, name, floor)) + " |"
            rows.append(row)
            r = med[name] / med[floor]
            if judged:
                verdicts.append(f"| {label} within {target}× of its floor at {n:,} bearers | {r:.2f}× | "
                                f"{'met' if r <= target else 'missed'} |")
    worst_cv = 100 * max(cv, before[3] if before else 0.0)
    runs = f"{len(args.json)} run{'s' if len(args.json) > 1 else ''}"
    if before:
        runs += (f" of this build interleaved with {len(args.before)} of the {args.before_name} build "
                 f"(the same bench source on both)")
    text = f"""# E2AP indication: encode and decode against the copy floor

Run {ctx.get('date', '')} on `{ctx.get('host_name', '')}`: {ctx.get('num_cpus', '')} CPUs; `bench/e2ap/e2ap_bench`
built with the Release `bench` preset;
{runs}.

A RICindication carrying a PKT message of n bearers (12 + 128 n octets; at 1,024 bearers 131,084
octets, fragmented at the string, IE-value and PDU-value levels) and a
4-octet call process id. The floor is one allocation and one memcpy of the
message, at the offset the message has in the PDU and at the same placement
as the codec beside it: the destination 40 octets above the source modulo
4 KiB (what decoding a PDU read into a fresh large buffer meets; a large
memcpy is slow there on some cores) or 2048 apart; the encoder's own
placement for the encode. "Decode" fills a fresh result; "into a kept
result" is what the RIC does (one `decode_result` for every PDU). Allocs
are operator new calls per call; the targets are judged against the
one-allocation floor. Medians of repetitions in random order; lower is
faster.

{head}
{rule}
{chr(10).join(rows)}

| target | measured | |
|---|---:|---|
{chr(10).join(verdicts)}

The machine is shared: the largest coefficient of variation of a figure in
this run was {worst_cv:.0f} %. The placement effect is described in
`bench/e2ap/e2ap_bench.cpp` and `bench/codec/codec_bench.cpp`.

How the floor is approached. An indication whose PDU value stays below one
fragment (up to 127 bearers) takes a direct path both ways. The encoder
knows every size before it writes, reserves the PDU's exact size in the
output (its one allocation), writes everything before the message's octets
on the stack and appends that, the message and the call process id. The
decoder reads the PDU straight from its octets when it is in a form the
general reader would accept as it is (the indication's own IEs, in any
order, once each, every value filling its IE, no fragment, no extension)
and copies header, message and call process id into the buffers the result
already holds; anything else goes through the general reader, which gives
every diagnostic. A fresh result allocates those three buffers (the
record's shape: three owned octet strings, so one allocation per decode
is out of its reach), a kept one none once they have grown. What a fresh
decode costs beyond a kept one is those allocations, and it moves with the
allocator's state: between repetitions the floor given the same three
allocations (`decode_floor_owned`) jumps by about 60 ns at 64 bearers,
and the fresh decode with it, while the one-allocation floor and the kept
decode stay put. The RIC decodes into a kept result.

Larger indications go through the general paths: the encoder lays the PDU
out as a rope of small pieces and references to the caller's octet
strings, frames each open-type level around it and appends the result to
the output once; the decoder walks open types as views into the input (one
per fragment, the view lists kept per thread), sizes each OCTET STRING
from its fragment headers first and copies it once, without zero-filling.
"""
    out = pathlib.Path(args.out) / "e2ap.md"
    out.write_text(text)
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
