#!/usr/bin/env bash
# Requests per second and p50/p99 latency of the server over TLS with keep-alive (wrk, 64
# connections) for "/info" and for the login page (two templates read and parsed per request),
# next to nginx serving a static file with the same TLS settings, in the same run.
#   bench/server_pages.sh [seconds] [runs]   (BUILD_DIR selects the build folder, default build)
# wrk and nginx come from `scripts/install-deps.sh --bench`.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
dir="${BUILD_DIR:-build}"
seconds="${1:-10}"
runs="${2:-3}"
threads="${PV_WRK_THREADS:-4}"
connections=64
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "needs wrk and nginx: scripts/install-deps.sh --bench" >&2; exit 1; }
if [ ! -f "$dir/CMakeCache.txt" ]; then cmake -S . -B "$dir" >/dev/null; fi
cmake --build "$dir" -j "$(nproc)" --target pathvane >/dev/null
source bench/nginx_https.sh

source scripts/lib/shell_helpers.sh
scratch_folder server-bench

# The server in a folder of its own with the repository's templates.
mkdir -p "$work/server"
cp "$dir/server/pathvane" "$work/server/"
if [ -d pages ]; then cp -r pages "$work/server/pages"; else
  echo "(no pages/ in the repository: using two minimal templates)"
  mkdir -p "$work/server/pages"
  echo '<!DOCTYPE html><html>{{#Pageinfo}}<title>{{PageTitle}}</title>{{/Pageinfo}}<body>{{>PAGE}}</body></html>' >"$work/server/pages/base.tmpl"
  echo '<form method="post"><input name="username"><input name="password" type="password"></form>' >"$work/server/pages/login.tmpl"
fi
server_port=$(free_port)
(cd "$work/server" && PATHVANE_CRYPT_KEY=$(openssl rand -hex 32) PATHVANE_SESSION_KEY=$(openssl rand -hex 16) \
  PATHVANE_ADMIN_PASSWORD=$(openssl rand -hex 8) exec ./pathvane -port "$server_port" >stdout.txt 2>stderr.txt) &
pids+=("$!")
server_pid=$!

# nginx on a free loopback port, one worker per core as usual, the frame's TLS suites and groups,
# serving a static file of the size of the /info answer.
nginx_port=$(free_port)
nginx_tls_config "$work" "$nginx_port" "${PV_NGINX_WORKERS:-auto}" 1024 "" $'  keepalive_requests 1000000;\n'
printf '{"application":"","name":"Pathvane","description":"","version":"0.1"}\n' >"$work/www/info.json"
nginx -c "$work/nginx.conf" -p "$work" &
pids+=("$!")

for url in "https://127.0.0.1:$server_port/info" "https://127.0.0.1:$nginx_port/info.json"; do
  for _ in $(seq 100); do curl -sk -o /dev/null --noproxy '*' "$url" && break; sleep 0.1; done
done

# wrk's latency figures in milliseconds.
to_ms() { awk '{v = $1; if (v ~ /us$/) {sub(/us/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms/, "", v)} else if (v ~ /s$/) {sub(/s/, "", v); v *= 1000}; printf "%.3f\n", v}'; }

declare -A rps p50 p99
measure() {  # label url
  local r=() a=() b=() out
  for ((i = 0; i < runs; i++)); do
    out=$(wrk -t "$threads" -c "$connections" -d "${seconds}s" --latency "$2")
    r+=("$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')")
    a+=("$(echo "$out" | awk '$1 == "50%" {print $2}' | to_ms)")
    b+=("$(echo "$out" | awk '$1 == "99%" {print $2}' | to_ms)")
  done
  rps[$1]=$(printf '%s\n' "${r[@]}" | median)
  p50[$1]=$(printf '%s\n' "${a[@]}" | median)
  p99[$1]=$(printf '%s\n' "${b[@]}" | median)
  printf '%-12s %10.0f req/s   p50 %8.3f ms   p99 %8.3f ms   (runs: %s req/s)\n' "$1" "${rps[$1]}" "${p50[$1]}" "${p99[$1]}" "${r[*]}"
}

echo "wrk -t $threads -c $connections -d ${seconds}s, TLS keep-alive, median of $runs runs; $(nproc) CPUs"
measure nginx "https://127.0.0.1:$nginx_port/info.json"
measure info "https://127.0.0.1:$server_port/info"
measure login "https://127.0.0.1:$server_port/login"
awk -v a="${rps[info]}" -v n="${rps[nginx]}" -v p="${p99[info]}" -v q="${p99[nginx]}" \
  'BEGIN {printf "/info to nginx: rate %.2f (goal >= 0.8), p99 %.2f (goal <= 2)\n", a / n, p / q}'
awk -v a="${rps[login]}" -v n="${rps[nginx]}" 'BEGIN {printf "login page to nginx: rate %.2f\n", a / n}'
echo "server CPU time over the run: $(ps -o cputime= -p "$server_pid" 2>/dev/null || echo '?')"
