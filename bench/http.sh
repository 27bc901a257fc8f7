#!/usr/bin/env bash
# Requests per second of GET /checkJob/a/b/c (log_level warn) beside nginx
# answering `return 200 ""`, with wrk over keep-alive connections, A B A B.
# Usage: bench/http.sh [seconds per run, default 5] [rounds, default 2]
source "$(dirname "$0")/common.sh"
DUR=${1:-5}
ROUNDS=${2:-2}
bench_build
ulimit -n "$(ulimit -Hn)" || true
TMP=$(mktemp -d)
trap 'kill $SVC_PID $NGX_PID 2>/dev/null; wait 2>/dev/null; rm -rf "$TMP"' EXIT
PA=$(free_port); start_service "$TMP/svc" "$PA"
PB=$(free_port); start_nginx "$TMP" "$PB" 'location / { return 200 ""; }'

printf '%-12s %-6s %12s %12s %8s\n' connections round service_rps nginx_rps ratio
for c in 1 64 256; do
  t=$(( c < 2 ? 1 : 2 ))
  for r in $(seq "$ROUNDS"); do
    a=$(wrk -t"$t" -c"$c" -d"${DUR}s" "http://127.0.0.1:$PA/checkJob/a/b/c" | wrk_rps)
    b=$(wrk -t"$t" -c"$c" -d"${DUR}s" "http://127.0.0.1:$PB/checkJob/a/b/c" | wrk_rps)
    printf '%-12s %-6s %12s %12s %8.2f\n' "$c" "$r" "$a" "$b" "$(echo "$a / $b" | bc -l)"
  done
done
