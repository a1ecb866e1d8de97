#!/usr/bin/env bash
# Wall time and peak memory of the workspace artifact listing against find on the same trees
# (a short chain, a chain of 5,000 folders with 50-character names, a wide tree), in
# alternating rounds; goals for the deep chain: at most 1.5x find's time, peak under 50 MiB.
#   bench/artifacts-walk/run.sh [build folder] [rounds]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build/bench}"
ROUNDS="${2:-7}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTOVRANE_TEST_BUILD=ON -DTOVRANE_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target artifacts-walk-bench >/dev/null
"$BUILD/src/tests/artifacts-walk-bench" "$ROUNDS"
