#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/ (or $1 with extra CMake flags).
#   scripts/build.sh                 normal build in build/
#   scripts/build.sh build-asan -DPATHVANE_SANITIZE=ON
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
dir="${1:-build}"
shift || true
cmake -S . -B "$dir" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
