#!/usr/bin/env bash
# The renderer's include graph by layer: prints each layer's includes of the layers below it
# (with how many includes make each arrow), and fails on any include that points up a layer.
# The layers, top to bottom, are the folders of render/.
# Usage: scripts/render-layers.sh
set -euo pipefail
cd "$(dirname "$0")/.."
layers=(app job frame lens source video image scene base)
rank() {
  local i
  for i in "${!layers[@]}"; do [ "${layers[i]}" = "$1" ] && { echo "$i"; return; }; done
  echo "render/$1 is no layer (${layers[*]})" >&2
  exit 2
}
status=0
declare -A arrows
for file in render/*/*.cpp render/*/*.h; do
  from=$(basename "$(dirname "$file")")
  from_rank=$(rank "$from")
  while read -r to; do
    [ -n "$to" ] || continue
    if [ "$(rank "$to")" -lt "$from_rank" ]; then
      echo "upward: $file includes render/$to/" >&2
      status=1
    elif [ "$to" != "$from" ]; then
      arrows["$from -> $to"]=$((${arrows["$from -> $to"]:-0} + 1))
    fi
  done < <(sed -n 's|^#include "render/\([a-z]*\)/.*|\1|p' "$file")
done
for from in "${layers[@]}"; do
  line=
  for to in "${layers[@]}"; do
    if [ -n "${arrows["$from -> $to"]:-}" ]; then line+=" $to(${arrows["$from -> $to"]})"; fi
  done
  echo "$from ->${line:- (nothing)}"
done
exit $status
