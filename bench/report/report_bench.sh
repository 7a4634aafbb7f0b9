#!/usr/bin/env bash
# oxidesk-report --png on a raw capture of 24 hours at the line rate
# (30 million frames, 330 MB, written unpaced by oxidesk-sim) and on a
# one-hour session stream (JSON Lines with line-rate times): wall time and
# peak resident memory, beside the time it takes only to read the input
# (cat to /dev/null), with the machine's load and CPU steal during the run.
# First, damaged inputs a reader must refuse early and in bounded memory:
# a 200 MB line without an end, and CSV streams whose stray quote once
# swallowed the rest (20000 and 200000 rows after it). DAMAGED_ONLY=1 stops
# after them.
# The big files live in a temporary directory that is removed at the end;
# PICTURES=DIR keeps the two pictures there.
#   bench/report/report_bench.sh [BUILD_DIR]   (default build)
set -euo pipefail
build="${1:-build}"
tools="$build/tools"
work="$(mktemp -d "${TMPDIR:-/tmp}/oxidesk-report-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work"

steal() { awk '/^cpu /{print $9}' /proc/stat; }
hz=$(getconf CLK_TCK)

measure() {  # label, command...
  local label="$1"; shift
  local s0; s0=$(steal)
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/out" 2>"$work/err" || true
  local s1; s1=$(steal)
  # A non-zero exit adds a line before the figures.
  read -r secs kb < <(tail -n 1 "$work/time")
  printf '%-34s %7.2f s  %7.1f MB  steal %.2f s  load %s\n' "$label" "$secs" \
    "$(echo "$kb / 1024" | bc -l)" "$(echo "($s1 - $s0) / $hz" | bc -l)" \
    "$(cut -d' ' -f1 /proc/loadavg)"
  # The report's own lines: how much it read, and the verdict.
  grep -aE '^(length|frames) |^(PASS|FAIL)' "$work/out" | sed 's/^/    /' || true
}

csv_head='t,type,frame,wave,heart_rate,spo2,status,wave_gain,signal,arrows,beat,hr,spo2_pct,gain,event,seconds,frames,device,detail
,header,,,,,,,,,,,,,,,,,"{""type"":""header"",""format"":1}"'
csv_rows() {  # first, count, heart rate
  awk -v a="$1" -v n="$2" -v hr="$3" 'BEGIN { for (i = a; i < a + n; ++i)
    printf "%.3f,frame,%d,1234,%d,98,Measuring,3,5,-,0,%d,98,3,,,,,\n", i * 0.003, i + 1, hr, hr }'
}
stray() {  # rows after the stray quote
  echo "$csv_head"
  csv_rows 0 1000 72
  echo '3.000,event,,,,,,,,,,,,,opened,,,"/dev/tty,'
  csv_rows 1000 "$1" 200
}
stray 20000 >"$work/stray.csv"
stray 200000 >"$work/stray-long.csv"
{ echo '{"type":"header","format":1,"start":"","program":"x","version":"","com":"","device":"","by_id":""}'
  head -c 200000000 /dev/zero | tr '\0' x; } >"$work/unterminated.jsonl"
measure "read only: cat unterminated.jsonl" sh -c "cat '$work/unterminated.jsonl' >/dev/null"
measure "report 200 MB line without an end" "$tools/oxidesk-report" "$work/unterminated.jsonl" \
  --expect hr=72±3
sed -n 's/^oxidesk-report: //p' "$work/err" | sed 's/^/    /'
for f in stray stray-long; do
  measure "report $f.csv" "$tools/oxidesk-report" "$work/$f.csv" --expect hr=72±3
  sed -n 's/^oxidesk-report: //p' "$work/err" | sed 's/^/    /'
done
[ -n "${DAMAGED_ONLY:-}" ] && exit 0

frames_day=30000000
frames_hour=1256727  # 3600 s / (110 bits / 38400 baud)
echo "writing captures (unpaced oxidesk-sim --stdout)..."
"$tools/oxidesk-sim" --stdout --frames "$frames_day" --quiet >"$work/day.bin"
"$tools/oxidesk-sim" --stdout --frames "$frames_hour" --quiet >"$work/hour.bin"
"$build/bench/report/capture_to_stream" "$work/hour.bin" >"$work/hour.jsonl"
ls -l "$work/day.bin" "$work/hour.jsonl" | awk '{printf "%-12s %d bytes\n", $NF, $5}' \
  | sed "s|$work/||"

measure "read only: cat day.bin" sh -c "cat '$work/day.bin' >/dev/null"
measure "report day.bin (24 h raw), text" "$tools/oxidesk-report" "$work/day.bin" \
  --expect hr=72±3 --expect spo2=98±1
measure "report day.bin (24 h raw) --png" "$tools/oxidesk-report" "$work/day.bin" \
  --expect hr=72±3 --expect spo2=98±1 --png "$work/day.png"
measure "report hour.jsonl (1 h stream) --png" "$tools/oxidesk-report" "$work/hour.jsonl" \
  --expect hr=72±3 --expect spo2=98±1 --png "$work/hour.png"
# The pictures are kept where PICTURES names a directory.
if [ -n "${PICTURES:-}" ]; then cp "$work/day.png" "$work/hour.png" "$PICTURES/"; fi
