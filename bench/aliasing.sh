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
# Then every source projection: v360 makes a fisheye (200 degrees, looking up), a dual fisheye
# (190 degrees, as v360 lays it out: back on the left) and a 3x2 cube strip of each panorama,
# each with the panorama's pixel count; each becomes the same dome at one sample, against its
# own supersampled reference, beside v360 reading the same file, and is timed (best of seven,
# in alternating rounds) against the panorama it came from.
# Usage: bench/aliasing.sh [BUILD_DIR] [projections]   (default build/bench, configured here;
# "projections" runs only the projections' part)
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
projections_only=${2:-}
[ -n "$projections_only" ] || for case in "fine grid|$work/grid.png|1024" "real panorama|$earth|256"; do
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

if [ -z "$projections_only" ]; then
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
fi

# Each projection: how v360 makes it from a W x H panorama, how v360 reads it into the dome,
# and how corvala-render reads it.
psnr_of() {  # psnr_of SOURCE_OPTIONS... -- V360_INPUT SOURCE SIZE: "ours theirs"
  local options=()
  while [ "$1" != -- ]; do options+=("$1"); shift; done
  shift
  local input=$1 source=$2 size=$3 v360_view=$4
  "$render" --env "$source" "${options[@]}" "${dome[@]}" --size "$((size * 8))x$((size * 8))" \
    --filter bilinear --depth float --out "$work/reference.exr" >/dev/null
  "$render" --env "$source" "${options[@]}" "${dome[@]}" --size "${size}x$size" \
    --out "$work/footprint.png" >/dev/null
  ffmpeg -nostdin -y -loglevel error -i "$source" \
    -vf "v360=input=$input:output=fisheye:h_fov=180:v_fov=180:$v360_view:w=$size:h=$size" \
    -frames:v 1 "$work/v360.png"
  echo "$("$quality" psnr "$work/reference.exr" 8 "$work/footprint.png")" \
    "$("$quality" psnr "$work/reference.exr" 8 "$work/v360.png" best)"
}
for case in "fine grid|$work/grid.png|8192|4096|1024" "real panorama|$earth|2048|1024|256"; do
  IFS='|' read -r name panorama width height size <<<"$case"
  # The same pixel count in every projection (to within a face's rounding).
  fisheye=$(awk -v w="$width" -v h="$height" 'BEGIN { printf "%d", sqrt(w * h) / 2 * 2 }')
  # (Faces a multiple of 16 pixels, as cube maps are made: a face of odd size halves
  # unevenly, and its pyramid costs more to build.)
  face=$(awk -v w="$width" -v h="$height" 'BEGIN { printf "%d", int(sqrt(w * h / 6) / 16 + 0.5) * 16 }')
  ffmpeg -nostdin -y -loglevel error -i "$panorama" -vf \
    "v360=input=e:output=fisheye:h_fov=200:v_fov=200:pitch=90:w=$fisheye:h=$fisheye" \
    -frames:v 1 "$work/fisheye.png"
  ffmpeg -nostdin -y -loglevel error -i "$panorama" -vf \
    "v360=input=e:output=dfisheye:h_fov=190:v_fov=190:w=$width:h=$height" -frames:v 1 \
    "$work/dual.png"
  ffmpeg -nostdin -y -loglevel error -i "$panorama" -vf \
    "v360=input=e:output=c3x2:w=$((face * 3)):h=$((face * 2))" -frames:v 1 "$work/cube.png"
  # The panorama the others are timed against: through v360's cube and back, as soft as they
  # are and its PNG as costly to decode (a PNG's decoding time is its content's, not its
  # projection's: the sharp grid inflates in a third of the time).
  ffmpeg -nostdin -y -loglevel error -i "$work/cube.png" -vf \
    "v360=input=c3x2:output=e:w=$width:h=$height" -frames:v 1 "$work/equirect.png"
  labels=() commands=() results=()
  for projection in \
    "equirect|$panorama|e|pitch=90|" \
    "fisheye 200|$work/fisheye.png|fisheye:ih_fov=200:iv_fov=200|pitch=0|--env-projection fisheye --env-fov 200 --env-pitch 90" \
    "dual fisheye 190|$work/dual.png|dfisheye:ih_fov=190:iv_fov=190|pitch=90|--env-projection dual-fisheye --env-yaw 180" \
    "cube 3x2|$work/cube.png|c3x2|pitch=90|--env-projection cube"; do
    IFS='|' read -r label source input view options <<<"$projection"
    read -r -a source_options <<<"$options"
    read -r ours theirs < <(psnr_of "${source_options[@]}" -- "$input" "$source" "$size" "$view")
    [ "$label" != equirect ] || source=$work/equirect.png
    labels+=("$label") results+=("$ours $theirs")
    commands+=("$(printf '%q ' "$render" --env "$source" "${source_options[@]}" "${dome[@]}" \
      --size "${size}x$size" --out "$work/footprint.png")")
  done
  # Times: the best of seven rounds, each running every projection once in turn, so that the
  # machine's moods fall on all of them alike.
  best=(999 999 999 999)
  for _ in 1 2 3 4 5 6 7; do
    for k in "${!commands[@]}"; do
      start=$EPOCHREALTIME
      eval "${commands[$k]}" >/dev/null 2>&1
      took=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')
      best[$k]=$(awk -v t="$took" -v b="${best[$k]}" 'BEGIN { print (t < b) ? t : b }')
    done
  done
  for k in "${!labels[@]}"; do
    read -r ours theirs <<<"${results[$k]}"
    printf '%s as %s into a %s dome: PSNR %s dB, v360 %s dB (%+.1f dB); time %.3f s (%.2fx the panorama)\n' \
      "$name" "${labels[$k]}" "$size" "$ours" "$theirs" \
      "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print a - b }')" "${best[$k]}" \
      "$(awk -v a="${best[$k]}" -v b="${best[0]}" 'BEGIN { print a / b }')"
  done
done
