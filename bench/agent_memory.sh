#!/usr/bin/env bash
# Resident memory (VmRSS) of one agent after start, while it holds 100 idle TLS connections that
# completed their handshake (tls_hold), and after those have closed again.
#
#   bench/agent_memory.sh   (PATHVANE_BUILD=build-bench; PV_CONNECTIONS=100)
set -euo pipefail
source "$(dirname "$0")/agent_common.sh"

connections="${PV_CONNECTIONS:-100}"
port="${PV_PORT:-$(free_port)}"
hold="${PV_TLS_HOLD:-$(dirname "$agent_bin")/../bench/tls_hold}"
[ -x "$hold" ] || die "no tls_hold at $hold (build target tls_hold, or set PV_TLS_HOLD)"

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
established() { ss -Htn state established "( sport = :$port )" | wc -l; }

agent_start agent "$port"
pid="${agent_pid[agent]}"
sleep 1
rss_start="$(rss_kb "$pid")"
threads_start="$(threads "$pid")"

"$hold" 127.0.0.1 "$port" "$connections" >"$work/hold.out" 2>"$work/hold.err" &
hold_pid=$!
pids+=("$hold_pid")
for _ in $(seq 300); do grep -q '^open' "$work/hold.out" && break; sleep 0.1; done
opened="$(awk '/^open/ {print $2}' "$work/hold.out")"
[ -n "$opened" ] || die "tls_hold did not finish its handshakes: $(tail -3 "$work/hold.err")"
sleep 1  # let the agent finish its side of the last handshakes
rss_held="$(rss_kb "$pid")"
threads_held="$(threads "$pid")"
est="$(established)"

kill -TERM "$hold_pid"
wait "$hold_pid" || true
sleep 2
rss_after="$(rss_kb "$pid")"

echo "agent VmRSS, port $port"
printf '%-40s %8s KB  (%s threads)\n' "after start" "$rss_start" "$threads_start"
printf '%-40s %8s KB  (%s threads, %s established on the agent port)\n' \
  "with $opened idle TLS connections" "$rss_held" "$threads_held" "$est"
printf '%-40s %8s KB\n' "after they closed" "$rss_after"
printf 'per connection: %s KB\n' "$(calc "($rss_held - $rss_start) / ($opened > 0 ? $opened : 1)" 1)"
