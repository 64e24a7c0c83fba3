#!/usr/bin/env bash
# Aliasing at one sample per pixel, beside ffmpeg's v360 filter: each panorama becomes a dome
# master (a 180-degree fisheye looking straight up) much smaller than the panorama, and each
# result is compared (PSNR, 8-bit sRGB, over the image circle) with a reference: the same view
# rendered 8 times larger with --filter bilinear and box-filtered down in linear light.
#   fine grid: black one-pixel lines every 8 pixels on white, 8192x4096, into a 1024 dome;
#   real panorama: the 2048x1024 Earth map of Debian's xplanet-images, into a 256 dome
#   (8 times smaller).
# Also whole-command wall time (best of five) of the filtered lookup against --filter
# bilinear, and peak memory for an 8192x4096 panorama into a 4096 dome beside v360's.
# Usage: bench/aliasing.sh [BUILD_DIR]   (default build/bench, configured here)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build render bench bench-tools
build=${1:-build/bench}
if [ -z "${1:-}" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVALA_BUILD_TESTS=OFF \
    -DCORVALA_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target corvala-render corvala_image_quality >/dev/null
fi
render="$build/bin/corvala-render"
quality="$build/bin/corvala_image_quality"
earth=/usr/share/xplanet/images/earth.jpg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

dome=(--pitch 90 --fov 180)
v360() {  # v360 PANORAMA SIZE OUT: the same view through ffmpeg
  echo ffmpeg -nostdin -y -loglevel error -i "$1" \
    -vf "v360=input=e:output=fisheye:h_fov=180:v_fov=180:pitch=90:w=$2:h=$2" -frames:v 1 "$3"
}
best_time() {  # best_time COMMAND...: the best wall time of five runs, in seconds
  local best=""
  for _ in 1 2 3 4 5; do
    /usr/bin/time -f '%e' -o "$work/time" "$@" >/dev/null 2>&1
    local took
    took=$(cat "$work/time")
    if [ -z "$best" ] || awk -v t="$took" -v b="$best" 'BEGIN { exit !(t < b) }'; then
      best=$took
    fi
  done
  echo "$best"
}
peak_memory() {  # peak_memory COMMAND...: peak resident memory in MB
  /usr/bin/time -f '%M' -o "$work/memory" "$@" >/dev/null 2>&1
  echo $(($(cat "$work/memory") / 1024))
}

"$quality" grid 8192 4096 8 "$work/grid.png"
for case in "fine grid|$work/grid.png|1024" "real panorama|$earth|256"; do
  IFS='|' read -r name panorama size <<<"$case"
  "$render" --env "$panorama" "${dome[@]}" --size "$((size * 8))x$((size * 8))" \
    --filter bilinear --depth float --out "$work/reference.exr" >/dev/null
  "$render" --env "$panorama" "${dome[@]}" --size "${size}x$size" --out "$work/footprint.png" \
    >/dev/null
  "$render" --env "$panorama" "${dome[@]}" --size "${size}x$size" --filter bilinear \
    --out "$work/bilinear.png" >/dev/null
  $(v360 "$panorama" "$size" "$work/v360.png")
  ours=$("$quality" psnr "$work/reference.exr" 8 "$work/footprint.png")
  single=$("$quality" psnr "$work/reference.exr" 8 "$work/bilinear.png")
  # v360 lays its fisheye out its own way: the best of its eight orientations counts.
  theirs=$("$quality" psnr "$work/reference.exr" 8 "$work/v360.png" best)
  filtered_time=$(best_time "$render" --env "$panorama" "${dome[@]}" --size "${size}x$size" \
    --out "$work/footprint.png")
  bilinear_time=$(best_time "$render" --env "$panorama" "${dome[@]}" --size "${size}x$size" \
    --filter bilinear --out "$work/bilinear.png")
  printf '%s into a %s dome: PSNR footprint %s dB, bilinear %s dB, v360 %s dB (%+.1f dB);' \
    "$name" "$size" "$ours" "$single" "$theirs" "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print a - b }')"
  printf ' time footprint %.2f s, bilinear %.2f s (%.2fx)\n' "$filtered_time" "$bilinear_time" \
    "$(awk -v a="$filtered_time" -v b="$bilinear_time" 'BEGIN { print a / b }')"
done

"$render" --lens environmentLense --size 8192x4096 --out "$work/pano.png" >/dev/null
ours=$(peak_memory "$render" --env "$work/pano.png" "${dome[@]}" --size 4096x4096 \
  --out "$work/dome.png")
theirs=$(peak_memory $(v360 "$work/pano.png" 4096 "$work/v360.png"))
filtered_time=$(best_time "$render" --env "$work/pano.png" "${dome[@]}" --size 4096x4096 \
  --out "$work/dome.png")
bilinear_time=$(best_time "$render" --env "$work/pano.png" "${dome[@]}" --size 4096x4096 \
  --filter bilinear --out "$work/dome.png")
printf '8192x4096 into a 4096 dome: peak memory %d MB, v360 %d MB (%.2fx);' "$ours" "$theirs" \
  "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print a / b }')"
printf ' time footprint %.2f s, bilinear %.2f s (%.2fx)\n' "$filtered_time" "$bilinear_time" \
  "$(awk -v a="$filtered_time" -v b="$bilinear_time" 'BEGIN { print a / b }')"
