#!/usr/bin/env bash
# Stages the stand-in local web server and a Node.js 22 runtime (as the shipped runtime) in the
# build tree's resource folder, so the program brings the server up.
set -euo pipefail
BUILD="$1"
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/node-runtime.bash"
RES="$BUILD/share/com.tovrane.app"
mkdir -p "$RES"
# Test suites stage at once when they run in parallel: one at a time.
exec 9>"$RES/.staging.lock"
flock 9
stage_stand_in_server "$RES"
# The program's own resources (loading page, media runtime) built into <build>/resources.
[ "$(readlink "$RES/resources" 2>/dev/null)" = "$BUILD/resources" ] || ln -sfn "$BUILD/resources" "$RES/resources"
stage_node_runtime "$RES/runtime"
echo "Staged the stand-in web server and Node.js $("$RES/runtime/bin/node" --version) in $RES"
