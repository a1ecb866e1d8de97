#!/usr/bin/env bash
# test-session.sh COMMAND... : runs COMMAND with a private X display (Xvfb), a private
# session bus (dbus-run-session) with an unlocked keyring, and a private PulseAudio daemon
# with null sinks; stops all of them afterwards.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SESSION_DIR="$(mktemp -d /tmp/tovrane-test-session.XXXXXX)"
chmod 700 "$SESSION_DIR"
XVFB_PID=""
PULSE_PID=""
cleanup() {
  [ -n "$PULSE_PID" ] && kill "$PULSE_PID" 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$SESSION_DIR"
}
trap cleanup EXIT INT TERM

# Display: the session's own Xvfb.
start_xvfb 20 99 "$SESSION_DIR/xvfb.log" || { echo "no free X display for the test session" >&2; exit 1; }
unset WAYLAND_DISPLAY

# Sound: a private PulseAudio with a null sink for playback and its monitor for capture, and a
# null source, so that the session has a capture source as a machine with a microphone does.
export XDG_RUNTIME_DIR="$SESSION_DIR/runtime"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse"
if command -v pulseaudio >/dev/null; then
  pulseaudio --daemonize=no --exit-idle-time=-1 -n \
    --load="module-native-protocol-unix" \
    --load="module-null-sink sink_name=tovrane_speakers rate=48000" \
    --load="module-null-sink sink_name=tovrane_mic rate=48000" \
    --load="module-null-source source_name=tovrane_capture rate=48000" \
    --load="module-always-sink" >"$SESSION_DIR/pulse.log" 2>&1 &
  PULSE_PID=$!
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl set-default-sink tovrane_speakers >/dev/null 2>&1 || true
  pactl set-default-source tovrane_mic.monitor >/dev/null 2>&1 || true
fi

# Session bus: listens on a socket file (not an abstract socket, which lives in one network
# namespace), so tests running in network namespaces of their own reach it too.
cat >"$SESSION_DIR/session-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$SESSION_DIR</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

export TOVRANE_TEST_SESSION=1
exec 3>&-
dbus-run-session --config-file="$SESSION_DIR/session-bus.conf" -- "$ROOT/scripts/test-session-bus.sh" "$@"
