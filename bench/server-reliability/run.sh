#!/usr/bin/env bash
# Server reliability figures (see run.py): bash bench/server-reliability/run.sh [BUILD_DIR] [run.py options]
# Builds nothing; BUILD_DIR (default build/test) must hold a built src/tovrane.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build/test}"
shift || true
exec "$ROOT/scripts/test-session.sh" python3 "$ROOT/bench/server-reliability/run.py" "$BUILD" "$@"
