#!/usr/bin/env bash
# Runs inside dbus-run-session: starts a Secret Service (gnome-keyring) with an unlocked login
# keyring in a private data folder, then runs the command.
set -uo pipefail
if command -v gnome-keyring-daemon >/dev/null; then
  export XDG_DATA_HOME="${XDG_RUNTIME_DIR:-/tmp}/keyring-data"
  mkdir -p -m 700 "$XDG_DATA_HOME"
  printf 'tovrane-test' | gnome-keyring-daemon --unlock --daemonize >/dev/null 2>&1 || true
  gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || true
fi
unset XDG_DATA_HOME
exec "$@"
