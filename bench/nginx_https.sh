# nginx as the HTTPS reference of the benchmarks (sourced, not run).
#
# nginx_https_start DIR PORT: nginx on 127.0.0.1:PORT (one worker, the frame's TLS 1.2 suites and
# groups) with its files in DIR, serving a sparse file larger than any run reads. Sets nginx_url
# and nginx_pid (the caller stops it); both stay empty without nginx (scripts/install-deps.sh --bench).
nginx_url=""
nginx_pid=""
nginx_https_start() {
  local dir="$1" port="$2"
  command -v nginx >/dev/null || { echo "(nginx not installed: scripts/install-deps.sh --bench)" >&2; return 0; }
  mkdir -p "$dir/www" "$dir/tmp"
  truncate -s 64G "$dir/www/big"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/key.pem" -out "$dir/cert.pem" -days 1 \
    -subj "/O=bench" -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null
  cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
daemon off;
master_process off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp; fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $dir/cert.pem;
    ssl_certificate_key $dir/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers ECDHE-RSA-AES256-GCM-SHA384:AES256-GCM-SHA384;
    ssl_prefer_server_ciphers on;
    ssl_ecdh_curve P-521:P-384:P-256;
    root $dir/www;
  }
}
CONF
  nginx -c "$dir/nginx.conf" -p "$dir" </dev/null >/dev/null 2>&1 &
  nginx_pid=$!
  for _ in $(seq 50); do
    curl -sk -o /dev/null --noproxy '*' -r 0-0 "https://127.0.0.1:$port/big" && break
    sleep 0.1
  done
  # The first read of the sparse file runs at a third of the later ones (first round 240-290 MB/s,
  # later 450-940): read it once before anything is measured.
  curl -sk -o /dev/null --noproxy '*' --max-time 2 "https://127.0.0.1:$port/big" || true
  nginx_url="https://127.0.0.1:$port/big"
}
