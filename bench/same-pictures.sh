#!/usr/bin/env bash
# Renders one set of commands with this tree's renderer and with an earlier commit's, and
# compares the files byte for byte: the built-in scene with fades, the panorama lens, every
# source projection with both filters, 8-bit, 16-bit and float outputs, an alpha source, and a
# graded, animated sequence. Prints a line per command and fails if any file differs.
# Usage: bench/same-pictures.sh COMMIT [BUILD_DIR]   (BUILD_DIR: this tree's build, default
# build/release; the commit is built in a scratch worktree, Release, renderer only)
set -euo pipefail
cd "$(dirname "$0")/.."
commit=${1:?usage: bench/same-pictures.sh COMMIT [BUILD_DIR]}
ours=$(realpath "${2:-build/release}/bin/corvala-render")
work=$(mktemp -d)
cleanup() {
  git worktree remove --force "$work/tree" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

git worktree add -q --detach "$work/tree" "$commit"
cmake -S "$work/tree" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DCORVALA_BUILD_TESTS=OFF \
  >/dev/null
cmake --build "$work/build" -j"$(nproc)" --target corvala-render >/dev/null
theirs=$work/build/bin/corvala-render

# The sources, made once by this tree's renderer and read by both: a float panorama of the
# scene, an 8-bit one with alpha, a fisheye, a dual fisheye, a cube strip and its six faces as
# files, a 16-bit panorama, and a turning sequence of panoramas.
mkdir -p "$work/in"
(
  cd "$work/in"
  "$ours" --lens environmentLense --size 512x256 --depth float --out pano.exr
  "$ours" --size 512x256 --clip --fov 300 --out alpha.png
  "$ours" --lens environmentLense --size 512x256 --depth 16 --out deep.png
  "$ours" --env pano.exr --fov 200 --size 384x384 --out fisheye.png
  "$ours" --env pano.exr --fov 190 --size 256x256 --out front.png
  "$ours" --env pano.exr --fov 190 --yaw 180 --size 256x256 --out back.png
  ffmpeg -nostdin -loglevel error -y -i front.png -i back.png -filter_complex hstack dual.png
  ffmpeg -nostdin -loglevel error -y -i pano.exr -vf "v360=input=e:output=c3x2:w=384:h=256" \
    -pix_fmt rgb48be cube.png
  for face in right:0 left:128 up:256; do
    ffmpeg -nostdin -loglevel error -y -i cube.png -vf "crop=128:128:${face#*:}:0" "face-${face%:*}.png"
    ffmpeg -nostdin -loglevel error -y -i cube.png -vf "crop=128:128:${face#*:}:128" \
      "face-$(case ${face%:*} in right) echo down ;; left) echo front ;; up) echo back ;; esac).png"
  done
  "$ours" --lens environmentLense --size 512x256 --frames 1-4 --yaw 0:90 --out moving.png
) >/dev/null

commands=(
  "--size 256x256 --samples 4 --out scene.png"
  "--size 256x256 --fov 220 --radius 0.8 --clip --fade-circle --fade-frame --fade-width 0.3 --out fades.exr"
  "--lens environmentLense --size 256x128 --depth 16 --out panorama.png"
  "--env in/pano.exr --pitch 90 --fov 180 --size 192x192 --out dome-footprint.png"
  "--env in/pano.exr --pitch 90 --fov 180 --size 192x192 --filter bilinear --out dome-bilinear.png"
  "--env in/alpha.png --fov 240 --size 160x160 --depth float --out alpha.exr"
  "--env in/deep.png --fov 200 --size 160x160 --depth 16 --out deep.png"
  "--env in/fisheye.png --env-projection fisheye --env-fov 200 --pitch 60 --size 160x160 --out from-fisheye.png"
  "--env in/dual.png --env-projection dual-fisheye --pitch 90 --size 160x160 --out from-dual.png"
  "--env in/cube.png --env-projection cube --pitch 90 --size 160x160 --depth 16 --out from-cube.png"
  "--env in/face-{face}.png --env-projection cube --size 160x160 --out from-faces.png"
  "--env in/moving.%04d.png --frames 1-4 --fov 200 --size 160x160 --out from-sequence.png"
  "--env in/moving.%04d.png --frames 1-4 --threads 1 --size 160x160 --filter bilinear --out one-thread.png"
  "--env in/pano.exr --env-projection equirect --env-longitudes -90,90 --size 160x160 --out half.png"
  "--env in/pano.exr --frames 3 --yaw 0:40 --fov 160:220 --exposure 1:-1 --background #203040 --size 128x128 --out graded.png"
  "--lens environmentLense --env in/pano.exr --size 256x128 --filter bilinear --out repanorama.hdr"
)
differ=0
for command in "${commands[@]}"; do
  for who in ours theirs; do
    (cd "$work" && "${!who}" $command >/dev/null) ||
      { echo "failed ($who): $command"; exit 1; }
    mkdir -p "$work/$who-out" && mv "$work"/*.{png,exr,hdr} "$work/$who-out/" 2>/dev/null || true
  done
  verdict=same
  for file in "$work"/ours-out/*; do
    if ! cmp -s "$file" "$work/theirs-out/$(basename "$file")"; then
      verdict="DIFFERENT ($(basename "$file"))" differ=1
    fi
  done
  echo "$verdict: $command"
  rm -rf "$work"/ours-out "$work"/theirs-out
done
exit $differ
