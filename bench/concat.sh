#!/usr/bin/env bash
# TS concatenation of one staged day: GET /merge/.../0/ts timed from the
# request's answer to "tsMergeByCat DIR ok" (the service's own log stamps),
# beside `cat` of the same files, in start order, into one file on the same
# disk; A B A B. The segments stay in the page cache for both; before every
# run both outputs are removed and a sync leaves no dirty pages. The
# service's resident memory: current (VmRSS) and peak (VmHWM), before and
# after all runs.
# Usage: bench/concat.sh [segments, default 1500] [MiB per segment, default 1] [rounds, default 5]
# BENCH_TMP puts the data elsewhere (default /tmp); BENCH_BIN skips the build.
source "$(dirname "$0")/concat_lib.sh"
N=${1:-1500}
MIB=${2:-1}
ROUNDS=${3:-5}
merge_bench_setup concat

echo "staging $N segments of $MIB MiB in $TMP..." >&2
head -c "$((N * MIB))M" /dev/urandom | split -b "${MIB}M" -d -a 6 - "$STAGE/seg"
i=0
for f in "$STAGE"/seg*; do
  mv "$f" "$STAGE/$((1700000000000 + i * 60000))-60000.ts"
  i=$((i + 1))
done
mapfile -t FILES < <(ls "$STAGE" | sort -n | sed "s|^|$STAGE/|")
cat "${FILES[@]}" > /dev/null  # into the page cache

RSS0=$(rss_kib "$SVC_PID"); HWM0=$(hwm_kib "$SVC_PID")
printf '%-6s %10s %12s %8s\n' round cat_ms service_ms ratio
: > "$TMP/ratios"
clean() { rm -rf "$TMP/cat.out" "$TMP/svc/data/record"; sync; }  # the same start for both
for r in $(seq "$ROUNDS"); do
  clean
  a0=$(now_ms); cat "${FILES[@]}" > "$TMP/cat.out"; a=$(($(now_ms) - a0))
  clean
  b=$(merge_ms "$LOG" "$PORT" /merge/p/c/d/0/ts "tsMergeByCat $STAGE ok")
  ratio=$(echo "$b / $a" | bc -l)
  echo "$ratio" >> "$TMP/ratios"
  printf '%-6s %10s %12s %8.2f\n' "$r" "$a" "$b" "$ratio"
done
cat "${FILES[@]}" > "$TMP/cat.out"
printf 'median ratio service/cat: %.2f\n' "$(median < "$TMP/ratios")"
OUT=$(ls "$TMP"/svc/data/record/p/*.ts)
cmp -s "$OUT" "$TMP/cat.out" && echo "output identical to cat's" || { echo "OUTPUT DIFFERS from cat's"; exit 1; }
printf 'service memory KiB: RSS %s before, %s after; peak (VmHWM) %s before, %s after\n' \
  "$RSS0" "$(rss_kib "$SVC_PID")" "$HWM0" "$(hwm_kib "$SVC_PID")"
