#!/usr/bin/env bash
# Start-up benchmark of the release program, started as a user starts it (its loading page, the
# stand-in local web server started by the program itself), against a bare WebKitGTK program that
# shows the same two pages (the main page and the recording overlay's) from the same stand-in web
# server, already running, in two views each with a web process of its own, the main view below a
# menu bar as the program's is. Measures, per run, the time from exec until the main window first
# shows a page (goal at most 1.05x), and until both pages have loaded; the memory (PSS and USS)
# of all the contestant's processes, WebKit's included, once the program's media registry
# pre-warm is over (goal at most 1.1x); whether the loading page was shown; and how long after the
# server's answer the main window was navigated to it (goal under 50 ms in every run). Runs alternate,
# the order rotating; the medians with their spread and their ratios are printed (measure.py).
# Usage: bench/startup/run.sh [RUNS] [SETTLE] [SAMPLE_AT] (default 10, 3 and 20: memory SETTLE
# seconds after the pre-warm's end and at least SAMPLE_AT seconds after exec); the release build
# is build/bench-release unless TOVRANE_BENCH_BUILD names another release build.
# TOVRANE_BENCH_SERVER_DELAY_MS=N makes the stand-in server listen N ms late (a slow server).
# Needs a display and a network namespace (the stand-in server listens on port 3415): runs itself
# inside both.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
RUNS="${1:-10}"
SETTLE="${2:-3}"
SAMPLE_AT="${3:-20}"
BUILD="${TOVRANE_BENCH_BUILD:-$ROOT/build/bench-release}"
if [ -z "${TOVRANE_BENCH_INSIDE:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" --target tovrane tovrane_resources shell_web_extension tovrane-meeting-media -- -j3 >/dev/null
  bash "$ROOT/scripts/run.d/stand-in-server.sh" "$BUILD" >/dev/null
  g++ -std=c++2b -O2 -o "$BUILD/startup-baseline" "$ROOT/bench/startup/baseline.cpp" \
    $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
  export TOVRANE_BENCH_INSIDE=1
  exec "$ROOT/scripts/test-session.sh" "$ROOT/scripts/in-netns.sh" "$ROOT/bench/startup/run.sh" "$RUNS" "$SETTLE" "$SAMPLE_AT"
fi
exec python3 "$ROOT/bench/startup/measure.py" "$RUNS" "$SETTLE" "$SAMPLE_AT" "$BUILD/src/tovrane" \
  "$BUILD/startup-baseline" "$BUILD/share/com.tovrane.app"
