#!/usr/bin/env bash
# CPU per minute of the meeting-call detector with 10 recording clients and an 11th that starts
# and stops about every 2 s, against `pactl subscribe` listening to the same server in the same run
# (goal: ratio at most 1.0). A round's figure moves with what else the machine does (a thread's
# wake-up alone costs twice as much in one minute as in the next), so the rounds are repeated,
# each with a fresh detector and listener, and their median ratio is the result.
#   bench/call-detector/run.sh [build folder] [seconds per round] [rounds]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build/bench}"
SECONDS_TO_RUN="${2:-60}"
ROUNDS="${3:-5}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTOVRANE_TEST_BUILD=ON -DTOVRANE_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target detector-bench >/dev/null

DIR="$(mktemp -d /tmp/tovrane-detector-bench.XXXXXX)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT INT TERM

mkdir -m 700 "$DIR/runtime"
export PULSE_RUNTIME_PATH="$DIR/runtime" XDG_RUNTIME_DIR="$DIR/runtime" PULSE_SERVER="unix:$DIR/native"
pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no \
  --load="module-native-protocol-unix socket=$DIR/native" \
  --load="module-null-source source_name=bench_mic" >"$DIR/pulse.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done

cp "$(readlink -f /usr/bin/pacat)" "$DIR/zoom"
for _ in $(seq 10); do
  "$DIR/zoom" --record --raw --device=bench_mic >/dev/null 2>&1 &
  PIDS+=($!)
done
# One recorder comes and goes, so that the listener has changes to hear: every 2.1 s, not every
# 2 s, so that where its start and end fall in the detector's 2 s cycle moves through the whole
# cycle within a round. (In step with the cycle, one round's phase held for the whole round, and
# what a cycle found, and asked, depended on it.)
churn() {
  local recorder=""
  trap '[ -n "$recorder" ] && kill "$recorder" 2>/dev/null; exit 0' TERM
  while :; do
    "$DIR/zoom" --record --raw --device=bench_mic >/dev/null 2>&1 &
    recorder=$!
    sleep 1.05 & wait $!
    kill "$recorder"; wait "$recorder" 2>/dev/null || true; recorder=""
    sleep 1.05 & wait $!
  done
}
churn &
PIDS+=($!)
sleep 1
for round in $(seq "$ROUNDS"); do
  echo "== round $round"
  "$BUILD/src/tests/detector-bench" "$SECONDS_TO_RUN" | tee "$DIR/round-$round.txt"
done
python3 - "$DIR" "$ROUNDS" <<'SUMMARY'
import re, statistics, sys
folder, rounds = sys.argv[1], int(sys.argv[2])
detector, listener, ratio = [], [], []
for r in range(1, rounds + 1):
    text = open(f"{folder}/round-{r}.txt").read()
    detector.append(float(re.search(r"^detector: .*?([\d.]+) ms CPU per minute", text, re.M).group(1)))
    listener.append(float(re.search(r"^pactl subscribe: ([\d.]+) ms", text, re.M).group(1)))
    ratio.append(float(re.search(r"^ratio detector/pactl subscribe: ([\d.]+)", text, re.M).group(1)))
spread = lambda xs: f"{statistics.median(xs):.3g} (min {min(xs):.3g}, max {max(xs):.3g})"
print(f"== {rounds} rounds: detector {spread(detector)} ms CPU per minute, pactl subscribe {spread(listener)}")
print(f"ratio detector/pactl subscribe, median of the rounds: {spread(ratio)} (goal <= 1.0)")
SUMMARY
