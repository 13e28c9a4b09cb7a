#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build (with the real-window tests under Xvfb),
# a Release build of the program with its non-window tests, a build whose tests run under
# AddressSanitizer and UndefinedBehaviorSanitizer, then short fuzzing runs (CASEWARDEN_FUZZ_SECONDS
# each, 20 by default). Every build treats warnings as errors. Needs no root once the packages are
# installed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)

# ctest, then the reason of every test it skipped (ctest shows only that it did).
run_ctest() {
  local status=0
  ctest --test-dir "$@" || status=$?
  scripts/lib/skip-reasons.sh "$1"
  return "$status"
}

echo "== normal build"
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCASEWARDEN_WERROR=ON -DCASEWARDEN_BENCHMARKS=ON
cmake --build build-test -j "$jobs"
run_ctest build-test --output-on-failure -j "$jobs"

# What a packager builds; the window tests ran above.
echo "== Release build"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCASEWARDEN_WERROR=ON
cmake --build build-release -j "$jobs"
run_ctest build-release --output-on-failure -j "$jobs" --label-exclude gtk

echo "== sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCASEWARDEN_WERROR=ON -DCASEWARDEN_SANITIZE=ON \
  -DCASEWARDEN_GTK=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build-asan --output-on-failure -j "$jobs"

if [ -f fuzz/CMakeLists.txt ]; then
  echo "== fuzzing (bounded)"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCASEWARDEN_WERROR=ON \
    -DCASEWARDEN_FUZZ=ON -DCASEWARDEN_GTK=OFF -DCASEWARDEN_TESTS=OFF
  cmake --build build-fuzz -j "$jobs" --target fuzzers
  scripts/fuzz.sh build-fuzz "${CASEWARDEN_FUZZ_SECONDS:-20}"
fi
