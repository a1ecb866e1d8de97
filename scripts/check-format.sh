#!/usr/bin/env bash
# Checks that every C and C++ source of the repository is formatted as `.clang-format` says;
# names the files that differ and fails when any does. `clang-format -i FILE` formats one.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
sources=$(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | wc -l)
differ=$(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' |
  xargs -0 -n 40 -P "$(nproc)" clang-format --style=file --dry-run 2>&1 |
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
if [ -n "$differ" ]; then
  echo "These files are not formatted as .clang-format says (clang-format -i FILE fixes one):" >&2
  printf '  %s\n' $differ >&2
  exit 1
fi
echo "Formatting: all $sources C and C++ files are as .clang-format says."
