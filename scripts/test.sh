#!/usr/bin/env bash
# Runs every test: installs what the build and the tests need, builds the test build, then
# runs CTest inside a private display, session bus and sound server.
# Extra arguments go to ctest (for example: -L unit, -R archive).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_packages "$ROOT/scripts/packages.txt" "$ROOT/scripts/test-build-packages.txt"
# The tools the tests run are installed while the build compiles (its output kept apart and
# shown only if the install fails).
TOOLS_LOG="$(mktemp /tmp/tovrane-test-tools.XXXXXX)"
ensure_packages "$ROOT/scripts/test-packages.txt" >"$TOOLS_LOG" 2>&1 &
TOOLS_PID=$!
BUILD="$ROOT/build/test"
# Debug information as line tables only (-g1): a backtrace still names files and lines, and the
# compiler writes far less.
built=0
configure_and_build "$BUILD" -DTOVRANE_TEST_BUILD=ON -DTOVRANE_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" || built=$?
tools=0
wait "$TOOLS_PID" || tools=$?
if [ "$tools" -ne 0 ]; then
  cat "$TOOLS_LOG" >&2
  echo "installing the test tools failed" >&2
fi
rm -f "$TOOLS_LOG"
[ "$built" -eq 0 ] || exit "$built"
[ "$tools" -eq 0 ] || exit "$tools"
for hook in "$ROOT"/scripts/test.d/*.sh; do
  [ -e "$hook" ] && bash "$hook" "$BUILD"
done
exec "$ROOT/scripts/test-session.sh" ctest --test-dir "$BUILD" --output-on-failure \
  --timeout 600 -j "$(nproc)" "$@"
