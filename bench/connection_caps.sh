#!/usr/bin/env bash
# The server under many connections at its default caps, for two builds side by side: 2,000 idle
# kept-alive connections (PV_IDLE), then 2,000 header hogs, each sending a request header of
# 1 MiB and never ending it (PV_HOGS), each load for 20 s (PV_SECONDS) against a fresh server,
# while a new connection asks "/info" every half second. Prints, per build and load, the /info
# times, the server's peak threads, descriptors and VmRSS, and how many idle connections it held.
#
#   bench/connection_caps.sh [BEFORE_PATHVANE] [AFTER_PATHVANE]
#
# Defaults: $PATHVANE_BUILD/server/pathvane (build-bench/) for both; the load program is
# $PATHVANE_BUILD/bench/connection_load. PV_AFTER_FLAGS are given to the second build only
# (e.g. "-max-connections-per-address 0"); PV_ONLY=after skips the first. Needs no root; the client side raises its own open-file
# limit, so run it where the hard limit allows 20,000.
set -euo pipefail
bench_dir="$(cd "$(dirname "$0")" && pwd)"
repo_root="$(dirname "$bench_dir")"
source "$repo_root/scripts/lib/shell_helpers.sh"
scratch_folder caps
build="${PATHVANE_BUILD:-$repo_root/build-bench}"
before="${1:-$build/server/pathvane}"
after="${2:-$build/server/pathvane}"
load="$build/bench/connection_load"
for f in "$before" "$after" "$load"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }; done
ulimit -n 20000

# run_server LABEL BINARY IDLE HOGS [FLAGS...]: a fresh server in a folder of its own under one load.
run_server() {
  local label="$1" bin="$2" idle="$3" hogs="$4" dir="$work/$1-$3-$4" port
  shift 4
  mkdir -p "$dir"
  cp "$bin" "$dir/pathvane"
  cp -r "$repo_root/pages" "$dir/pages"
  port=$(free_port)
  (cd "$dir" && PATHVANE_CRYPT_KEY=$(openssl rand -hex 32) PATHVANE_SESSION_KEY=$(openssl rand -hex 16) \
    PATHVANE_ADMIN_PASSWORD="$(openssl rand -hex 8)" exec ./pathvane -port "$port" "$@" >stdout.log 2>stderr.log) &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 300); do curl -sk -o /dev/null --max-time 1 "https://127.0.0.1:$port/info" && break; sleep 0.1; done
  echo "=== $label: $idle idle, $hogs header hogs ($bin $*)"
  "$load" "$port" "$pid" "$idle" 0 "${PV_SECONDS:-20}" "$hogs"
  echo "log lines of the limits: $(grep -c 'http: ' "$dir/stderr.log" || true) (first: $(grep -m1 -E 'caps|budget' "$dir/stderr.log" | cut -c21- || true))"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

for label in ${PV_ONLY:-before after}; do
  bin=$before
  flags=()
  if [ "$label" = after ]; then
    bin=$after
    read -r -a flags <<<"${PV_AFTER_FLAGS:-}"
  fi
  run_server "$label" "$bin" "${PV_IDLE:-2000}" 0 "${flags[@]}"
  run_server "$label" "$bin" 0 "${PV_HOGS:-2000}" "${flags[@]}"
done
