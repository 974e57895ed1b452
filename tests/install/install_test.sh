#!/usr/bin/env bash
# install_test.sh <build dir> <source dir> <scratch dir>
# Installs into a scratch prefix, then builds the documented example host
# against the installed package twice (find_package, pkg-config) and runs
# both against the installed plug-in.
# A cross build passes, in the environment, the C compiler (INSTALL_TEST_CC),
# its toolchain file (INSTALL_TEST_TOOLCHAIN) and the emulator the hosts run
# under (INSTALL_TEST_EMULATOR, words separated by spaces).
set -euo pipefail
build=$1 src=$2 work=$3
cc=${INSTALL_TEST_CC:-cc}
toolchain=()
[ -n "${INSTALL_TEST_TOOLCHAIN:-}" ] && toolchain=(-DCMAKE_TOOLCHAIN_FILE="$INSTALL_TEST_TOOLCHAIN")
read -r -a emulator <<<"${INSTALL_TEST_EMULATOR:-}"
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
so=$(find "$prefix/lib" -path '*/pkt-sm/libpkt_sm.so')
test -f "$so"
test -f "$prefix/lib/libpkt_sm.a"
test -f "$prefix/include/pkt_sm/sm/sm_agent.h"
test ! -e "$prefix/include/pkt_sm/sm/pkt_sm/enc/pkt_plain_layout.h"
# The programs, where this build has them (the packages test runs them).
for p in ric/pkt-sm-ric agent/pkt-sm-agent; do
  [ ! -x "$build/tools/$p" ] || test -x "$prefix/bin/${p#*/}"
done

example=$src/docs/examples/minimal_host.c

# 1. CMake package.
cmake -S "$src/tests/install/host" -B "$work/cmake-host" -G Ninja "${toolchain[@]}" \
  -DCMAKE_PREFIX_PATH="$prefix" -DEXAMPLE_SOURCE="$example" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
"${emulator[@]}" "$work/cmake-host/minimal_host" "$so"

# 2. pkg-config.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
plugin=$(pkg-config --variable=plugin pkt_sm)
[ "$(realpath "$plugin")" = "$(realpath "$so")" ]
"$cc" -std=c11 -Wall -Wextra -Werror $(pkg-config --cflags pkt_sm) "$example" -o "$work/pc-host" $(pkg-config --libs pkt_sm)
"${emulator[@]}" "$work/pc-host" "$plugin"
echo "install test: both hosts ran against $so"
