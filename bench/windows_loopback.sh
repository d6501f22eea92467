#!/usr/bin/env bash
# The speed test on loopback between two Windows agents under Wine, next to two Linux agents in
# the same run, with the CPU each side used.
#
#   bench/windows_loopback.sh    (PATHVANE_BUILD=build-bench for the Linux agent,
#                                 PV_WINDOWS_AGENT=build-windows/agent/pathvane-agent.exe,
#                                 PV_SECONDS=5, PV_ROUNDS=3)
set -euo pipefail
source "$(dirname "$0")/agent_common.sh"

seconds="${PV_SECONDS:-5}"
rounds="${PV_ROUNDS:-3}"
source "$(dirname "$0")/windows_common.sh"

# The Wine server of this prefix does the socket work of its Windows programs; its CPU counts too.
# It is found by its working folder, which Wine names after the prefix's device and inode.
wineserver_pid() {
  local dir pid
  dir="$(printf 'server-%x-%x' "$(stat -c %d "$wine_prefix")" "$(stat -c %i "$wine_prefix")")"
  for pid in $(pgrep -x wineserver64) $(pgrep -x wineserver); do
    [ "$(basename "$(readlink "/proc/$pid/cwd" 2>/dev/null)")" = "$dir" ] && { echo "$pid"; return; }
  done
}

# pair LABEL: a speed test per round between two agents of agent_bin; prints one line per round.
pair() {
  local label="$1" f="$1-fetcher" s="$1-sender" round
  agent_start "$f" "$(free_port)"
  agent_start "$s" "$(free_port)"
  local server=""
  [ "$label" = windows ] && server="$(wineserver_pid)"
  for round in $(seq "$rounds"); do
    local cf cs cw=0 record extra=""
    cf="$(cpu_seconds "${agent_pid[$f]}")" cs="$(cpu_seconds "${agent_pid[$s]}")"
    [ -n "$server" ] && cw="$(cpu_seconds "$server")"
    record="$(speed_test "$f" "$s" "${agent_base[$s]}" "$seconds")"
    cf="$(calc "($(cpu_seconds "${agent_pid[$f]}") - $cf) / $seconds" 2)"
    cs="$(calc "($(cpu_seconds "${agent_pid[$s]}") - $cs) / $seconds" 2)"
    [ -n "$server" ] && extra=", $(calc "($(cpu_seconds "$server") - $cw) / $seconds" 2) Wine server"
    printf '%-8s round %s %10s Mbit/s  RTT %4s ms  %s  CPU %s cores fetching, %s sending%s\n' "$label" "$round" \
      "$(mbit "$(item "$record" Throughput)")" "$(item "$record" RTT)" \
      "$(jq -r '[.Data[].status] | unique | join(",")' <<<"$record")" "$cf" "$cs" "$extra"
  done
}

echo "loopback speed test, ${seconds} s each, $(nproc) cores, $(wine --version 2>/dev/null)"
pair linux
agent_bin="$wine_agent"
pair windows
