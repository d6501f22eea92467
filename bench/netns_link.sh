#!/usr/bin/env bash
# Sets up and tears down a shaped link between two network namespaces for benchmarks:
#
#   ns A (10.77.0.1) a0 ==veth== ma  ns M  mb ==veth== b0 (10.77.0.2) ns B
#                                 |        |
#                     tun "tab" (A->B)  tun "tba" (B->A)   <- tun_delay_line, DELAY ms each way
#
# a0 and b0 send through a tbf qdisc (RATE), so each direction is shaped once at its sender;
# M forwards everything that comes in from a veth into the TUN of its direction (policy
# routing), the delay line writes it back after the delay, and M's main table sends it on to
# the other veth. The addresses exist only inside these namespaces; M has none at all.
#
#   netns_link.sh up      create the namespaces, link and delay line (undone again on failure)
#   netns_link.sh down    remove them; safe to run when nothing (or only part) is there
#   netns_link.sh check   up, ping and iperf3 across the link, down
#
# Settings (environment): PV_LINK_PREFIX (namespace prefix, default "pvbench"),
# PV_LINK_DELAY_MS (10), PV_LINK_SPIN_US (the delay line spins this long before each packet is
# due instead of sleeping, 300), PV_LINK_PIN (1: each direction's thread on a CPU of its own, 0),
# PV_LINK_RATE (100mbit), PV_LINK_BURST (tbf burst, 64kb),
# PV_LINK_LIMIT (tbf queue, 512kb), PV_DELAY_LINE (the delay line program; default
# $PATHVANE_BUILD/bench/tun_delay_line, PATHVANE_BUILD defaulting to build/).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
prefix="${PV_LINK_PREFIX:-pvbench}"
delay_ms="${PV_LINK_DELAY_MS:-10}"
spin_us="${PV_LINK_SPIN_US:-300}"
pin_flag=(); [ "${PV_LINK_PIN:-0}" = 1 ] && pin_flag=(--pin)
rate="${PV_LINK_RATE:-100mbit}"
burst="${PV_LINK_BURST:-64kb}"
limit="${PV_LINK_LIMIT:-512kb}"
delay_line="${PV_DELAY_LINE:-${PATHVANE_BUILD:-$root/build}/bench/tun_delay_line}"

NS_A="$prefix-a"
NS_M="$prefix-m"
NS_B="$prefix-b"
ADDR_A=10.77.0.1
ADDR_B=10.77.0.2
state="/run/$prefix-link"

say() { echo "netns_link: $*" >&2; }

link_down() {
  # The delay line first: while it runs inside M, M (and its TUNs) outlive "ip netns del".
  if [ -f "$state/delay_line.pid" ]; then
    local pid
    pid="$(cat "$state/delay_line.pid")"
    # Only if that pid is still our delay line, not a later process that took its number.
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = tun_delay_line ]; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    # Its counters (written when it stops) show drops and write errors, if any.
    tail -n +2 "$state/delay_line.log" | sed 's/^/netns_link: delay line /' >&2 || true
  fi
  local ns pid
  for ns in "$NS_A" "$NS_B" "$NS_M"; do
    if [ -e "/run/netns/$ns" ]; then
      # Anything still running in our namespaces was started by a benchmark in them.
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
  rm -rf "$state"
}

mac_of() { ip -n "$1" -o link show dev "$2" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p'; }

in_ns() { local ns="$1"; shift; ip netns exec "$ns" "$@"; }

link_up() {
  [ "$(id -u)" -eq 0 ] || { say "needs root (namespaces, TUN devices, tc)"; return 1; }
  [ -x "$delay_line" ] || { say "no delay line at $delay_line (build target tun_delay_line, or set PV_DELAY_LINE)"; return 1; }
  for ns in "$NS_A" "$NS_M" "$NS_B"; do
    if [ -e "/run/netns/$ns" ]; then say "namespace $ns exists already; run '$0 down' first"; return 1; fi
  done
  trap 'say "setup failed, cleaning up"; link_down' ERR
  mkdir -p "$state"

  for ns in "$NS_A" "$NS_M" "$NS_B"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    in_ns "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 2>/dev/null || true
  done
  ip link add a0 netns "$NS_A" type veth peer name ma netns "$NS_M"
  ip link add b0 netns "$NS_B" type veth peer name mb netns "$NS_M"

  # M forwards without checking sources: packets written back by the delay line arrive on a
  # TUN although their source lies behind a veth.
  in_ns "$NS_M" sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 \
    net.ipv4.conf.default.rp_filter=0 net.ipv4.conf.all.send_redirects=0 \
    net.ipv4.conf.default.send_redirects=0

  ip netns exec "$NS_M" setsid "$delay_line" --delay-ms "$delay_ms" --spin-us "$spin_us" "${pin_flag[@]}" tab tba \
    </dev/null >"$state/delay_line.log" 2>&1 &
  # The delay line is the only process in M.
  local pid=""
  for _ in $(seq 50); do
    grep -q '^ready' "$state/delay_line.log" 2>/dev/null && pid="$(ip netns pids "$NS_M")" && break
    sleep 0.1
  done
  [ -n "$pid" ] || { say "delay line did not start: $(cat "$state/delay_line.log")"; false; }
  echo "$pid" >"$state/delay_line.pid"

  local mac_a mac_b mac_ma mac_mb
  mac_a="$(mac_of "$NS_A" a0)"; mac_ma="$(mac_of "$NS_M" ma)"
  mac_b="$(mac_of "$NS_B" b0)"; mac_mb="$(mac_of "$NS_M" mb)"
  for dev in ma mb tab tba; do
    ip -n "$NS_M" link set dev "$dev" up
    in_ns "$NS_M" sysctl -qw "net.ipv4.conf.$dev.rp_filter=0"
  done
  # Static neighbours everywhere: M has no addresses to answer or send ARP with.
  ip -n "$NS_M" route add "$ADDR_A/32" dev ma
  ip -n "$NS_M" route add "$ADDR_B/32" dev mb
  ip -n "$NS_M" neigh replace "$ADDR_A" lladdr "$mac_a" dev ma nud permanent
  ip -n "$NS_M" neigh replace "$ADDR_B" lladdr "$mac_b" dev mb nud permanent
  ip -n "$NS_M" route add default dev tab table 100
  ip -n "$NS_M" route add default dev tba table 200
  ip -n "$NS_M" rule add iif ma table 100 pref 100
  ip -n "$NS_M" rule add iif mb table 200 pref 200

  ip -n "$NS_A" addr add "$ADDR_A/24" dev a0
  ip -n "$NS_A" link set dev a0 up
  ip -n "$NS_A" neigh replace "$ADDR_B" lladdr "$mac_ma" dev a0 nud permanent
  ip -n "$NS_B" addr add "$ADDR_B/24" dev b0
  ip -n "$NS_B" link set dev b0 up
  ip -n "$NS_B" neigh replace "$ADDR_A" lladdr "$mac_mb" dev b0 nud permanent
  tc -n "$NS_A" qdisc add dev a0 root tbf rate "$rate" burst "$burst" limit "$limit"
  tc -n "$NS_B" qdisc add dev b0 root tbf rate "$rate" burst "$burst" limit "$limit"

  if ! ip netns exec "$NS_A" ping -q -c 1 -W 2 "$ADDR_B" >/dev/null; then
    say "no echo across the link"; false
  fi
  trap - ERR
  say "up: $NS_A ($ADDR_A) <-> $NS_B ($ADDR_B), $rate, ${delay_ms} ms each way (tbf burst $burst limit $limit)"
}

# Validates the link with the reference tools: RTT by ping, throughput by one iperf3 stream.
link_check() {
  link_up
  trap link_down EXIT
  ip netns exec "$NS_A" ping -q -c 10 -i 0.2 "$ADDR_B" | tail -2
  ip netns exec "$NS_B" iperf3 -s -1 -B "$ADDR_B" >/dev/null 2>&1 &
  local server=$!
  sleep 0.5
  ip netns exec "$NS_A" iperf3 -c "$ADDR_B" -t "${PV_CHECK_SECONDS:-10}" -f m | grep -E 'sender|receiver'
  wait "$server" || true
}

case "${1:-}" in
  up) link_up ;;
  down) link_down ;;
  check) link_check ;;
  *) echo "usage: $0 up|down|check" >&2; exit 2 ;;
esac
