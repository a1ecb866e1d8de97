#!/usr/bin/env bash
# Stages the stand-in local web server and a Node.js 22 runtime (the shipped runtime) in the
# build tree's resource folder, so the program brings the server up.
set -euo pipefail
BUILD="$1"
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/node-runtime.bash"
stage_stand_in_server "$BUILD"
stage_node_runtime "$BUILD/runtime"
echo "Staged the stand-in web server and Node.js $("$BUILD/runtime/bin/node" --version) in $BUILD"
