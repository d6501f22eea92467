# Shared helpers of the agent benchmarks (sourced, not run): start agents in folders of their
# own, call their REST API, run a speed test and convert their figures; the scratch folder, the
# free port and the median come from scripts/lib/shell_helpers.sh.
#
# Needs: PATHVANE_BUILD (default build/) holding agent/pathvane-agent, or PV_AGENT set to it.

bench_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo_root="$(dirname "$bench_dir")"
agent_bin="${PV_AGENT:-${PATHVANE_BUILD:-$repo_root/build}/agent/pathvane-agent}"
source "$repo_root/scripts/lib/shell_helpers.sh"
scratch_folder bench  # $work and $pids; the processes and the folder go on every exit

die() { echo "$(basename "$0"): $*" >&2; exit 1; }

[ -x "$agent_bin" ] || die "no agent at $agent_bin (build target pathvane-agent, set PATHVANE_BUILD or PV_AGENT)"
for tool in curl jq openssl; do command -v "$tool" >/dev/null || die "$tool missing: run scripts/install-deps.sh"; done

# in_agent_ns NAME CMD...: runs CMD in the network namespace of agent NAME (or right here).
in_agent_ns() {
  local ns="${agent_ns[$1]:-}"
  shift
  if [ -n "$ns" ]; then ip netns exec "$ns" "$@"; else "$@"; fi
}

# agent_start NAME PORT [NETNS]: starts an agent in $work/NAME (inside NETNS when given)
# and waits until it answers /info. Sets agent_pid, agent_token, agent_dir, agent_ns and
# agent_base (its https://127.0.0.1:PORT address, seen from its own namespace) for NAME.
declare -A agent_pid agent_token agent_dir agent_ns agent_base
agent_start() {
  local name="$1" port="$2" ns="${3:-}" dir="$work/$1"
  mkdir -p "$dir"
  cp "${PV_AGENT_COPY:-$agent_bin}" "$dir/pathvane-agent"  # PV_AGENT_COPY: another build
  agent_ns[$name]="$ns"
  agent_base[$name]="https://127.0.0.1:$port"
  local -a run=()
  [ -n "$ns" ] && run=(ip netns exec "$ns")
  (cd "$dir" && PATHVANE_CRYPT_KEY="$(openssl rand -hex 32)" PATHVANE_RESTUSER_PASSWORD="$(openssl rand -hex 8)" \
    exec "${run[@]}" ./pathvane-agent -port "$port" >"$dir/stdout.log" 2>"$dir/stderr.log") &
  local pid=$!
  pids+=("$pid")
  agent_pid[$name]=$pid
  agent_dir[$name]=$dir
  # The first start hashes the internal user's password (bcrypt, cost 14): seconds on a busy machine.
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || die "agent $name ended at start: $(tail -5 "$dir/stderr.log")"
    if [ -f "$dir/config.json" ] && in_agent_ns "$name" curl -sk -o /dev/null --max-time 1 "${agent_base[$name]}/info"; then
      agent_token[$name]="$(jq -r '.AuthToken' "$dir/config.json")"
      [ "${#agent_token[$name]}" -eq 32 ] || die "agent $name: no 32-character AuthToken in config.json"
      return 0
    fi
    sleep 0.1
  done
  die "agent $name did not answer on port $port: $(tail -5 "$dir/stderr.log")"
}

# rest NAME METHOD PATH [BODY]: one REST call to agent NAME; prints the answer body.
rest() {
  local name="$1" method="$2" path="$3" body="${4:-}"
  local -a data=()
  [ -n "$body" ] && data=(-H 'Content-Type: application/json' --data "$body")
  in_agent_ns "$name" curl -sk --max-time 90 -X "$method" -H "Authorization: Bearer ${agent_token[$name]}" \
    "${data[@]}" "${agent_base[$name]}$path"
}

# speed_test FETCHER SENDER SENDER_BASE SECONDS [STREAMS]: FETCHER fetches SECONDS of test data from
# agent SENDER at SENDER_BASE (as the fetcher reaches it), in STREAMS parallel streams when given;
# prints the completed record (one JSON line).
speed_test() {
  local fetcher="$1" sender="$2" sbase="$3" seconds="$4" streams="${5:-}" uuid answer
  answer="$(rest "$fetcher" POST /rest/v1/speed \
    "$(jq -cn --arg h "$sbase/rest/v1/testdata?seconds=$seconds" --arg t "${agent_token[$sender]}" --arg n "$streams" \
      '{hostname: $h, AuthToken: $t} + (if $n == "" then {} else {streams: ($n | tonumber)} end)')")"
  uuid="$(jq -r '.uuid // empty' <<<"$answer")"
  [ -n "$uuid" ] || die "speed test did not start: $answer"
  for _ in $(seq $((seconds * 10 + 900))); do
    sleep 0.1
    answer="$(rest "$fetcher" GET "/rest/v1/speed/$uuid")"
    [ "$(jq -r '.state' <<<"$answer")" = complete ] && { echo "$answer"; return 0; }
  done
  die "speed test $uuid did not complete: $answer"
}

# item JSON TYPE: the value of the result item of that type.
item() { jq -r --arg t "$2" '[.Data[]? | select(.type == $t) | .value][0] // empty' <<<"$1"; }

# ping_ms VALUE: an agent ping value ("850µ", "12.3456m", "1.5", "0") in milliseconds.
ping_ms() {
  awk -v v="$1" 'BEGIN {
    n = v; f = 1000
    if (v ~ /m$/) { f = 1 } else if (v ~ /µ$/) { f = 0.001 } else if (v ~ /n$/) { f = 0.000001 }
    sub(/[^0-9.]+$/, "", n); printf "%.4f", n * f }'
}

# cpu_seconds PID: the user and system CPU time the process has used so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' "/proc/$1/stat"
}

# thread_ticks PID: one line per thread of the process, "TID CPU-TICKS" (user and system).
thread_ticks() {
  local t
  for t in /proc/"$1"/task/*/stat; do awk '{ tid = $1; sub(/^.*\) /, ""); print tid, $12 + $13 }' "$t" 2>/dev/null || true; done
}

# threads_sample PID FILE: appends thread_ticks of PID to FILE every 0.2 s until killed, so that a
# thread that ends before the caller looks (a download's receiving thread) is still counted.
threads_sample() {
  while :; do thread_ticks "$1" >>"$2"; sleep 0.2; done
}

# busiest_thread_ns BEFORE SAMPLES BYTES: CPU ns per byte of the thread that used the most CPU
# from the thread_ticks in BEFORE to the last line for it in SAMPLES (threads_sample), for BYTES.
busiest_thread_ns() {
  awk -v hz="$(getconf CLK_TCK)" -v bytes="$3" 'FNR == NR { base[$1] = $2; next } { last[$1] = $2 }
    END { for (t in last) if (last[t] - base[t] > m) m = last[t] - base[t]; printf "%.3f", m / hz * 1e9 / bytes }' "$1" "$2"
}

# calc EXPR: floating-point arithmetic for figures and ratios.
calc() { awk "BEGIN { printf \"%.${2:-3}f\", $1 }"; }

# mbit BITS_PER_SECOND: the rate in Mbit/s with one decimal.
mbit() { calc "$1 / 1e6" 1; }

# pct VALUE REFERENCE: the difference from the reference in percent, signed.
pct() { calc "($1 - $2) * 100 / $2" 1; }

# nginx_start: nginx_https_start in the benchmark's folder; its process is stopped on exit.
source "$bench_dir/nginx_https.sh"
nginx_start() {
  nginx_https_start "$work/nginx" "$(free_port)"
  [ -z "$nginx_pid" ] || pids+=("$nginx_pid")
}
