# Pieces shared by bench/concat.sh and bench/mp4.sh: a service that logs at
# info level (the assembly's "ok" line is an info line) and the times that
# the service's own log stamps give.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# BENCH_BIN=path/to/upload-service skips the build.
merge_bench_build() {
  if [ -n "${BENCH_BIN:-}" ]; then BIN=$BENCH_BIN; else bench_build; fi
}

# start_info_service DIR PORT: like start_service, at log level info.
start_info_service() {
  local dir=$1 port=$2
  mkdir -p "$dir/data"
  printf 'server_addr = 127.0.0.1\nserver_port = %s\nfile_path = %s/data\nauth_key = k\nimage_token = t\nlog_level = info\n' \
    "$port" "$dir" > "$dir/upload.ini"
  "$BIN" -c "$dir/upload.ini" > "$dir/service.log" 2>&1 &
  SVC_PID=$!
  wait_port "$port"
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
