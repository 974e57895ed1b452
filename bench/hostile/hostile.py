#!/usr/bin/env python3
"""What hostile peers cost a pkt-sm-ric: figures for the hardening notes.

Usage: hostile.py --ric PATH [--agent PATH] [--framing e2ap|legacy]
                  [--peers N] [--seconds S] [--only rss,slow,stop]

  rss   N peers each announce a PDU (--announce bytes, 16 MiB by default)
        before E2 setup and send 25 bytes of it, and hold the connection: the RIC's VmRSS (median of samples
        over S seconds) and VmHWM, its descriptor limit raised to fit.
  slow  one peer trickles bytes into such a PDU, one every ~1.3 ms, for S
        seconds: the RIC's CPU seconds (user + system) over that time.
  stop  4 agents of 256 bearers at 1 ms for S seconds, then SIGTERM: the time
        from the signal to the RIC's exit and its exit code.

  http  the HTTP face under attack beside an honest node at 1 ms (--agent
        needed): --ids node ids made by one agent process (--nodes, two
        indications each), --warm seconds for the page's history to grow,
        then the honest node (4 UEs x 4 bearers, S seconds at 1 ms) while
        --clients loops open /events and read its history. Reports the
        honest node's rows sent and stored, the RIC's too_fast drops, the
        store's commit latency p50/p99, the loop's lag (pkt_ric_loop_lag_max_seconds
        where the RIC has it), /events opens and their median time, the RIC's
        CPU share and VmHWM.
  slowloris  --trickle connections (from 4 loopback addresses) each
        trickling a header byte every 3 s into the HTTP face for S seconds,
        a plain GET /api/nodes every second meanwhile: how many of those were
        answered, how long the tricklers stayed open (median), and the RIC's
        CPU share.

--framing says how a PDU is announced: "e2ap" (4-byte big-endian length, the
E2AP programs) or "legacy" (the old private 24-byte frame header). Traffic to
loopback only; every process is ended by its pid; every wait is bounded.
"""

import argparse
import json
import os
import resource
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def cpu_s(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK
    except OSError:
        return None


def announce(framing, size, body):
    if framing == "e2ap":
        return struct.pack(">I", size) + body
    # 'E' '2', version 1, setup request; parts: node id, RAN function (4),
    # name, OID, definition (the rest).
    parts = [4, 4, 8, 0, size - 16]
    return b"E2\x01\x01" + struct.pack("<5I", *parts) + body


def wait_port(port, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def start_ric(args, port, db, extra=(), nofile=None, err_path=None):
    def limits():
        if nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

    cmd = [args.ric, "--listen", f"127.0.0.1:{port}", "--db", db, "--quiet"] + list(extra) + args.ric_arg
    # With err_path, standard output (the exit summary) goes to err_path + ".out".
    err = open(err_path, "w") if err_path else subprocess.PIPE
    out = open(err_path + ".out", "w") if err_path else subprocess.DEVNULL
    return subprocess.Popen(cmd, stdout=out, stderr=err, preexec_fn=limits)


def end(p):
    if p.poll() is None:
        p.kill()
        p.wait(timeout=10)


def run_rss(args, tmp):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.peers + 256
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, want)), hard))
    port = free_port()
    ric = start_ric(args, port, os.path.join(tmp, "rss.db"), ["--max-agents", str(args.peers + 16)], nofile=want)
    socks = []
    try:
        assert wait_port(port), "the RIC did not listen"
        base = status_kib(ric.pid, "VmRSS")
        for _ in range(args.peers):
            s = socket.create_connection(("127.0.0.1", port), timeout=2)
            s.sendall(announce(args.framing, args.announce, b"x" * 25))
            socks.append(s)
        samples = []
        end_t = time.monotonic() + args.seconds
        while time.monotonic() < end_t:
            v = status_kib(ric.pid, "VmRSS")
            if v:
                samples.append(v)
            time.sleep(0.1)
        open_now = sum(1 for s in socks if not peer_closed(s))
        return {"peers": args.peers, "announced": args.announce, "rss_base_mib": round(base / 1024, 1),
                "rss_mib": round(statistics.median(samples) / 1024, 1),
                "hwm_mib": round((status_kib(ric.pid, "VmHWM") or 0) / 1024, 1), "peers_still_open": open_now}
    finally:
        for s in socks:
            s.close()
        end(ric)


def peer_closed(s):
    s.setblocking(False)
    try:
        return s.recv(1, socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def run_slow(args, tmp):
    port = free_port()
    ric = start_ric(args, port, os.path.join(tmp, "slow.db"))
    try:
        assert wait_port(port), "the RIC did not listen"
        s = socket.create_connection(("127.0.0.1", port), timeout=2)
        head = announce(args.framing, args.announce, b"")
        s.sendall(head)
        c0, t0 = cpu_s(ric.pid), time.monotonic()
        sent, closed_after = 0, None
        while time.monotonic() - t0 < args.seconds:
            try:
                s.send(b"y")
                sent += 1
            except OSError:
                closed_after = round(time.monotonic() - t0, 2)
                break
            time.sleep(0.0013)
        c1, t1 = cpu_s(ric.pid), time.monotonic()
        s.close()
        return {"seconds": round(t1 - t0, 2), "bytes_sent": sent, "ric_cpu_s": round(c1 - c0, 3),
                "cpu_share": round((c1 - c0) / (t1 - t0), 3), "peer_closed_after_s": closed_after}
    finally:
        end(ric)


def run_stop(args, tmp):
    if not args.agent:
        return {"skipped": "no --agent"}
    port = free_port()
    ric = start_ric(args, port, os.path.join(tmp, "stop.db"), ["--period", "1_ms"])
    agents = []
    try:
        assert wait_port(port), "the RIC did not listen"
        for i in range(4):
            agents.append(subprocess.Popen(
                [args.agent, "--ric", f"127.0.0.1:{port}", "--ues", "64", "--bearers", "4"] + args.agent_arg(i),
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(args.seconds)
        t0 = time.monotonic()
        ric.send_signal(signal.SIGTERM)
        try:
            rc = ric.wait(timeout=120)
        except subprocess.TimeoutExpired:
            rc = None
        took = time.monotonic() - t0
        err = ric.stderr.read().decode(errors="replace").splitlines()
        return {"stop_s": round(took, 2), "exit": rc, "last_lines": err[-3:]}
    finally:
        end(ric)
        for a in agents:
            end(a)


def http_get(port, path, timeout=5.0, until=None, src="127.0.0.1"):
    """One request; the answer's bytes (up to `until` when given)."""
    s = socket.socket()
    s.settimeout(timeout)
    try:
        s.bind((src, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n".encode())
        parts = []
        end_t = time.monotonic() + timeout
        while time.monotonic() < end_t:
            b = s.recv(1 << 20)
            if not b:
                break
            parts.append(b)
            if until and until(parts):
                break
        return b"".join(parts)
    except OSError:
        return b""
    finally:
        s.close()


def metric(port, name):
    # A few tries: connections of clients that just left may still hold the
    # face's per-address room.
    for _ in range(10):
        body = http_get(port, "/metrics").decode(errors="replace")
        for line in body.splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
        time.sleep(0.3)
    return None


def summary_field(err, key):
    for line in err.splitlines():
        if "summary total" in line:
            for w in line.split():
                if w.startswith(key + "="):
                    return w.split("=", 1)[1]
    return None


def run_http(args, tmp):
    if not args.agent:
        return {"skipped": "no --agent"}
    import threading
    port, hport = free_port(), free_port()
    want = args.ids + 512
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, want)), hard))
    ric = start_ric(args, port, os.path.join(tmp, "http.db"),
                    ["--period", "1_ms", "--max-agents", str(args.ids + 64), "--http", f"127.0.0.1:{hport}"],
                    nofile=want, err_path=os.path.join(tmp, "http.err"))
    procs = []
    stop = threading.Event()
    opens = []
    try:
        assert wait_port(port) and wait_port(hport), "the RIC did not listen"
        many = subprocess.Popen([args.agent, "--ric", f"127.0.0.1:{port}", "--transport", "tcp", "--nodes",
                                 str(args.ids), "--gnb-id", "100000", "--ues", "1", "--bearers", "1", "--count", "2"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(many)
        many.wait(timeout=120)
        time.sleep(args.warm)

        def client():
            while not stop.is_set():
                t0 = time.monotonic()
                seen = {"history": False}

                def history_done(parts):
                    # The history event is whole once a blank line follows it.
                    tail = parts[-1]
                    if not seen["history"]:
                        seen["history"] = b"event: history" in b"".join(parts[-2:])
                        return False
                    return b"\n\n" in tail

                got = http_get(hport, "/events", timeout=30, until=history_done)
                if seen["history"] and got:
                    opens.append(time.monotonic() - t0)

        count = int(args.seconds * 1000)
        c0, t0 = cpu_s(ric.pid), time.monotonic()
        honest = subprocess.Popen([args.agent, "--ric", f"127.0.0.1:{port}", "--transport", "tcp", "--node",
                                   "gnb-001-01-1", "--ues", "4", "--bearers", "4", "--count", str(count)],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(honest)
        threads = [threading.Thread(target=client, daemon=True) for _ in range(args.clients)]
        for t in threads:
            t.start()
        out, _ = honest.communicate(timeout=args.seconds * 20 + 60)
        c1, t1 = cpu_s(ric.pid), time.monotonic()
        stop.set()
        for t in threads:
            t.join(timeout=60)
        lag = metric(hport, "pkt_ric_loop_lag_max_seconds")
        hwm = status_kib(ric.pid, "VmHWM")
        ric.send_signal(signal.SIGTERM)
        ric.wait(timeout=60)
        with open(os.path.join(tmp, "http.err.out"), errors="replace") as f:
            err = f.read()
        summ = {}
        for line in out.decode(errors="replace").splitlines():
            if line.startswith("{"):
                summ = json.loads(line)
        import sqlite3
        db = sqlite3.connect(os.path.join(tmp, "http.db"))
        stored = db.execute("select count(*) from samples where node_id = 'gnb-001-01-1'").fetchone()[0]
        db.close()
        return {"ids": args.ids, "warm_s": args.warm, "clients": args.clients,
                "honest_rows_sent": summ.get("rows"), "honest_rows_stored": stored,
                "too_fast": summary_field(err, "too_fast"),
                "commit_latency_p50_ms": summary_field(err, "latency_p50_ms"),
                "commit_latency_p99_ms": summary_field(err, "latency_p99_ms"),
                "loop_lag_max_s": lag, "events_opens": len(opens),
                "events_open_median_s": round(statistics.median(opens), 4) if opens else None,
                "ric_cpu_share": round((c1 - c0) / (t1 - t0), 3), "ric_hwm_mib": round((hwm or 0) / 1024, 1)}
    finally:
        stop.set()
        end(ric)
        for p in procs:
            end(p)


def run_slowloris(args, tmp):
    import threading
    port, hport = free_port(), free_port()
    ric = start_ric(args, port, os.path.join(tmp, "loris.db"), ["--http", f"127.0.0.1:{hport}"])
    socks, lifetimes = [], []
    try:
        assert wait_port(port) and wait_port(hport), "the RIC did not listen"
        t_start = time.monotonic()
        for i in range(args.trickle):
            s = socket.socket()
            try:
                s.bind((f"127.0.0.{2 + i % 4}", 0))
                s.connect(("127.0.0.1", hport))
                s.setblocking(False)
                socks.append([s, time.monotonic(), None])
            except OSError:
                s.close()
        req = b"GET /api/nodes HTTP/1.1\r\nHost: b\r\nX-Slow: " + b"a" * 4000
        counts = {"asked": 0, "answered": 0}
        c0, t0 = cpu_s(ric.pid), time.monotonic()
        done = threading.Event()

        def getter():
            # A plain client, once a second, beside the trickle.
            while not done.wait(1.0):
                counts["asked"] += 1
                if http_get(hport, "/api/nodes", timeout=1.0).startswith(b"HTTP/1.1 200"):
                    counts["answered"] += 1

        g = threading.Thread(target=getter, daemon=True)
        g.start()
        step = 0
        while time.monotonic() - t0 < args.seconds:
            if step % 30 == 0:  # every ~3 s
                for e in socks:
                    if e[2] is None:
                        try:
                            e[0].send(req[(step // 30) % len(req):][:1])
                        except OSError:
                            e[2] = time.monotonic()
            for e in socks:
                if e[2] is None and peer_closed(e[0]):
                    e[2] = time.monotonic()
            step += 1
            time.sleep(0.1)
        c1, t1 = cpu_s(ric.pid), time.monotonic()
        done.set()
        g.join(timeout=5)
        answered, asked = counts["answered"], counts["asked"]
        lifetimes = [(e[2] if e[2] else t1) - e[1] for e in socks]
        still = sum(1 for e in socks if e[2] is None)
        return {"trickling": len(socks), "seconds": args.seconds, "gets_answered": answered, "gets_asked": asked,
                "trickler_open_median_s": round(statistics.median(lifetimes), 1) if lifetimes else None,
                "tricklers_still_open": still, "ric_cpu_share": round((c1 - c0) / (t1 - t0), 3)}
    finally:
        for e in socks:
            e[0].close()
        end(ric)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ric", required=True)
    ap.add_argument("--agent")
    ap.add_argument("--framing", choices=["e2ap", "legacy"], default="e2ap")
    ap.add_argument("--peers", type=int, default=1024)
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--only", default="rss,slow,stop")
    ap.add_argument("--announce", type=int, default=16 << 20,
                    help="the PDU length each peer announces (default 16 MiB; 60000 stays under a 64 KiB pre-setup cap)")
    ap.add_argument("--ids", type=int, default=4000, help="http: node ids made before the attack")
    ap.add_argument("--warm", type=float, default=20, help="http: seconds the history grows before the attack")
    ap.add_argument("--clients", type=int, default=2, help="http: looping /events clients")
    ap.add_argument("--trickle", type=int, default=80, help="slowloris: trickling connections")
    ap.add_argument("--ric-arg", action="append", default=[])
    ap.add_argument("--node-arg", default="", help="agent option naming node i, with {i} (e.g. '--gnb-id {i}')")
    args = ap.parse_args()
    args.agent_arg = lambda i: args.node_arg.format(i=i + 1).split() if args.node_arg else []
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        for what in args.only.split(","):
            out[what] = {"rss": run_rss, "slow": run_slow, "stop": run_stop, "http": run_http,
                         "slowloris": run_slowloris}[what](args, tmp)
            print(json.dumps({what: out[what]}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
