#!/usr/bin/env python3
"""End-to-end ingest: one pkt-sm-ric and K pkt-sm-agent processes on loopback.

Usage: e2e.py --bin DIR --out FILE.json [--runs KxB,...] [--seconds S]
              [--period 1_ms] [--db-dir DIR]

For each run KxB it starts a RIC on a free loopback port, K agents of B
bearers each (B/4 UEs of 4 bearers, or B UEs of one when B < 4) reporting at
the period for S seconds (--count), then stops the RIC with SIGTERM and reads
what it recorded. Measured at the RIC from /proc while it runs: CPU (user +
system, all threads, and the network side alone, i.e. every thread but the
store's writer "pkt-sqlite"), VmRSS (median of the second half) and VmHWM.
From its exit log: the store's counters (drops, commit latency p50/p99).
From the database: rows stored, the time they span. Every process is ended by
its pid, also when something fails, and every wait is bounded.

Standard library only (the database is read with the sqlite3 module).
"""

import argparse
import json
import os
import re
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

PERIOD_MS = {"1_ms": 1, "2_ms": 2, "5_ms": 5, "10_ms": 10}
CLK_TCK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """True once something listens on the loopback port (TCP or SCTP)."""
    hexport = f":{port:04X}"
    try:
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                parts = line.split()
                if parts[1].endswith(hexport) and parts[3] == "0A":
                    return True
    except OSError:
        pass
    try:
        with open("/proc/net/sctp/eps") as f:
            for line in f.readlines()[1:]:
                if str(port) in line.split():
                    return True
    except OSError:
        pass
    return False


def wait_for(pred, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


def thread_cpu(pid):
    """(all threads, all but the store writer) CPU seconds, or None once gone."""
    total, net = 0, 0
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return None
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        ticks = int(fields[11]) + int(fields[12])  # utime, stime
        total += ticks
        if name != "pkt-sqlite":
            net += ticks
    return total / CLK_TCK, net / CLK_TCK


def vm(pid):
    """(VmRSS, VmHWM) in KiB, or None once gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            text = f.read()
    except OSError:
        return None
    get = lambda key: int(re.search(rf"^{key}:\s+(\d+)", text, re.M).group(1))
    return get("VmRSS"), get("VmHWM")


def stop(proc, timeout):
    """SIGTERM, then SIGKILL after the timeout; by pid, only our own."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)


def number(pattern, text, default=0.0):
    m = re.search(pattern, text, re.I | re.M)
    return float(m.group(1)) if m else default


def one_run(args, agents, bearers):
    period_ms = PERIOD_MS[args.period]
    count = int(args.seconds * 1000 / period_ms)
    ues, per_ue = (bearers // 4, 4) if bearers >= 4 else (bearers, 1)
    work = tempfile.mkdtemp(prefix="pkt_e2e_", dir=args.db_dir)
    db = os.path.join(work, "ingest.db")
    port = free_port()
    ric_log = open(os.path.join(work, "ric.log"), "w+")
    procs = []
    result = {"agents": agents, "bearers": bearers, "offered_per_s": agents * bearers * 1000 / period_ms}
    try:
        ric = subprocess.Popen(
            [os.path.join(args.bin, "pkt-sm-ric"), "--listen", f"127.0.0.1:{port}", "--db", db,
             "--period", args.period, "--quiet"],
            stdout=ric_log, stderr=subprocess.STDOUT)
        procs.append(ric)
        if not wait_for(lambda: listening(port) or ric.poll() is not None, 10) or ric.poll() is not None:
            raise RuntimeError("the RIC did not start listening")
        agent_logs = []
        t_start = time.time()
        for i in range(agents):
            log = open(os.path.join(work, f"agent{i}.log"), "w+")
            agent_logs.append(log)
            procs.append(subprocess.Popen(
                [os.path.join(args.bin, "pkt-sm-agent"), "--ric", f"127.0.0.1:{port}", "--node", f"bench-{i}",
                 "--ues", str(ues), "--bearers", str(per_ue), "--seed", str(i + 1), "--count", str(count)],
                stdout=log, stderr=subprocess.STDOUT))

        # Sample the RIC until every agent is done (bounded).
        rss, last_cpu, hwm, cpu_at_1s = [], None, 0, None
        deadline = time.monotonic() + args.seconds * 3 + 30
        while any(p.poll() is None for p in procs[1:]) and time.monotonic() < deadline:
            elapsed = time.time() - t_start
            cpu, mem = thread_cpu(ric.pid), vm(ric.pid)
            if cpu is None or mem is None:
                raise RuntimeError("the RIC exited during the run")
            last_cpu = cpu
            if cpu_at_1s is None and elapsed >= 1:
                cpu_at_1s = cpu
            if elapsed >= args.seconds / 2:
                rss.append(mem[0])
            hwm = mem[1]
            time.sleep(0.2)
        if any(p.poll() is None for p in procs[1:]):
            raise RuntimeError("agents did not finish in time")
        # Wait for the queue to drain before stopping: the RIC's CPU keeps
        # counting while its writer commits the backlog.
        prev = None
        while time.monotonic() < deadline:
            cpu = thread_cpu(ric.pid)
            if cpu is None or (prev is not None and cpu[0] - prev[0] < 0.02):
                break
            prev = cpu
            time.sleep(0.5)
        last_cpu = thread_cpu(ric.pid) or last_cpu
        mem = vm(ric.pid)
        if mem:
            hwm = mem[1]
        t_end = time.time()
        stop(ric, 120)
        ric_log.seek(0)
        log = ric_log.read()
        if ric.returncode != 0:
            raise RuntimeError(f"the RIC exited with {ric.returncode}")

        con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
        rows, tmin, tmax = con.execute("SELECT count(*), min(tstamp), max(tstamp) FROM samples").fetchone()
        inds = con.execute("SELECT count(*) FROM (SELECT DISTINCT node_id, tstamp FROM samples)").fetchone()[0]
        node_drops = con.execute("SELECT coalesce(sum(drops), 0) FROM nodes").fetchone()[0]
        con.close()

        sent = 0
        for i, log_f in enumerate(agent_logs):
            log_f.seek(0)
            text = log_f.read()
            m = re.search(r"(\d+)\s+indications?\b", text)
            sent += int(m.group(1)) if m else count
        offered_rows = sent * bearers
        drops = int(number(r"drop\w*\D{0,20}?(\d+)", log, node_drops))
        dropped_inds = drops / bearers
        cpu_window = (last_cpu[0] - (cpu_at_1s or (0, 0))[0], last_cpu[1] - (cpu_at_1s or (0, 0))[1])
        inds_window = max(1.0, (inds + dropped_inds) * (1 - 1 / args.seconds))
        span_s = max(0.001, t_end - t_start)
        result.update({
            "sent_indications": sent,
            "stored_rows": rows,
            "stored_per_s": rows / span_s,
            "span_s": span_s,
            "tstamp_span_s": ((tmax or 0) - (tmin or 0)) / 1000,
            "cpu_us_per_indication": cpu_window[0] / inds_window * 1e6,
            "net_cpu_us_per_indication": cpu_window[1] / inds_window * 1e6,
            "latency_p50_ms": number(r"p50\D{0,10}([\d.]+)", log),
            "latency_p99_ms": number(r"p99\D{0,10}([\d.]+)", log),
            "rss_kib": statistics.median(rss) if rss else 0,
            "hwm_kib": hwm,
            "drops": drops,
            "lost": max(0, offered_rows - rows - drops),
            "transport": (re.search(r"\b(sctp|tcp)\b", log, re.I) or [None, "?"])[1].lower(),
            "ric_log_tail": log.strip().splitlines()[-5:],
        })
    except Exception as e:  # reported in the results, never hidden
        result["error"] = str(e)
        for k in ("stored_per_s", "cpu_us_per_indication", "latency_p50_ms", "latency_p99_ms", "rss_kib",
                  "hwm_kib", "drops", "lost", "net_cpu_us_per_indication"):
            result.setdefault(k, 0)
    finally:
        for p in reversed(procs):
            stop(p, 10)
        ric_log.close()
        if not args.keep:
            for name in os.listdir(work):
                os.unlink(os.path.join(work, name))
            os.rmdir(work)
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True, help="directory holding pkt-sm-ric and pkt-sm-agent")
    ap.add_argument("--out", required=True)
    ap.add_argument("--runs", default="2x32,2x128,4x256")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--period", default="1_ms", choices=sorted(PERIOD_MS))
    ap.add_argument("--db-dir", default=None)
    ap.add_argument("--keep", action="store_true", help="keep the databases and logs")
    args = ap.parse_args()
    runs = []
    for spec in args.runs.split(","):
        k, b = (int(x) for x in spec.lower().split("x"))
        print(f"e2e.py: {k} agents x {b} bearers at {args.period} for {args.seconds:g} s", file=sys.stderr)
        runs.append(one_run(args, k, b))
        if runs[-1].get("error"):
            print(f"e2e.py: {runs[-1]['error']}", file=sys.stderr)
    transport = next((r["transport"] for r in runs if r.get("transport")), "?")
    with open(args.out, "w") as f:
        json.dump({"period": args.period, "seconds": args.seconds, "transport": transport, "runs": runs}, f, indent=1)
    return 1 if any(r.get("error") for r in runs) else 0


if __name__ == "__main__":
    sys.exit(main())
