#!/usr/bin/env bash
# in-netns.sh COMMAND... : runs COMMAND in a network namespace of its own with only loopback up,
# for tests that use the local web server's fixed port 3415. The program frees that port at
# start and at exit by stopping whatever listens there; in a namespace of its own it can only
# meet what the test itself started, never a server of the machine the tests run on.
# Without the right to make a namespace the test is skipped (exit 77), never run outside one; in
# CI (CI=true), where every test must run, it fails instead.
set -u
SKIP=77
if [ "${CI:-}" = "true" ]; then SKIP=1; fi
if [ "${1:-}" = "--inside" ]; then
  shift
  if ! ip link set lo up; then
    echo "SKIP: loopback could not be brought up in the test's network namespace" >&2
    exit $SKIP
  fi
  exec "$@"
fi
if [ "$(id -u)" -eq 0 ]; then flags=(-n); else flags=(-r -n); fi
if ! unshare "${flags[@]}" true 2>/dev/null; then
  echo "SKIP: this test needs a network namespace of its own (unshare ${flags[*]}), which this user may not make; it never runs outside one, since the program stops whatever listens on port 3415" >&2
  exit $SKIP
fi
exec unshare "${flags[@]}" "$0" --inside "$@"
