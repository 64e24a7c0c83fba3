#!/usr/bin/env bash
# The renderer's longest functions, longest first: lines from a function's first to its last,
# as Universal Ctags finds them (a lambda counts as a function of its own).
# Usage: scripts/function-lengths.sh [COUNT] [FILES...]   (default 15, render/)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh tools
count=${1:-15}
shift || true
if [ "$#" -eq 0 ]; then
  set -- render/*/*.cpp render/*/*.h
fi
ctags-universal --c++-kinds=f --fields=+ne -o - "$@" | awk -F'\t' '{
  line = ""; end = ""
  for (i = 3; i <= NF; i++) {
    if ($i ~ /^line:/) line = substr($i, 6)
    if ($i ~ /^end:/) end = substr($i, 5)
  }
  if (line != "" && end != "") printf "%5d  %s  %s:%s\n", end - line + 1, $1, $2, line
}' | sort -rn | head -n "$count"
