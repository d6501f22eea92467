#!/usr/bin/env bash
# The administrator's login during a flood of wrong passwords, and the time of a wrong password
# for a known and an unknown name, for one or more server builds in turn: each real `pathvane`
# runs in a folder of its own with the shipped pages, on 127.0.0.1 and a free port, and
# `login_flood` measures it (see bench/login_flood.cpp). Needs no root.
#
#   bench/login_flood.sh PATHVANE...
#
# Settings: PV_CLIENTS (128) flooding clients; PV_FLOOD one (all from one address, default) or
# many; PV_PAUSE_MS (0) each client's pause after an answer.
set -euo pipefail
bench_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo_root="$(dirname "$bench_dir")"
source "$repo_root/scripts/lib/shell_helpers.sh"
scratch_folder login-flood

die() { echo "$(basename "$0"): $*" >&2; exit 1; }
[ "$#" -ge 1 ] || die "usage: bench/login_flood.sh PATHVANE..."
command -v curl >/dev/null || die "curl missing: run scripts/install-deps.sh"
build="$(cd "$repo_root" && realpath -m "${PATHVANE_BUILD:-build}")"
tool="$build/bench/login_flood"
[ -x "$tool" ] || die "no $tool: build target login_flood into $build"
password="flood-bench-$(openssl rand -hex 8)"

n=0
for bin in "$@"; do
  n=$((n + 1))
  [ -x "$bin" ] || die "no server at $bin"
  dir="$work/server$n"
  mkdir -p "$dir"
  cp "$bin" "$dir/pathvane"
  cp -r "$repo_root/pages" "$dir/pages"
  port="$(free_port)"
  (cd "$dir" && PATHVANE_ADMIN_PASSWORD="$password" exec ./pathvane -port "$port" >stdout.log 2>stderr.log) &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 300); do curl -ksf "https://127.0.0.1:$port/info" >/dev/null 2>&1 && break; sleep 0.1; done
  curl -ksf "https://127.0.0.1:$port/info" >/dev/null || die "$bin did not start: $(tail -3 "$dir/stderr.log")"
  echo "== $bin"
  "$tool" "https://127.0.0.1:$port" "$password" "${PV_CLIENTS:-128}" "${PV_FLOOD:-one}" "${PV_PAUSE_MS:-0}"
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
done
