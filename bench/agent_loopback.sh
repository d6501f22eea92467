#!/usr/bin/env bash
# Throughput of the agent's speed test on loopback next to the reference tools of the same run:
# one iperf3 stream, curl fetching the same test data stream, and openssl's AES-256-GCM on one
# core (the cipher the TLS connection uses), with the ratios of the agent to each.
#
#   bench/agent_loopback.sh            (PATHVANE_BUILD=build-bench, PV_SECONDS=5 to change)
set -euo pipefail
source "$(dirname "$0")/agent_common.sh"

seconds="${PV_SECONDS:-5}"
port_a="${PV_PORT_A:-18441}"
port_b="${PV_PORT_B:-18442}"
port_iperf="${PV_PORT_IPERF:-18443}"

agent_start fetcher "$port_a"
agent_start sender "$port_b"

cpu_fetcher="$(cpu_seconds "${agent_pid[fetcher]}")"
cpu_sender="$(cpu_seconds "${agent_pid[sender]}")"
record="$(speed_test fetcher sender "${agent_base[sender]}" "$seconds")"
# CPU per second of test: 1.00 is one core busy all the time, the limit of one TLS stream.
cpu_fetcher="$(calc "($(cpu_seconds "${agent_pid[fetcher]}") - $cpu_fetcher) / $seconds" 2)"
cpu_sender="$(calc "($(cpu_seconds "${agent_pid[sender]}") - $cpu_sender) / $seconds" 2)"
agent_bps="$(item "$record" Throughput)"
[ -n "$agent_bps" ] || die "speed test gave no throughput: $record"

iperf3 -s -1 -B 127.0.0.1 -p "$port_iperf" >/dev/null 2>&1 &
iperf_server=$!
bench_pids+=("$iperf_server")
sleep 0.5
iperf_bps="$(iperf3 -c 127.0.0.1 -p "$port_iperf" -t "$seconds" -J | jq '.end.sum_received.bits_per_second')"
wait "$iperf_server" || true

# speed_download is bytes per second over the whole transfer, as the agent counts it.
curl_Bps="$(curl -sk -o /dev/null -w '%{speed_download}' -H "Authorization: Bearer ${agent_token[sender]}" \
  "${agent_base[sender]}/rest/v1/testdata?seconds=$seconds")"
curl_bps="$(calc "$curl_Bps * 8" 0)"

openssl_Bps="$(openssl speed -evp aes-256-gcm -bytes 16384 -seconds 3 -mr 2>/dev/null | awk -F: '/^\+F:/ {print $4}')"
openssl_bps="$(calc "$openssl_Bps * 8" 0)"

echo "loopback, ${seconds} s each, $(nproc) cores"
printf '%-34s %10s Mbit/s\n' "agent speed test (Throughput)" "$(mbit "$agent_bps")"
printf '%-34s %10s ms, Data Size %s KB, status %s\n' "agent speed test RTT" "$(item "$record" RTT)" \
  "$(item "$record" 'Data Size')" "$(jq -r '[.Data[].status] | unique | join(",")' <<<"$record")"
printf '%-34s %10s cores fetching, %s cores sending\n' "agent CPU during the test" "$cpu_fetcher" "$cpu_sender"
printf '%-34s %10s Mbit/s\n' "iperf3, one stream" "$(mbit "$iperf_bps")"
printf '%-34s %10s Mbit/s\n' "curl, same test data stream" "$(mbit "$curl_bps")"
printf '%-34s %10s Mbit/s\n' "openssl aes-256-gcm 16 KB, 1 core" "$(mbit "$openssl_bps")"
printf 'ratio agent/iperf3  %s\n' "$(calc "$agent_bps / $iperf_bps")"
printf 'ratio agent/curl    %s\n' "$(calc "$agent_bps / $curl_bps")"
printf 'ratio agent/openssl %s\n' "$(calc "$agent_bps / $openssl_bps")"
