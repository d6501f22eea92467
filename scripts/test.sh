#!/usr/bin/env bash
# Builds and runs every test, once normally and once under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the fuzz targets for a short time each; the Debian packages are
# built and checked from the normal build.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
# The Windows agent, cross-built; its unit tests run under Wine, and the Linux build's end-to-end
# tests run once more against it (CTest names wine.*).
scripts/build-windows.sh build-windows
(cd build-windows && ctest --output-on-failure -j "$jobs")
scripts/build.sh build -DPATHVANE_WINDOWS_AGENT="$PWD/build-windows/agent/pathvane-agent.exe"
(cd build && ctest --output-on-failure -j "$jobs")
scripts/package_test.sh build
scripts/build.sh build-asan -DPATHVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs")
# The fuzz targets, each for a short time over its seed corpus (clang-14, libFuzzer).
scripts/fuzz.sh "${PV_FUZZ_SECONDS:-10}"
