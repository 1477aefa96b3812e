#!/bin/sh
# Installs the build into a temporary prefix, builds the tiny host against it and runs it.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -x "$work/prefix/bin/kvora-host"
test -f "$work/prefix/share/applications/kvora.desktop"
test -f "$work/prefix/lib/pkgconfig/kvora.pc"
cmake -S "$source/tests/install/tiny_host" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
KVORA_REGISTRY="$work/classes.reg" KVORA_DATA_DIR="$work/data" \
  "$work/build/tiny_host" "$work/prefix/lib/libComKVORAax.so" > "$work/out"
test "$(cat "$work/out")" = 1201
echo "installed kvora builds and runs a host"
