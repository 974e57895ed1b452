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


def start_ric(args, port, db, extra=(), nofile=None):
    def limits():
        if nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

    cmd = [args.ric, "--listen", f"127.0.0.1:{port}", "--db", db, "--quiet"] + list(extra) + args.ric_arg
    return subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=limits)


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
    ap.add_argument("--ric-arg", action="append", default=[])
    ap.add_argument("--node-arg", default="", help="agent option naming node i, with {i} (e.g. '--gnb-id {i}')")
    args = ap.parse_args()
    args.agent_arg = lambda i: args.node_arg.format(i=i + 1).split() if args.node_arg else []
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        for what in args.only.split(","):
            out[what] = {"rss": run_rss, "slow": run_slow, "stop": run_stop}[what](args, tmp)
            print(json.dumps({what: out[what]}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
