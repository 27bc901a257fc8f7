#!/usr/bin/env bash
# Segment upload throughput: this service's PUT /putObject against nginx's
# WebDAV PUT storing the same bodies on the same disk, alternating A B A B.
#
#   bench/upload.sh [path/to/upload-service]
#
# Environment: DURATION (least seconds per run, 5; large bodies on many
# connections run longer), ROUNDS (A B pairs per case, 2),
# SIZES ("64K 1M 8M"), CONNS ("1 16 256"), PATHS (distinct segments, 256).
# Prints one Markdown table. Every request goes to 127.0.0.1 only; each
# server is started fresh for each run so its peak memory is that run's.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-$ROOT/build/upload-service}
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-2}
SIZES=${SIZES:-"64K 1M 8M"}
CONNS=${CONNS:-"1 16 256"}
PATHS=${PATHS:-256}
LUA=$ROOT/bench/upload_wrk.lua

source "$ROOT/bench/common.sh"
require_bin_and_tools "$BIN" wrk nginx python3
WORK=$(mktemp -d /tmp/upload-bench.XXXXXX)
SVC_PID=""
NGX_PID=""
trap 'stop_all; rm -rf "$WORK"' EXIT

# Same segments for both servers: signed service paths, plain WebDAV paths.
python3 - "$WORK" "$PATHS" <<'EOF'
import hashlib, sys
work, n = sys.argv[1], int(sys.argv[2])
key, product, channel = "benchkey", "cam1", "ch0"
with open(work + "/svc.paths", "w") as svc, open(work + "/dav.paths", "w") as dav:
    for i in range(n):
        ms, dur = 1700000000000 + i * 2000, 2000
        sig = hashlib.md5(f"{product}/{channel}/{ms}/{dur}{key}".encode()).hexdigest()
        svc.write(f"/putObject/{product}/{channel}/{ms}/{dur} {sig}\n")
        dav.write(f"/{product}/{channel}/20231114/{ms}-{dur}.ts -\n")
EOF

start_svc() {
  local port=$1
  rm -rf "$WORK/svc" && mkdir -p "$WORK/svc"
  cat >"$WORK/svc.ini" <<EOF
server_addr = 127.0.0.1
server_port = $port
file_path = $WORK/svc
auth_key = benchkey
image_token = unused
log_level = warn
EOF
  TZ=UTC "$BIN" -c "$WORK/svc.ini" >"$WORK/svc.log" 2>&1 &
  SVC_PID=$!
  wait_port "$port"
}

start_ngx() { start_nginx_dav "$WORK" "$1"; }


# Checks a sample of stored files against the body and that no temporary
# file was left; prints "ok" or what is wrong.
verify() {
  local dir=$1 body=$2 files bad=0 f
  files=$(find "$dir" -type f -name '*.ts' | head -n 5)
  [ -n "$files" ] || { echo "no files"; return; }
  for f in $files; do cmp -s "$f" "$body" || bad=$((bad + 1)); done
  local stray
  stray=$(find "$dir" -type f ! -name '*.ts' | wc -l)
  if ((bad)); then echo "$bad of sample differ"; elif ((stray)); then echo "$stray stray files"; else echo ok; fi
}

# run SIDE SIZE CONNS -> "RPS BAD PEAK_KIB CHECK"
run() {
  local side=$1 size=$2 conns=$3 port threads out rps bad peak check pid
  port=$(free_port)
  threads=$((conns < 2 ? conns : 2))
  if [ "$side" = svc ]; then start_svc "$port"; pid=$SVC_PID; else start_ngx "$port"; pid=$NGX_PID; fi
  # Long enough for every connection to finish a few bodies: 256 x 8 MiB
  # is 2 GiB in flight.
  local secs bytes
  bytes=$(stat -c %s "$WORK/body.$size")
  secs=$(( (bytes * conns * 2) / (150 * 1024 * 1024) ))
  ((secs < DURATION)) && secs=$DURATION
  out=$(wrk -t "$threads" -c "$conns" -d "${secs}s" --timeout 60s -s "$LUA" "http://127.0.0.1:$port" \
    -- "$WORK/$side.paths" "$WORK/body.$size" "$side" 2>&1)
  peak=$(hwm_kib "$pid")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  bad=$(awk '/^BAD / {print $2}' <<<"$out")
  local sockerr
  sockerr=$(awk -F'[ ,]+' '/Socket errors/ {print $5+$7+$9+$11}' <<<"$out")
  bad=$((${bad:-0} + ${sockerr:-0}))
  sleep 0.5  # let requests cut off at the end of the run finish
  if [ "$side" = svc ]; then check=$(verify "$WORK/svc/record" "$WORK/body.$size"); else check=$(verify "$WORK/ngx/root" "$WORK/body.$size"); fi
  stop_all
  echo "${rps:-0} $bad $peak $check"
}

for size in $SIZES; do
  head -c "$size" /dev/urandom >"$WORK/body.$size"
done

echo "| body | conns | service req/s | nginx req/s | service/nginx | service peak RSS | nginx peak RSS | non-success (svc/nginx) | sample check |"
echo "|---|---|---|---|---|---|---|---|---|"
for size in $SIZES; do
  for conns in $CONNS; do
    svc_sum=0 ngx_sum=0 svc_bad=0 ngx_bad=0 svc_peak=0 ngx_peak=0 checks=""
    for _ in $(seq "$ROUNDS"); do
      for side in svc dav; do
        run "$side" "$size" "$conns" >"$WORK/result"
        read -r rps bad peak check <"$WORK/result"
        if [ "$side" = svc ]; then
          svc_sum=$(awk -v a="$svc_sum" -v b="$rps" 'BEGIN {print a + b}')
          svc_bad=$((svc_bad + bad)); ((peak > svc_peak)) && svc_peak=$peak
        else
          ngx_sum=$(awk -v a="$ngx_sum" -v b="$rps" 'BEGIN {print a + b}')
          ngx_bad=$((ngx_bad + bad)); ((peak > ngx_peak)) && ngx_peak=$peak
        fi
        [ "$check" = ok ] || checks="$checks $side: $check;"
      done
    done
    awk -v s="$size" -v c="$conns" -v a="$svc_sum" -v b="$ngx_sum" -v r="$ROUNDS" -v sp="$svc_peak" -v np="$ngx_peak" \
      -v sb="$svc_bad" -v nb="$ngx_bad" -v ck="${checks:-ok}" 'BEGIN {
        printf "| %s | %d | %.1f | %.1f | %.2f | %.1f MiB | %.1f MiB | %d / %d | %s |\n",
          s, c, a / r, b / r, (b > 0 ? a / b : 0), sp / 1024, np / 1024, sb, nb, ck }'
  done
done
