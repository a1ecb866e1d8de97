#!/usr/bin/env bash
# Stages a real Node.js 22 for the tests: <build>/node-runtime/bin/node.
set -euo pipefail
BUILD="$1"
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../run.d" && pwd)/node-runtime.bash"
stage_node_runtime "$BUILD/node-runtime"
