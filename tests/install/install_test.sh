#!/bin/sh
# Installs the build into a temporary prefix, then builds hosts against it as their developers
# would: the tiny host and the example field host with find_package, the field host again with
# pkg-config alone (after moving the prefix: nothing in it may name where it was installed), and
# runs them, the field host against the installed receiver simulator.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
source=$2
work=$(mktemp -d)
sim_pid=
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/first" >/dev/null
mv "$work/first" "$work/prefix"
prefix=$work/prefix
for program in kvora-host kvora-sim kvora-dump kvora-replay kvora-regsvr kvora-export; do
  test -x "$prefix/bin/$program"
  test -s "$prefix/share/man/man1/$program.1"
done
test -f "$prefix/share/applications/kvora.desktop"
# kvora-export finds its GIS module in the moved prefix, from where it is itself.
"$prefix/bin/kvora-export" track "$source/tests/data/rinex/sirf-raw.pgl" -o "$work/track.csv" \
  >/dev/null
test -s "$work/track.csv"
test -f "$prefix/lib/pkgconfig/kvora.pc"
if grep -q "$work/first" "$prefix/lib/pkgconfig/kvora.pc"; then
  echo "kvora.pc names the prefix it was installed to" >&2
  exit 1
fi
export KVORA_REGISTRY="$work/classes.reg" KVORA_DATA_DIR="$work/data"

cmake -S "$source/tests/install/tiny_host" -B "$work/tiny" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/tiny" >/dev/null
"$work/tiny/tiny_host" "$prefix/lib/libComKVORAax.so" > "$work/out"
test "$(cat "$work/out")" = 1201

cmake -S "$source/examples/field_host" -B "$work/example" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/example" >/dev/null
# The platform layer is shared: the program is told where the prefix's libraries are.
c++ -o "$work/field_host_pc" "$source/examples/field_host/field_host.cpp" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs kvora) \
  -Wl,-rpath,"$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --variable=libdir kvora)"

for host in "$work/example/field_host" "$work/field_host_pc"; do
  rm -f "$work/gps"
  "$prefix/bin/kvora-sim" sirf --link "$work/gps" --duration 30 >/dev/null 2>&1 &
  sim_pid=$!
  tries=0
  while [ ! -e "$work/gps" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || { echo "the simulator did not start" >&2; exit 1; }
    sleep 0.1
  done
  "$host" "$prefix/lib/libComKVORAax.so" "$work/gps" 4 > "$work/out"
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
  grep -q "^control version 1201$" "$work/out"
  grep -q "^receiver accepted$" "$work/out"
  grep -q "^fix -22\.8" "$work/out"
done
echo "installed kvora builds and runs its hosts, with find_package and with pkg-config"
