# Pieces shared by bench/concat.sh and bench/mp4.sh: a service that logs at
# info level (the assembly's "ok" line is an info line) and the times that
# the service's own log stamps give.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# BENCH_BIN=path/to/upload-service skips the build.
merge_bench_build() {
  if [ -n "${BENCH_BIN:-}" ]; then BIN=$BENCH_BIN; else bench_build; fi
}

# merge_bench_setup NAME: builds (or takes BENCH_BIN), starts a service at
# info level (the assembly's "ok" line is an info line) in a fresh
# directory, and sets TMP, PORT, LOG and STAGE (the staging day p/c/d).
merge_bench_setup() {
  merge_bench_build
  TMP=$(mktemp -d "${BENCH_TMP:-/tmp}/$1-bench-XXXXXX")
  trap 'kill $SVC_PID 2>/dev/null; wait 2>/dev/null; rm -rf "$TMP"' EXIT
  PORT=$(free_port)
  start_service "$TMP/svc" "$PORT" info
  LOG="$TMP/svc/service.log"
  STAGE="$TMP/svc/data/recordTemp/p/c/d"
  mkdir -p "$STAGE"
}

# Milliseconds since midnight of a log line's stamp ("YYYY/MM/DD hh:mm:ss.mmm").
stamp_ms() { awk '{ split($2, t, "[:.]"); print ((t[1] * 60 + t[2]) * 60 + t[3]) * 1000 + t[4] }'; }

# merge_ms LOG PORT PATH OKTEXT: GETs PATH, waits for OKTEXT (new since the
# request) and prints the time from the answer's log line to the ok line.
# Both ends come from the log's stamps, so the slow poll costs no accuracy
# and takes next to no CPU from the service on a small machine.
merge_ms() {
  local log=$1 port=$2 path=$3 ok=$4 skip start end
  skip=$(wc -l < "$log")
  curl -sf "http://127.0.0.1:$port$path" > /dev/null
  until tail -n +"$((skip + 1))" "$log" | grep -qF -- "$ok"; do sleep 0.2; done
  start=$(tail -n +"$((skip + 1))" "$log" | grep -F "resp [$path]" | head -1 | stamp_ms)
  end=$(tail -n +"$((skip + 1))" "$log" | grep -F -- "$ok" | head -1 | stamp_ms)
  echo $((end - start))
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
