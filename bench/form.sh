#!/usr/bin/env bash
# Form upload of one large file part: this service's POST /upload-file
# (curl -F) against nginx's WebDAV PUT of the same file (curl -T) on the
# same disk, alternating A B A B. Reports throughput and the service's peak
# resident memory.
#
#   bench/form.sh [path/to/upload-service]
#
# Environment: SIZE (head -c size of the file, 1G), ROUNDS (A B pairs, 3).
# Prints one Markdown table. Every request goes to 127.0.0.1 only; each
# server is started fresh for each run so its peak memory is that run's.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-$ROOT/build/upload-service}
SIZE=${SIZE:-1G}
ROUNDS=${ROUNDS:-3}

source "$ROOT/bench/common.sh"
require_bin_and_tools "$BIN" curl nginx python3
WORK=$(mktemp -d /tmp/form-bench.XXXXXX)
SVC_PID=""
NGX_PID=""
trap 'stop_all; rm -rf "$WORK"' EXIT

start_svc() {
  local port=$1
  rm -rf "$WORK/svc" && mkdir -p "$WORK/svc"
  printf 'server_addr = 127.0.0.1\nserver_port = %s\nfile_path = %s/svc\nlog_level = warn\n' "$port" "$WORK" \
    >"$WORK/svc.ini"
  "$BIN" -c "$WORK/svc.ini" >"$WORK/svc.log" 2>&1 &
  SVC_PID=$!
  wait_port "$port"
}

start_ngx() { start_nginx_dav "$WORK" "$1"; }

# run SIDE -> "MIB_PER_S PEAK_KIB CHECK"
run() {
  local side=$1 port out secs peak check stored pid
  port=$(free_port)
  if [ "$side" = svc ]; then
    start_svc "$port"; pid=$SVC_PID
    out=$(curl -s -S -o "$WORK/answer" -w '%{time_total}' -F "file=@$WORK/src;filename=big.bin" \
      "http://127.0.0.1:$port/upload-file")
    stored=$WORK/svc/big.bin
    [ "$(cat "$WORK/answer")" = success ] || { echo "0 0 answer:$(head -c 80 "$WORK/answer")"; stop_all; return; }
  else
    start_ngx "$port"; pid=$NGX_PID
    out=$(curl -s -S -o /dev/null -w '%{time_total} %{http_code}' -T "$WORK/src" "http://127.0.0.1:$port/big.bin")
    stored=$WORK/ngx/root/big.bin
    [ "${out#* }" = 201 ] || [ "${out#* }" = 204 ] || { echo "0 0 status:${out#* }"; stop_all; return; }
    out=${out% *}
  fi
  secs=$out
  peak=$(hwm_kib "$pid")
  stop_all
  if cmp -s "$stored" "$WORK/src"; then check=ok; else check=differs; fi
  rm -f "$stored"
  awk -v b="$BYTES" -v s="$secs" -v p="$peak" -v c="$check" 'BEGIN { printf "%.1f %d %s\n", b / 1048576 / s, p, c }'
}

head -c "$SIZE" /dev/urandom >"$WORK/src"
BYTES=$(stat -c %s "$WORK/src")

svc_all="" ngx_all="" svc_peak=0 ngx_peak=0 checks=""
for _ in $(seq "$ROUNDS"); do
  for side in svc dav; do
    read -r mibs peak check < <(run "$side")
    if [ "$side" = svc ]; then
      svc_all="$svc_all $mibs"; ((peak > svc_peak)) && svc_peak=$peak
    else
      ngx_all="$ngx_all $mibs"; ((peak > ngx_peak)) && ngx_peak=$peak
    fi
    [ "$check" = ok ] || checks="$checks $side: $check;"
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{a[NR] = $1} END {print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2)}'; }
svc_med=$(median <<<"$svc_all")
ngx_med=$(median <<<"$ngx_all")
echo "| file | rounds | service MiB/s (median; all) | nginx PUT MiB/s (median; all) | service/nginx | service peak RSS | nginx peak RSS | check |"
echo "|---|---|---|---|---|---|---|---|"
awk -v f="$SIZE" -v r="$ROUNDS" -v sm="$svc_med" -v nm="$ngx_med" -v sa="${svc_all# }" -v na="${ngx_all# }" \
  -v sp="$svc_peak" -v np="$ngx_peak" -v ck="${checks:-ok}" 'BEGIN {
    printf "| %s | %d | %.1f (%s) | %.1f (%s) | %.2f | %.1f MiB | %.1f MiB | %s |\n",
      f, r, sm, sa, nm, na, (nm > 0 ? sm / nm : 0), sp / 1024, np / 1024, ck }'
