#!/usr/bin/env bash
# Export benchmark: a two-track archive made by the generator, exported by the helper, timed
# against `cat` of the same fragment bytes and against `sox -m` of the same fragments, in one
# run; peak memory of a 10-minute and a 60-minute export compared.
#   bench/meeting-media-export/run.sh [build folder] [long minutes] [short minutes]
# Goals: export within 3x of cat, at least 2x faster than sox, peak memory independent of length.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build/bench}"
LONG="${2:-60}"
SHORT="${3:-10}"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTOVRANE_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target tovrane-meeting-media meeting_media_export_gen >/dev/null
HELPER="$BUILD/meeting-media/tovrane-meeting-media"
GEN="$BUILD/meeting-media/meeting_media_export_gen"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/mm-export-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
peak_kb() { awk '/Maximum resident set size/ { print $NF }' "$1"; }

"$GEN" "$WORK/long" "$LONG"
"$GEN" "$WORK/short" "$SHORT"
mic=("$WORK"/long/microphone-part-*.wav)
sys=("$WORK"/long/system-part-*.wav)
bytes=$(cat "${mic[@]}" "${sys[@]}" | wc -c)

# Warm the page cache so every contestant reads the same cached bytes.
cat "${mic[@]}" "${sys[@]}" >/dev/null

t0=$(now); cat "${mic[@]}" "${sys[@]}" >"$WORK/cat.out"; sync -f "$WORK/cat.out"; t1=$(now)
cat_s=$(elapsed "$t0" "$t1"); rm -f "$WORK/cat.out"

t0=$(now)
/usr/bin/time -v "$HELPER" --export "$WORK/long" "$WORK/long.wav" >/dev/null 2>"$WORK/long.time"
t1=$(now)
export_s=$(elapsed "$t0" "$t1")

t0=$(now)
sox -m -v 1 "|sox ${mic[*]} -p" -v 1 "|sox ${sys[*]} -p pad 0.5" "$WORK/sox.wav"
sync -f "$WORK/sox.wav"
t1=$(now)
sox_s=$(elapsed "$t0" "$t1"); rm -f "$WORK/sox.wav"

/usr/bin/time -v "$HELPER" --export "$WORK/short" "$WORK/short.wav" >/dev/null 2>"$WORK/short.time"

echo "archive: two tracks, ${LONG} min, $((bytes / 1048576)) MiB of fragments"
echo "cat (same fragment bytes, to a file, synced): ${cat_s} s"
echo "export:                                      ${export_s} s  ($(ratio "$export_s" "$cat_s")x cat)"
echo "sox -m (same fragments):                     ${sox_s} s  (export is $(ratio "$sox_s" "$export_s")x faster)"
echo "peak RSS: ${SHORT} min $(peak_kb "$WORK/short.time") KiB, ${LONG} min $(peak_kb "$WORK/long.time") KiB"
