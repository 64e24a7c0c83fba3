#!/usr/bin/env bash
# Video to video beside ffmpeg's v360 filter, whole commands on the same clip in the same run,
# alternating, median of three: a 4096x2048 equirectangular H.264 clip of a photograph (Debian's
# xplanet Earth map scaled up with film grain, turning, 30 fps, with sound) into a 2048x2048
# dome master (180 degrees, looking up) at one sample per pixel, both encoding with the same
# encoder and settings (libx264 -preset veryfast -crf 18, then FFV1) and copying the sound:
#   corvala-render filtered (the default) and with --filter bilinear (one tap, as v360 takes);
# then where the filtered H.264 run's CPU time goes (decoding, converting, the lookup,
# encoding: the top of its profile by library, if perf is there).
# Prints frames per second, wall times, peak memory and their ratios.
# Usage: bench/video.sh [BUILD_DIR] [SECONDS]   (a Release build; default build/release, 3 s)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench-tools
bin=$(realpath "${1:-build/release}/bin")
seconds=${2:-3}
render="$bin/corvala-render"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

frames=$((seconds * 30))
ffmpeg -nostdin -y -loglevel error -loop 1 -framerate 30 -i /usr/share/xplanet/images/earth.jpg \
  -f lavfi -i "sine=frequency=330:sample_rate=48000" -filter_complex \
  "[0:v]scale=4096:2048:flags=bicubic,noise=alls=14:allf=t+u,scroll=h=0.0013,format=yuv420p[v]" \
  -map '[v]' -map 1:a -t "$seconds" -c:v libx264 -preset veryfast -crf 16 \
  -colorspace bt709 -color_primaries bt709 -color_trc bt709 -c:a aac "$work/clip.mp4"

# shellcheck source=bench/timing.sh
source bench/timing.sh
column() { printf '%s\n' "${@:2}" | awk -v c="$1" '{ print $c }' | median; }

dome=(--pitch 90 --fov 180 --size 2048x2048)
v360="v360=input=e:output=fisheye:h_fov=180:v_fov=180:pitch=90:w=2048:h=2048"

# compare LABEL EXTENSION FFMPEG-CODEC-OPTIONS -- RENDERER-OPTIONS...
compare() {
  local label=$1 extension=$2 codec=$3
  shift 4
  local filtered=() bilinear=() theirs=()
  for _ in 1 2 3; do
    filtered+=("$(one "$render" --env "$work/clip.$extension" "${dome[@]}" "$@" \
      --out "$work/ours.$extension")")
    bilinear+=("$(one "$render" --env "$work/clip.$extension" "${dome[@]}" "$@" \
      --filter bilinear --out "$work/bilinear.$extension")")
    # (The codec options stay words of their own.)
    # shellcheck disable=SC2086
    theirs+=("$(one ffmpeg -nostdin -y -loglevel error -i "$work/clip.$extension" -vf "$v360" \
      $codec -c:a copy "$work/v360.$extension")")
  done
  local ours_time bilinear_time their_time
  ours_time=$(column 1 "${filtered[@]}")
  bilinear_time=$(column 1 "${bilinear[@]}")
  their_time=$(column 1 "${theirs[@]}")
  printf '%-28s filtered %6.2f s (%5.1f fps) %5d MB | bilinear %6.2f s %5d MB | v360 %6.2f s (%5.1f fps) %5d MB\n' \
    "$label" "$ours_time" "$(awk -v f="$frames" -v t="$ours_time" 'BEGIN { print f / t }')" \
    "$(column 2 "${filtered[@]}")" "$bilinear_time" "$(column 2 "${bilinear[@]}")" \
    "$their_time" "$(awk -v f="$frames" -v t="$their_time" 'BEGIN { print f / t }')" \
    "$(column 2 "${theirs[@]}")"
  printf '%-28s time: filtered %.2fx, bilinear %.2fx of v360; memory: filtered %.2fx, bilinear %.2fx\n' \
    "" "$(awk -v a="$ours_time" -v b="$their_time" 'BEGIN { print a / b }')" \
    "$(awk -v a="$bilinear_time" -v b="$their_time" 'BEGIN { print a / b }')" \
    "$(awk -v a="$(column 2 "${filtered[@]}")" -v b="$(column 2 "${theirs[@]}")" 'BEGIN { print a / b }')" \
    "$(awk -v a="$(column 2 "${bilinear[@]}")" -v b="$(column 2 "${theirs[@]}")" 'BEGIN { print a / b }')"
}

echo "$frames frames of 4096x2048 H.264 with sound into 2048x2048 dome videos, this machine:"
compare "H.264 (veryfast, crf 18)" mp4 "-c:v libx264 -preset veryfast -crf 18" -- \
  --crf 18 --preset veryfast
ffmpeg -nostdin -y -loglevel error -i "$work/clip.mp4" -c copy "$work/clip.mkv"
compare "FFV1" mkv "-c:v ffv1 -level 3 -pix_fmt bgr0" -- --codec ffv1

if command -v perf >/dev/null; then
  perf record -q -o "$work/perf.data" -F 499 -g "$render" --env "$work/clip.mp4" "${dome[@]}" \
    --crf 18 --preset veryfast --out "$work/profiled.mp4" >/dev/null 2>&1 || exit 0
  echo "  where the filtered H.264 run's CPU time goes, by library:"
  perf report -q -i "$work/perf.data" --no-children --sort dso 2>/dev/null |
    awk 'NF > 0 && $1 ~ /%$/ && shown++ < 8 { print "   " $0 }'
fi
