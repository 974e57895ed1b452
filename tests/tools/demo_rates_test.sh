#!/usr/bin/env bash
# demo_rates_test.sh <demo binary> <step_clock module>
# Runs the demo host at 1 ms under a wall clock whose readings repeat in
# pairs. The simulated RAN stamps its records on its own clock (the epoch it
# read once, plus one period per indication), so the stamps still advance by
# exactly 1 ms, start at the preloaded clock's epoch, and every row after the
# first indication has its rates.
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
  /^Indication [0-9]+\// {
    split($2, a, "/"); k = a[1]; ts = $4; sub(",", "", ts); ts += 0
    if (k == 1 && ts != 1700000000001) { print "first stamp " ts ": not the epoch plus one period"; bad++ }
    if (k > 1 && ts != last + 1) { print "indication " k " stamped " ts " after " last; bad++ }
    last = ts; n++
  }
  /^  0x/ { rows++; if (k > 1 && ($7 == "-" || $11 == "-")) { bad++; print "no rate: " $0 } }
  END {
    if (n != 12 || rows == 0 || bad > 0) exit 1
    print rows " rows, stamps one period apart, every row after the first indication has its rates"
  }'
