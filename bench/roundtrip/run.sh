#!/usr/bin/env bash
# Page-to-native round trip of a trivial command and of a 3 MB argument (plain ASCII, and heavy
# in escapes and non-ASCII text) through the window shell, against a bare WebKit script-message round trip of the same payloads in a program with
# no shell and no web extension; the two run as separate programs in alternating rounds.
#   bench/roundtrip/run.sh [build folder] [rounds] [trivial calls] [large calls] [NAME=BENCH ...]
# NAME=BENCH adds another build's roundtrip-bench (its build folder must hold
# shell-web-extensions/) to the same rounds, for a before/after comparison.
# Goals: trivial p50 within 1.0x of the bare message and p99 within 1.5x, 3 MB within 1.3x, and
# one of the shell's own operations (window|title) within 1.1x of the trivial command.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build/bench}"
ROUNDS="${2:-5}"; TRIVIAL="${3:-20000}"; LARGE="${4:-100}"
shift $(( $# < 4 ? $# : 4 ))
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTOVRANE_TEST_BUILD=ON -DTOVRANE_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target roundtrip-bench shell_web_extension >/dev/null
export NO_AT_BRIDGE=1
exec "$ROOT/scripts/test-session.sh" python3 "$ROOT/bench/roundtrip/rounds.py" "$ROUNDS" "$TRIVIAL" "$LARGE" \
  "shell=$BUILD/src/tests/roundtrip-bench" "$@"
