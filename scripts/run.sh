#!/usr/bin/env bash
# Runs the desktop program: installs what it needs, builds it, stages a stand-in local web
# server and a Node.js 22 runtime, and starts tovrane.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_packages "$ROOT/scripts/packages.txt"
BUILD="$ROOT/build/release"
configure_and_build "$BUILD" -DCMAKE_BUILD_TYPE=Release
for hook in "$ROOT"/scripts/run.d/*.sh; do
  [ -e "$hook" ] && bash "$hook" "$BUILD"
done
exec "$BUILD/src/tovrane" "$@"
