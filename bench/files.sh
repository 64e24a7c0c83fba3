#!/usr/bin/env bash
# The hostile-file table: real-world layouts, broken files, hostile resources and failed writes,
# each rendered once with its exit status, wall time, peak memory, first error line and what it
# left behind. Give two renderers to compare them in one run, case by case.
# Usage: bench/files.sh [BUILD_DIR [OTHER_RENDERER]]   (BUILD_DIR built with benchmarks on;
# default build/release). Needs about 1 GB of disk; sparse files stand for the padded ones.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release}/bin
renderers=("$(realpath "$bin/corvala-render")")
if [ $# -ge 2 ]; then renderers+=("$(realpath "$2")"); fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/corvala_hostile_files" "$work"
cp "$work/small.tif" "$work/padded-1g.tif" && truncate -s 1G "$work/padded-1g.tif"
cp "$work/small.tif" "$work/padded-20g.tif" && truncate -s 20G "$work/padded-20g.tif"
mkdir "$work/out"

row() {  # row NAME SHELL-PREFIX ARGUMENTS...
  local name=$1 prefix=$2
  shift 2
  for renderer in "${renderers[@]}"; do
    rm -rf "$work/out" && mkdir "$work/out"
    local start=$SECONDS status=0
    (cd "$work" && bash -c "$prefix exec timeout -s KILL 120 /usr/bin/time -f %M -o peak \
      '$renderer' $* > /dev/null 2> errors") || status=$?
    local error
    error=$(grep -v "^Command\|^$" "$work/errors" | head -1 | cut -c1-100 || true)
    printf '| %s | %s | %s | %d s | %d MB | %s | %s |\n' "$name" "$(basename "$(dirname "$(dirname "$renderer")")")" \
      "$status" $((SECONDS - start)) $(($(tail -1 "$work/peak" 2>/dev/null || echo 0) / 1024)) \
      "${error:-}" "$(ls -A "$work/out" | cut -c1-40 | tr '\n' ' ')"
  done
}

echo "| case | renderer | exit | time | peak | first error line | left in the output folder |"
echo "|---|---|---|---|---|---|---|"
dome="--fov 180 --pitch 90 --size 1024x1024"
row "tiled, mip-mapped EXR 4096x2048" "" $dome --env tiled.exr --out out/o.png
row "tiled TIFF 4096x2048" "" $dome --env tiled.tif --out out/o.png
row "PNG oFFs y = 2^31-1" "" --size 256x256 --env placed-last.png --out out/o.png
row "PNG oFFs y = 2^31-16" "" --size 256x256 --env placed-near.png --out out/o.png
row "PNG oFFs y = 2^31-256, last row inside" "" --size 256x256 --env placed-inside.png --out out/o.png
row "TIFF strips at y = 2^31-256" "" --size 256x256 --env placed-strips.tif --out out/o.png
row "TIFF tiles at y = 2^31-256" "" --size 256x256 --env placed-tiles.tif --out out/o.png
row "58-byte PNG claiming 2^28 16-bit RGBA pixels" "" --size 256x256 --env claim.png --out out/o.png
row "the same under a 3 GiB address limit" "ulimit -v 3145728;" --size 256x256 --env claim.png \
  --out out/o.png
row "Radiance +Y H +X W" "" --lens environmentLense --size 512x256 --env bottom-up.hdr --out out/o.png
row "TIFF with a damaged deflate tile" "" --size 256x256 --env damaged.tif --out out/o.png
row "JPEG write past a 64 KiB file-size limit" "ulimit -f 128;" --size 2048x2048 --out out/o.jpg
row "255-byte output name" "" --size 64x64 --out "out/$(printf 'n%.0s' $(seq 251)).png"
row "256x128 TIFF padded to 1 GiB" "" --size 256x256 --env padded-1g.tif --out out/o.png
row "256x128 TIFF padded to 20 GiB" "" --size 256x256 --env padded-20g.tif --out out/o.png
row "65535x16 float frame, 64 threads" "" --size 65535x16 --threads 64 --depth float --out out/o.exr
row "65535x64 float frame, 1 thread" "" --size 65535x64 --threads 1 --depth float --out out/o.exr
row "65535x64 float frame, 1024 threads" "" --size 65535x64 --threads 1024 --depth float --out out/o.exr
row "2x134217728 TIFF" "" --fov 180 --size 256x256 --env tall.tif --out out/o.png
row "16384x16384 TIFF" "" --fov 180 --size 256x256 --env square.tif --out out/o.png
row "1000-channel 2048x1024 TIFF" "" --size 256x256 --env channels.tif --out out/o.png
row "progressive JPEG, last scan 10,000 times" "" --size 256x256 --env rescanned.jpg --out out/o.png
row "--frames 100000, --env missing" "" --frames 100000 --size 16x16 --env missing.%04d.png --out out/o.png
