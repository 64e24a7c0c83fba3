#!/usr/bin/env bash
# Whole-command wall time and peak memory of the reference renderer beside ffmpeg's v360 filter
# on the same input in the same run: an 8192x4096 equirectangular PNG into a 4096x4096 dome
# master PNG, and 4096x2048 into 2048x2048, at one sample per pixel: with one bilinear tap per
# pixel as v360 takes (--filter bilinear), and with the default filtered lookup. Then the
# built-in scene. Prints the best of three runs of each (wall time; the peak memory of that run).
# Usage: bench/render.sh [BUILD_DIR]   (a Release build; default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench-tools
bin=${1:-build/release}/bin
render="$bin/corvala-render"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

measure() {  # measure COMMAND...: prints "SECONDS MEGABYTES", best wall time of three
  local best="" memory=""
  for _ in 1 2 3; do
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>&1
    read -r took kilobytes <"$work/time"
    if [ -z "$best" ] || awk -v t="$took" -v b="$best" 'BEGIN { exit !(t < b) }'; then
      best=$took memory=$((kilobytes / 1024))
    fi
  done
  echo "$best $memory"
}

for case in "8192x4096 4096" "4096x2048 2048"; do
  read -r panorama dome <<<"$case"
  "$render" --lens environmentLense --size "$panorama" --out "$work/pano.png" >/dev/null
  read -r theirs theirs_memory < <(measure ffmpeg -nostdin -y -loglevel error -i "$work/pano.png" \
    -vf "v360=input=e:output=fisheye:h_fov=180:v_fov=180:pitch=90:w=$dome:h=$dome" \
    -frames:v 1 "$work/ffmpeg.png")
  for filter in bilinear footprint; do
    read -r ours ours_memory < <(measure "$render" --env "$work/pano.png" --pitch 90 --fov 180 \
      --size "${dome}x$dome" --filter "$filter" --out "$work/dome.png")
    printf '%s PNG -> %sx%s dome PNG, --filter %s: corvala-render %.2f s, %d MB;' \
      "$panorama" "$dome" "$dome" "$filter" "$ours" "$ours_memory"
    printf ' ffmpeg v360 %.2f s, %d MB; ratios: time %.2f, memory %.2f\n' "$theirs" \
      "$theirs_memory" "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print a / b }')" \
      "$(awk -v a="$ours_memory" -v b="$theirs_memory" 'BEGIN { print a / b }')"
  done
done

read -r scene scene_memory < <(measure "$render" --size 1024x1024 --samples 4 --out "$work/scene.png")
printf 'built-in scene 1024x1024, 4 samples: %.2f s, %d MB (%.1f M samples/s)\n' \
  "$scene" "$scene_memory" "$(awk -v s="$scene" 'BEGIN { print 1024 * 1024 * 4 / s / 1e6 }')"
