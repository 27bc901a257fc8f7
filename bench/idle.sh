#!/usr/bin/env bash
# Resident memory per idle keep-alive connection: 10 000 connections held
# open after one request each, for the service and for nginx.
# Usage: bench/idle.sh [connections, default 10000]
source "$(dirname "$0")/common.sh"
N=${1:-10000}
bench_build
ulimit -n "$(ulimit -Hn)"
TMP=$(mktemp -d)
trap 'kill $SVC_PID $NGX_PID 2>/dev/null; wait 2>/dev/null; rm -rf "$TMP"' EXIT
PA=$(free_port); start_service "$TMP/svc" "$PA"
PB=$(free_port); start_nginx "$TMP" "$PB" 'location / { return 200 ""; }'

measure() {  # pid port -> "before after per_conn_bytes"
  local pid=$1 port=$2 before after
  before=$(rss_kib "$pid")
  mkfifo "$TMP/hold.$port"
  python3 "$(dirname "$0")/idle_client.py" "$port" "$N" < "$TMP/hold.$port" > "$TMP/out.$port" &
  local cpid=$!
  exec 7> "$TMP/hold.$port"
  while ! grep -q ready "$TMP/out.$port" 2>/dev/null; do sleep 0.2; done
  sleep 3  # idle connections are parked after about a second
  after=$(rss_kib "$pid")
  exec 7>&-
  wait $cpid
  echo "$before $after $(( (after - before) * 1024 / N ))"
}
read -r sa sb sp < <(measure "$SVC_PID" "$PA")
read -r na nb np < <(measure "$NGX_PID" "$PB")
printf '%-8s %12s %12s %16s\n' peer rss_before_kib rss_after_kib bytes_per_conn
printf '%-8s %12s %12s %16s\n' service "$sa" "$sb" "$sp"
printf '%-8s %12s %12s %16s\n' nginx "$na" "$nb" "$np"
echo "ratio service/nginx: $(echo "$sp / $np" | bc -l | cut -c1-5)"
