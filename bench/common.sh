# Shared pieces of the benchmark scripts: build, start the service and a
# Debian nginx on loopback ports, measure resident memory.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="${BIN:-$ROOT/build-release/upload-service}"

bench_build() {
  "$ROOT/scripts/setup"
  for p in wrk nginx-light; do
    dpkg -s "$p" >/dev/null 2>&1 || { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$p"; }
  done
  cmake -S "$ROOT" -B "$ROOT/build-release" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$ROOT/build-release" --target upload-service -j"$(nproc)" >/dev/null
}

# require_bin_and_tools BIN TOOL...: stops the benchmark early with a clear message.
require_bin_and_tools() {
  [ -x "$1" ] || { echo "no binary at $1 (build the upload-service target first)" >&2; exit 1; }
  shift
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
  done
}

# Stops the service and nginx started by this script, if running.
stop_all() {
  if [ -n "${SVC_PID:-}" ]; then kill "$SVC_PID" 2>/dev/null || true; wait "$SVC_PID" 2>/dev/null || true; SVC_PID=""; fi
  if [ -n "${NGX_PID:-}" ]; then kill -QUIT "$NGX_PID" 2>/dev/null || true; wait "$NGX_PID" 2>/dev/null || true; NGX_PID=""; fi
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  return 1
}

# start_service DIR PORT [LOG_LEVEL, default warn]: starts the service, sets SVC_PID.
start_service() {
  local dir=$1 port=$2 level=${3:-warn}
  mkdir -p "$dir/data"
  printf 'server_addr = 127.0.0.1\nserver_port = %s\nfile_path = %s/data\nauth_key = benchkey\nimage_token = benchtoken\nlog_level = %s\n' \
    "$port" "$dir" "$level" > "$dir/upload.ini"
  "$BIN" -c "$dir/upload.ini" > "$dir/service.log" 2>&1 &
  SVC_PID=$!
  wait_port "$port"
}

# start_nginx DIR PORT SERVER_BLOCK_BODY: sets NGX_PID (the master).
start_nginx() {
  local dir=$1 port=$2 body=$3
  mkdir -p "$dir/nginx"
  cat > "$dir/nginx/nginx.conf" <<NGX
worker_processes auto;
daemon off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
events { worker_connections 20000; }
http {
  access_log off;
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 3600s;
  server {
    listen 127.0.0.1:$port;
    $body
  }
}
NGX
  nginx -c "$dir/nginx/nginx.conf" &
  NGX_PID=$!
  wait_port "$port"
}

# start_nginx_dav WORK PORT: nginx storing PUT bodies under WORK/ngx/root
# (WebDAV), started fresh; sets NGX_PID.
start_nginx_dav() {
  local work=$1 port=$2
  rm -rf "$work/ngx" && mkdir -p "$work/ngx/root" "$work/ngx/tmp" "$work/ngx/logs"
  cat >"$work/ngx/nginx.conf" <<NGX
user root root;
worker_processes 2;
daemon off;
pid $work/ngx/nginx.pid;
error_log $work/ngx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/ngx/tmp;
  server {
    listen 127.0.0.1:$port;
    root $work/ngx/root;
    location / {
      dav_methods PUT;
      create_full_put_path on;
      client_max_body_size 0;
      dav_access user:rw group:r all:r;
    }
  }
}
NGX
  nginx -p "$work/ngx" -c "$work/ngx/nginx.conf" &
  NGX_PID=$!
  wait_port "$port"
}

# status_kib FIELD PID: a /proc status field in KiB (VmRSS, VmHWM), summed
# over a process and its children (nginx workers).
status_kib() {
  local field=$1 pid=$2 total=0 p
  for p in $pid $(pgrep -P "$pid" || true); do
    total=$((total + $(awk -v f="$field:" '$1 == f {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
rss_kib() { status_kib VmRSS "$1"; }  # resident now
hwm_kib() { status_kib VmHWM "$1"; }  # peak resident

# wrk's requests per second from its output.
wrk_rps() { awk '/^Requests\/sec:/ {print $2}'; }
