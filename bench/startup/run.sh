#!/usr/bin/env bash
# Start-up benchmark of the desktop program against a minimal WebKitGTK program that opens
# one window on the same loading page. Measures, per run, the time from exec until the page
# has finished loading, and the memory (PSS and USS) of all the contestant's processes,
# WebKit's included, 2 s later. Runs alternate, the order rotating; the medians with their
# spread and their ratios are printed (goals: time at most 1.05x, memory at most 1.1x).
# Usage: bench/startup/run.sh [RUNS] (default 10); the build folder is build/bench-startup
# unless TOVRANE_BENCH_BUILD names another test build.
# Needs a display and a network namespace (the program frees port 3415 at start, and in a
# namespace of its own it can only meet what the benchmark started): runs itself inside both.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
RUNS="${1:-10}"
BUILD="${TOVRANE_BENCH_BUILD:-$ROOT/build/bench-startup}"
if [ -z "${TOVRANE_BENCH_INSIDE:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTOVRANE_TEST_BUILD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" --target tovrane tovrane_resources shell_web_extension >/dev/null
  g++ -std=c++2b -O2 -o "$BUILD/startup-baseline" "$ROOT/bench/startup/baseline.cpp" \
    $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
  export TOVRANE_BENCH_INSIDE=1
  exec "$ROOT/scripts/test-session.sh" "$ROOT/scripts/in-netns.sh" "$ROOT/bench/startup/run.sh" "$RUNS"
fi
exec python3 "$ROOT/bench/startup/measure.py" "$RUNS" "$BUILD/src/tovrane" "$BUILD/startup-baseline" \
  "$ROOT/resources/loading.html"
