#!/usr/bin/env bash
# oxidesk-decode --stats-only on a large capture of clean frames (ten
# million frames, 110 MB, written unpaced by oxidesk-sim and read from the
# page cache), beside the framer and decoder alone (monitor_bench's
# BM_FramerAndDecoder and BM_BatchDecoder) in the same run. Frames per
# second of wall time and of CPU time (user + system), with the summary
# line, the machine's load and its CPU steal; this host sometimes withholds
# CPU, and then the wall figure falls while the CPU figure holds.
# The goal: 35 million frames a second.
#   bench/monitor/decode_bench.sh [BUILD_DIR] [FRAMES]   (default build, 10000000)
set -euo pipefail
build="${1:-build}"
frames="${2:-10000000}"
goal=35000000
work="$(mktemp -d "${TMPDIR:-/tmp}/oxidesk-decode-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR="$work"

steal() { awk '/^cpu /{print $9}' /proc/stat; }
hz=$(getconf CLK_TCK)

"$build/tools/oxidesk-sim" --stdout --frames "$frames" --quiet >"$work/clean.bin"
cat "$work/clean.bin" >/dev/null  # into the page cache
echo "capture: $frames frames, $(stat -c %s "$work/clean.bin") bytes"

echo "framer and decoder alone (monitor_bench):"
"$build/bench/monitor/monitor_bench" --benchmark_filter='^BM_(FramerAndDecoder|BatchDecoder)$' \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null |
  awk '/_median/ {for (i = 1; i <= NF; ++i) if ($i ~ /^frames=/) printf "  %-34s %s\n", $1, $i}'

best=0
for run in 1 2 3; do
  s0=$(steal)
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$build/tools/oxidesk-decode" --stats-only \
    "$work/clean.bin" 2>"$work/err"
  s1=$(steal)
  read -r wall user sys <"$work/time"
  summary=$(grep -v '^[0-9.]* [0-9.]* [0-9.]*$' "$work/err" | tail -1)
  cpu=$(echo "$user + $sys" | bc -l)
  wallRate=$(echo "$frames / $wall" | bc -l)
  cpuRate=$(echo "$frames / $cpu" | bc -l)
  printf 'oxidesk-decode --stats-only run %d: %5.2f s wall %5.2f s CPU  %6.1f M frames/s wall  %6.1f M frames/s CPU  steal %.2f s  load %s\n' \
    "$run" "$wall" "$cpu" "$(echo "$wallRate / 1000000" | bc -l)" "$(echo "$cpuRate / 1000000" | bc -l)" \
    "$(echo "($s1 - $s0) / $hz" | bc -l)" "$(cut -d' ' -f1 /proc/loadavg)"
  echo "    $summary"
  if (($(echo "$wallRate > $best" | bc -l))); then best=$wallRate; fi
done
expected="oxidesk-decode: $((frames * 11)) bytes read, $frames frames decoded, 0 frames dropped"
if [ "$summary" != "$expected" ]; then
  echo "summary differs from: $expected"
  exit 1
fi
printf 'best wall rate %.1f M frames/s (goal %.0f M)\n' "$(echo "$best / 1000000" | bc -l)" \
  "$(echo "$goal / 1000000" | bc -l)"
