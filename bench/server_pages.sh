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

work="$(mktemp -d /tmp/pv-server-bench.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  local port=$((20000 + RANDOM % 30000))
  while ss -Hltn "sport = :$port" | grep -q .; do port=$((20000 + RANDOM % 30000)); done
  echo "$port"
}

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
mkdir -p "$work/www" "$work/tmp"
printf '{"application":"","name":"Pathvane","description":"","version":"0.1"}\n' >"$work/www/info.json"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 1 \
  -subj "/O=bench" -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null
cat >"$work/nginx.conf" <<CONF
worker_processes ${PV_NGINX_WORKERS:-auto};
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers ECDHE-RSA-AES256-GCM-SHA384:AES256-GCM-SHA384;
    ssl_prefer_server_ciphers on;
    ssl_ecdh_curve P-521:P-384:P-256;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=("$!")

for url in "https://127.0.0.1:$server_port/info" "https://127.0.0.1:$nginx_port/info.json"; do
  for _ in $(seq 100); do curl -sk -o /dev/null --noproxy '*' "$url" && break; sleep 0.1; done
done

median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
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
