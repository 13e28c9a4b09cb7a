#!/usr/bin/env bash
# URL parsing over the web platform's URL test data and origin pattern matching (bench/bench_url.cpp),
# each beside what it is held against in the same run: libcurl's URL parser on the same inputs and
# a floor of its own.
# Usage: scripts/bench-url.sh [BUILD_DIR]   (default: build-bench, configured here if needed, as
# scripts/bench-verify.sh does)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=${1:-$root/build-bench}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCASEWARDEN_BENCHMARKS=ON \
    -DCASEWARDEN_TESTS=OFF -DCASEWARDEN_GTK=OFF >/dev/null
fi
log="${TMPDIR:-/tmp}/casewarden-bench-url-build.log"
cmake --build "$build" --target bench_url >"$log" || { cat "$log" >&2; exit 1; }
exec "$build/bench/bench_url"
