#!/usr/bin/env bash
# The Windows agent under Wine through rounds of mixed load, counting the rounds it does not live
# through: each round sends at once 1,000 "/info" requests on fresh connections (64 at a time), 9
# pings of 127.0.0.1, and a speed test each way between it and a Linux agent. After a round the
# agent must still run and answer "/info" within 5 s; one that does not is a death (Wine's crash
# handler is ended with it), and a fresh agent takes its place for the next round.
#
#   bench/windows_stability.sh   (PV_ROUNDS=20, PV_INFO=1000, PV_PINGS=9, PV_SECONDS=2,
#                                 PV_ROUND_LIMIT=120;
#                                 PV_WINDOWS_AGENT=build-windows/agent/pathvane-agent.exe,
#                                 PATHVANE_BUILD=build for the Linux agent)
set -euo pipefail
source "$(dirname "$0")/agent_common.sh"
source "$(dirname "$0")/windows_common.sh"

rounds="${PV_ROUNDS:-20}"
infos="${PV_INFO:-1000}"
pings="${PV_PINGS:-9}"
seconds="${PV_SECONDS:-2}"
round_limit="${PV_ROUND_LIMIT:-120}"  # seconds; the load still running then is ended
linux_bin="$agent_bin"

agent_start linux "$(free_port)"
windows_count=0
start_windows() {
  windows_count=$((windows_count + 1))
  windows="windows-$windows_count"
  agent_bin="$wine_agent" agent_start "$windows" "$(free_port)"
}
start_windows

# info_load NAME COUNT: COUNT requests for "/info", each on a connection of its own; prints how
# many were answered 200.
info_load() {
  local list="$work/info-urls" i
  : >"$list"
  for ((i = 0; i < $2; i++)); do printf 'url = "%s/info"\noutput = "/dev/null"\n' "${agent_base[$1]}" >>"$list"; done
  curl -sk -Z --parallel-max 64 --max-time 60 -H 'Connection: close' -w '%{http_code}\n' -K "$list" 2>/dev/null |
    grep -c '^200$' || true
}

# pings NAME COUNT: COUNT pings of 127.0.0.1 at once; prints how many were answered "up".
ping_load() {
  local i
  for ((i = 0; i < $2; i++)); do rest "$1" POST /rest/v1/ping '{"hostname":"127.0.0.1"}' & done | grep -o '"status":"up"' | wc -l
}

# count FILE: the number a load wrote, 0 for one that was ended before it wrote any.
count() {
  local n
  n="$(cat "$1" 2>/dev/null || true)"
  echo "${n:-0}"
}

# speed_status FILE: the statuses of a speed test's items ("success"), or "none" without a result.
speed_status() {
  local s
  s="$(jq -r '[.Data[]?.status] | unique | join(",")' "$1" 2>/dev/null || true)"
  echo "${s:-none}"
}

# alive NAME: the agent's process runs and answers "/info" within 5 s.
alive() {
  kill -0 "${agent_pid[$1]}" 2>/dev/null && curl -sk -o /dev/null --max-time 5 "${agent_base[$1]}/info"
}

echo "Windows agent $windows_exe under $(wine --version), Linux agent $linux_bin; $rounds rounds of" \
  "$infos /info, $pings pings, speed tests of ${seconds} s each way"
deaths=0
for round in $(seq "$rounds"); do
  started=$SECONDS
  load=()
  info_load "$windows" "$infos" >"$work/info.out" &
  load+=($!)
  ping_load "$windows" "$pings" >"$work/ping.out" &
  load+=($!)
  speed_test "$windows" linux "${agent_base[linux]}" "$seconds" >"$work/speed-in.out" 2>/dev/null &
  load+=($!)
  speed_test linux "$windows" "${agent_base[$windows]}" "$seconds" >"$work/speed-out.out" 2>/dev/null &
  load+=($!)
  # The agents are jobs of this shell too: wait for the load alone, and for at most a round's
  # limit, since a hung agent (Wine's crash handler holds it) would keep curl waiting for long.
  while [ "$SECONDS" -lt $((started + round_limit)) ]; do
    running=0
    for pid in "${load[@]}"; do kill -0 "$pid" 2>/dev/null && running=1; done
    ((running)) || break
    sleep 0.5
  done
  for pid in "${load[@]}"; do pkill -P "$pid" 2>/dev/null || true; kill "$pid" 2>/dev/null || true; done
  wait "${load[@]}" 2>/dev/null || true
  status="lived"
  if ! alive "$windows"; then
    status="DIED"
    deaths=$((deaths + 1))
    kill -KILL "${agent_pid[$windows]}" 2>/dev/null || true
    # Wine starts its crash handler for a Windows program that faults; it holds the dead agent.
    for pid in $(pgrep -x winedbg; pgrep -f '^winedbg --auto'); do
      [ "$(tr '\0' ' ' <"/proc/$pid/environ" 2>/dev/null | grep -o "WINEPREFIX=$wine_prefix ")" ] && kill "$pid" 2>/dev/null
    done
  fi
  printf 'round %2d: %4s/%s /info answered, %s/%s pings up, speed in %s, out %s, %3d s: %s\n' "$round" \
    "$(count "$work/info.out")" "$infos" "$(count "$work/ping.out")" "$pings" \
    "$(speed_status "$work/speed-in.out")" "$(speed_status "$work/speed-out.out")" \
    "$((SECONDS - started))" "$status"
  [ "$status" = lived ] || { [ "$round" -lt "$rounds" ] && start_windows; }
done
echo "deaths: $deaths in $rounds rounds"
