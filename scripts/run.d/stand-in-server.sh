#!/usr/bin/env bash
# Stages the stand-in local web server and a Node.js 22 runtime where the program looks for
# them: <build>/share/com.tovrane.app is the resource folder of a build-tree program.
set -euo pipefail
BUILD="$1"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
source "$HERE/node-runtime.bash"

RES="$BUILD/share/com.tovrane.app"
mkdir -p "$RES"
rm -rf "$RES/_up_"
mkdir -p "$RES/_up_/.next"
cp -r "$ROOT/tests/fixtures/server" "$RES/_up_/.next/standalone"
cp "$ROOT/resources/server-settings.json" "$RES/server-settings.json"
stage_node_runtime "$RES/runtime"
echo "Staged the stand-in web server and Node.js $("$RES/runtime/bin/node" --version) in $RES"
