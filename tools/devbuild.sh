#!/usr/bin/env bash
# Quick developer build of some modules into a private staging folder, without pip.
#   tools/devbuild.sh konst source          -> prints the folder to put on PYTHONPATH
#   SAN=1 tools/devbuild.sh konst           -> the same with ASan + UBSan
# Run tests with:  PYTHONPATH=$(tools/devbuild.sh konst) python -m pytest tests/test_konst.py
# (with SAN=1 also: LD_PRELOAD=$(g++ -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mods="$*"
[ -n "$mods" ] || { echo "usage: $0 MODULE..." >&2; exit 2; }
tag=$(echo "$mods" | tr ' ' '-')${SAN:+-san}-$(printf %s "$here" | cksum | cut -d" " -f1)
build=/tmp/ondrix-build-$tag
stage=/tmp/ondrix-dev-$tag
san=OFF; [ -n "${SAN:-}" ] && san=ON
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DONDRIX_MODULES="$(echo "$mods" | tr ' ' ';')" -DONDRIX_SANITIZE=$san \
  -DPython_EXECUTABLE="$(command -v python3)" >"$build.log" 2>&1 || { cat "$build.log" >&2; exit 1; }
cmake --build "$build" >>"$build.log" 2>&1 || { grep -E 'error|warning' "$build.log" >&2 || cat "$build.log" >&2; exit 1; }
grep -E 'warning' "$build.log" >&2 || true
rm -rf "$stage"; mkdir -p "$stage/ondrix"
cp "$here"/package/ondrix/* "$stage/ondrix/"
cp "$build"/*.so "$stage/ondrix/"
echo "$stage"
