#!/usr/bin/env bash
# Sixteen modules through one ser2net, one monitor process per module, as a
# production floor's desk would watch them: 16 simulators replay a capture
# at the line rate (38400 baud, about 349 frames a second) on their
# pseudo-terminals, one ser2net on 127.0.0.1 serves them over RFC 2217, and
# 16 oxidesk-decode runs record a session each and judge expectations.
# Prints the CPU of the monitors together (the goal: under half of one core),
# of ser2net and of the simulators, the frames lost (a gap in the capture's
# counting wave, or a frame the framer dropped; the goal: 0), the load
# average and the steal time the host took meanwhile.
#
#   bench/link/network_modules_bench.sh [SECONDS] [MODULES]   (default 20 16)
#   OXIDESK_BUILD_DIR   the build to run (default build)
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-20}
modules=${2:-16}
build=$(realpath "${OXIDESK_BUILD_DIR:-build}")
sim="$build/tools/oxidesk-sim"
decode="$build/tools/oxidesk-decode"
ser2net=$(command -v ser2net || echo /usr/sbin/ser2net)
[ -x "$ser2net" ] || { echo "ser2net is not installed (scripts/setup installs it)" >&2; exit 1; }

work=$(mktemp -d /tmp/oxidesk-modules-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR="$work"
mkdir -m 0700 "$work/oxidesk"

# 100 frames whose wave counts 00..99 in BCD: a lost frame is a gap.
python3 - "$work/capture.bin" <<'PY'
import sys
with open(sys.argv[1], "wb") as f:
    for k in range(100):
        wave = ((k // 10) << 4) | (k % 10)
        f.write(bytes([0xFA, 0x00, wave, 0x00, 0x72, 0x00, 0x98, 0x05, 0x03, 0x13, 0xFB]))
PY

for ((m = 1; m <= modules; m++)); do
  "$sim" --port "$m" --replay "$work/capture.bin" --loop --line-rate --quiet >"$work/sim$m.log" 2>&1 &
  pids+=($!)
done
for ((m = 1; m <= modules; m++)); do
  for _ in $(seq 200); do [ -L "$work/oxidesk/com$m" ] && break; sleep 0.05; done
done

# One ser2net, one RFC 2217 port per module, character delay off (the
# README's recommendation for the lowest latency).
base=$((20000 + RANDOM % 20000))
config="$work/ser2net.yaml"
: >"$config"
for ((m = 1; m <= modules; m++)); do
  cat >>"$config" <<YAML
connection: &m$m
  accepter: telnet(rfc2217),tcp,127.0.0.1,$((base + m))
  connector: serialdev,$(readlink "$work/oxidesk/com$m"),38400n81,local
  options:
    chardelay: false
YAML
done
"$ser2net" -n -u -c "$config" -P "$work/ser2net.pid" >"$work/ser2net.log" 2>&1 &
ser2net_pid=$!
pids+=("$ser2net_pid")
listening() {  # how many of the module ports are in LISTEN state
  local m c=0
  for ((m = 1; m <= modules; m++)); do
    grep -q "0100007F:$(printf %04X $((base + m))) 00000000:0000 0A" /proc/net/tcp && c=$((c + 1))
  done
  echo "$c"
}
for _ in $(seq 200); do
  [ "$(listening)" -eq "$modules" ] && break
  sleep 0.05
done

ticks() {  # utime + stime of the given PIDs, in clock ticks
  local total=0 pid
  for pid in "$@"; do
    if [ -r "/proc/$pid/stat" ]; then
      total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
    fi
  done
  echo "$total"
}
cpu_line() { head -1 /proc/stat; }

decode_pids=()
for ((m = 1; m <= modules; m++)); do
  "$decode" --device "rfc2217://127.0.0.1:$((base + m))" --seconds $((seconds + 3)) \
    --min-frames $((seconds * 349)) --max-drop-rate 0 --max-silence 0.5 --no-hangup \
    >"$work/session$m.jsonl" 2>"$work/decode$m.log" &
  decode_pids+=($!)
  pids+=($!)
done
sim_pids=("${pids[@]:0:modules}")

sleep 2  # everyone connected and streaming
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
read -r -a stat0 <<<"$(cpu_line)"
d0=$(ticks "${decode_pids[@]}"); s0=$(ticks "$ser2net_pid"); m0=$(ticks "${sim_pids[@]}")
start=$(date +%s.%N)
sleep "$seconds"
d1=$(ticks "${decode_pids[@]}"); s1=$(ticks "$ser2net_pid"); m1=$(ticks "${sim_pids[@]}")
read -r -a stat1 <<<"$(cpu_line)"
wall=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
for pid in "${decode_pids[@]}"; do wait "$pid" || true; done

hz=$(getconf CLK_TCK)
share() { awk -v t="$1" -v hz="$hz" -v w="$wall" 'BEGIN { printf "%.1f", 100 * t / hz / w }'; }
total0=0; total1=0
for v in "${stat0[@]:1}"; do total0=$((total0 + v)); done
for v in "${stat1[@]:1}"; do total1=$((total1 + v)); done
span=$((total1 - total0))
steal=$(awk -v s=$((stat1[8] - stat0[8])) -v t=$span 'BEGIN { printf "%.1f", 100 * s / t }')
busy=$(awk -v i=$(((stat1[4] + stat1[5]) - (stat0[4] + stat0[5]))) -v t=$span 'BEGIN { printf "%.1f", 100 - 100 * i / t }')

lost=0; dropped=0; frames=0; passed=0
for ((m = 1; m <= modules; m++)); do
  read -r f g < <(python3 - "$work/session$m.jsonl" <<'PY'
import json, sys
frames = gaps = 0
last = None
for line in open(sys.argv[1]):
    rec = json.loads(line)
    if rec.get("type") != "frame":
        continue
    frames += 1
    w = rec["wave"]
    if last is not None:
        gaps += (w - last - 1) % 100
    last = w
print(frames, gaps)
PY
)
  frames=$((frames + f)); lost=$((lost + g))
  d=$(sed -n 's/.* \([0-9]*\) frames dropped.*/\1/p' "$work/decode$m.log" | head -1)
  dropped=$((dropped + ${d:-0}))
  grep -q '^PASS' "$work/decode$m.log" && passed=$((passed + 1))
done

echo "modules $modules, ${seconds} s measured at the line rate (about 349 frames/s each)"
echo "load average $load_before at the start, $load_after at the end; machine busy $busy %, steal $steal % of all CPU time"
echo "monitors (oxidesk-decode x $modules) CPU  $(share $((d1 - d0))) % of one core together   (goal < 50 %)"
echo "ser2net CPU                           $(share $((s1 - s0))) % of one core"
echo "simulators CPU                        $(share $((m1 - m0))) % of one core together"
echo "frames decoded $frames, lost $lost (gaps in the counting wave), dropped by the framer $dropped   (goal 0)"
echo "verdicts PASS $passed of $modules"
if [ "$passed" -ne "$modules" ]; then
  for ((m = 1; m <= modules; m++)); do grep -q '^PASS' "$work/decode$m.log" || { echo "module $m:"; cat "$work/decode$m.log"; }; done
fi
