#!/usr/bin/env bash
# Builds and runs every test, once normally and once under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
# The Windows agent, cross-built; its unit tests run under Wine, and the Linux build's end-to-end
# tests run once more against it (CTest names wine.*).
scripts/build-windows.sh build-windows
(cd build-windows && ctest --output-on-failure -j "$jobs")
scripts/build.sh build -DPATHVANE_WINDOWS_AGENT="$PWD/build-windows/agent/pathvane-agent.exe"
(cd build && ctest --output-on-failure -j "$jobs")
scripts/build.sh build-asan -DPATHVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs")
