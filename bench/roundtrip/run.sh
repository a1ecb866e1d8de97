#!/usr/bin/env bash
# Page-to-native round trip of a trivial command and of a 3 MB argument (plain ASCII, and heavy
# in escapes and non-ASCII text) through the release program's own bridge (its main page, from
# the stand-in server the program starts), against a bare WebKit script-message round trip of the
# same payloads in a program with no shell and no web extension; the two run as separate
# programs in alternating rounds, each call timed below the page clock's 1 ms tick.
#   bench/roundtrip/run.sh [build folder] [rounds] [trivial calls] [large calls] [NAME=BENCH ...]
# NAME=BENCH adds a build's roundtrip-bench in its shell mode (the program's shell in a stripped
# program; its build folder must hold shell-web-extensions/) to the same rounds, for comparison.
# The release program is build/bench-release unless TOVRANE_BENCH_RELEASE names another.
# Goals: trivial p50 within 1.0x of the bare message and p99 within 1.5x, 3 MB within 1.3x, and
# one of the shell's own operations (window|title) within 1.1x of the trivial command.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build/bench}"
ROUNDS="${2:-5}"; TRIVIAL="${3:-20000}"; LARGE="${4:-100}"
shift $(( $# < 4 ? $# : 4 ))
RELEASE="${TOVRANE_BENCH_RELEASE:-$ROOT/build/bench-release}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTOVRANE_TEST_BUILD=ON -DTOVRANE_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target roundtrip-bench shell_web_extension -- -j3 >/dev/null
cmake -S "$ROOT" -B "$RELEASE" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$RELEASE" --target tovrane tovrane_resources shell_web_extension -- -j3 >/dev/null
bash "$ROOT/scripts/run.d/stand-in-server.sh" "$RELEASE" >/dev/null
export NO_AT_BRIDGE=1
exec "$ROOT/scripts/test-session.sh" "$ROOT/scripts/in-netns.sh" python3 "$ROOT/bench/roundtrip/rounds.py" \
  "$ROUNDS" "$TRIVIAL" "$LARGE" "$BUILD/src/tests/roundtrip-bench" "$RELEASE/src/tovrane" \
  "$RELEASE/share/com.tovrane.app" "$@"
