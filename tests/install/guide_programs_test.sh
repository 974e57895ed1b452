#!/usr/bin/env bash
# guide_programs_test.sh <build dir> <source dir> <scratch dir>
# Installs into a scratch prefix, takes every C block of docs/integration.md
# that is a whole program (it defines main), builds it as the guide says a
# host is built (C11, pedantic, through pkg-config) and runs it against the
# installed plug-in; each must exit 0 within a few seconds.
# A cross build passes its C compiler (INSTALL_TEST_CC) and the emulator the
# programs run under (INSTALL_TEST_EMULATOR, words separated by spaces).
set -euo pipefail
build=$1 src=$2 work=$3
cc=${INSTALL_TEST_CC:-cc}
read -r -a emulator <<<"${INSTALL_TEST_EMULATOR:-}"
rm -rf "$work"
mkdir -p "$work/programs"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

guide=$src/docs/integration.md
awk -v dir="$work/programs" '
  /^```c$/ { inblock = 1; text = ""; next }
  inblock && /^```$/ {
    inblock = 0
    if (text ~ /int main\(/) { n++; f = sprintf("%s/program_%d.c", dir, n); printf "%s", text > f; close(f) }
    next
  }
  inblock { text = text $0 "\n" }
  END { if (inblock) { print "unterminated code block" > "/dev/stderr"; exit 1 } }
' "$guide"
programs=("$work"/programs/program_*.c)
[ -e "${programs[0]}" ] || { echo "no whole program found in $guide" >&2; exit 1; }

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
plugin=$(pkg-config --variable=plugin pkt_sm)
for p in "${programs[@]}"; do
  bin=${p%.c}
  "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags pkt_sm) "$p" -o "$bin" $(pkg-config --libs pkt_sm)
  timeout 10 "${emulator[@]}" "$bin" "$plugin" >"$bin.out" || { echo "$(basename "$p") failed:"; cat "$bin.out"; exit 1; }
  echo "$(basename "$p"): $(head -c 300 "$p" | sed -n '1p') ok"
done
echo "guide programs: ${#programs[@]} built and run against $plugin"
