#!/usr/bin/env bash
# Builds and runs every test suite: Linux x86-64 (library, renderer, end to end), Linux 32-bit,
# and Windows under Wine. Installs what is missing first (Debian, as root). Any failure fails
# the whole run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
configure() { cmake -S . -B "$@" -DCMAKE_BUILD_TYPE=Release -DCORVALA_WERROR=ON >/dev/null; }
build() { cmake --build "$1" -j"$jobs" >/dev/null; }
run_suite() { (cd "$1" && ctest --output-on-failure -j"$jobs"); }
scratch=$(mktemp -d)
cleanup() { rm -rf "$scratch"; }
trap cleanup EXIT
# Each stage's heading, and the time the previous one took.
stage_name= stage_start=$SECONDS
stage() {
  if [ -n "$stage_name" ]; then echo "-- $stage_name: $((SECONDS - stage_start)) s"; fi
  stage_name=$1 stage_start=$SECONDS
  if [ -n "$1" ]; then echo "== $1"; fi
}

scripts/install-deps.sh build test bench render linux32 windows hardening

stage "Source formatting (.clang-format); the renderer's includes point down its layers"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
scripts/render-layers.sh

stage "Linux x86-64: library, reference renderer, end-to-end tests (benchmarks built)"
configure build/linux64 -DCORVALA_BUILD_BENCHMARKS=ON
build build/linux64
run_suite build/linux64

stage "Farm: a one-node Slurm cluster renders a sequence in chunks"
scripts/test-slurm.sh build/linux64

stage "AddressSanitizer with UndefinedBehaviorSanitizer, then ThreadSanitizer: the whole suite"
for sanitizers in asan-ubsan:address,undefined tsan:thread; do
  folder=build/${sanitizers%%:*}
  configure "$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVALA_SANITIZE="${sanitizers#*:}"
  build "$folder"
  run_suite "$folder"
done

stage "Valgrind memcheck: the library's tests; a PNG written and read back by the renderer"
valgrind -q --error-exitcode=1 build/linux64/bin/corvala_tests --gtest_brief=1
for depth in 8 16; do
  valgrind -q --error-exitcode=1 build/linux64/bin/corvala-render --size 96x64 --depth "$depth" \
    --out "$scratch/memcheck-$depth.png" >/dev/null
  valgrind -q --error-exitcode=1 build/linux64/bin/corvala-render --lens environmentLense \
    --size 64x32 --env "$scratch/memcheck-$depth.png" --out "$scratch/memcheck-seen.png" >/dev/null
done
echo "the renderer's PNG writer and reader: no error under memcheck"

stage "Fuzzing: the seed corpora, then a bounded run of each target"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVALA_WERROR=ON -DCORVALA_BUILD_FUZZERS=ON -DCORVALA_BUILD_TESTS=OFF \
  -DCORVALA_BUILD_RENDER=OFF >/dev/null
build build/fuzz
fuzz() {  # fuzz TARGET CORPUS SECONDS [LIBFUZZER-OPTION...]
  local fuzzer=build/fuzz/bin/corvala_$1_fuzzer log="$scratch/fuzz-$1.log"
  mkdir -p "$scratch/corpus-$1"
  cp "fuzz/corpus/$2"/* "$scratch/corpus-$1/"
  if ! "$fuzzer" -runs=0 "fuzz/corpus/$2" >"$log" 2>&1 ||
     ! "$fuzzer" -max_total_time="$3" -print_final_stats=1 "${@:4}" "$scratch/corpus-$1" \
       >>"$log" 2>&1; then
    tail -n 60 "$log"
    return 1
  fi
  echo "$1: $(grep -c . <(ls "fuzz/corpus/$2")) seeds;" \
    "$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}') inputs in $3 s, no findings"
}
fuzz lens lens 60
fuzz declaration declarations 30
fuzz png png 60 -dict=fuzz/png.dict

stage "32-bit x86: the Windows DLL under 32-bit Wine, the 32-bit Linux library"
configure build/linux32 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i686.cmake -DCORVALA_BUILD_RENDER=OFF
build build/linux32
configure build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
build build/win32
echo 'int main(void) { return 0; }' > "$scratch/probe.c"
gcc -m32 "$scratch/probe.c" -o "$scratch/probe32"
# CORVALA_I686_IN_VM=1 takes the virtual machine even where the kernel could do without it.
if [ "${CORVALA_I686_IN_VM:-0}" != 1 ] && "$scratch/probe32" 2>/dev/null; then
  echo "this kernel runs 32-bit programs: running the 32-bit suites natively"
  scripts/test-i686.sh
else
  # Wine's 32-bit half is a 32-bit Linux program: it needs a kernel that runs those. A
  # throw-away virtual machine with Debian's own kernel provides one.
  echo "this kernel runs no 32-bit programs: running the 32-bit suites in a virtual machine"
  scripts/install-deps.sh vm
  scripts/run-in-vm.sh . scripts/test-i686.sh
fi

stage "Packages: install, move the prefix and render; TGZ, DEB and the Windows ZIP"
cmake --install build/linux64 --prefix "$scratch/installed" >/dev/null
mv "$scratch/installed" "$scratch/moved"  # the renderer finds its files from where it is
# (PNG by the renderer itself; EXR through the image library's module and a video through the
# video libraries', found from there too)
(cd "$scratch" && moved/bin/corvala-render --size 16x16 --out moved.png >/dev/null &&
  moved/bin/corvala-render --size 16x16 --out moved.exr >/dev/null &&
  moved/bin/corvala-render --size 16x16 --frames 2 --out moved.mkv >/dev/null)
(cd build/linux64 && cpack -G "TGZ;DEB" >/dev/null)
(cd build/win32 && cpack -G ZIP >/dev/null)
expect_files() {  # expect_files LISTING FILE...: the listing holds exactly these files
  local listing=$1
  shift
  if [ "$(grep -v '/$' <<<"$listing" | sed 's|^\./||' | sort)" != "$(printf '%s\n' "$@" | sort)" ]; then
    echo "unexpected package contents:"
    echo "$listing"
    return 1
  fi
}
expect_files "$(tar tzf build/linux64/corvala-1.0.0-Linux.tar.gz)" \
  corvala-1.0.0-Linux/{bin/corvala-render,lib/corvala/{corvala.so,corvala_host.so,corvala_imageio.so,corvala_video.so,corvala.decl},share/doc/corvala/README.md}
expect_files "$(dpkg-deb --fsys-tarfile build/linux64/corvala_1.0.0_amd64.deb | tar t)" \
  usr/{bin/corvala-render,lib/corvala/{corvala.so,corvala_host.so,corvala_imageio.so,corvala_video.so,corvala.decl},share/doc/corvala/README.md}
expect_files "$(cmake -E tar tf build/win32/corvala-1.0.0-win32.zip)" corvala.dll corvala.decl README.md
dpkg-deb -x build/linux64/corvala_1.0.0_amd64.deb "$scratch/deb"
(cd "$scratch" && deb/usr/bin/corvala-render --size 16x16 --out deb.png >/dev/null &&
  deb/usr/bin/corvala-render --size 16x16 --out deb.exr >/dev/null &&
  deb/usr/bin/corvala-render --size 16x16 --frames 2 --out deb.mkv >/dev/null)
echo "installed, moved and packaged renderers render; TGZ, DEB and ZIP hold what they should"

stage ""
echo "== all suites passed in $SECONDS s"
