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
# The window needs a graphical session; without one the build is still made, for later.
no_display() { [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; }
if no_display; then
  echo "run.sh: note: no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set); building anyway" >&2
fi
scripts/install-deps.sh
# A build folder made before keeps its own generator.
generator=()
[ -f build/CMakeCache.txt ] || generator=(-G Ninja)
cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCASEWARDEN_TESTS=OFF "${settings[@]}"
cmake --build build --parallel "$(nproc)" --target casewarden
if no_display; then
  echo "run.sh: the build is ready in build/ (build/src/casewarden), but its window needs a graphical session" \
    "(DISPLAY or WAYLAND_DISPLAY); start it again from one" >&2
fi
exec build/src/casewarden "$@"
