#!/usr/bin/env bash
# Idle CPU of the desktop program (all its processes: the program and WebKit's) against a bare
# WebKitGTK window with no extension showing the same page, on the local web server's page and
# on the loading page. Rounds alternate; medians, spread and ratios are printed (goal <= 1.5).
#   bench/idle/run.sh [ROUNDS] [SETTLE_S] [WINDOW_S] [NAME=PROGRAM ...]
# The program is this tree's release build (build/bench-release unless TOVRANE_BENCH_BUILD names
# another release build), as users run it; further NAME=PROGRAM pairs (another release build's
# src/tovrane, with its resources staged beside it by scripts/run.d) run in the same rounds, for a
# before/after comparison. TOVRANE_BENCH_SCENES=server
# (or loading) measures one scene only.
# Needs a display and a network namespace: runs itself inside both.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# A minute of settling: in the first half-minute the program still finishes start-up work.
ROUNDS="${1:-3}"; SETTLE="${2:-60}"; WINDOW="${3:-60}"
shift $(( $# < 3 ? $# : 3 ))
BUILD="${TOVRANE_BENCH_BUILD:-$ROOT/build/bench-release}"
if [ -z "${TOVRANE_BENCH_INSIDE:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" --target tovrane tovrane_resources shell_web_extension tovrane-meeting-media -- -j3 >/dev/null
  bash "$ROOT/scripts/run.d/stand-in-server.sh" "$BUILD" >/dev/null
  g++ -std=c++2b -O2 -o "$BUILD/idle-baseline" "$ROOT/bench/startup/baseline.cpp" \
    $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
  export TOVRANE_BENCH_INSIDE=1
  exec "$ROOT/scripts/test-session.sh" "$ROOT/scripts/in-netns.sh" "$ROOT/bench/idle/run.sh" \
    "$ROUNDS" "$SETTLE" "$WINDOW" "$@"
fi
exec python3 "$ROOT/bench/idle/measure.py" "$ROUNDS" "$SETTLE" "$WINDOW" "$BUILD/share/com.tovrane.app" \
  "$BUILD/idle-baseline" "tovrane=$BUILD/src/tovrane" "$@"
