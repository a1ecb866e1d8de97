#!/usr/bin/env bash
# with-free-port.sh PORT COMMAND... : for tests that hold a port's lock. Whatever still listens
# on PORT was left behind by an earlier test (every user of the port holds the lock), so it is
# asked to stop, then killed, before the command runs.
set -u
port="$1"; shift
if command -v fuser >/dev/null && fuser -n tcp "$port" >/dev/null 2>&1; then
  fuser -k -TERM -n tcp "$port" >/dev/null 2>&1
  for _ in $(seq 50); do fuser -n tcp "$port" >/dev/null 2>&1 || break; sleep 0.1; done
  fuser -k -KILL -n tcp "$port" >/dev/null 2>&1
fi
exec "$@"
