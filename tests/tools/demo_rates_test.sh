#!/usr/bin/env bash
# demo_rates_test.sh <demo binary> <step_clock module>
# Runs the demo host at 1 ms with a clock whose time stamps repeat in pairs
# and requires a rate in every row after the first indication's.
# A cross build passes its qemu-user command in DEMO_EMULATOR (words separated
# by spaces); the preload is then set for the emulated program, not for qemu.
set -euo pipefail
read -r -a emulator <<<"${DEMO_EMULATOR:-}"
if [ ${#emulator[@]} -gt 0 ]; then
  out=$("${emulator[@]}" -E LD_PRELOAD="$2" "$1" -p 1_ms -n 12 -e 1 -u 2 -b 1)
else
  out=$(LD_PRELOAD="$2" "$1" -p 1_ms -n 12 -e 1 -u 2 -b 1)
fi
echo "$out" | awk '
  /^Indication [0-9]+\// { split($2, a, "/"); k = a[1]; ts = $4; if (ts == last) shared++; last = ts }
  /^  0x/ { rows++; if (k > 1 && ($7 == "-" || $11 == "-")) { bad++; print "no rate: " $0 } }
  END {
    if (shared == 0) { print "no two indications shared a time stamp: the clock was not preloaded"; exit 1 }
    if (rows == 0 || bad > 0) exit 1
    print rows " rows, " shared " shared time stamps, every row after the first indication has its rates"
  }'
