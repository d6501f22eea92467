#!/usr/bin/env bash
# Builds the fuzz targets with clang-14 under libFuzzer, ASan and UBSan (build-fuzz/) and runs
# each for SECONDS (default 10) over a copy of its seed corpus in fuzz/corpus/; prints each
# target's executions and coverage. Exits non-zero when a target finds a fault.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
scripts/install-deps.sh
if [ ! -f build-fuzz/CMakeCache.txt ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DPATHVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
targets=()
for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"
source scripts/lib/shell_helpers.sh
scratch_folder fuzz
failed=0
for t in "${targets[@]}"; do
  cp -r "fuzz/corpus/$t" "$work/$t"
  if ! UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 build-fuzz/fuzz/"$t" -max_total_time="$seconds" \
      -print_final_stats=1 -artifact_prefix="$work/$t-" "$work/$t" >"$work/$t.log" 2>&1; then
    failed=1
    echo "$t: FAULT FOUND"; grep -A30 -m1 "ERROR\|runtime error\|property failed" "$work/$t.log" || tail -30 "$work/$t.log"
    continue
  fi
  execs="$(awk '/stat::number_of_executed_units/ {print $NF}' "$work/$t.log")"
  cov="$(grep -o 'cov: [0-9]*' "$work/$t.log" | tail -1)"
  ft="$(grep -o 'ft: [0-9]*' "$work/$t.log" | tail -1)"
  printf '%-22s %10s executions in %ss, %s, %s\n' "$t" "$execs" "$seconds" "$cov" "$ft"
done
exit "$failed"
