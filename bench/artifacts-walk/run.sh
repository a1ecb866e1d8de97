#!/usr/bin/env bash
# Wall time and peak memory of the workspace artifact listing against a find that stats each file,
# on the same trees within the path limit (chains of 1,000 and 2,000 one-letter folders, a chain
# of 78 folders with 50-character names, a wide tree), in alternating rounds, with the files each
# found; memory from a fresh process. Goals for the 2,000-folder chain: at most 1.5x find's
# time, what the listing adds to the resident memory under 50 MiB.
#   bench/artifacts-walk/run.sh [build folder] [rounds]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build/bench}"
ROUNDS="${2:-7}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTOVRANE_TEST_BUILD=ON -DTOVRANE_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target artifacts-walk-bench >/dev/null
"$BUILD/src/tests/artifacts-walk-bench" "$ROUNDS"
