#!/usr/bin/env bash
# Measures the HTTPS frame's streaming rate (TLS 1.3 and TLS 1.2) beside a single core's
# AES-256-GCM rate from `openssl speed` and beside nginx serving a large file over HTTPS on
# 127.0.0.1 with the same TLS settings, read by the same libcurl client; prints the ratios.
#   bench/frame_stream.sh [seconds] [runs]   (BUILD_DIR selects the build folder, default build;
#                                             FRAME_BENCH another frame_stream_bench to compare)
# nginx comes from `scripts/install-deps.sh --bench`; without it only the openssl ratio is shown.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${BUILD_DIR:-build}"
seconds="${1:-5}"
runs="${2:-3}"
if [ ! -f "$dir/CMakeCache.txt" ]; then cmake -S . -B "$dir" >/dev/null; fi
cmake --build "$dir" -j "$(nproc)" --target frame_stream_bench >/dev/null
bin="${FRAME_BENCH:-$dir/bench/frame_stream_bench}"

source scripts/lib/shell_helpers.sh
scratch_folder frame-stream

# One core, 16 KiB blocks (the size of a full TLS record); figures are in 1000s of bytes/s.
aes_k=$(openssl speed -seconds 3 -bytes 16384 -evp aes-256-gcm 2>/dev/null | awk '/^(AES-256-GCM|aes-256-gcm)/ {v=$NF} END {print v}')
aes=$(awk -v k="${aes_k%k}" 'BEGIN {printf "%.0f", k * 1000}')
echo "openssl speed -evp aes-256-gcm (1 core, 16384-byte blocks): $(awk -v b="$aes" 'BEGIN {printf "%.1f MB/s", b / 1e6}')"

# nginx on a free loopback port, the reference server of the same TLS settings.
source bench/nginx_https.sh
nginx_https_start "$work/nginx" "$(free_port)"
[ -z "$nginx_pid" ] || pids+=("$nginx_pid")

rate_of() { sed -n 's/^bytes_per_second=//p'; }

for mode in tls13 tls12; do
  ours=() ref=()
  for ((i = 0; i < runs; i++)); do
    out=$("$bin" "$seconds" "$mode" 2>/dev/null)
    ours+=("$(echo "$out" | rate_of)")
    [ "$i" -eq 0 ] && tls=$(echo "$out" | sed -n 's/^tls: //p')
    if [ -n "$nginx_url" ]; then
      out=$("$bin" "$seconds" "$mode" --url "$nginx_url" 2>/dev/null)
      ref+=("$(echo "$out" | rate_of)")
    fi
  done
  m=$(printf '%s\n' "${ours[@]}" | median)
  echo "--- frame stream, $mode ($tls), ${seconds}s, median of $runs"
  echo "frame: $(printf '%s\n' "${ours[@]}" | awk '{printf "%.0f ", $1 / 1e6}')MB/s -> median $(awk -v r="$m" 'BEGIN {printf "%.1f", r / 1e6}') MB/s"
  awk -v r="$m" -v a="$aes" 'BEGIN {printf "ratio to one core of AES-256-GCM: %.2f\n", r / a}'
  if [ -n "$nginx_url" ]; then
    n=$(printf '%s\n' "${ref[@]}" | median)
    echo "nginx: $(printf '%s\n' "${ref[@]}" | awk '{printf "%.0f ", $1 / 1e6}')MB/s -> median $(awk -v r="$n" 'BEGIN {printf "%.1f", r / 1e6}') MB/s"
    awk -v r="$m" -v n="$n" -v a="$aes" 'BEGIN {printf "ratio to nginx: %.2f (nginx to AES-256-GCM: %.2f)\n", r / n, n / a}'
  fi
done
