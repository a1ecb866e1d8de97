#!/usr/bin/env bash
# Compares two builds of the round-trip benchmark on the same machine state: runs them
# alternately, each run with its own bare-message baseline, and prints one line per run.
#   bench/roundtrip/compare.sh BEFORE_BENCH AFTER_BENCH [rounds] [trivial calls] [large calls]
# Each *_BENCH is a roundtrip-bench executable whose build folder holds shell-web-extensions/
# (copy both together to keep an older build).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BEFORE="$1"; AFTER="$2"; ROUNDS="${3:-3}"; TRIVIAL="${4:-2000}"; LARGE="${5:-40}"
export NO_AT_BRIDGE=1
summary() {
  python3 -c '
import json, sys
text = sys.stdin.read()
d = json.loads(text[text.index("{"):])
def line(k, v):
    if "operation_ms" in v:
        o, c, r = v["operation_ms"], v["command_ms"], v["ratio"]
        return "%s: operation p50 %.2f p99 %.2f ms, command p50 %.2f p99 %.2f ms, ratio p50 %.2f p99 %.2f" % (
            k, o["p50"], o["p99"], c["p50"], c["p99"], r["p50"], r["p99"])
    c, b, r = v["command_ms"], v["bare_ms"], v["ratio"]
    return "%s: command p50 %.2f p99 %.2f ms, bare p50 %.2f p99 %.2f ms, ratio p50 %.2f p99 %.2f" % (
        k, c["p50"], c["p99"], b["p50"], b["p99"], r["p50"], r["p99"])
print(sys.argv[1], " | ".join(line(k, v) for k, v in d.items()))' "$1"
}
for _ in $(seq "$ROUNDS"); do
  for who in before after; do
    bin="$BEFORE"; [ "$who" = after ] && bin="$AFTER"
    home="$(mktemp -d)"
    HOME="$home" "$ROOT/scripts/test-session.sh" "$bin" "$TRIVIAL" "$LARGE" 2>/dev/null | summary "$who" || echo "$who: failed"
    rm -rf "$home"
  done
done
