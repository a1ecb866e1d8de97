#!/usr/bin/env bash
# Runs every test: installs what the build and the tests need, builds the test build, then
# runs CTest inside a private display, session bus and sound server.
# Extra arguments go to ctest (for example: -L unit, -R archive).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_packages "$ROOT/scripts/packages.txt" "$ROOT/scripts/test-build-packages.txt"
# Formatting is the formatter's: a source that clang-format would change fails the run at once.
bash "$ROOT/scripts/check-format.sh"
# The tools the tests run are installed while the build compiles (its output kept apart and
# shown only if the install fails).
TOOLS_LOG="$(mktemp /tmp/tovrane-test-tools.XXXXXX)"
ensure_packages "$ROOT/scripts/test-packages.txt" >"$TOOLS_LOG" 2>&1 &
TOOLS_PID=$!
BUILD="$ROOT/build/test"
SANITIZE_BUILD="$ROOT/build/sanitize"
# Debug information as line tables only (-g1): a backtrace still names files and lines, and the
# compiler writes far less.
configure "$BUILD" -DTOVRANE_TEST_BUILD=ON -DTOVRANE_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
# A whole run (no ctest arguments) runs the unit tests a second time, built with AddressSanitizer
# and UndefinedBehaviorSanitizer. That build compiles beside the test build: each takes the
# processors the other leaves idle (while it links, or waits on its slowest sources), and no test
# starts before both are done, so the tests that show windows never share the processors with a
# compiler. Its output is kept apart and shown when it fails.
SANITIZE_PID=""
if [ $# -eq 0 ]; then
  configure "$SANITIZE_BUILD" -DTOVRANE_TEST_BUILD=ON -DTOVRANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1"
  SANITIZE_LOG="$(mktemp /tmp/tovrane-sanitize-build.XXXXXX)"
  cmake --build "$SANITIZE_BUILD" --target unit_tests >"$SANITIZE_LOG" 2>&1 &
  SANITIZE_PID=$!
fi
built=0
cmake --build "$BUILD" || built=$?
sanitize_built=0
if [ -n "$SANITIZE_PID" ]; then
  wait "$SANITIZE_PID" || sanitize_built=$?
  if [ "$sanitize_built" -ne 0 ]; then
    cat "$SANITIZE_LOG" >&2
    echo "the sanitizer build failed" >&2
  fi
  rm -f "$SANITIZE_LOG"
fi
tools=0
wait "$TOOLS_PID" || tools=$?
if [ "$tools" -ne 0 ]; then
  cat "$TOOLS_LOG" >&2
  echo "installing the test tools failed" >&2
fi
rm -f "$TOOLS_LOG"
[ "$built" -eq 0 ] || exit "$built"
[ "$sanitize_built" -eq 0 ] || exit "$sanitize_built"
[ "$tools" -eq 0 ] || exit "$tools"
for hook in "$ROOT"/scripts/test.d/*.sh; do
  [ -e "$hook" ] || continue
  bash "$hook" "$BUILD"
  if [ $# -eq 0 ]; then bash "$hook" "$SANITIZE_BUILD"; fi
done
# A whole run also runs the unit tests of the sanitizer build, in a test session of their own
# beside the test build's tests: the tests wait on events, not clocks, so they hold while the
# other run takes processors, and the whole run takes the time of the longer half. Their output
# is kept apart and shown after the test build's. A run that found no test fails.
SANITIZE_TESTS_PID=""
if [ $# -eq 0 ]; then
  SANITIZE_TESTS_LOG="$(mktemp /tmp/tovrane-sanitize-tests.XXXXXX)"
  # A test's fake helper that crashes on purpose must die of its signal, not of the report; the
  # fault injector is preloaded ahead of the sanitizer's runtime.
  ASAN_OPTIONS="detect_leaks=0:handle_segv=0:verify_asan_link_order=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$ROOT/scripts/test-session.sh" ctest --test-dir "$SANITIZE_BUILD" -L unit --no-tests=error \
    --output-on-failure --timeout 600 -j "$(nproc)" >"$SANITIZE_TESTS_LOG" 2>&1 &
  SANITIZE_TESTS_PID=$!
fi
status=0
"$ROOT/scripts/test-session.sh" ctest --test-dir "$BUILD" --output-on-failure \
  --timeout 600 -j "$(nproc)" "$@" || status=$?
if [ -n "$SANITIZE_TESTS_PID" ]; then
  sanitize_status=0
  wait "$SANITIZE_TESTS_PID" || sanitize_status=$?
  echo "The unit tests under AddressSanitizer and UndefinedBehaviorSanitizer:"
  cat "$SANITIZE_TESTS_LOG"
  rm -f "$SANITIZE_TESTS_LOG"
  [ "$sanitize_status" -eq 0 ] || status=$sanitize_status
fi
exit "$status"
