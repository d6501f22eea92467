#!/usr/bin/env bash
# The agent's tests over a shaped link (netns_link.sh: 100 Mbit/s tbf, 10 ms each way) next to
# the reference tools over the same link: the speed test against one iperf3 stream in the same
# direction and for the same time, the ping and connect tests against iputils ping.
#
#   bench/agent_shaped_link.sh   (as root; PATHVANE_BUILD=build-bench, PV_SECONDS=10, PV_PINGS=10)
set -euo pipefail
source "$(dirname "$0")/agent_common.sh"

seconds="${PV_SECONDS:-10}"
pings="${PV_PINGS:-10}"
port=8443
link="$bench_dir/netns_link.sh"
ns_a="${PV_LINK_PREFIX:-pvbench}-a"
ns_b="${PV_LINK_PREFIX:-pvbench}-b"
addr_b=10.77.0.2

# Agents first (they run inside the namespaces), then the link itself.
trap 'scratch_cleanup; "$link" down' EXIT
"$link" up

agent_start a "$port" "$ns_a"
agent_start b "$port" "$ns_b"

# Speed: a fetches from b, so the data flows b -> a; iperf3 -R has the server (in b) send too.
record="$(speed_test a b "https://$addr_b:$port" "$seconds")"
agent_bps="$(item "$record" Throughput)"
[ -n "$agent_bps" ] || die "speed test gave no throughput: $record"

ip netns exec "$ns_b" iperf3 -s -1 -B "$addr_b" >/dev/null 2>&1 &
iperf_server=$!
pids+=("$iperf_server")
sleep 0.5
iperf_json="$(ip netns exec "$ns_a" iperf3 -c "$addr_b" -R -t "$seconds" -J)"
wait "$iperf_server" || true
iperf_bps="$(jq '.end.sum_received.bits_per_second' <<<"$iperf_json")"

# The speed test's RTT runs to the answer's headers (TCP and TLS handshakes, request); curl
# timing the same request is its reference.
curl_total=0
for _ in $(seq 3); do
  t="$(ip netns exec "$ns_a" curl -sk -o /dev/null -w '%{time_starttransfer}' \
    -H "Authorization: Bearer ${agent_token[b]}" "https://$addr_b:$port/rest/v1/testdata?seconds=0")"
  curl_total="$(calc "$curl_total + $t * 1000")"
done
curl_headers_ms="$(calc "$curl_total / 3" 1)"

# Ping and connect: the same number of probes from a to b as iputils ping sends.
ping_total=0
ping_min=""
for _ in $(seq "$pings"); do
  answer="$(rest a POST /rest/v1/ping "{\"hostname\":\"$addr_b\"}")"
  value="$(item "$answer" RTT)"
  [ -n "$value" ] || die "agent ping gave no RTT: $answer"
  ms="$(ping_ms "$value")"
  ping_total="$(calc "$ping_total + $ms")"
  if [ -z "$ping_min" ] || awk "BEGIN { exit !($ms < $ping_min) }"; then ping_min="$ms"; fi
done
agent_ping_avg="$(calc "$ping_total / $pings")"

connect_total=0
for _ in $(seq "$pings"); do
  answer="$(rest a POST /rest/v1/connect "{\"hostname\":\"$addr_b\",\"port\":\"$port\"}")"
  value="$(item "$answer" RTT)"
  [ -n "$value" ] || die "agent connect gave no time: $answer"
  connect_total=$((connect_total + value))
done
agent_connect_avg="$(calc "$connect_total / $pings")"

# iputils: "rtt min/avg/max/mdev = 20.2/20.3/20.4/0.05 ms"
read -r ref_min ref_avg < <(ip netns exec "$ns_a" ping -q -c "$pings" -i 0.2 "$addr_b" |
  awk -F'[/ =]+' '/^rtt/ {print $6, $7}')

echo "shaped link $ns_a -> $ns_b: ${PV_LINK_RATE:-100mbit} tbf, ${PV_LINK_DELAY_MS:-10} ms each way; speed ${seconds} s, ${pings} probes"
printf '%-30s %10s Mbit/s   iperf3 -R one stream %s Mbit/s   diff %s%%\n' "agent speed Throughput" \
  "$(mbit "$agent_bps")" "$(mbit "$iperf_bps")" "$(pct "$agent_bps" "$iperf_bps")"
speed_rtt="$(item "$record" RTT)"
printf '%-30s %10s ms       curl to headers %s ms   diff %s%%   (%s ping RTTs)\n' \
  "agent speed RTT (to headers)" "$speed_rtt" "$curl_headers_ms" "$(pct "$speed_rtt" "$curl_headers_ms")" \
  "$(calc "$speed_rtt / $ref_avg" 1)"
printf '%-30s %10s ms       iputils ping avg %s ms   diff %s%%\n' "agent ping avg" \
  "$agent_ping_avg" "$ref_avg" "$(pct "$agent_ping_avg" "$ref_avg")"
printf '%-30s %10s ms       iputils ping min %s ms   diff %s%%\n' "agent ping min" \
  "$ping_min" "$ref_min" "$(pct "$ping_min" "$ref_min")"
printf '%-30s %10s ms       iputils ping avg %s ms   diff %s%% (whole ms, truncated)\n' \
  "agent connect avg" "$agent_connect_avg" "$ref_avg" "$(pct "$agent_connect_avg" "$ref_avg")"
printf 'speed test Data Size %s KB, item status %s\n' "$(item "$record" 'Data Size')" \
  "$(jq -r '[.Data[].status] | unique | join(",")' <<<"$record")"
