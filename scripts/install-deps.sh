#!/usr/bin/env bash
# Installs the Debian packages that the named parts of the build need, and only those missing.
# Usage: scripts/install-deps.sh GROUP...
# (groups: build test bench bench-tools render linux32 windows vm hardening slurm tools)
set -euo pipefail

packages_for() {
  case "$1" in
    build) echo "cmake g++ make clang-format git dpkg-dev" ;;
    test) echo "googletest ffmpeg strace libimage-exiftool-perl" ;;
    bench) echo "libbenchmark-dev" ;;
    bench-tools) echo "ffmpeg time xplanet-images imagemagick blender-data linux-perf" ;;
    render) echo "pkg-config libcli11-dev libopenimageio-dev libtiff-dev libisal-dev zlib1g-dev libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev" ;;
    linux32) echo "g++-multilib" ;;
    slurm) echo "slurm-wlm munge" ;;
    vm) echo "qemu-system-x86 busybox-static" ;;
    windows) echo "g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine32:i386 wine64" ;;
    hardening) echo "clang libclang-rt-14-dev valgrind" ;;
    tools) echo "universal-ctags" ;;
    *) echo "unknown package group: $1" >&2; exit 2 ;;
  esac
}

missing=()
for group in "$@"; do
  if [ "$group" = windows ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  for package in $(packages_for "$group"); do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
      missing+=("$package")
    fi
  done
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # The virtual machine's packages would bring a desktop's worth of recommendations.
  recommends=()
  if [ "$*" = vm ]; then recommends=(--no-install-recommends); fi
  apt-get install -y -qq "${recommends[@]}" "${missing[@]}" >/dev/null
fi
