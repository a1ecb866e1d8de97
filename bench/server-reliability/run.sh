#!/usr/bin/env bash
# Server reliability figures (see run.py): bash bench/server-reliability/run.sh [BUILD_DIR] [run.py options]
# Builds nothing; BUILD_DIR (default build/test) must hold a built src/tovrane. As root it runs in
# a network namespace of its own, so nothing else on this machine competes for port 3415.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build/test}"
shift || true
RUN=("$ROOT/scripts/test-session.sh" python3 "$ROOT/bench/server-reliability/run.py" "$BUILD" "$@")
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null; then
  exec unshare -n bash -c 'ip link set lo up && exec "$@"' bash "${RUN[@]}"
fi
exec "${RUN[@]}"
