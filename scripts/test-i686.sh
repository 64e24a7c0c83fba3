#!/usr/bin/env bash
# The 32-bit x86 suites, on a kernel that runs 32-bit programs (scripts/test.sh starts this in a
# virtual machine where the kernel does not): the Windows DLL's suite under 32-bit Wine, the
# 32-bit Linux library's suite, and the Windows renderer's demo images compared with the Linux
# renderer's. Expects build/win32, build/linux32 and build/linux64 to be built. Prints one
# summary line per suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scratch=$(mktemp -d)
export WINEDEBUG=-all WINEARCH=win32 WINEPREFIX="$scratch/wine"
cleanup() {
    wineserver -k 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

passed() {  # passed LOG: the test count from GoogleTest's summary line
    sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$1"
}

# One prefix for the whole run: making one takes minutes under emulation. The first start
# prints a notice on standard error, so it is made before any diagnostics are compared.
start=$SECONDS
wineboot -i >/dev/null 2>&1
wineserver -w
wineserver -p  # one server for all the programs below
echo "32-bit Wine prefix made in $((SECONDS - start)) s"

log=$scratch/win32.log
if ! (cd build/win32 && wine bin/corvala_tests.exe --gtest_brief=1) >"$log" 2>&1; then
    cat "$log"
    echo "i686 Windows suite FAILED under 32-bit Wine"
    exit 1
fi
(cd build/win32 && ctest --output-on-failure -R exports >/dev/null)
echo "i686 Windows suite under 32-bit Wine: $(passed "$log") tests passed, exports checked"

log=$scratch/linux32.log
if ! build/linux32/bin/corvala_tests --gtest_brief=1 >"$log" 2>&1; then
    cat "$log"
    echo "32-bit Linux suite FAILED"
    exit 1
fi
(cd build/linux32 && ctest --output-on-failure -R exports >/dev/null)
echo "32-bit Linux suite, native: $(passed "$log") tests passed, exports checked"

demo_renders=(
    "--size 512x512 --samples 4 --fov 180 --pitch 90"
    "--size 640x360 --samples 4 --fov 220 --fade-circle on --fade-frame on --fade-width 0.08"
    "--lens environmentLense --size 1024x512 --samples 4"
)
cp build/win32/bin/*.exe build/win32/bin/*.dll build/win32/bin/corvala.decl "$scratch/"
for i in "${!demo_renders[@]}"; do
    # shellcheck disable=SC2086
    build/linux64/bin/corvala-render ${demo_renders[$i]} --out "$scratch/linux-$i.png" >/dev/null
    # shellcheck disable=SC2086
    (cd "$scratch" && wine corvala-render.exe ${demo_renders[$i]} --out "windows-$i.png" >/dev/null)
    build/linux64/bin/corvala_image_diff "$scratch/linux-$i.png" "$scratch/windows-$i.png"
done
echo "i686 Windows renderer: ${#demo_renders[@]} demo renders match the Linux renderer's"

# The Windows build's own reader: a PPM source renders as the same pixels do from a PNG on
# Linux, through the filtered lookup.
LC_ALL=C awk 'BEGIN { printf "P6\n64 32\n255\n"
  for (y = 0; y < 32; y++) for (x = 0; x < 64; x++) printf "%c%c%c", x * 3 + 1, y * 7 + 1, (x + y) * 2 + 1 }' \
  >"$scratch/source.ppm"
ffmpeg -nostdin -loglevel error -y -i "$scratch/source.ppm" "$scratch/source.png"
build/linux64/bin/corvala-render --env "$scratch/source.png" --size 96x96 --pitch 30 \
  --out "$scratch/linux-ppm.png" >/dev/null
(cd "$scratch" && wine corvala-render.exe --env source.ppm --size 96x96 --pitch 30 \
  --out windows-ppm.png >/dev/null)
build/linux64/bin/corvala_image_diff "$scratch/linux-ppm.png" "$scratch/windows-ppm.png"
echo "i686 Windows renderer: a PPM source renders as the same PNG does on Linux"
