#!/usr/bin/env bash
# own-display.sh COMMAND... : runs COMMAND with an X display of its own (Xvfb), for tests that
# drive the keyboard, the pointer, the clipboard or dialogs, or read what a window manager would:
# on the session's shared display another test's window could take the focus, the selection or
# the pointer in the middle of a step. Stops the display afterwards; COMMAND's exit status is
# the script's.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

LOG="$(mktemp /tmp/tovrane-own-display.XXXXXX)"
XVFB_PID=""
cleanup() {
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
  [ -n "$XVFB_PID" ] && wait "$XVFB_PID" 2>/dev/null
  rm -f "$LOG"
}
trap cleanup EXIT
trap 'exit 143' INT TERM

if ! start_xvfb 200 399 "$LOG"; then
  echo "no free X display for the test" >&2
  exit 1
fi
"$@"
