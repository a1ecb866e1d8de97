#!/usr/bin/env bash
# Installer download throughput: the updater's download of one installer from the release
# fixture over TLS on loopback, against `curl -o` of the same URL from the same server, at two
# sizes (default 256 MiB and 16 MiB), in alternating rounds (at least 5); medians with their
# spread. Each side is timed over the transfer alone: the updater from its download command to
# the program's own line that the download is complete, both on the monotonic clock (the
# driver's clock before the command, the arrival of the line as it is written), so neither the
# driver's start, the one-time loading of libcurl and libcrypto (which the program opens at its
# start, for its server's readiness probe, and curl at its exec) nor the page's progress polls
# are counted; curl by its own time_total. Also
# the updater's peak resident memory growth for each size.
#   bench/update-download/run.sh [build folder] [MiB] [rounds] [small MiB]
# Also the fixed cost of a download: the time to the updater's first progress record (against
# curl's time to its first byte), and the fixed part of a download's time from the two sizes.
# Goals: at least 0.95 of curl's throughput; the download's own memory (peak resident memory
# less the program's resident memory before the download: the desktop program's libraries
# alone take about 50 MB) under 30 MB and flat in the size.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build/test}"
MIB="${2:-256}"
RUNS="${3:-5}"
[ "$RUNS" -ge 5 ] || { echo "at least 5 rounds" >&2; exit 2; }
SMALL="${4:-16}"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTOVRANE_TEST_BUILD=ON -DTOVRANE_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target update-driver >/dev/null
DRIVER="$BUILD/src/tests/update-driver"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/update-download-bench.XXXXXX")"
FIXTURE_PID=""
cleanup() {
  exec 7>&- 2>/dev/null || true
  [ -n "$FIXTURE_PID" ] && wait "$FIXTURE_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkfifo "$WORK/fixture.in"
python3 "$ROOT/tests/fixtures/release-server/release_server.py" "$WORK/state" <"$WORK/fixture.in" >"$WORK/fixture.out" &
FIXTURE_PID=$!
exec 7>"$WORK/fixture.in"
for _ in $(seq 300); do [ -s "$WORK/fixture.out" ] && break; sleep 0.1; done
ANNOUNCE="$(head -n1 "$WORK/fixture.out")"
field() { python3 -c "import json,sys; d=json.loads(sys.argv[1]); print($2)" "$ANNOUNCE"; }
HOST="$(field x 'd["hosts"]["bucket"]')"
PORT="$(field x 'd["ports"]["bucket"]')"
CONTROL="$(field x 'd["ports"]["control"]')"
CA="$(field x 'd["ca"]')"

make_payload() {  # name MiB
  head -c "$(($2 * 1048576))" /dev/urandom >"$WORK/$1"
  curl -s -o /dev/null -X POST "http://127.0.0.1:$CONTROL/file" \
    -d "{\"role\":\"bucket\",\"path\":\"/$1\",\"source\":\"$WORK/$1\",\"etag\":\"\\\"$1\\\"\"}"
}
LARGE_NAME="Tovrane_9.9.9_linux_amd64.squashfs"
SMALL_NAME="Tovrane_9.9.8_linux_amd64.squashfs"
make_payload "$LARGE_NAME" "$MIB"
make_payload "$SMALL_NAME" "$SMALL"
WANT_SHA="$(sha256sum "$WORK/$LARGE_NAME" | cut -d' ' -f1)"
cat "$WORK/$LARGE_NAME" "$WORK/$SMALL_NAME" >/dev/null  # page cache warm for every contestant
URL="https://$HOST:$PORT"

# Runs COMMAND (with this standard input) and prints each line it writes after the monotonic time
# in nanoseconds at which the line arrived (the driver writes each line whole, at once). The
# stamper starts the command itself, so it is ready before the first line: a late start would
# stamp lines that were waiting.
stamped() {  # COMMAND...
  python3 -c '
import os, subprocess, sys, time
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE)
pending = b""
while chunk := os.read(child.stdout.fileno(), 65536):
    now = time.monotonic_ns()
    *lines, pending = (pending + chunk).split(b"\n")
    for line in lines:
        os.write(1, b"%d %s\n" % (now, line))
sys.exit(child.wait())' "$@"
}

# One download by the updater with a fresh HOME; prints "seconds growth_kb before_kb": the
# transfer's time, and the peak resident memory at the end less the resident memory before
# the download.
updater_run() {  # name MiB
  local home="$WORK/home-$RANDOM"
  mkdir -p "$home"
  local lines answers
  lines="$(printf '%s\n' \
    '["load_libraries"]' '["rss"]' '["clock"]' "[\"start_update_download\",{\"downloadUrl\":\"$URL/$1\",\"fileSize\":$(($2 * 1048576))}]" \
    '["wait_done",{"timeout_ms":600000}]' '["rss"]' |
    HOME="$home" stamped "$DRIVER" "$ANNOUNCE" 2>/dev/null)"
  answers="$(sed -n 's/^[0-9]* @@ //p' <<<"$lines")"
  if ! grep -q '"done":true,"error":null' <<<"$answers"; then
    echo "updater download failed: $answers" >&2
    exit 1
  fi
  if [ "$1" = "$LARGE_NAME" ]; then
    local got
    got="$(sha256sum "$home/.tovrane/data/updates/$1" | cut -d' ' -f1)"
    [ "$got" = "$WANT_SHA" ] || { echo "SHA-256 mismatch: $got" >&2; exit 1; }
  fi
  local before peak t0 t1
  before="$(grep '"name":"rss"' <<<"$answers" | head -n1 | sed -n 's/.*"rss_kb":\([0-9]*\).*/\1/p')"
  peak="$(grep '"name":"rss"' <<<"$answers" | tail -n1 | sed -n 's/.*"peak_kb":\([0-9]*\).*/\1/p')"
  t0="$(grep '"name":"clock"' <<<"$answers" | sed -n 's/.*"ns":\([0-9]*\).*/\1/p')"
  t1="$(grep -m1 ' ✅ Download complete' <<<"$lines" | cut -d' ' -f1)"
  [ -n "$t1" ] || { echo "the updater never wrote that the download is complete" >&2; exit 1; }
  # The first progress record: the download's set-up (the command, the request, the connection
  # and its TLS handshake, the answer's head) and its first bytes written.
  tf="$(grep -m1 ' 📥 Download: ' <<<"$lines" | cut -d' ' -f1)"
  [ -n "$tf" ] || tf="$t1"
  rm -rf "$home"
  echo "$(awk -v a="$t0" -v b="$t1" -v f="$tf" 'BEGIN { printf "%.4f %.4f", (b - a) / 1e9, (f - a) / 1e9 }') $((peak - before)) $before"
}

curl_run() {  # name: prints the transfer's time and the time to its first byte
  curl -s --fail --cacert "$CA" --resolve "$HOST:$PORT:127.0.0.1" -o "$WORK/curl.out" -w '%{time_total} %{time_starttransfer}\n' "$URL/$1"
  rm -f "$WORK/curl.out"
}

declare -A times firsts
peak_large=0; peak_small=0; base=0
for r in $(seq "$RUNS"); do
  for size in large small; do
    name="$LARGE_NAME"; mib="$MIB"
    [ "$size" = small ] && { name="$SMALL_NAME"; mib="$SMALL"; }
    for who in $( [ $((r % 2)) -eq 0 ] && echo "updater curl" || echo "curl updater"); do
      if [ "$who" = updater ]; then
        read -r s first peak base < <(updater_run "$name" "$mib")
        [ "$size" = large ] && peak_large="$peak" || peak_small="$peak"
      else
        read -r s first < <(curl_run "$name")
      fi
      times[$who-$size]="${times[$who-$size]:-} $s"
      firsts[$who-$size]="${firsts[$who-$size]:-} $first"
    done
  done
done

stats() { printf '%s\n' $1 | sort -n | awk '{ a[NR] = $1 } END { printf "%.4f %.4f %.4f\n", a[int((NR + 1) / 2)], a[1], a[NR] }'; }
for size in large small; do
  mib="$MIB"; [ "$size" = small ] && mib="$SMALL"
  read -r um umin umax < <(stats "${times[updater-$size]}")
  read -r cm cmin cmax < <(stats "${times[curl-$size]}")
  awk -v mib="$mib" -v um="$um" -v umin="$umin" -v umax="$umax" -v cm="$cm" -v cmin="$cmin" -v cmax="$cmax" -v n="$RUNS" 'BEGIN {
    printf "%d MiB: updater %.3f s (min %.3f, max %.3f; %.0f MiB/s), curl -o %.3f s (min %.3f, max %.3f; %.0f MiB/s), median of %d\n", mib, um, umin, umax, mib / um, cm, cmin, cmax, mib / cm, n
    printf "%d MiB: throughput ratio updater/curl %.2f (goal >= 0.95)\n", mib, cm / um
  }'
  echo "$mib MiB runs (updater | curl):${times[updater-$size]} |${times[curl-$size]}"
  read -r uf ufmin ufmax < <(stats "${firsts[updater-$size]}")
  read -r cf cfmin cfmax < <(stats "${firsts[curl-$size]}")
  printf '%d MiB: to the first progress record %.4f s (min %.4f, max %.4f); curl to its first byte %.4f s (min %.4f, max %.4f)\n' \
    "$mib" "$uf" "$ufmin" "$ufmax" "$cf" "$cfmin" "$cfmax"
done
# The fixed cost of one download, apart from its bytes: from the two sizes' medians, time = fixed +
# bytes / rate, for each contestant.
read -r ul _ < <(stats "${times[updater-large]}"); read -r us _ < <(stats "${times[updater-small]}")
read -r cl _ < <(stats "${times[curl-large]}"); read -r cs _ < <(stats "${times[curl-small]}")
awk -v ul="$ul" -v us="$us" -v cl="$cl" -v cs="$cs" -v L="$MIB" -v S="$SMALL" 'BEGIN {
  fu = (us * L - ul * S) / (L - S); fc = (cs * L - cl * S) / (L - S)
  printf "fixed cost of a download (from the two sizes): updater %.4f s, curl %.4f s; rate apart from it: updater %.0f MiB/s, curl %.0f MiB/s\n", fu, fc, (L - S) / (ul - us), (L - S) / (cl - cs)
}'
awk -v pl="$peak_large" -v ps="$peak_small" -v mib="$MIB" -v small="$SMALL" -v base="$base" 'BEGIN {
  printf "download memory (peak RSS growth): %.1f MB for %d MiB, %.1f MB for %d MiB (goal < 30 MB, flat)\n", pl / 1024, mib, ps / 1024, small
  printf "program resident memory before the download: %.1f MB\n", base / 1024
}'
