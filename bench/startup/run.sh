#!/usr/bin/env bash
# Start-up benchmark of the desktop program against a bare WebKitGTK program that shows the same
# two pages (the main page and the recording overlay's) from the same stand-in web server, in two
# views each with a web process of its own, the main view below a menu bar as the program's is.
# Measures, per run, the time from exec until both pages have loaded, and the memory (PSS and
# USS) of all the contestant's processes, WebKit's included, once the pages have settled (SETTLE
# seconds later, 8 by default). Runs alternate, the order rotating; the medians with their spread
# and their ratios are printed (goals: time at most 1.05x, memory at most 1.1x).
# Usage: bench/startup/run.sh [RUNS] [SETTLE] (default 10, 8); the build folder is
# build/bench-startup unless TOVRANE_BENCH_BUILD names another test build.
# Needs a display and a network namespace (the stand-in server listens on port 3415): runs itself
# inside both.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
RUNS="${1:-10}"
SETTLE="${2:-8}"
BUILD="${TOVRANE_BENCH_BUILD:-$ROOT/build/bench-startup}"
if [ -z "${TOVRANE_BENCH_INSIDE:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTOVRANE_TEST_BUILD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" --target tovrane tovrane_resources shell_web_extension >/dev/null
  bash "$ROOT/scripts/run.d/stand-in-server.sh" "$BUILD" >/dev/null
  g++ -std=c++2b -O2 -o "$BUILD/startup-baseline" "$ROOT/bench/startup/baseline.cpp" \
    $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
  export TOVRANE_BENCH_INSIDE=1
  exec "$ROOT/scripts/test-session.sh" "$ROOT/scripts/in-netns.sh" "$ROOT/bench/startup/run.sh" "$RUNS" "$SETTLE"
fi
exec python3 "$ROOT/bench/startup/measure.py" "$RUNS" "$SETTLE" "$BUILD/src/tovrane" "$BUILD/startup-baseline" \
  "$BUILD/share/com.tovrane.app"
