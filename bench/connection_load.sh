#!/usr/bin/env bash
# One agent under many connections: 5,000 idle and 1,000 trickling TLS connections (PV_IDLE,
# PV_TRICKLING) for 30 s (PV_SECONDS) while fresh "/info" requests are timed, with the agent's
# threads, descriptors and VmRSS before, during and after; then a burst of 1,400 connections that
# come and go (PV_BURST) and the memory after it. The agent starts with the usual soft open-file
# limit of 1024 (PV_NOFILE_SOFT; hard 20000, PV_NOFILE_HARD) so that raising it shows.
#
#   bench/connection_load.sh   (PATHVANE_BUILD=build-bench; builds connection_load there)
set -euo pipefail
source "$(dirname "$0")/agent_common.sh"

# The load program from this build (PV_LOAD to take another, e.g. when measuring an older agent).
build="$(dirname "$(dirname "$agent_bin")")"
load="${PV_LOAD:-$build/bench/connection_load}"
[ -n "${PV_LOAD:-}" ] || cmake --build "$build" --target connection_load >/dev/null
port="${PV_PORT:-$(free_port)}"
hard="${PV_NOFILE_HARD:-20000}"
ulimit -n "$hard"  # the client side holds as many descriptors as the agent

dir="$work/agent"
mkdir -p "$dir"
cp "$agent_bin" "$dir/pathvane-agent"
(cd "$dir" && PATHVANE_CRYPT_KEY="$(openssl rand -hex 32)" PATHVANE_RESTUSER_PASSWORD="$(openssl rand -hex 8)" \
  exec prlimit --nofile="${PV_NOFILE_SOFT:-1024}":"$hard" ./pathvane-agent -port "$port" >"$dir/stdout.log" 2>"$dir/stderr.log") &
pid=$!
pids+=("$pid")
for _ in $(seq 100); do
  curl -sk -o /dev/null --max-time 1 "https://127.0.0.1:$port/info" && break
  sleep 0.1
done
echo "agent $agent_bin, port $port, soft open-file limit at start ${PV_NOFILE_SOFT:-1024}"
"$load" "$port" "$pid" "${PV_IDLE:-5000}" "${PV_TRICKLING:-1000}" "${PV_SECONDS:-30}"
echo "--- burst: ${PV_BURST:-1400} connections come and go"
"$load" "$port" "$pid" "${PV_BURST:-1400}" 0 1
echo "accept errors logged: $(grep -c 'Accept error' "$dir/stderr.log" || true)"
