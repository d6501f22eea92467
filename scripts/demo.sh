#!/usr/bin/env bash
# The main job: builds the agent, starts two agents on loopback ports in temporary folders, and
# runs one ping, one connect and one speed test between them through their REST API.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh build >/dev/null

. scripts/scratch.sh
scratch_folder demo

port_a=18443
port_b=18444

start_agent() {  # name port
  mkdir -p "$work/$1"
  cp build/agent/pathvane-agent "$work/$1/"
  (cd "$work/$1" && exec ./pathvane-agent -port "$2" >stdout.txt 2>stderr.txt) &
  pids+=("$!")
}

wait_ready() {  # port
  for _ in $(seq 1 200); do
    curl -ksf --noproxy '*' "https://127.0.0.1:$1/info" >/dev/null && return 0
    sleep 0.1
  done
  echo "agent on port $1 did not start" >&2
  return 1
}

token_of() { sed -n 's/^ *"AuthToken": "\(.*\)",$/\1/p' "$work/$1/config.json"; }

call() {  # port token method path [body]
  local args=(-ks --noproxy '*' -X "$3" -H "Authorization: Bearer $2" "https://127.0.0.1:$1$4")
  [ $# -ge 5 ] && args+=(-H 'Content-Type: application/json' -d "$5")
  curl "${args[@]}"
}

start_agent a "$port_a"
start_agent b "$port_b"
wait_ready "$port_a"
wait_ready "$port_b"
token_a="$(token_of a)"
token_b="$(token_of b)"

echo "== GET /info on agent A (no credentials needed)"
curl -ks --noproxy '*' "https://127.0.0.1:$port_a/info"

echo "== ping 127.0.0.1 from agent A"
call "$port_a" "$token_a" POST /rest/v1/ping '{"hostname":"127.0.0.1","comment":"demo"}'

echo "== TCP connect from agent A to agent B's port"
call "$port_a" "$token_a" POST /rest/v1/connect "{\"hostname\":\"127.0.0.1\",\"port\":\"$port_b\"}"

echo "== speed test: agent A downloads 3 seconds of test data from agent B"
started="$(call "$port_a" "$token_a" POST /rest/v1/speed \
  "{\"hostname\":\"https://127.0.0.1:$port_b/rest/v1/testdata?seconds=3\",\"AuthToken\":\"$token_b\"}")"
echo "$started"
uuid="$(echo "$started" | sed -n 's/.*"uuid":"\([^"]*\)".*/\1/p')"
for _ in $(seq 1 100); do
  result="$(call "$port_a" "$token_a" GET "/rest/v1/speed/$uuid")"
  case "$result" in *'"state":"complete"'*) break ;; esac
  sleep 0.5
done
echo "$result"
