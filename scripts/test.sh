#!/usr/bin/env bash
# Runs every test: installs what the build and the tests need, builds the test build, then
# runs CTest inside a private display, session bus and sound server.
# Extra arguments go to ctest (for example: -L unit, -R archive).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_packages "$ROOT/scripts/packages.txt" "$ROOT/scripts/test-build-packages.txt"
BUILD="$ROOT/build/test"
SANITIZE_BUILD="$ROOT/build/sanitize"
# Debug information as line tables only (-g1): a backtrace still names files and lines, and the
# compiler writes far less. The program's code is optimised at -O1, as the test sources are: it
# compiles in about four fifths of the time -O2 takes, and the checks are the same (the
# benchmarks of the program's own speed build their own folder at -O2).
configure "$BUILD" -DTOVRANE_TEST_BUILD=ON -DTOVRANE_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" &
CONFIGURE_PID=$!
# A whole run (no ctest arguments) runs the unit tests a second time, built with AddressSanitizer
# and UndefinedBehaviorSanitizer. That build optimises for debugging (-Og): the sanitizers'
# checks are the same, and g++ compiles them in half the time it takes at -O1.
SANITIZE=""
if [ $# -eq 0 ]; then
  SANITIZE=1
  configure "$SANITIZE_BUILD" -DTOVRANE_TEST_BUILD=ON -DTOVRANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-Og -g1"
fi
# The two builds configure side by side.
wait "$CONFIGURE_PID"

# The tests' pages draw without compositing on the GPU: on a virtual display that is OpenGL drawn
# in software, about a fifth of the tests' processor time, and what the tests check is the
# program, not how WebKit puts a page's layers together. (The benchmarks, which use the same test
# session, draw as a desktop does.)
export WEBKIT_DISABLE_COMPOSITING_MODE=1

# What waits on the network and the disk goes on while the builds compile: the tools the tests
# run are installed, and the staging hooks (the Node.js runtime) put their files in the build
# folders. Their output is kept apart and shown only if they fail.
SETUP_LOG="$(mktemp /tmp/tovrane-test-setup.XXXXXX)"
# await_mark FILE PID : waits until FILE exists (0), or gives up once process PID has ended (1).
await_mark() {
  while [ ! -e "$1" ]; do
    kill -0 "$2" 2>/dev/null || return 1
    sleep 1
  done
}
(
  ensure_packages "$ROOT/scripts/test-packages.txt"
  for hook in "$ROOT"/scripts/test.d/*.sh; do
    [ -e "$hook" ] || continue
    bash "$hook" "$BUILD"
    if [ -n "$SANITIZE" ]; then bash "$hook" "$SANITIZE_BUILD"; fi
  done
) >"$SETUP_LOG" 2>&1 &
SETUP_PID=$!

# The sanitizer build compiles once the test build is done, and the tests wait until it is done
# too. Each build alone keeps the processors busy; the two side by side took longer than one
# after the other (16 compilers on 8 processors), and tests beside a compiler hold (they wait on
# events, not clocks) but run longer and spend more processor time doing so (pages draw, servers
# and timers tick for longer). Its unit tests then run in a test session of their own beside the
# test build's tests. Its output is kept apart and shown after the test build's tests; a run that
# found no test fails.
SANITIZE_PID=""
if [ -n "$SANITIZE" ]; then
  SANITIZE_LOG="$(mktemp /tmp/tovrane-sanitize.XXXXXX)"
  (
    await_mark "$SANITIZE_LOG.go" $$ || exit 1
    if ! ninja -C "$SANITIZE_BUILD" unit_tests >"$SANITIZE_LOG.build" 2>&1; then
      cat "$SANITIZE_LOG.build"
      echo "the sanitizer build failed"
      exit 1
    fi
    touch "$SANITIZE_LOG.built"
    # Its tests need the test tools and files; it gives up if the run ends before they are there.
    await_mark "$SETUP_LOG.done" $$ || exit 1
    [ "$(cat "$SETUP_LOG.done")" = 0 ] || exit 1
    # A test's fake helper that crashes on purpose must die of its signal, not of the report; the
    # fault injector is preloaded ahead of the sanitizer's runtime. LeakSanitizer checks every
    # test program and the helpers they run (they inherit the options) at exit; what it must not
    # report is listed, each with its reason, in lsan-suppressions.txt. Allocations keep their
    # whole stack (the fast unwinder stops at the first library built without frame pointers),
    # so that an entry can name the frame it means.
    ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:handle_segv=0:verify_asan_link_order=0" \
      LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan-suppressions.txt:print_suppressions=0" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      "$ROOT/scripts/test-session.sh" ctest --test-dir "$SANITIZE_BUILD" -L unit --no-tests=error \
      --output-on-failure --timeout 1200 -j "$(nproc)"
  ) >"$SANITIZE_LOG" 2>&1 &
  SANITIZE_PID=$!
fi

status=0
cmake --build "$BUILD" || status=$?
if [ -n "$SANITIZE" ]; then touch "$SANITIZE_LOG.go"; fi
setup=0
wait "$SETUP_PID" || setup=$?
echo "$setup" >"$SETUP_LOG.status"
mv "$SETUP_LOG.status" "$SETUP_LOG.done"
if [ "$setup" -ne 0 ]; then
  cat "$SETUP_LOG" >&2
  echo "installing the test tools or staging the test files failed" >&2
  [ "$status" -ne 0 ] || status=$setup
fi
# Formatting is the formatter's: a source that clang-format would change fails the run before
# any test.
if [ "$status" -eq 0 ]; then
  bash "$ROOT/scripts/check-format.sh" || status=$?
fi
if [ "$status" -eq 0 ] && [ -n "$SANITIZE" ]; then
  # A failed sanitizer build ends its shell, and with it this wait; it is reported below.
  await_mark "$SANITIZE_LOG.built" "$SANITIZE_PID" || true
fi
if [ "$status" -eq 0 ]; then
  "$ROOT/scripts/test-session.sh" ctest --test-dir "$BUILD" --output-on-failure \
    --timeout 1200 -j "$(nproc)" "$@" || status=$?
fi
if [ -n "$SANITIZE_PID" ]; then
  sanitize_status=0
  wait "$SANITIZE_PID" || sanitize_status=$?
  echo "The unit tests under AddressSanitizer and UndefinedBehaviorSanitizer:"
  cat "$SANITIZE_LOG"
  rm -f "$SANITIZE_LOG" "$SANITIZE_LOG.build" "$SANITIZE_LOG.go" "$SANITIZE_LOG.built"
  [ "$sanitize_status" -eq 0 ] || status=$sanitize_status
fi
rm -f "$SETUP_LOG" "$SETUP_LOG.done"
exit "$status"
