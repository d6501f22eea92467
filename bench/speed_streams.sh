#!/usr/bin/env bash
# Parallel streams and CPU figures of the speed test on loopback, in interleaved rounds: a test of
# PV_STREAMS streams next to iperf3 with as many (-P), one stream next to one iperf3 stream, and
# what the agents say of their CPU: the CPU-bound flag, each side's busiest thread as a share of
# a core, and the CPU per byte of both ends together (the agents' own process figures; iperf3's
# from its cpu_utilization_percent of both ends).
#
#   bench/speed_streams.sh     PATHVANE_BUILD=build-bench, PV_SECONDS=5, PV_ROUNDS=5, PV_STREAMS=4
set -euo pipefail
source "$(dirname "$0")/agent_common.sh"

seconds="${PV_SECONDS:-5}"
rounds="${PV_ROUNDS:-5}"
streams="${PV_STREAMS:-4}"
command -v iperf3 >/dev/null || die "iperf3 missing: run scripts/install-deps.sh"

agent_start fetcher "$(free_port)"
agent_start sender "$(free_port)"
port_iperf="$(free_port)"

declare -A fig  # fig[name]="value value ..." per round

# agent_round KEY STREAMS: one speed test; its bytes per second, both ends' CPU ns per byte, each
# side's busiest thread in percent of a core and its CPU-bound side.
agent_round() {
  local key="$1" n="$2" record bytes
  record="$(speed_test fetcher sender "${agent_base[sender]}" "$seconds" "$n")"
  [ "$(jq -r '.streams' <<<"$record")" = "$n" ] || die "no stream figures: $record"
  bytes="$(jq '[.stream_bytes[]] | add' <<<"$record")"
  fig[$key]+="$(calc "$(item "$record" Throughput) / 8" 0) "
  fig[${key}_nspb]+="$(jq -r --arg b "$bytes" '(.fetch_process_us + .send_process_us) * 1000 / ($b | tonumber)' <<<"$record") "
  fig[${key}_fetch_top]+="$(jq -r '.fetch_thread_us * 100 / .fetch_wall_us' <<<"$record") "
  fig[${key}_send_top]+="$(jq -r 'if .send_thread_us == null then "none" else .send_thread_us * 100 / .send_wall_us end' <<<"$record") "
  fig[${key}_bound]+="$(jq -r 'if .cpu_bound then .cpu_bound_side else "no" end' <<<"$record") "
}

# iperf_round KEY PARALLEL: one iperf3 test; bytes per second and both ends' CPU ns per byte.
iperf_round() {
  local key="$1" p="$2" server report
  iperf3 -s -1 -B 127.0.0.1 -p "$port_iperf" >/dev/null 2>&1 &
  server=$!
  pids+=("$server")
  sleep 0.5
  report="$(iperf3 -c 127.0.0.1 -p "$port_iperf" -t "$seconds" -P "$p" -J)"
  wait "$server" || true
  fig[$key]+="$(jq '.end.sum_received.bits_per_second / 8' <<<"$report") "
  fig[${key}_nspb]+="$(jq '(.end.cpu_utilization_percent.host_total + .end.cpu_utilization_percent.remote_total) / 100
    * .end.sum_received.seconds * 1e9 / .end.sum_received.bytes' <<<"$report") "
}

for round in $(seq "$rounds"); do
  agent_round agentN "$streams"
  iperf_round iperfN "$streams"
  agent_round agent1 1
  iperf_round iperf1 1
  echo "round $round of $rounds done (load average $(cut -d' ' -f1 /proc/loadavg))" >&2
done

med() { median_of ${fig[$1]:-}; }
each() { for v in ${fig[$1]}; do printf '%s ' "$(calc "$v${2:-}" "${3:-0}")"; done; }
echo "loopback, ${seconds} s each, medians of $rounds interleaved rounds, $(nproc) cores, load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-32s %8s MB/s   rounds: %s\n' "agent, $streams streams" "$(calc "$(med agentN) / 1e6" 0)" "$(each agentN " / 1e6")"
printf '%-32s %8s MB/s   rounds: %s\n' "iperf3 -P $streams" "$(calc "$(med iperfN) / 1e6" 0)" "$(each iperfN " / 1e6")"
printf '%-32s %8s MB/s   rounds: %s\n' "agent, 1 stream" "$(calc "$(med agent1) / 1e6" 0)" "$(each agent1 " / 1e6")"
printf '%-32s %8s MB/s   rounds: %s\n' "iperf3, 1 stream" "$(calc "$(med iperf1) / 1e6" 0)" "$(each iperf1 " / 1e6")"
printf 'agent %s streams / iperf3 -P %s: %s (per round: %s)\n' "$streams" "$streams" "$(calc "$(med agentN) / $(med iperfN)" 3)" \
  "$(paste -d/ <(tr ' ' '\n' <<<"${fig[agentN]}") <(tr ' ' '\n' <<<"${fig[iperfN]}") | grep -v '^/$' |
    while read -r r; do printf '%s ' "$(calc "$r" 2)"; done)"
printf 'agent 1 stream / iperf3 1 stream: %s\n' "$(calc "$(med agent1) / $(med iperf1)" 3)"
for key in agentN agent1; do
  printf 'CPU-bound, %s: %s   busiest thread %% of a core: fetching %s, sending %s\n' "$key" "${fig[${key}_bound]}" \
    "$(each "${key}_fetch_top" "" 0)" "$(for v in ${fig[${key}_send_top]}; do [ "$v" = none ] && printf 'none ' || printf '%s ' "$(calc "$v" 0)"; done)"
done
printf 'CPU per byte, both ends: agent %s streams %s ns/B, iperf3 -P %s %s ns/B, agent 1 stream %s ns/B, iperf3 1 stream %s ns/B\n' \
  "$streams" "$(calc "$(med agentN_nspb)" 3)" "$streams" "$(calc "$(med iperfN_nspb)" 3)" "$(calc "$(med agent1_nspb)" 3)" \
  "$(calc "$(med iperf1_nspb)" 3)"
exit 0
