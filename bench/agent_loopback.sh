#!/usr/bin/env bash
# Throughput of the agent's speed test on loopback beside the reference tools, in interleaved
# rounds: the agent-to-agent speed test, curl reading the same test data stream, nginx over
# HTTPS (the frame's TLS settings) read by curl, one iperf3 stream, and openssl's AES-256-GCM on
# one core. Prints the medians in bytes per second, each as a ratio to iperf3, and the CPU cost
# in ns per byte of the fetching and the sending agent.
#
#   bench/agent_loopback.sh     PATHVANE_BUILD=build-bench, PV_SECONDS=5, PV_ROUNDS=5;
#                               PV_AGENT_BEFORE=old/pathvane-agent[:older/pathvane-agent...] adds a
#                               pair of agents of each of those builds to every round, and the
#                               ratio of this build to each
set -euo pipefail
source "$(dirname "$0")/agent_common.sh"

seconds="${PV_SECONDS:-5}"
rounds="${PV_ROUNDS:-5}"
IFS=: read -r -a before_bins <<<"${PV_AGENT_BEFORE:-}"

agent_start fetcher "$(free_port)"
agent_start sender "$(free_port)"
for i in "${!before_bins[@]}"; do
  PV_AGENT_COPY="${before_bins[$i]}" agent_start "fetcher$i" "$(free_port)"
  PV_AGENT_COPY="${before_bins[$i]}" agent_start "sender$i" "$(free_port)"
done
nginx_start
port_iperf="$(free_port)"

declare -A fig  # fig[name]="value value ..." per round

# agent_round FETCHER SENDER KEY: one speed test; adds bytes per second and the CPU ns per byte
# of each side to fig[KEY], fig[KEY_cpu_fetch], fig[KEY_cpu_send], and that of each side's busiest
# thread to fig[KEY_top_fetch], fig[KEY_top_send].
agent_round() {
  local f="$1" s="$2" key="$3" cf cs record bytes bps side samplers=()
  cf="$(cpu_seconds "${agent_pid[$f]}")"
  cs="$(cpu_seconds "${agent_pid[$s]}")"
  for side in "$f" "$s"; do
    thread_ticks "${agent_pid[$side]}" >"$work/threads.$side.before"
    : >"$work/threads.$side"
    threads_sample "${agent_pid[$side]}" "$work/threads.$side" &
    samplers+=("$!")
    pids+=("$!")
  done
  record="$(speed_test "$f" "$s" "${agent_base[$s]}" "$seconds")"
  kill "${samplers[@]}"
  wait "${samplers[@]}" 2>/dev/null || true
  bps="$(item "$record" Throughput)"
  [ -n "$bps" ] || die "speed test gave no throughput: $record"
  bytes="$(calc "$(item "$record" 'Data Size') * 1024" 0)"
  fig[$key]+="$(calc "$bps / 8" 0) "
  fig[${key}_cpu_fetch]+="$(calc "($(cpu_seconds "${agent_pid[$f]}") - $cf) * 1e9 / $bytes" 3) "
  fig[${key}_cpu_send]+="$(calc "($(cpu_seconds "${agent_pid[$s]}") - $cs) * 1e9 / $bytes" 3) "
  fig[${key}_top_fetch]+="$(busiest_thread_ns "$work/threads.$f.before" "$work/threads.$f" "$bytes") "
  fig[${key}_top_send]+="$(busiest_thread_ns "$work/threads.$s.before" "$work/threads.$s" "$bytes") "
  fig[${key}_status]+="$(jq -r '[.Data[].status] | unique | join(",")' <<<"$record") "
}

for round in $(seq "$rounds"); do
  agent_round fetcher sender agent
  for i in "${!before_bins[@]}"; do agent_round "fetcher$i" "sender$i" "before$i"; done

  # speed_download is bytes per second over the whole transfer, as the agent counts it.
  fig[curl]+="$(curl -sk --noproxy '*' -o /dev/null -w '%{speed_download}' \
    -H "Authorization: Bearer ${agent_token[sender]}" "${agent_base[sender]}/rest/v1/testdata?seconds=$seconds") "
  if [ -n "$nginx_url" ]; then
    fig[nginx]+="$(curl -sk --noproxy '*' -o /dev/null --max-time "$seconds" -w '%{speed_download}' "$nginx_url" || true) "
  fi

  iperf3 -s -1 -B 127.0.0.1 -p "$port_iperf" >/dev/null 2>&1 &
  iperf_server=$!
  pids+=("$iperf_server")
  sleep 0.5
  fig[iperf]+="$(iperf3 -c 127.0.0.1 -p "$port_iperf" -t "$seconds" -J | jq '.end.sum_received.bits_per_second / 8') "
  wait "$iperf_server" || true

  fig[openssl]+="$(openssl speed -evp aes-256-gcm -bytes 16384 -seconds 2 -mr 2>/dev/null | awk -F: '/^\+F:/ {print $4}') "
  echo "round $round of $rounds done" >&2
done

med() { median_of ${fig[$1]:-}; }
iperf="$(med iperf)"
line() {  # line LABEL KEY
  [ -n "${fig[$2]:-}" ] || return 0
  local m
  m="$(med "$2")"
  printf '%-40s %8s MB/s  %6s x iperf3   rounds: %s\n' "$1" "$(calc "$m / 1e6" 0)" "$(calc "$m / $iperf" 3)" \
    "$(for v in ${fig[$2]}; do printf '%s ' "$(calc "$v / 1e6" 0)"; done)"
}
echo "loopback, ${seconds} s each, medians of $rounds interleaved rounds, $(nproc) cores"
line "agent speed test" agent
for i in "${!before_bins[@]}"; do line "agent speed test, before$i" "before$i"; done
line "curl reading the agent's stream" curl
line "nginx HTTPS (same TLS settings) by curl" nginx
line "iperf3, one stream" iperf
line "openssl aes-256-gcm 16 KB, 1 core" openssl
for key in agent $(for i in "${!before_bins[@]}"; do echo "before$i"; done); do
  [ -n "${fig[$key]:-}" ] || continue
  printf '%-40s fetcher %s ns/B (busiest thread %s), sender %s ns/B (busiest thread %s)   (item status: %s)\n' \
    "CPU per byte, $key" "$(med "${key}_cpu_fetch")" "$(med "${key}_top_fetch")" "$(med "${key}_cpu_send")" \
    "$(med "${key}_top_send")" "$(tr ' ' '\n' <<<"${fig[${key}_status]}" | sort -u | xargs)"
done
for i in "${!before_bins[@]}"; do
  printf 'ratio agent / before%s (%s): %s (per round: %s)\n' "$i" "${before_bins[$i]}" \
    "$(calc "$(med agent) / $(med "before$i")" 3)" \
    "$(paste -d/ <(tr ' ' '\n' <<<"${fig[agent]}") <(tr ' ' '\n' <<<"${fig[before$i]}") | grep -v '^/$' |
      while read -r r; do printf '%s ' "$(calc "$r" 2)"; done)"
done
[ -n "${fig[nginx]:-}" ] && printf 'ratio agent / nginx+curl: %s\n' "$(calc "$(med agent) / $(med nginx)" 3)"
exit 0
