#!/usr/bin/env bash
# packages_test.sh <build dir> <source dir> <scratch dir>
# The Debian packages as an operator gets them: built by CPack, checked by
# lintian and systemd-analyze verify, installed with dpkg into a scratch
# root, and the installed RIC and agent run against each other on loopback
# from their installed paths with their installed configuration files; the
# rows are read back with the installed `pkt-sm-ric report`, then the
# packages are purged again.
#
# dpkg --root installs into the scratch root and runs the maintainer scripts
# without chroot (--force-script-chrootless, which sets DPKG_ROOT: the
# scripts then leave the running system alone); --force-depends because the
# scratch root's package database has none of the libraries the programs
# need, which they take from this machine. Nothing outside the scratch root
# is installed, and the test needs no root.
set -euo pipefail
build=$1 src=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
root=$work/root
pids=()
finish() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap finish EXIT
fail() {
  echo "packages test: $*" >&2
  exit 1
}

# 1. The three packages.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkgs" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=()
for p in pkt-sm pkt-sm-agent pkt-sm-ric; do
  d=$(ls "$work"/pkgs/"$p"_*.deb) || fail "no package $p"
  debs+=("$d")
done

# 2. lintian: no error; whatever else it says is printed.
echo "lintian:"
lintian --fail-on error "${debs[@]}" 2>&1 | grep -v 'running with root privileges' | sed 's/^/  /' || true
lintian --fail-on error "${debs[@]}" >/dev/null 2>&1 || fail "lintian reports errors"

# 3. Installed into the scratch root.
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_root=(dpkg --root="$root" --force-not-root --force-script-chrootless --log="$work/dpkg.log")
"${dpkg_root[@]}" --force-depends -i "${debs[@]}" >"$work/dpkg-install.log" 2>&1 ||
  { cat "$work/dpkg-install.log"; fail "dpkg -i failed"; }
for p in pkt-sm pkt-sm-agent pkt-sm-ric; do
  dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}\n' "$p" | grep -q "install ok installed" ||
    fail "$p is not installed"
done
bin=$root/usr/bin
units=$root/usr/lib/systemd/system
for f in "$bin/pkt-sm" "$bin/pkt-sm-agent" "$bin/pkt-sm-ric" "$units/pkt-sm-ric.service" \
  "$units/pkt-sm-agent.service" "$root/etc/pkt-sm/pkt-sm-ric.conf" "$root/etc/pkt-sm/pkt-sm-agent.conf" \
  "$root/usr/share/man/man1/pkt-sm-ric.1.gz" "$root/usr/share/man/man1/pkt-sm-ric-report.1.gz" \
  "$root/usr/share/man/man1/pkt-sm-agent.1.gz" "$root/usr/share/man/man1/pkt-sm.1.gz"; do
  [ -e "$f" ] || fail "not installed: ${f#"$root"}"
done
zcat "$root/usr/share/man/man1/pkt-sm-agent.1.gz" | grep -q -- 'seed' || fail "the agent's manual page lacks its options"
# No path of this build or its sources in what was installed: the programs
# find the plug-in relative to themselves.
for f in "$bin"/* "$root"/usr/lib/*/pkt-sm/libpkt_sm.so; do
  if grep -qF -e "$build" -e "$src" "$f"; then fail "${f#"$root"} holds a build or source path"; fi
done

# 4. The units: systemd-analyze verify in the scratch root, which gets
# this machine's own units for the targets they refer to. Any word from it
# is a fault.
mkdir -p "$root/lib/systemd/system"
cp -an /usr/lib/systemd/system/. "$root/lib/systemd/system/"
verify=$(systemd-analyze verify --man=no --root="$root" \
  /usr/lib/systemd/system/pkt-sm-ric.service /usr/lib/systemd/system/pkt-sm-agent.service 2>&1) ||
  fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
echo "systemd-analyze verify: both units pass"
# SIGTERM must finish before systemd's SIGKILL: the unit's stop timeout
# exceeds the RIC's --stop-timeout-ms.
stop_s=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$units/pkt-sm-ric.service")
stop_ms=$(sed -n 's/^stop-timeout-ms[ =]*\([0-9]*\)$/\1/p' "$root/etc/pkt-sm/pkt-sm-ric.conf")
[ -n "$stop_s" ] && [ -n "$stop_ms" ] && [ $((stop_s * 1000)) -gt "$stop_ms" ] ||
  fail "TimeoutStopSec=${stop_s}s does not exceed stop-timeout-ms ${stop_ms}"

# 5. The installed programs against each other, each with its installed
# configuration file and the few options that differ here after it.
db=$work/pkt_stats.db
"$bin/pkt-sm-ric" --config "$root/etc/pkt-sm/pkt-sm-ric.conf" --listen 127.0.0.1:0 --db "$db" \
  >"$work/ric.out" 2>"$work/ric.err" &
ric=$!
pids+=("$ric")
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/ric.err")
  [ -n "$port" ] && break
  kill -0 "$ric" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/ric.err"; fail "the installed RIC did not listen"; }
timeout 60 "$bin/pkt-sm-agent" --config "$root/etc/pkt-sm/pkt-sm-agent.conf" --ric "127.0.0.1:$port" \
  --node gnb-001-01-7 --count 50 >"$work/agent.out" 2>"$work/agent.err" ||
  { cat "$work/agent.err"; fail "the installed agent failed"; }
kill -TERM "$ric"
rc=0
wait "$ric" || rc=$?
pids=()
[ "$rc" -eq 0 ] || { cat "$work/ric.err"; fail "the installed RIC exited $rc"; }

# 6. The rows back through the installed report: 50 indications of the
# configuration's 4 UEs x 2 bearers.
"$bin/pkt-sm-ric" report --db "$db" --csv "$work/rows.csv" >"$work/report.txt" 2>&1 ||
  { cat "$work/report.txt"; fail "the installed report failed"; }
grep -q 'gnb-001-01-7' "$work/report.txt" || fail "the report does not show the node"
rows=$(grep -c '^gnb-001-01-7,' "$work/rows.csv")
[ "$rows" -eq 400 ] || fail "expected 400 rows of gnb-001-01-7, read $rows"
echo "installed RIC and agent: 400 rows recorded and read back"

# 7. Removed again: nothing of the packages is left but the configuration,
# and purge takes that too.
"${dpkg_root[@]}" --purge pkt-sm-ric pkt-sm-agent pkt-sm >"$work/dpkg-purge.log" 2>&1 ||
  { cat "$work/dpkg-purge.log"; fail "dpkg --purge failed"; }
for f in "$bin/pkt-sm-ric" "$bin/pkt-sm-agent" "$bin/pkt-sm" "$units/pkt-sm-ric.service" "$root/etc/pkt-sm"; do
  [ ! -e "$f" ] || fail "left after purge: ${f#"$root"}"
done
echo "packages test: built, checked, installed, run and purged"
