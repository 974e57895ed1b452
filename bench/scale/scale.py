#!/usr/bin/env python3
"""One RIC against many E2 nodes: the network thread's cost per indication.

Usage: scale.py --ric PATH --agent PATH --out FILE.json
                [--runs NxB@P,...] [--seconds S] [--store URL] [--writers W]
                [--work DIR] [--lib PATH] [--perf PREFIX] [--mallocs]

For each run NxB@P (N nodes of B bearers reporting every P ms, e.g.
1000x16@10) it starts one pkt-sm-ric on a free loopback port over TCP,
with its HTTP face on another, and N nodes from a few pkt-sm-agent
--nodes processes (one per 25,000 indications/s offered, so that the load
generator keeps up). Once every node is connected it waits two seconds,
then measures S seconds at steady state from /proc and /metrics:

  network CPU per indication  the RIC's loop thread (its main thread) over
                              the indications it accepted in the window
  total CPU                   all of the RIC's threads, in cores
  RSS per node                (VmRSS at the window's end - VmRSS before any
                              node connected) / N
  latency, drops              the store's commit latency p50/p99 and the
                              rows dropped, from the RIC's exit summary;
                              also the agents' missed ticks (a generator
                              that fell behind) and the RIC's too_fast
  scrape                      /metrics size and series at the window's end

--mallocs adds, after the window, the loop thread's calls to malloc, calloc
and realloc per indication, counted by perf through uprobes on libc (root).

A run NxB@idle instead connects the nodes, lets them report for two
seconds, stops the agents (SIGSTOP: the connections stay) and reads the
RIC's VmRSS after 1.5 s of silence: the memory of an idle connected node.

Every process is ended by its pid, also when something fails, and every
wait is bounded. Standard library only.
"""

import argparse
import json
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

CLK_TCK = os.sysconf("SC_CLK_TCK")
PERIOD_NAME = {1: "1_ms", 2: "2_ms", 5: "5_ms", 10: "10_ms"}
PER_AGENT_RATE = 25000


def free_port():
    """A free port below the ephemeral range: thousands of agent
    connections take ephemeral ports, and one of them may be asked for."""
    import random
    for _ in range(200):
        p = random.randint(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", p))
                return p
            except OSError:
                continue
    raise RuntimeError("no free port")


ALLOC_PROBES = ("malloc", "calloc", "realloc")


def allocs_per_ind(tid, http, seconds):
    """The loop thread's calls to libc's allocator over `seconds`, per
    indication received meanwhile, through uprobes (added once; perf probe
    refuses a second copy, which is fine)."""
    libc = next(p for p in ("/lib/x86_64-linux-gnu/libc.so.6", "/lib/aarch64-linux-gnu/libc.so.6",
                            "/lib/libc.so.6") if os.path.exists(p))
    for f in ALLOC_PROBES:
        subprocess.run(["perf", "probe", "-q", "-x", libc, "--add", f], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
    events = ",".join(f"probe_libc:{f}" for f in ALLOC_PROBES)
    i0 = metric(metrics(http), "pkt_ric_indications_received_total")
    st = subprocess.run(["perf", "stat", "-x", ",", "-e", events, "-t", str(tid), "--", "sleep", str(seconds)],
                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=60)
    i1 = metric(metrics(http), "pkt_ric_indications_received_total")
    calls = 0
    for line in st.stderr.splitlines():
        f = line.split(",")
        if len(f) > 2 and f[2].startswith("probe_libc:") and f[0].isdigit():
            calls += int(f[0])
    return calls / (i1 - i0) if i1 and i0 is not None and i1 > i0 else None


def wait_for(pred, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


def cpu(pid):
    """(main thread, all threads) CPU seconds, or None once gone."""
    total, main = 0, 0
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
        fields = stat[stat.rindex(")") + 2:].split()
        ticks = int(fields[11]) + int(fields[12])
        total += ticks
        if tid == str(pid):
            main = ticks
    return main / CLK_TCK, total / CLK_TCK


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M).group(1))


def metrics(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
        return r.read().decode()


def metric(text, name):
    m = re.search(rf"^{name}(?:{{[^}}]*}})? (\S+)$", text, re.M)
    return float(m.group(1)) if m else None


def stop(proc, timeout):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)


def one_run(args, nodes, bearers, period_ms, idx, idle=False):
    work = tempfile.mkdtemp(prefix="pkt_scale_", dir=args.work)
    procs = []
    rate = nodes * 1000 / period_ms
    res = {"nodes": nodes, "bearers": bearers, "period_ms": period_ms, "offered_ind_per_s": rate}
    try:
        http = free_port()
        lib = ["--lib", args.lib] if args.lib else []
        store = ["--db", os.path.join(work, "scale.db")]
        if args.store:
            store = ["--store", args.store.replace("{run}", f"scale{idx}"), "--writers", str(args.writers),
                     "--batch-rows", "100000", "--queue-rows", "4000000"]
        ric_log = open(os.path.join(work, "ric.log"), "w+")
        if idle:
            store += ["--queue-rows", "16384"]  # the queue is no node's: keep it small
        port = free_port()
        ric = subprocess.Popen([args.ric, "--listen", f"127.0.0.1:{port}", "--transport", args.transport, "--period",
                                PERIOD_NAME[period_ms], "--quiet", "--max-agents", str(nodes + 64),
                                "--http", f"127.0.0.1:{http}"] + store + lib,
                               stdout=ric_log, stderr=subprocess.STDOUT)
        procs.append(ric)

        def listening():
            ric_log.seek(0)
            return "listening on" in ric_log.read() or ric.poll() is not None

        if not wait_for(listening, 10) or ric.poll() is not None:
            raise RuntimeError("the RIC did not start listening")
        wait_for(lambda: metric(metrics(http), "pkt_ric_connections") is not None, 10, 0.2)
        time.sleep(0.5)
        rss0 = rss_kib(ric.pid)
        # The run: every node connected, 2 s, the window, 2 s of slack.
        connect_s = 3 + nodes / 2000
        profile_s = (args.seconds if args.perf else 0) + (args.seconds if args.mallocs else 0)
        count = int((connect_s + 2 + args.seconds + profile_s + 2) * 1000 / period_ms)
        agents = max(1, math.ceil(rate / PER_AGENT_RATE))
        per = [nodes // agents + (1 if k < nodes % agents else 0) for k in range(agents)]
        ues, per_ue = (bearers // 4, 4) if bearers >= 4 else (bearers, 1)
        first = 1
        outs = []
        for k, n in enumerate(per):
            out = open(os.path.join(work, f"agent{k}.json"), "w+")
            outs.append(out)
            procs.append(subprocess.Popen(
                [args.agent, "--ric", f"127.0.0.1:{port}", "--transport", args.transport, "--nodes", str(n), "--gnb-id",
                 str(first), "--ues", str(ues), "--bearers", str(per_ue), "--count", str(count), "--seed",
                 str(first), "--retry-max-ms", "500"] + lib,
                stdout=out, stderr=open(os.path.join(work, f"agent{k}.log"), "w")))
            first += n
        up = wait_for(lambda: (metric(metrics(http), "pkt_ric_connections") or 0) >= nodes, connect_s + 30, 0.2)
        if not up:
            raise RuntimeError("not every node connected")
        time.sleep(2)
        if idle:
            # Every node connected and subscribed, then silent: the agents
            # stopped (SIGSTOP keeps their connections open).
            for p in procs[1:]:
                p.send_signal(signal.SIGSTOP)
            time.sleep(1.5)
            rss1 = rss_kib(ric.pid)
            res.update({"agents": agents, "rss0_mib": rss0 / 1024, "rss_mib": rss1 / 1024,
                        "idle_rss_per_node_kib": (rss1 - rss0) / nodes})
            for p in procs[1:]:
                p.send_signal(signal.SIGCONT)
                p.kill()
            return res
        m0 = metrics(http)
        c0, t0 = cpu(ric.pid), time.monotonic()
        i0 = metric(m0, "pkt_ric_indications_received_total")
        time.sleep(args.seconds)
        c1, t1 = cpu(ric.pid), time.monotonic()
        m1 = metrics(http)
        i1 = metric(m1, "pkt_ric_indications_received_total")
        rss1 = rss_kib(ric.pid)
        if args.perf:
            # After the measured window, not in it: the sampling costs the
            # loop thread something of its own.
            data = f"{args.perf}-{nodes}x{bearers}.data"
            subprocess.run(["perf", "record", "-q", "-F", "999", "-t", str(ric.pid), "-o", data, "--", "sleep",
                            str(args.seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            res["perf_data"] = data
        if args.mallocs:
            # Also after the window: every call through a uprobe costs the
            # loop thread a trap.
            res["loop_allocs_per_ind"] = allocs_per_ind(ric.pid, http, args.seconds)
        dt = t1 - t0
        inds = i1 - i0
        res.update({
            "agents": agents,
            "received_ind_per_s": inds / dt,
            "net_us_per_ind": (c1[0] - c0[0]) / inds * 1e6 if inds else None,
            "net_cores": (c1[0] - c0[0]) / dt,
            "total_cores": (c1[1] - c0[1]) / dt,
            "rss0_mib": rss0 / 1024,
            "rss_mib": rss1 / 1024,
            "rss_per_node_kib": (rss1 - rss0) / nodes,
            "scrape_bytes": len(m1.encode()),
            "scrape_series": sum(1 for l in m1.splitlines() if l and not l.startswith("#")),
        })
        for p in procs[1:]:
            try:
                p.wait(connect_s + args.seconds + 60)
            except subprocess.TimeoutExpired:
                raise RuntimeError("agents did not finish in time")
        missed = 0
        for out in outs:
            out.seek(0)
            for line in out:
                if line.startswith('{"') and '"nodes"' in line:
                    j = json.loads(line)
                    missed += j["ticks_missed"] + j["ticks_skipped"]
        res["agent_missed_ticks"] = missed
        stop(ric, 120)
        ric_log.seek(0)
        log = ric_log.read()
        m = re.search(r"summary total .*", log)
        if not m:
            raise RuntimeError("no summary from the RIC:\n" + log[-2000:])
        line = m.group(0)
        num = lambda k: float(re.search(rf"\b{k}=(\S+)", line).group(1))
        res.update({"dropped": num("dropped"), "too_fast": num("too_fast"), "latency_p50_ms": num("latency_p50_ms"),
                    "latency_p99_ms": num("latency_p99_ms"), "samples": num("samples"), "stored": num("stored")})
        return res
    finally:
        for p in reversed(procs):
            stop(p, 60)
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ric", required=True)
    ap.add_argument("--agent", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--runs", default="100x4@10,100x16@10,1000x4@10,1000x16@10,5000x4@10,5000x16@10")
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--store", default="")
    ap.add_argument("--transport", default="tcp", choices=("tcp", "sctp"),
                    help="of the RIC and the agents (SCTP needs the kernel's module: bench/sctp/scale-vm)")
    ap.add_argument("--writers", type=int, default=4)
    ap.add_argument("--work", default=None)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--lib", default="", help="the plug-in, for programs copied out of their tree")
    ap.add_argument("--mallocs", action="store_true", help="count the loop thread's malloc, calloc and realloc "
                    "calls per indication after each window (perf uprobes on libc; root)")
    ap.add_argument("--perf", default="", help="PREFIX: a perf profile of the loop thread after each window, "
                    "to PREFIX-NxB.data")
    args = ap.parse_args()
    results = []
    for idx, spec in enumerate(args.runs.split(",")):
        m = re.fullmatch(r"(\d+)x(\d+)@(\d+|idle)", spec)
        n, b = int(m.group(1)), int(m.group(2))
        idle = m.group(3) == "idle"
        p = 10 if idle else int(m.group(3))
        if p not in PERIOD_NAME:
            results.append({"nodes": n, "bearers": b, "period_ms": p,
                            "error": "the model names periods of 1, 2, 5 and 10 ms only"})
            continue
        try:
            r = one_run(args, n, b, p, idx, idle)
        except Exception as e:  # one failed run is reported, the rest go on
            r = {"nodes": n, "bearers": b, "period_ms": p, "error": str(e)}
        print(json.dumps(r), flush=True)
        results.append(r)
    with open(args.out, "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
