#!/usr/bin/env bash
# Stages a real Node.js 22 for the tests (<build>/node-runtime/bin/node), and the stand-in web
# server with that runtime as the shipped one in the build tree's resource folder.
set -euo pipefail
BUILD="$1"
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../run.d" && pwd)/node-runtime.bash"
stage_node_runtime "$BUILD/node-runtime"
stage_stand_in_server "$BUILD"
rm -rf "$BUILD/runtime"
ln -s node-runtime "$BUILD/runtime"
