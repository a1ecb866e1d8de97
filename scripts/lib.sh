# Shared helpers for the set-up scripts. Sourced, not run.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# ensure_packages LIST... : installs every Debian package named in the lists that is not
# installed yet, without the packages they merely recommend (the lists name everything used).
# Does nothing (and needs no network) when all are present. The package lists are fetched
# once per run of a script (a later call, also one started in the background, skips it).
ensure_packages() {
  local missing=() pkg
  for pkg in $(grep -hv '^\s*#' "$@" | tr -s ' \t' '\n' | grep -v '^$'); do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    if [ -z "${APT_LISTS_FRESH:-}" ]; then
      as_root apt-get update -qq
      APT_LISTS_FRESH=1
    fi
    # dpkg unpacks without an fsync per file (much of an install's time on a fresh machine): a
    # machine that loses power in the middle has to install again, which it would anyway.
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      -o Dpkg::Options::=--force-unsafe-io "${missing[@]}"
  fi
}

# configure BUILD_DIR [CMAKE ARGS...] : a Ninja build of the project in BUILD_DIR.
configure() {
  local dir="$1"
  shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
}

# configure_and_build BUILD_DIR [CMAKE ARGS...]
configure_and_build() {
  configure "$@"
  cmake --build "$1"
}

# start_xvfb FIRST LAST LOG : starts Xvfb (1920x1080, 24 bits) on the first display number from
# FIRST to LAST whose lock file is free, and sets XVFB_PID and DISPLAY; fails when none is.
# The server never resets when its last client leaves (-noreset): a test connecting just then
# would be refused.
# Xvfb's own choice (-displayfd) takes no lock file and probes the abstract socket, which a
# session in another network namespace does not see, so two sessions could share a number; the
# lock file is seen by all.
start_xvfb() {
  local first="$1" last="$2" log="$3" number ready
  XVFB_PID=""
  for number in $(seq "$first" "$last"); do
    Xvfb ":$number" -screen 0 1920x1080x24 -nolisten tcp -noreset 2>"$log" &
    XVFB_PID=$!
    ready=""
    for _ in $(seq 100); do
      kill -0 "$XVFB_PID" 2>/dev/null || break
      if [ "$(tr -d ' \n' <"/tmp/.X$number-lock" 2>/dev/null)" = "$XVFB_PID" ] &&
         xdpyinfo -display ":$number" >/dev/null 2>&1; then
        ready=1
        break
      fi
      sleep 0.1
    done
    if [ -n "$ready" ]; then
      export DISPLAY=":$number"
      return 0
    fi
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=""
  done
  return 1
}
