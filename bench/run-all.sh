#!/usr/bin/env bash
# Runs every benchmark once, one after another, with settings that give each figure's spread
# (several alternating rounds each), keeps each one's whole output, and ends with a compact
# summary: per figure its value, its spread, its goal and whether the goal is met
# (bench/summary.py). Meant for a quiet machine: nothing else should run meanwhile.
#   bench/run-all.sh [OUTPUT FOLDER]      (default build/bench-results/<date-time>)
# QUICK=1 runs each benchmark with its shortest settings (a smoke run: the figures mean little).
# Builds first (at most 3 jobs at once): build/bench (test build with benchmarks) and
# build/bench-release (the release program); then about 65 minutes of measuring.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="${1:-$ROOT/build/bench-results/$(date +%Y%m%d-%H%M%S)}"
BUILD="$ROOT/build/bench"
RELEASE="$ROOT/build/bench-release"
mkdir -p "$OUT"
export CMAKE_BUILD_PARALLEL_LEVEL=3

echo "== building (logs in $OUT/build.log)"
{
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTOVRANE_TEST_BUILD=ON -DTOVRANE_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    cmake --build "$BUILD" --target tovrane tovrane_resources shell_web_extension tovrane-invoke \
      tovrane_media_runtime tovrane-meeting-media meeting_media_export_gen roundtrip-bench main-thread-bench \
      detector-bench artifacts-walk-bench update-driver -- -j3 &&
    bash "$ROOT/scripts/run.d/stand-in-server.sh" "$BUILD" &&
    cmake -S "$ROOT" -B "$RELEASE" -G Ninja -DCMAKE_BUILD_TYPE=Release &&
    cmake --build "$RELEASE" --target tovrane tovrane_resources shell_web_extension tovrane-meeting-media -- -j3 &&
    bash "$ROOT/scripts/run.d/stand-in-server.sh" "$RELEASE"
} >"$OUT/build.log" 2>&1 || { echo "the build failed: see $OUT/build.log" >&2; exit 1; }

if [ -n "${QUICK:-}" ]; then
  IDLE=(1 5 5); ROUNDTRIP=(1 300 3); EXPORT=(2 1 1); DETECTOR=(10 1); WALK=1; STARTUP=(1 1 12)
  POLL=10; RECORD=(5 1); MAIN=1; DOWNLOAD=(16 5 4); RELIABILITY=(--crashes 1 --cycles 1)
else
  IDLE=(4 30 30); ROUNDTRIP=(5 5000 100); EXPORT=(60 10 5); DETECTOR=(60 5); WALK=7; STARTUP=(15 3 20)
  POLL=60; RECORD=(30 3); MAIN=3; DOWNLOAD=(256 5 16); RELIABILITY=(--crashes 10 --cycles 20)
fi

# name, then the command; each benchmark's output goes to OUT/name.log, its time to OUT/times.
run() {
  local name="$1"
  shift
  echo "== $name ($(date +%H:%M:%S))"
  local t0=$SECONDS
  "$@" >"$OUT/$name.log" 2>&1
  local status=$?
  echo "$name $((SECONDS - t0)) s, status $status" | tee -a "$OUT/times"
}

run idle env TOVRANE_BENCH_BUILD="$RELEASE" bash "$ROOT/bench/idle/run.sh" "${IDLE[@]}"
run startup env TOVRANE_BENCH_BUILD="$RELEASE" bash "$ROOT/bench/startup/run.sh" "${STARTUP[@]}"
run roundtrip env TOVRANE_BENCH_RELEASE="$RELEASE" bash "$ROOT/bench/roundtrip/run.sh" "$BUILD" "${ROUNDTRIP[@]}"
run main-thread bash "$ROOT/bench/main-thread/run.sh" "$BUILD" "$MAIN"
run call-detector bash "$ROOT/bench/call-detector/run.sh" "$BUILD" "${DETECTOR[@]}"
run artifacts-walk bash "$ROOT/bench/artifacts-walk/run.sh" "$BUILD" "$WALK"
run recording-poll bash "$ROOT/bench/meeting-recording-poll/run.sh" "$POLL" "$BUILD"
run recording env ROUNDS="${RECORD[1]}" bash "$ROOT/bench/meeting-media-record/run.sh" "${RECORD[0]}"
run export bash "$ROOT/bench/meeting-media-export/run.sh" "$BUILD" "${EXPORT[@]}"
run download bash "$ROOT/bench/update-download/run.sh" "$BUILD" "${DOWNLOAD[@]}"
run server-reliability bash "$ROOT/bench/server-reliability/run.sh" "$BUILD" "${RELIABILITY[@]}"

echo
python3 "$ROOT/bench/summary.py" "$OUT" | tee "$OUT/summary.txt"
