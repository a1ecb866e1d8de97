#!/usr/bin/env bash
# Wall time and peak memory of the workspace artifact listing against a find that stats each file,
# on the same trees within the path limit (chains of 1,000 and 2,000 one-letter folders, a chain
# of 78 folders with 50-character names, a wide tree, one folder of 100,000 files), in alternating
# rounds, with the files each found; memory from a fresh process. find's own start-up (over an
# empty folder) is timed apart, and the listing is given against find's walk without it as well
# as against the whole find. Goals for the 2,000-folder chain: at most 1.5x find's walk, what the
# listing adds to the resident memory under 50 MiB.
#   bench/artifacts-walk/run.sh [build folder] [rounds]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build/bench}"
ROUNDS="${2:-7}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTOVRANE_TEST_BUILD=ON -DTOVRANE_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target artifacts-walk-bench -- -j3 >/dev/null
"$BUILD/src/tests/artifacts-walk-bench" "$ROUNDS"
