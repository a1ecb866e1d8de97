#!/usr/bin/env bash
# How long each heavy page call holds the UI process's main thread: a page in a window of its
# own ("agent-debug") and the overlay window's page call "window|title" back to back while the
# main window's page makes one heavy call after another (a long script loop, long names and
# paths, large payloads, images, folders and files); the longest gap between a pinger's answers
# during a call is its hold (the UI thread's, and the overlay's). Printed next to a bare WebKit view's
# own scheduling jitter (the same back-to-back pinging in a program with no shell), measured in
# the same run.
#   bench/main-thread/run.sh [build folder] [rounds]
# Goal: every hold at most 50 ms, or a clear refusal.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build/bench}"
ROUNDS="${2:-1}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTOVRANE_TEST_BUILD=ON -DTOVRANE_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target main-thread-bench shell_web_extension >/dev/null
export NO_AT_BRIDGE=1
exec "$ROOT/scripts/test-session.sh" python3 "$ROOT/bench/main-thread/compare.py" "$ROUNDS" \
  "$BUILD/src/tests/main-thread-bench"
