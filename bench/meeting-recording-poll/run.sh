#!/usr/bin/env bash
# The desktop program's CPU while a two-track recording is polled every 100 ms, as a ratio
# against the meeting helper's CPU in the same run: its own process (goal: at most 0.25), with
# its WebKit web and network processes' shares beside it.
#   bench/meeting-recording-poll/run.sh [SECONDS] [build folder]
# The command driver (the real window shell and dispatcher) runs start, then poll + 100 ms
# pauses for SECONDS (default 60), then stop, inside the test session's PulseAudio with a tone
# in each null sink. CPU is read from /proc for the driver process, its other descendants and its
# helper child between the start's answer and the last poll's answer.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${2:-$ROOT/build/bench}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTOVRANE_TEST_BUILD=ON -DTOVRANE_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target tovrane-invoke tovrane_media_runtime >/dev/null
exec "$ROOT/scripts/test-session.sh" python3 "$ROOT/bench/meeting-recording-poll/poll_bench.py" "$BUILD" \
  --seconds "${1:-60}"
