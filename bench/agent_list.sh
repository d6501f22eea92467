#!/usr/bin/env bash
# The agent list page with many agents: half of them real pathvane-agent processes, half silent
# listeners that accept and never answer. Prints the time the page takes (each listing probes
# every agent), and the server's peak resident memory and thread count while it answers.
#   bench/agent_list.sh [agents] [runs]      (default 50 agents, 3 runs; PATHVANE_BUILD selects
#                                             the build folder, default build/)
set -euo pipefail
source "$(dirname "$0")/agent_common.sh"
total="${1:-50}"
runs="${2:-3}"
real=$((total / 2))
silent=$((total - real))
build="${PATHVANE_BUILD:-$repo_root/build}"
server_bin="$build/server/pathvane"
listener_bin="$build/bench/silent_listener"
[ -x "$server_bin" ] && [ -x "$listener_bin" ] || die "build the targets pathvane and silent_listener into $build"

echo "starting $real agents and $silent silent listeners"
declare -a real_ports
for i in $(seq "$real"); do
  port=$(free_port)
  agent_start "a$i" "$port"
  real_ports+=("$port")
done
"$listener_bin" "$silent" >"$work/silent_ports" &
pids+=("$!")
for _ in $(seq 50); do [ -s "$work/silent_ports" ] && break; sleep 0.1; done
read -r -a silent_ports <"$work/silent_ports"

# The registry, alternating real and silent agents; clear tokens are sealed at the server's start.
entries=()
id=1
for i in $(seq 0 $((total - 1))); do
  if [ $((i % 2)) -eq 0 ] && [ "${#real_ports[@]}" -gt $((i / 2)) ]; then
    port="${real_ports[$((i / 2))]}"
    token="${agent_token[a$((i / 2 + 1))]}"
  else
    port="${silent_ports[$((i / 2))]}"
    token="silent-agent-token"
  fi
  entries+=("$(jq -cn --arg id "$id" --arg p "$port" --arg t "$token" \
    '{ID: $id, FQDN: "127.0.0.1", Port: $p, AuthToken: $t, ConnectionType: "push", State: "pending"}')")
  id=$((id + 1))
done
server_dir="$work/server"
mkdir -p "$server_dir"
cp "$server_bin" "$server_dir/"
cp -r "$repo_root/pages" "$server_dir/pages"
printf '%s\n' "${entries[@]}" | jq -s '{Agents: .}' >"$server_dir/config.json"
admin_password="$(openssl rand -hex 8)"
server_port=$(free_port)
(cd "$server_dir" && PATHVANE_CRYPT_KEY=$(openssl rand -hex 32) PATHVANE_SESSION_KEY=$(openssl rand -hex 16) \
  PATHVANE_ADMIN_PASSWORD="$admin_password" exec ./pathvane -port "$server_port" >stdout.log 2>stderr.log) &
server_pid=$!
pids+=("$server_pid")
base="https://127.0.0.1:$server_port"
for _ in $(seq 100); do curl -sk -o /dev/null --max-time 1 "$base/info" && break; sleep 0.1; done
curl -sk -c "$work/jar" -o /dev/null --data-urlencode username=admin --data-urlencode "password=$admin_password" "$base/login"

status_value() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$server_pid/status"; }
echo "server before listing: VmRSS $(status_value VmRSS) kB, threads $(status_value Threads)"
printf '%-4s %10s %12s %8s %5s %5s %6s\n' run seconds "peak kB" threads up down other
for run in $(seq "$runs"); do
  : >"$work/samples"
  ( while kill -0 "$server_pid" 2>/dev/null; do
      echo "$(status_value VmRSS) $(status_value Threads)" >>"$work/samples"
      sleep 0.02
    done ) &
  sampler=$!
  seconds=$(curl -sk -b "$work/jar" -o "$work/page.html" -w '%{time_total}' "$base/agentadmin")
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  peak_rss=$(awk 'BEGIN { m = 0 } $1 > m { m = $1 } END { print m }' "$work/samples")
  peak_threads=$(awk 'BEGIN { m = 0 } $2 > m { m = $2 } END { print m }' "$work/samples")
  up=$(grep -c '<tr data-state="up"' "$work/page.html" || true)
  down=$(grep -c '<tr data-state="down"' "$work/page.html" || true)
  rows=$(grep -c '<tr data-state=' "$work/page.html" || true)
  printf '%-4s %10s %12s %8s %5s %5s %6s\n' "$run" "$seconds" "$peak_rss" "$peak_threads" "$up" "$down" $((rows - up - down))
done
echo "server after listing: VmRSS $(status_value VmRSS) kB, threads $(status_value Threads)"
echo "saves of config.json during the runs: $(grep -c 'Saved config.json' "$server_dir/stderr.log")"
