#!/usr/bin/env bash
# Page-to-native round trip of a trivial command and of a 3 MB argument, against a bare WebKit
# script-message round trip of the same payloads in the same run.
#   bench/roundtrip/run.sh [build folder] [trivial calls] [large calls]
# Goals: trivial within 1.5x of the bare message, 3 MB within 1.3x, and one of the shell's own
# operations (window|title) within 1.1x of the trivial command.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build/bench}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTOVRANE_TEST_BUILD=ON -DTOVRANE_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target roundtrip-bench >/dev/null
export NO_AT_BRIDGE=1
HOME="$(mktemp -d)" exec "$ROOT/scripts/test-session.sh" "$BUILD/src/tests/roundtrip-bench" "${2:-10000}" "${3:-100}"
