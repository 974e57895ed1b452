#!/usr/bin/env bash
# plot_scenarios_test.sh <source dir> <build dir>
# Draws the shipped scenarios over a few simulated seconds and requires a PNG;
# a scenario that cannot be used stops the script with pkt-sim-csv's one
# line and no picture. Skipped (77) without gnuplot.
set -euo pipefail
command -v gnuplot > /dev/null || { echo "no gnuplot: skipped"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$1/scripts/plot-scenarios" -b "$2" -s 5 -o "$tmp/out.png" > "$tmp/log"
head -c 8 "$tmp/out.png" | od -An -tx1 | grep -q "89 50 4e 47 0d 0a 1a 0a" || { echo "not a PNG"; exit 1; }
printf '{"mix": {"gaming": 1}}' > "$tmp/bad.json"
if "$1/scripts/plot-scenarios" -b "$2" -s 5 -o "$tmp/bad.png" "$tmp/bad.json" 2> "$tmp/err"; then
  echo "a bad scenario was drawn"; exit 1
fi
grep -q "mix.gaming: unknown traffic class" "$tmp/err" || { cat "$tmp/err"; exit 1; }
[ ! -e "$tmp/bad.png" ] || { echo "a picture of a bad scenario"; exit 1; }
echo "plot of the shipped scenarios drawn; a bad one refused"
