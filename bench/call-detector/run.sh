#!/usr/bin/env bash
# CPU per minute of the meeting-call detector as the program runs it, handing each 2 s snapshot to
# a page that listens (the detector thread's CPU and the main thread's, which delivers the
# snapshots), with 10 recording clients and an 11th that starts and stops about every 2 s,
# against `pactl subscribe` listening to the same server in the same run (goal: ratio at most
# 1.0), and against the floor that the 2 s cycle sets: a thread of the same process that only
# wakes every 2 s, over the same span. A round's figure moves with what else the machine does (a
# thread's wake-up alone costs twice as much in one minute as in the next), so the rounds are
# repeated, each with a fresh program and listener, and their median ratio is the result.
#   bench/call-detector/run.sh [build folder] [seconds per round] [rounds]
# Needs a display (the program's shell and a page): runs itself inside the test session.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build/bench}"
SECONDS_TO_RUN="${2:-60}"
ROUNDS="${3:-5}"
if [ -z "${TOVRANE_BENCH_INSIDE:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTOVRANE_TEST_BUILD=ON -DTOVRANE_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" --target detector-bench shell_web_extension -- -j3 >/dev/null
  export TOVRANE_BENCH_INSIDE=1 NO_AT_BRIDGE=1
  exec "$ROOT/scripts/test-session.sh" bash "$ROOT/bench/call-detector/run.sh" "$BUILD" "$SECONDS_TO_RUN" "$ROUNDS"
fi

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
  mkdir -p "$DIR/home-$round"
  HOME="$DIR/home-$round" "$BUILD/src/tests/detector-bench" "$SECONDS_TO_RUN" --page | tee "$DIR/round-$round.txt"
done
python3 - "$DIR" "$ROUNDS" <<'SUMMARY'
import re, statistics, sys
folder, rounds = sys.argv[1], int(sys.argv[2])
keys = {"detector": r"^detector with delivery: ([\d.]+)", "thread": r"^detector thread: ([\d.]+)",
        "delivery": r"delivery \(main thread\): ([\d.]+)", "pactl": r"^pactl subscribe: ([\d.]+)",
        "floor": r"wakes every 2 s \(same span\): ([\d.]+)", "ratio": r"^ratio detector with delivery/pactl subscribe: ([\d.]+)",
        "floor_ratio": r"^ratio detector with delivery/floor thread: ([\d.]+)", "heard": r"^snapshots heard by the page: (\d+)"}
got = {k: [] for k in keys}
for r in range(1, rounds + 1):
    text = open(f"{folder}/round-{r}.txt").read()
    for k, pattern in keys.items():
        got[k].append(float(re.search(pattern, text, re.M).group(1)))
spread = lambda xs: f"{statistics.median(xs):.3g} (min {min(xs):.3g}, max {max(xs):.3g})"
print(f"== {rounds} rounds, ms CPU per minute: detector with delivery {spread(got['detector'])} (its thread "
      f"{spread(got['thread'])}, delivery on the main thread {spread(got['delivery'])}); pactl subscribe "
      f"{spread(got['pactl'])}; floor thread {spread(got['floor'])}; snapshots heard {spread(got['heard'])}")
print(f"ratio detector with delivery/pactl subscribe, median of the rounds: {spread(got['ratio'])} (goal <= 1.0)")
print(f"ratio detector with delivery/floor thread (wakes every 2 s), median of the rounds: {spread(got['floor_ratio'])}")
SUMMARY
