#!/usr/bin/env bash
# Benchmarks of the meeting helper's recording mode, each inside the test session's
# PulseAudio:
#   run.sh [SECONDS] [HELPER]
#                           CPU time and peak memory of a two-track recording (default 60 s)
#                           against gst-launch-1.0 running the helper's own capture graphs
#                           (goal: CPU at most 1.1x) and the bare equivalent graph, in
#                           alternating rounds (ROUNDS in the environment, default 3); HELPER,
#                           another build of the helper, is measured in the same rounds
#   run.sh kill-loop [N]    the crash-safety kill loop with N kills (default 100)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
HERE="$ROOT/bench/meeting-media-record"

if [ "${1:-}" = "kill-loop" ]; then
  BUILD="$ROOT/build/bench-kill-loop"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTOVRANE_TEST_BUILD=ON >/dev/null
  cmake --build "$BUILD" --target capture_kill_loop tovrane-meeting-media
  exec "$ROOT/scripts/test-session.sh" env TOVRANE_KILL_LOOP_COUNT="${2:-100}" \
    "$BUILD/meeting-media/tests/capture_kill_loop"
fi

# Release build of the helper (no test seams).
BUILD="$ROOT/build/bench-record"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target tovrane-meeting-media
exec "$ROOT/scripts/test-session.sh" python3 "$HERE/record_bench.py" \
  "$BUILD/meeting-media/tovrane-meeting-media" --seconds "${1:-60}" --rounds "${ROUNDS:-3}" ${2:+--compare "$2"}
