#!/usr/bin/env bash
# Export benchmark: a two-track archive made by the generator, exported by the helper, timed
# against `cat` of the microphone track's fragments (about as many bytes as the export writes;
# both tracks' fragments hold twice as many), and against `sox -m` of the same fragments (16-bit
# output without dither, as the export writes), each followed by `sync` of its output file, in
# alternating rounds; medians with their spread; peak memory of a 10-minute and a 60-minute
# export compared. sox reads each track's fragments from a playlist, since one argument holding
# every path outgrows the kernel's limit on one argument's length for long recordings; a run in
# which any sox fails ends the benchmark.
#   bench/meeting-media-export/run.sh [build folder] [long minutes] [short minutes] [rounds]
# Goals: export within 1.2x of cat, at least 4x faster than sox, peak memory independent of length.
set -euo pipefail
shopt -s inherit_errexit  # a contestant that fails inside $(...) ends the run
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build/bench}"
LONG="${2:-60}"
SHORT="${3:-10}"
ROUNDS="${4:-5}"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTOVRANE_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target tovrane-meeting-media meeting_media_export_gen >/dev/null
HELPER="$BUILD/meeting-media/tovrane-meeting-media"
GEN="$BUILD/meeting-media/meeting_media_export_gen"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/mm-export-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
peak_kb() { awk '/Maximum resident set size/ { print $NF }' "$1"; }

"$GEN" "$WORK/long" "$LONG"
"$GEN" "$WORK/short" "$SHORT"
mic=("$WORK"/long/microphone-part-*.wav)
sys=("$WORK"/long/system-part-*.wav)
bytes=$(cat "${mic[@]}" "${sys[@]}" | wc -c)

# Warm the page cache so every contestant reads the same cached bytes.
cat "${mic[@]}" "${sys[@]}" >/dev/null
printf '%s\n' "${mic[@]}" >"$WORK/mic.m3u"
printf '%s\n' "${sys[@]}" >"$WORK/sys.m3u"

# The export's size, and the copy's: the microphone track's fragments.
"$HELPER" --export "$WORK/long" "$WORK/long.wav" >/dev/null
OUT_BYTES=$(stat -c %s "$WORK/long.wav")
COPY_BYTES=$(cat "${mic[@]}" | wc -c)

# Each contestant writes its output file and syncs that file only; prints its seconds.
run_cat() {
  local t0 t1
  t0=$(now); cat "${mic[@]}" >"$WORK/cat.out"; sync "$WORK/cat.out"; t1=$(now)
  rm -f "$WORK/cat.out"; elapsed "$t0" "$t1"
}
run_export() {
  local t0 t1
  rm -f "$WORK/long.wav"
  t0=$(now)
  /usr/bin/time -v "$HELPER" --export "$WORK/long" "$WORK/long.wav" >/dev/null 2>"$WORK/long.time"
  sync "$WORK/long.wav"
  t1=$(now)
  elapsed "$t0" "$t1"
}
# The inner soxes run as input pipes of the mixing one, which cannot see their status: each
# leaves a mark when it fails.
run_sox() {
  local t0 t1 status=0
  rm -f "$WORK/sox.wav" "$WORK/sox.failed"
  t0=$(now)
  sox -D -m -v 1 "|sox '$WORK/mic.m3u' -p || touch '$WORK/sox.failed'" \
    -v 1 "|sox '$WORK/sys.m3u' -p pad 0.5 || touch '$WORK/sox.failed'" -b 16 "$WORK/sox.wav" || status=$?
  sync "$WORK/sox.wav"
  t1=$(now)
  if [ "$status" -ne 0 ] || [ -e "$WORK/sox.failed" ]; then
    echo "sox failed (status $status)" >&2
    exit 1
  fi
  elapsed "$t0" "$t1"
}

cats=(); exports=(); soxes=()
order=(cat export sox)
for r in $(seq "$ROUNDS"); do
  for i in 0 1 2; do
    who="${order[$(( (i + r) % 3 ))]}"
    case "$who" in
      cat) cats+=("$(run_cat)") ;;
      export) exports+=("$(run_export)") ;;
      sox) soxes+=("$(run_sox)") ;;
    esac
  done
done
same="differ"
cmp -s <(tail -c +45 "$WORK/long.wav") <(tail -c +45 "$WORK/sox.wav") && same="identical"
rm -f "$WORK/sox.wav"

/usr/bin/time -v "$HELPER" --export "$WORK/short" "$WORK/short.wav" >/dev/null 2>"$WORK/short.time"

stats() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { printf "%.3f s (min %.3f, max %.3f)", a[int((NR + 1) / 2)], a[1], a[NR] }'; }
median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
CAT="$(median "${cats[@]}")"; EXPORT="$(median "${exports[@]}")"; SOX="$(median "${soxes[@]}")"
echo "archive: two tracks, ${LONG} min, $((bytes / 1048576)) MiB of fragments; ${ROUNDS} alternating rounds, medians"
echo "cat of the microphone fragments ($((COPY_BYTES / 1048576)) MiB; the export writes $((OUT_BYTES / 1048576)) MiB), synced: $(stats "${cats[@]}")"
echo "export (synced):                             $(stats "${exports[@]}")"
echo "sox -D -m, 16-bit (same fragments, synced):  $(stats "${soxes[@]}")"
awk -v c="$CAT" -v e="$EXPORT" -v s="$SOX" 'BEGIN {
  printf "ratio export/cat: %.2f (goal <= 1.2)\n", e / c
  printf "ratio sox/export: %.2f (goal >= 4)\n", s / e
}'
echo "export and sox samples: $same"
echo "peak RSS: ${SHORT} min $(peak_kb "$WORK/short.time") KiB, ${LONG} min $(peak_kb "$WORK/long.time") KiB"
echo "runs (cat | export | sox): ${cats[*]} | ${exports[*]} | ${soxes[*]}"
