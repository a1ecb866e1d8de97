#!/usr/bin/env bash
# Runs inside dbus-run-session: unlocks a keyring for the Secret Service, then runs the command.
set -uo pipefail
if command -v gnome-keyring-daemon >/dev/null; then
  eval "$(printf '' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
fi
"$@"
