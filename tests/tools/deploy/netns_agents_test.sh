#!/usr/bin/env bash
# deploy/netns-agents end to end: agents in namespaces against two RICs, every
# row offered is stored; and interrupted mid-run, it leaves no namespace,
# link or process behind. Needs root and network namespaces: else exit 77
# (reported as skipped).
#   netns_agents_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
script=$src/deploy/netns-agents

if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null || ! ip netns add "pkt-probe-$$" 2>/dev/null; then
  echo "netns_agents_test: needs root and network namespaces: SKIPPED"
  exit 77
fi
ip netns del "pkt-probe-$$"

# A /16 nothing here routes yet.
net=""
for b in $(seq 150 199); do
  ip route show | grep -q "^10\.$b\.0\.0/16" || { net=10.$b; break; }
done
[ -n "$net" ] || { echo "netns_agents_test: no free 10.x/16"; exit 1; }
out=$(mktemp -d /tmp/pkt-netns-test.XXXXXX)
trap 'rm -rf "$out"' EXIT
fail() { echo "netns_agents_test: $*"; exit 1; }
leftovers() { { ip netns list; ip -o link show; } | grep -E "pkt-$1-|pkb$1|pkv$1-" || true; }

# 1. Three agents, two RICs, SQLite: everything offered is stored.
"$script" -n 3 -r 2 -u 2 -b 2 -t 2 -x "$net" -B "$build" -o "$out/run" > "$out/run.log" 2>&1 &
pid=$!
wait $pid || { cat "$out/run.log"; fail "the run failed"; }
offered=$(grep -o 'offered_rows=[0-9]*' "$out/run/summary.txt" | cut -d= -f2)
stored=$(grep -o ' stored=[0-9]*' "$out/run/summary.txt" | cut -d= -f2 | awk '{ s += $1 } END { print s }')
[ "${offered:-0}" -gt 0 ] && [ "$offered" = "$stored" ] || { cat "$out/run.log"; fail "offered $offered, stored $stored"; }
grep -q 'dropped=[1-9]' "$out/run/summary.txt" && fail "drops below the limit"
[ -z "$(leftovers $pid)" ] || fail "left behind: $(leftovers $pid)"

# 2. Interrupted while the agents run: all of it goes.
"$script" -n 4 -t 30 -x "$net" -B "$build" -o "$out/int" > "$out/int.log" 2>&1 &
pid=$!
for ((k = 0; k < 100; k++)); do grep -q 'in namespaces' "$out/int.log" && break; sleep 0.1; done
[ -n "$(leftovers $pid)" ] || { cat "$out/int.log"; fail "the run did not start"; }
kill -TERM $pid
for ((k = 0; k < 100 && $(kill -0 $pid 2>/dev/null && echo 1 || echo 0); k++)); do sleep 0.1; done
kill -0 $pid 2>/dev/null && { kill -KILL $pid; fail "did not stop within 10 s of SIGTERM"; }
[ -z "$(leftovers $pid)" ] || fail "left behind after SIGTERM: $(leftovers $pid)"
# No process holds a file of the run open any more.
held=$(find /proc/[0-9]*/fd -lname "$out/int/*" 2>/dev/null | head -3)
[ -z "$held" ] || fail "processes left behind: $held"
echo "netns_agents_test: passed"
