#!/usr/bin/env bash
# Installer download throughput: the updater's download of one installer (default 512 MiB) from
# the release fixture over TLS on loopback, against `curl -o` of the same URL from the same
# server in the same run, alternating, median of the runs; and the updater's peak resident
# memory for a small and a large installer.
#   bench/update-download/run.sh [build folder] [MiB] [runs] [small MiB]
# Goals: at least 0.9 of curl's throughput; the download's own memory (peak resident memory
# less the program's resident memory before the download: the desktop program's libraries
# alone take about 50 MB) under 30 MB and flat in the size.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build/test}"
MIB="${2:-512}"
RUNS="${3:-3}"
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
cat "$WORK/$LARGE_NAME" >/dev/null  # page cache warm for every contestant
URL="https://$HOST:$PORT"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# One download by the updater with a fresh HOME; prints "seconds growth_kb" (peak resident
# memory at the end less resident memory before the start).
updater_run() {  # name MiB
  local home="$WORK/home-$RANDOM"
  mkdir -p "$home"
  local t0 t1 answers
  t0=$(now)
  answers="$(printf '%s\n' \
    '["rss"]' "[\"start_update_download\",{\"downloadUrl\":\"$URL/$1\",\"fileSize\":$(($2 * 1048576))}]" \
    '["wait_done",{"timeout_ms":600000}]' '["rss"]' |
    HOME="$home" "$DRIVER" "$ANNOUNCE" 2>/dev/null | grep '^@@ ')"
  t1=$(now)
  if ! grep -q '"done":true,"error":null' <<<"$answers"; then
    echo "updater download failed: $answers" >&2
    exit 1
  fi
  if [ "$1" = "$LARGE_NAME" ]; then
    local got
    got="$(sha256sum "$home/.tovrane/data/updates/$1" | cut -d' ' -f1)"
    [ "$got" = "$WANT_SHA" ] || { echo "SHA-256 mismatch: $got" >&2; exit 1; }
  fi
  local before peak
  before="$(grep '"name":"rss"' <<<"$answers" | head -n1 | sed -n 's/.*"rss_kb":\([0-9]*\).*/\1/p')"
  peak="$(grep '"name":"rss"' <<<"$answers" | tail -n1 | sed -n 's/.*"peak_kb":\([0-9]*\).*/\1/p')"
  rm -rf "$home"
  echo "$(elapsed "$t0" "$t1") $((peak - before)) $before"
}

curl_run() {
  local t0 t1
  t0=$(now)
  curl -s --fail --cacert "$CA" --resolve "$HOST:$PORT:127.0.0.1" -o "$WORK/curl.out" "$URL/$LARGE_NAME"
  t1=$(now)
  rm -f "$WORK/curl.out"
  elapsed "$t0" "$t1"
}

ours=()
theirs=()
peak_large=0
for _ in $(seq "$RUNS"); do
  read -r s peak base < <(updater_run "$LARGE_NAME" "$MIB")
  ours+=("$s")
  peak_large="$peak"
  theirs+=("$(curl_run)")
done
read -r _ peak_small _ < <(updater_run "$SMALL_NAME" "$SMALL")

median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
OURS="$(median "${ours[@]}")"
THEIRS="$(median "${theirs[@]}")"
awk -v mib="$MIB" -v o="$OURS" -v c="$THEIRS" -v pl="$peak_large" -v ps="$peak_small" -v small="$SMALL" -v base="$base" 'BEGIN {
  printf "updater: %d MiB in %.3f s (%.0f MiB/s)\n", mib, o, mib / o
  printf "curl -o: %d MiB in %.3f s (%.0f MiB/s)\n", mib, c, mib / c
  printf "throughput ratio updater/curl: %.2f (goal >= 0.90)\n", c / o
  printf "download memory (peak RSS growth): %.1f MB for %d MiB, %.1f MB for %d MiB (goal < 30 MB, flat)\n", pl / 1024, mib, ps / 1024, small
  printf "program resident memory before the download: %.1f MB\n", base / 1024
}'
echo "runs (updater, curl): ${ours[*]} | ${theirs[*]}"
