#!/usr/bin/env bash
# The main job: builds both programs, starts a server and two agents on free loopback ports in a
# temporary folder, registers both agents with the server, and runs a ping, a connect and a
# 3-second speed test through the server (the speed test through its REST API, finished by the
# server's job timer). Prints the finished jobs and where to log in, then keeps everything
# running until interrupted.
#   scripts/demo.sh          run, then keep serving until Ctrl-C
#   scripts/demo.sh --once   run, print, stop
set -euo pipefail
cd "$(dirname "$0")/.."
once=false
[ "${1:-}" = "--once" ] && once=true
scripts/build.sh build >/dev/null

. scripts/lib/shell_helpers.sh
scratch_folder demo
trap 'exit 0' INT TERM

start() {  # folder program port
  (cd "$work/$1" && exec "./$2" -port "$3" >stdout.txt 2>stderr.txt) &
  pids+=("$!")
}

wait_ready() {  # port
  for _ in $(seq 1 300); do
    curl -ksf --noproxy '*' "https://127.0.0.1:$1/info" >/dev/null && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  return 1
}

port_a="$(free_port)"
port_b="$(free_port)"
port_s="$(free_port)"
for a in a b; do
  mkdir -p "$work/$a"
  cp build/agent/pathvane-agent "$work/$a/"
done
start a pathvane-agent "$port_a"
start b pathvane-agent "$port_b"
wait_ready "$port_a"
wait_ready "$port_b"

# The server's registry: both agents with their clear tokens, which the server seals at start.
mkdir -p "$work/server"
cp build/server/pathvane "$work/server/"
cp -r pages "$work/server/pages"
jq -n --arg pa "$port_a" --arg ta "$(jq -r .AuthToken "$work/a/config.json")" \
      --arg pb "$port_b" --arg tb "$(jq -r .AuthToken "$work/b/config.json")" \
  '{Agents: [{ID: "1", Name: "agent-a", FQDN: "127.0.0.1", Port: $pa, AuthToken: $ta},
             {ID: "2", Name: "agent-b", FQDN: "127.0.0.1", Port: $pb, AuthToken: $tb}]}' \
  >"$work/server/config.json"
start server pathvane "$port_s"
wait_ready "$port_s"
token="$(cd "$work/server" && ./pathvane -show-token)"
server="https://127.0.0.1:$port_s"
api() { curl -ks --noproxy '*' -H "Authorization: Bearer $token" "$@"; }

echo "== agents registered: 1 (agent-a, port $port_a), 2 (agent-b, port $port_b); server on port $port_s"
echo "== ping from agent-a to agent-b, and a TCP connect from agent-a to agent-b's port (job form)"
api -o /dev/null -d 'testType=ping&Source=1&destchk=agent&DestinationAgent=2' "$server/jobs/add"
api -o /dev/null -d "testType=connect&Source=1&destchk=agent&DestinationAgent=2&port=$port_b" "$server/jobs/add"
echo "== speed test through the REST API: agent-b downloads 3 seconds of test data from agent-a"
api -H 'Content-Type: application/json' -d '{"SourceAgentID":"1","duration":"3","comment":"demo"}' \
  "$server/rest/v1/speed/2"

jobs_json() { cat "$work"/server/jobs/*/*.json 2>/dev/null | jq -s . || echo '[]'; }
echo "== waiting for the job timer (every 15 s) to collect the speed result"
for _ in $(seq 1 120); do
  done_count="$(jobs_json | jq '[.[] | select(.State == "completed" or .State == "complete")] | length')"
  [ "$done_count" -ge 3 ] && break
  sleep 0.5
done
echo "== finished jobs"
jobs_json | jq -r '(["TYPE","STATE","STATUS","SOURCE","DESTINATION","RTT","SPEED","SIZE","UPDATED"] | @tsv),
  (.[] | [.Type, .State, .Status, .Source, .Destination, .RTT, .Speed, .Size, .Updated] | @tsv)' |
  column -t -s $'\t'

echo
echo "Web pages: $server/  (user admin; its password is InitialPassword in $work/server/secrets.json)"
if $once; then exit 0; fi
echo "Running until interrupted (Ctrl-C)."
wait
