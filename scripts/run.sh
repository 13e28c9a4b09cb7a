#!/usr/bin/env bash
# Sets up, builds and starts Casewarden, in a graphical session.
# Usage: scripts/run.sh [-DNAME=VALUE ...] [ARGUMENT ...]
# Leading -D arguments go to CMake (deployment settings such as
# -DCASEWARDEN_SERVICE_ORIGIN=https://zaken.example.nl; they stay in build/ until changed), the
# rest to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
settings=()
while [ $# -gt 0 ] && [[ $1 == -D* ]]; do
  settings+=("$1")
  shift
done
scripts/install-deps.sh
# A build folder made before keeps its own generator.
generator=()
[ -f build/CMakeCache.txt ] || generator=(-G Ninja)
cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCASEWARDEN_TESTS=OFF "${settings[@]}"
cmake --build build --parallel "$(nproc)" --target casewarden
exec build/src/casewarden "$@"
