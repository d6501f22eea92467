#!/usr/bin/env bash
# Whether the speed test's CPU-bound flag tells a starved CPU from a slow network: one-stream
# tests on loopback (the CPU is the limit) and over the shaped link (netns_link.sh, 100 Mbit/s:
# the network is the limit), each on an idle machine and with a busy loop at nice 0 on every core.
# Per test: the flag, and each side's busiest thread in percent of a core with its voluntary and
# involuntary context switches, and the time its socket thread waited for the socket, in percent
# of the test.
#
#   bench/cpu_bound_check.sh   (as root; PATHVANE_BUILD=build-bench, PV_SECONDS=5, PV_ROUNDS=2,
#                               PV_LINK_PREFIX=pvcpu)
set -euo pipefail
source "$(dirname "$0")/agent_common.sh"

seconds="${PV_SECONDS:-5}"
rounds="${PV_ROUNDS:-2}"
link="$bench_dir/netns_link.sh"
export PV_LINK_PREFIX="${PV_LINK_PREFIX:-pvcpu}"  # apart from the other link benchmarks' namespaces
ns_a="$PV_LINK_PREFIX-a"
ns_b="$PV_LINK_PREFIX-b"
addr_b=10.77.0.2
hogs=()

stop_hogs() {
  local p
  for p in "${hogs[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${hogs[@]}"; do wait "$p" 2>/dev/null || true; done
  hogs=()
}
# One busy loop per core, at the agents' own priority, for at most the given seconds.
start_hogs() {
  local i
  for i in $(seq "$(nproc)"); do
    timeout "$1" bash -c 'while :; do :; done' &
    hogs+=("$!")
  done
}

trap 'stop_hogs; scratch_cleanup; "$link" down' EXIT
"$link" up

agent_start lf "$(free_port)"
agent_start ls "$(free_port)"
agent_start a 8443 "$ns_a"
agent_start b 8443 "$ns_b"

# report LABEL RECORD: one line for one test.
report() {
  jq -r --arg l "$1" '
    def pct(t; w): if t == null then "-" else (t * 100 / w | floor | tostring) end;
    "\($l): \(((.stream_bps | add) / 1e6) | floor) Mbit/s, CPU-bound \(if .cpu_bound then .cpu_bound_side else "no" end); " +
    "fetching \(pct(.fetch_thread_us; .fetch_wall_us)) % of a core, switches \(.fetch_thread_voluntary) voluntary " +
    "\(.fetch_thread_involuntary) involuntary, socket wait \(pct(.fetch_socket_wait_us; .fetch_wall_us)) %; " +
    "sending \(pct(.send_thread_us; .send_wall_us)) %, \(.send_thread_voluntary) voluntary " +
    "\(.send_thread_involuntary) involuntary, socket wait \(pct(.send_socket_wait_us; .send_wall_us)) %"' <<<"$2"
}

echo "1-stream speed tests of ${seconds} s, $(nproc) cores; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$rounds"); do
  for load in idle hog; do
    [ "$load" = hog ] && start_hogs $((seconds * 2 + 20))
    sleep 1
    la="$(cut -d' ' -f1 /proc/loadavg)"
    report "round $round, loopback, $load (load $la)" "$(speed_test lf ls "${agent_base[ls]}" "$seconds" 1)"
    report "round $round, shaped link, $load (load $la)" "$(speed_test a b "https://$addr_b:8443" "$seconds" 1)"
    stop_hogs
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit 0
