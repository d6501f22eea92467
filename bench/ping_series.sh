#!/usr/bin/env bash
# The agent's ping series next to iputils ping in the same round, over the shaped link
# (netns_link.sh: 10 ms each way) with random loss of echo replies added in the sending
# namespace (nftables, since this kernel has no netem): loss, mean RTT and mean deviation of
# both, the 95 % confidence interval of the drop rate, and the agent's resident memory while
# the series runs against its memory when idle, and the load average; the delay line's lateness
# and the pingers' send paths follow as the link goes down.
#
#   bench/ping_series.sh   (as root; PATHVANE_BUILD=build-bench, PV_PINGS=1000, PV_INTERVAL=0.2,
#                           PV_LOSS_PERMILLE=20)
set -euo pipefail
source "$(dirname "$0")/agent_common.sh"

pings="${PV_PINGS:-1000}"
interval="${PV_INTERVAL:-0.2}"
permille="${PV_LOSS_PERMILLE:-20}"
port=8443
link="$bench_dir/netns_link.sh"
ns_a="${PV_LINK_PREFIX:-pvbench}-a"
addr_b=10.77.0.2
command -v nft >/dev/null || die "nft missing: run scripts/install-deps.sh"

trap 'scratch_cleanup; "$link" down' EXIT
"$link" up
# Every echo reply that reaches A is dropped with the same probability, for both pingers.
ip netns exec "$ns_a" nft "add table ip pvloss; add chain ip pvloss in { type filter hook input priority 0; };
  add rule ip pvloss in icmp type echo-reply numgen random mod 1000 < $permille drop"

agent_start a "$port" "$ns_a"
pid="${agent_pid[a]}"
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
rest a POST /rest/v1/ping "{\"hostname\":\"$addr_b\"}" >/dev/null  # warm: the first request's allocations
sleep 1
rss_idle="$(rss_kb "$pid")"

limit="$(calc "($pings - 1) * $interval + 120" 0)"
load_start="$(cut -d' ' -f1-3 /proc/loadavg)"
started="$(date +%s.%N)"
in_agent_ns a curl -sSk --max-time "$limit" -H "Authorization: Bearer ${agent_token[a]}" \
  -H 'Content-Type: application/json' \
  --data "{\"hostname\":\"$addr_b\",\"count\":$pings,\"interval\":$interval}" \
  "${agent_base[a]}/rest/v1/ping" >"$work/series.json" 2>"$work/series.err" &
series_pid=$!
pids+=("$series_pid")
ip netns exec "$ns_a" ping -q -c "$pings" -i "$interval" "$addr_b" >"$work/iputils.txt" &
iputils_pid=$!
pids+=("$iputils_pid")

rss_peak="$rss_idle"
while kill -0 "$series_pid" 2>/dev/null; do
  r="$(rss_kb "$pid")"
  [ "$r" -gt "$rss_peak" ] && rss_peak="$r"
  sleep 0.5
done
wait "$series_pid" ||
  die "the series call failed: $(cat "$work/series.err" "$work/series.json"); agent: $(tail -3 "${agent_dir[a]}/stderr.log")"
took="$(calc "$(date +%s.%N) - $started" 1)"
load_end="$(cut -d' ' -f1-3 /proc/loadavg)"
wait "$iputils_pid" || true  # iputils exits 1 when a reply was lost

series="$(cat "$work/series.json")"
agent_loss="$(jq -r '.loss' <<<"$series")"
agent_avg="$(jq -r '.avg' <<<"$series")"
agent_mdev="$(jq -r '.mdev' <<<"$series")"
[ "$agent_avg" != null ] || die "the series got no reply: $series"
# iputils: "1000 packets transmitted, 981 received, 1.9% packet loss, ..." and
# "rtt min/avg/max/mdev = 20.2/20.3/20.4/0.05 ms"
ref_loss="$(sed -n 's/.* \([0-9.]*\)% packet loss.*/\1/p' "$work/iputils.txt")"
read -r ref_avg ref_mdev < <(awk -F'[/ =]+' '/^rtt/ {print $7, $9}' "$work/iputils.txt")
p="$(calc "$permille / 1000" 4)"
half="$(calc "196 * sqrt($p * (1 - $p) / $pings)" 3)"

echo "shaped link $ns_a -> ${PV_LINK_PREFIX:-pvbench}-b, ${PV_LINK_DELAY_MS:-10} ms each way; $pings pings every $interval s;" \
  "echo replies dropped at random, $(calc "$permille / 10" 1) %: 95 % interval of the loss $(calc "$p * 100 - $half" 2) to $(calc "$p * 100 + $half" 2) %"
printf '%-12s %10s %10s %10s   clock %s\n' "" "loss %" "avg ms" "mdev ms" "$(jq -r '.clock' <<<"$series")"
printf '%-12s %10s %10s %10s\n' "agent" "$agent_loss" "$agent_avg" "$agent_mdev"
printf '%-12s %10s %10s %10s\n' "iputils" "$ref_loss" "$ref_avg" "$ref_mdev"
printf '%-12s %10s %10s %10s\n' "difference" "$(calc "$agent_loss - $ref_loss" 3)" \
  "$(calc "$agent_avg - $ref_avg" 3)" "$(calc "$agent_mdev - $ref_mdev" 3)"
printf 'series call took %s s (%s s due); iputils: %s\n' "$took" "$(calc "($pings - 1) * $interval" 1)" \
  "$(grep -o 'time [0-9]*ms' "$work/iputils.txt")"
printf 'load average (1, 5, 15 min): %s at the start, %s at the end\n' "$load_start" "$load_end"
printf 'agent VmRSS: idle %s KB, peak during the series %s KB, %s KB over idle\n' \
  "$rss_idle" "$rss_peak" "$((rss_peak - rss_idle))"
