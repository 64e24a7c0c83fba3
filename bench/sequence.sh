#!/usr/bin/env bash
# Sequences beside ffmpeg's v360 filter, whole commands on the same files in the same run,
# alternating, median of three: photographic panoramas, each scaled up with film grain and
# each frame shifted so that none repeats, into dome master PNGs (180 degrees, looking up), at
# one sample per pixel:
#   12 frames of 4096x2048 into 2048x2048 of each photograph, with the default filtered lookup
#   and with --filter bilinear (one tap per pixel, as v360 takes), then where a filtered run's
#   time goes (the top of its profile, if perf is there): Debian's xplanet Earth and night
#   maps, written by ffmpeg, and a courtyard HDRI (blender-data's, CC0) as ImageMagick writes
#   PNGs (sRGB, with gAMA, cHRM, bKGD, tIME and tEXt chunks);
#   6 of 8192x4096 Earth into 4096x4096;
#   single frames (the first of the Earth sequences), filtered and with --filter bilinear.
# Prints wall times, peak memory and their ratios, and the CPU time of decoding the panoramas
# and encoding the domes alone with the renderer's own codecs: the floor no reprojection goes
# below.
# With BEFORE set to an earlier build's corvala-render, each case runs it too, in the same
# alternating rounds, and prints this build's time and memory as ratios to it.
# Usage: [BEFORE=RENDERER] bench/sequence.sh [BUILD_DIR] [CASES]   (a Release build with
#        benchmarks; default build/release; CASES picks some of: earth night courtyard 8k
#        single, default all)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench-tools
bin=$(realpath "${1:-build/release}/bin")
cases=${2:-earth night courtyard 8k single}
render="$bin/corvala-render"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# make_sequence PHOTO WIDTH FRAMES NAME: NAME.1.png ... at WIDTH x WIDTH/2, 8-bit RGB.
make_sequence() {
  ffmpeg -nostdin -y -loglevel error -loop 1 -i "$1" -vf \
    "scale=$2:$(($2 / 2)):flags=bicubic,noise=alls=14:allf=t+u,scroll=h=0.0013,format=rgb24" \
    -frames:v "$3" -start_number 1 "$work/$4.%d.png"
}

# imagemagick_sequence NAME FRAMES: the frames as ImageMagick writes PNGs.
imagemagick_sequence() {
  for f in $(seq 1 "$2"); do
    /usr/bin/convert "$work/$1.$f.png" "$work/$1.im.png" && mv "$work/$1.im.png" "$work/$1.$f.png"
  done
}

# profile LABEL FRAMES SIZE INPUT-PATTERN: the top entries of a filtered run's profile.
profile() {
  command -v perf >/dev/null || return 0
  perf record -q -o "$work/perf.data" -F 499 "$render" --env "$4" --frames "$2" --pitch 90 \
    --fov 180 --size "$3x$3" --out "$work/out/profiled.png" >/dev/null 2>&1 || return 0
  echo "  where the time of \"$1\" goes:"
  perf report -q -i "$work/perf.data" --no-children --sort dso,symbol 2>/dev/null |
    awk 'NF > 0 && $1 ~ /%$/ && shown++ < 10 {
      line = $0; sub(/ +$/, "", line); print "   " substr(line, 1, 110) }'
}

# photograph LABEL NAME: filtered and bilinear beside v360, and the filtered run's profile.
photograph() {
  compare "12 x 4096x2048 $1 -> 2048 dome" 12 2048 "$work/$2.%d.png"
  compare "12 x 4096x2048 $1 -> 2048 dome, bilinear" 12 2048 "$work/$2.%d.png" --filter bilinear
  profile "$1" 12 2048 "$work/$2.%d.png"
}

# shellcheck source=bench/timing.sh
source bench/timing.sh

# compare LABEL FRAMES SIZE INPUT-PATTERN [OPTIONS...]: three alternating runs of each
compare() {
  local label=$1 frames=$2 size=$3 input=$4
  shift 4
  local ours=() theirs=() before=()
  rm -rf "$work/out" && mkdir "$work/out"
  for _ in 1 2 3; do
    ours+=("$(one "$render" --env "$input" --frames "$frames" --pitch 90 --fov 180 \
      --size "${size}x$size" "$@" --out "$work/out/dome.png")")
    if [ -n "${BEFORE:-}" ]; then
      before+=("$(one "$BEFORE" --env "$input" --frames "$frames" --pitch 90 --fov 180 \
        --size "${size}x$size" "$@" --out "$work/out/before.png")")
    fi
    theirs+=("$(one ffmpeg -nostdin -y -loglevel error -start_number 1 -i "$input" -vf \
      "v360=input=e:output=fisheye:h_fov=180:v_fov=180:pitch=90:w=$size:h=$size" \
      -frames:v "$frames" -start_number 1 "$work/out/v360.%d.png")")
  done
  local our_time our_memory their_time their_memory
  our_time=$(printf '%s\n' "${ours[@]}" | awk '{ print $1 }' | median)
  our_memory=$(printf '%s\n' "${ours[@]}" | awk '{ print $2 }' | median)
  their_time=$(printf '%s\n' "${theirs[@]}" | awk '{ print $1 }' | median)
  their_memory=$(printf '%s\n' "${theirs[@]}" | awk '{ print $2 }' | median)
  # The floor: our own codecs decoding the inputs and encoding v360's domes, CPU seconds.
  local floor
  floor=$("$bin/corvala_codec_floor" "$input" "$frames" "$work/out/v360.%d.png")
  printf '%-44s corvala-render %6.2f s %5d MB | v360 %6.2f s %5d MB | time %.2fx memory %.2fx | %s\n' \
    "$label" "$our_time" "$our_memory" "$their_time" "$their_memory" \
    "$(awk -v a="$our_time" -v b="$their_time" 'BEGIN { print a / b }')" \
    "$(awk -v a="$our_memory" -v b="$their_memory" 'BEGIN { print a / b }')" "$floor"
  if [ -n "${BEFORE:-}" ]; then
    local before_time before_memory
    before_time=$(printf '%s\n' "${before[@]}" | awk '{ print $1 }' | median)
    before_memory=$(printf '%s\n' "${before[@]}" | awk '{ print $2 }' | median)
    printf '%-44s earlier build  %6.2f s %5d MB | this build / earlier: time %.2fx memory %.2fx\n' \
      "" "$before_time" "$before_memory" \
      "$(awk -v a="$our_time" -v b="$before_time" 'BEGIN { print a / b }')" \
      "$(awk -v a="$our_memory" -v b="$before_memory" 'BEGIN { print a / b }')"
  fi
}

for case in $cases; do
  case $case in
    earth)
      make_sequence /usr/share/xplanet/images/earth.jpg 4096 12 earth4k
      photograph Earth earth4k ;;
    night)
      make_sequence /usr/share/xplanet/images/night.jpg 4096 12 night4k
      photograph night night4k ;;
    courtyard)
      /usr/bin/convert /usr/share/blender/datafiles/studiolights/world/courtyard.exr \
        "$work/courtyard.png"
      make_sequence "$work/courtyard.png" 4096 12 courtyard4k
      imagemagick_sequence courtyard4k 12
      photograph "courtyard (ImageMagick PNGs)" courtyard4k ;;
    8k)
      make_sequence /usr/share/xplanet/images/earth.jpg 8192 6 earth8k
      compare "6 x 8192x4096 Earth -> 4096 dome" 6 4096 "$work/earth8k.%d.png" ;;
    single)
      [ -e "$work/earth4k.1.png" ] || make_sequence /usr/share/xplanet/images/earth.jpg 4096 1 earth4k
      [ -e "$work/earth8k.1.png" ] || make_sequence /usr/share/xplanet/images/earth.jpg 8192 1 earth8k
      compare "1 x 4096x2048 -> 2048 dome" 1 2048 "$work/earth4k.%d.png"
      compare "1 x 4096x2048 -> 2048 dome, bilinear" 1 2048 "$work/earth4k.%d.png" --filter bilinear
      compare "1 x 8192x4096 -> 4096 dome" 1 4096 "$work/earth8k.%d.png"
      compare "1 x 8192x4096 -> 4096 dome, bilinear" 1 4096 "$work/earth8k.%d.png" --filter bilinear ;;
    *) echo "unknown case $case" >&2; exit 2 ;;
  esac
done
