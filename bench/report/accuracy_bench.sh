#!/usr/bin/env bash
# oxidesk-report --reference on an hour: the simulator plays a module (bias
# 1, SD 1.5) through twelve five-minute plateaus from 70 to 100 % and writes
# the capture at once (slots at the line rate, 1.26 M frames); the capture
# and the same hour as a session stream (JSON Lines, line-rate times) are
# judged with and without the reference, text only and with --png. Wall
# time and peak memory, with the CPU steal and the load during each run.
#   bench/report/accuracy_bench.sh [BUILD_DIR]   (default build)
set -euo pipefail
build="${1:-build}"
tools="$build/tools"
work="$(mktemp -d "${TMPDIR:-/tmp}/oxidesk-accuracy-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work"

steal() { awk '/^cpu /{print $9}' /proc/stat; }
hz=$(getconf CLK_TCK)

measure() {  # label, command...
  local label="$1"; shift
  local s0; s0=$(steal)
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/out" 2>"$work/err" || true
  local s1; s1=$(steal)
  read -r secs kb <"$work/time"
  printf '%-44s %7.2f s  %7.1f MB  steal %.2f s  load %s\n' "$label" "$secs" \
    "$(echo "$kb / 1024" | bc -l)" "$(echo "($s1 - $s0) / $hz" | bc -l)" \
    "$(cut -d' ' -f1 /proc/loadavg)"
  grep -aE '^ +all |^(PASS|FAIL)' "$work/out" | sed 's/^/    /' || true
}

{
  echo "seconds,spo2,hr,label"
  i=0
  for spo2 in 70 73 76 79 82 85 88 91 94 97 99 100; do
    i=$((i + 1))
    echo "300,$spo2,$((60 + 5 * i)),step $i"
  done
} >"$work/hour.csv"

echo "writing the hour (oxidesk-sim --sequence --stdout, unpaced)..."
s0=$(steal)
/usr/bin/time -f "%e" -o "$work/simtime" "$tools/oxidesk-sim" --stdout --quiet \
  --sequence "$work/hour.csv" --spo2-bias 1 --spo2-sd 1.5 --hr-sd 1 >"$work/hour.bin"
s1=$(steal)
printf 'oxidesk-sim wrote %d bytes in %s s (steal %.2f s)\n' "$(stat -c %s "$work/hour.bin")" \
  "$(cat "$work/simtime")" "$(echo "($s1 - $s0) / $hz" | bc -l)"
"$build/bench/report/capture_to_stream" "$work/hour.bin" >"$work/hour.jsonl"
printf 'hour.jsonl: %d bytes\n' "$(stat -c %s "$work/hour.jsonl")"

ref=(--reference "$work/hour.csv" --max-arms spo2=3 --max-arms hr=3)
measure "report hour.bin, no reference" "$tools/oxidesk-report" "$work/hour.bin"
measure "report hour.bin --reference" "$tools/oxidesk-report" "$work/hour.bin" "${ref[@]}"
measure "report hour.bin --reference --png" "$tools/oxidesk-report" "$work/hour.bin" \
  "${ref[@]}" --png "$work/hour.png"
measure "report hour.jsonl, no reference" "$tools/oxidesk-report" "$work/hour.jsonl"
measure "report hour.jsonl --reference" "$tools/oxidesk-report" "$work/hour.jsonl" "${ref[@]}"
measure "report hour.jsonl --reference --png" "$tools/oxidesk-report" "$work/hour.jsonl" \
  "${ref[@]}" --png "$work/hour-stream.png"
if [ -n "${PICTURES:-}" ]; then cp "$work/hour.png" "$PICTURES/"; fi
