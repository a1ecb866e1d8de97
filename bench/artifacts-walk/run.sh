#!/usr/bin/env bash
# CPU of the workspace artifact listing over a chain of folders at a depth and at twice that
# depth, in the same run (goal: ratio near 2, the walk's cost following the number of entries).
#   bench/artifacts-walk/run.sh [build folder] [depth]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build/bench}"
DEPTH="${2:-1000}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTOVRANE_TEST_BUILD=ON -DTOVRANE_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target artifacts-walk-bench >/dev/null
"$BUILD/src/tests/artifacts-walk-bench" "$DEPTH"
