#!/usr/bin/env bash
# MP4 assembly of one staged day: GET /merge/.../0/mp4 timed from the
# request's answer to "tsMergeByUri DIR ok" (the service's own log stamps),
# beside the same ffmpeg command run directly on the playlist that the
# service wrote, into the same directory; A B A B.
# Usage: bench/mp4.sh [recorded seconds, default 600] [rounds, default 5]
# The day is cut into 2-second segments (640x360 H.264, AAC).
# BENCH_TMP puts the data elsewhere (default /tmp); BENCH_BIN skips the build.
source "$(dirname "$0")/concat_lib.sh"
SECS=${1:-600}
ROUNDS=${2:-5}
merge_bench_setup mp4
OUTDIR="$TMP/svc/data/record/p"

echo "recording $SECS s into 2-second segments in $TMP..." >&2
ffmpeg -loglevel error -f lavfi -i "testsrc=size=640x360:rate=25:duration=$SECS" \
  -f lavfi -i "sine=frequency=440:duration=$SECS" -c:v libx264 -preset ultrafast -g 50 -c:a aac \
  -f segment -segment_time 2 -segment_format mpegts "$STAGE/seg%06d.ts"
i=0
for f in "$STAGE"/seg*.ts; do
  mv "$f" "$STAGE/$((1700000000000 + i * 2000))-2000.ts"
  i=$((i + 1))
done
echo "$i segments, $(du -sh "$STAGE" | cut -f1)" >&2
cat "$STAGE"/*.ts > /dev/null  # into the page cache

printf '%-6s %12s %12s %8s\n' round ffmpeg_ms service_ms ratio
: > "$TMP/ratios"
for r in $(seq "$ROUNDS"); do
  rm -rf "$OUTDIR"; sync
  b=$(merge_ms "$LOG" "$PORT" /merge/p/c/d/0/mp4 "tsMergeByUri $STAGE ok")
  PLAYLIST=$(ls -t "$STAGE"/*.m3u8 | head -1)
  rm -f "$OUTDIR"/*.mp4; sync
  a0=$(now_ms)
  ffmpeg -i "$PLAYLIST" -loglevel quiet -c copy -absf aac_adtstoasc -movflags faststart -y "$OUTDIR/direct.mp4"
  a=$(($(now_ms) - a0))
  ratio=$(echo "$b / $a" | bc -l)
  echo "$ratio" >> "$TMP/ratios"
  printf '%-6s %12s %12s %8.3f\n' "$r" "$a" "$b" "$ratio"
done
printf 'median ratio service/ffmpeg: %.3f\n' "$(median < "$TMP/ratios")"
