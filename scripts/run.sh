#!/usr/bin/env bash
# Sets up, builds and starts Casewarden.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCASEWARDEN_TESTS=OFF
cmake --build build --target casewarden
exec build/src/casewarden "$@"
