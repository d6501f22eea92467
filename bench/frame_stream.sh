#!/usr/bin/env bash
# Measures the HTTPS frame's streaming rate (TLS 1.3 and TLS 1.2) beside a single core's
# AES-256-GCM rate from `openssl speed`, and prints their ratio.
#   bench/frame_stream.sh [seconds]      (BUILD_DIR selects the build folder, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${BUILD_DIR:-build}"
seconds="${1:-5}"
if [ ! -f "$dir/CMakeCache.txt" ]; then cmake -S . -B "$dir" >/dev/null; fi
cmake --build "$dir" -j "$(nproc)" --target frame_stream_bench >/dev/null
bin="$dir/bench/frame_stream_bench"

# One core, 16 KiB blocks (the size of a full TLS record); figures are in 1000s of bytes/s.
aes_k=$(openssl speed -seconds 3 -bytes 16384 -evp aes-256-gcm 2>/dev/null | awk '/^(AES-256-GCM|aes-256-gcm)/ {v=$NF} END {print v}')
aes=$(awk -v k="${aes_k%k}" 'BEGIN {printf "%.0f", k * 1000}')
echo "openssl speed -evp aes-256-gcm (1 core, 16384-byte blocks): $(awk -v b="$aes" 'BEGIN {printf "%.1f MB/s", b / 1e6}')"

for mode in tls13 tls12; do
  echo "--- frame stream, $mode, ${seconds}s"
  out=$("$bin" "$seconds" "$mode" 2>/dev/null)
  echo "$out" | grep -v '^bytes_per_second='
  rate=$(echo "$out" | sed -n 's/^bytes_per_second=//p')
  awk -v r="$rate" -v a="$aes" 'BEGIN {printf "ratio to one core of AES-256-GCM: %.2f\n", r / a}'
done
