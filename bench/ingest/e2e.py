#!/usr/bin/env python3
"""End-to-end ingest: one pkt-sm-ric and K pkt-sm-agent processes on loopback.

Usage: e2e.py --ric PATH --agent PATH --out FILE.json [--runs KxB,...]
              [--seconds S] [--period 1_ms] [--db-dir DIR] [--keep]
              [--ric-arg ARG]...

For each run KxB it starts a RIC on a free loopback port, K agents of B
bearers each (B/4 UEs of 4 bearers, or B UEs of one when B < 4) reporting at
the period for S seconds (--count), then stops the RIC with SIGTERM and reads
what it recorded. Stored/s: rows committed per second from the first second until the agents
are done (the offered rate below the store's limit, the writer's rate above
it). Measured at the RIC from /proc while it runs: CPU (user +
system, all threads, and the network side alone, i.e. every thread but the
store's writer "pkt-sqlite"), VmRSS (median of the second half) and VmHWM.
From its exit summary: the store's counters (drops, commit latency p50/p99)
and the transport. From each agent's exit summary: the indications and rows
it sent. From the database: the rows stored. Every process is ended by
its pid, also when something fails, and every wait is bounded.

Standard library only (the database is read with the sqlite3 module).
"""

import argparse
import json
import os
import re
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

PERIOD_MS = {"1_ms": 1, "2_ms": 2, "5_ms": 5, "10_ms": 10}
CLK_TCK = os.sysconf("SC_CLK_TCK")


_NODE_ARGS = {}


def node_args(agent, i):
    """How agent i names itself: an E2AP gNB-ID where the agent speaks E2AP
    (--gnb-id), else the free-form name older agents took (--node), so that
    one script measures both."""
    if agent not in _NODE_ARGS:
        help_text = subprocess.run([agent, "--help"], capture_output=True, text=True, timeout=10).stdout
        _NODE_ARGS[agent] = "--gnb-id" in help_text
    return ["--gnb-id", str(i + 1)] if _NODE_ARGS[agent] else ["--node", f"bench-{i}"]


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
    ric_log = open(os.path.join(work, "ric.log"), "w+")
    procs = []
    result = {"agents": agents, "bearers": bearers, "offered_per_s": agents * bearers * 1000 / period_ms}
    try:
        # Port 0: the RIC takes a free port and names it in its first line.
        ric = subprocess.Popen(
            [args.ric, "--listen", "127.0.0.1:0", "--db", db, "--period", args.period, "--quiet"] + args.ric_arg,
            stdout=ric_log, stderr=subprocess.STDOUT)
        procs.append(ric)
        port = None

        def ready():
            nonlocal port
            ric_log.seek(0)
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", ric_log.read())
            port = int(m.group(1)) if m else None
            return port is not None or ric.poll() is not None

        if not wait_for(ready, 10) or port is None or ric.poll() is not None:
            raise RuntimeError("the RIC did not start listening")
        agent_out = []
        t_start = time.time()
        for i in range(agents):
            out = open(os.path.join(work, f"agent{i}.json"), "w+")
            agent_out.append(out)
            procs.append(subprocess.Popen(
                [args.agent, "--ric", f"127.0.0.1:{port}"] + node_args(args.agent, i) + [
                 "--ues", str(ues), "--bearers", str(per_ue), "--seed", str(i + 1), "--count", str(count)],
                stdout=out, stderr=open(os.path.join(work, f"agent{i}.log"), "w")))

        # Sample the RIC until every agent is done (bounded). Rows committed
        # so far are max(rowid): samples are never deleted.
        def committed():
            try:
                con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=1)
                try:
                    return con.execute("SELECT coalesce(max(rowid), 0) FROM samples").fetchone()[0], time.time()
                finally:
                    con.close()
            except sqlite3.Error:
                return None

        rss, last_cpu, hwm, cpu_at_1s, rows_at_1s = [], None, 0, None, None
        deadline = time.monotonic() + args.seconds * 3 + 30
        while any(p.poll() is None for p in procs[1:]) and time.monotonic() < deadline:
            elapsed = time.time() - t_start
            cpu, mem = thread_cpu(ric.pid), vm(ric.pid)
            if cpu is None or mem is None:
                raise RuntimeError("the RIC exited during the run")
            last_cpu = cpu
            if cpu_at_1s is None and elapsed >= 1:
                cpu_at_1s = cpu
                rows_at_1s = committed()
            if elapsed >= args.seconds / 2:
                rss.append(mem[0])
            hwm = mem[1]
            time.sleep(0.2)
        if any(p.poll() is None for p in procs[1:]):
            raise RuntimeError("agents did not finish in time")
        rows_at_end = committed()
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

        # Each agent's last stdout line: a JSON summary of what it sent.
        sent, offered_rows = 0, 0
        for out in agent_out:
            out.seek(0)
            lines = out.read().strip().splitlines()
            summary = json.loads(lines[-1]) if lines else {}
            sent += summary.get("indications", 0)
            offered_rows += summary.get("rows", 0)
        total = re.search(r"^pkt-sm-ric: summary total .*$", log, re.M)
        if not total:
            raise RuntimeError("the RIC wrote no summary")
        total = total.group(0)
        drops = int(number(r"\bdropped=(\d+)", total))
        dropped_inds = drops / bearers
        cpu_window = (last_cpu[0] - (cpu_at_1s or (0, 0))[0], last_cpu[1] - (cpu_at_1s or (0, 0))[1])
        inds_window = max(1.0, (inds + dropped_inds) * (1 - 1 / args.seconds))
        span_s = max(0.001, t_end - t_start)
        steady = None
        if rows_at_1s and rows_at_end and rows_at_end[1] > rows_at_1s[1]:
            steady = (rows_at_end[0] - rows_at_1s[0]) / (rows_at_end[1] - rows_at_1s[1])
        result.update({
            "sent_indications": sent,
            "stored_rows": rows,
            # Committed rows per second while the agents sent, after the first
            # second: the offered rate below the limit, the writer's above.
            "stored_per_s": steady if steady is not None else rows / span_s,
            "span_s": span_s,
            "tstamp_span_s": ((tmax or 0) - (tmin or 0)) / 1000,
            "cpu_us_per_indication": cpu_window[0] / inds_window * 1e6,
            "net_cpu_us_per_indication": cpu_window[1] / inds_window * 1e6,
            "latency_p50_ms": number(r"\blatency_p50_ms=([\d.]+)", total),
            "latency_p99_ms": number(r"\blatency_p99_ms=([\d.]+)", total),
            "rss_kib": statistics.median(rss) if rss else 0,
            "hwm_kib": hwm,
            "drops": drops,
            "lost": max(0, offered_rows - rows - drops),
            "transport": (re.search(r"\btransport=(\w+)", total) or [None, "?"])[1],
            "node_drops": node_drops,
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
    ap.add_argument("--ric", required=True, help="the pkt-sm-ric program")
    ap.add_argument("--agent", required=True, help="the pkt-sm-agent program")
    ap.add_argument("--out", required=True)
    ap.add_argument("--ric-arg", action="append", default=[], help="one more argument for the RIC (repeatable)")
    ap.add_argument("--runs", default="2x16,2x128,4x256")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--period", default="1_ms", choices=sorted(PERIOD_MS))
    ap.add_argument("--db-dir", default=None)
    ap.add_argument("--keep", action="store_true", help="keep the databases and logs")
    args = ap.parse_args()
    runs = []
    for shape in args.runs.split(","):
        k, b = (int(x) for x in shape.lower().split("x"))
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
