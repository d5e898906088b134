#!/usr/bin/env bash
# Builds the host tools (build/host) and the Windows installer with its tests
# (build/win). Extra arguments go to the Windows configure step, for example
#   scripts/build.sh -DKORVALENDO_RELEASE_ARCHIVE=/path/to/release.zip
# (scripts/release.sh makes a release: the installer alone, in build/release.)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVA_BUILD_DIR:-$root/build}
jobs=${KORVA_JOBS:-$(nproc)}

cmake -S "$root/tools" -B "$build/host" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/host" -j "$jobs"

cmake -S "$root" -B "$build/win" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DKORVA_HOST_TOOLS_DIR="$build/host" "$@" >/dev/null
cmake --build "$build/win" -j "$jobs"
# The installer's name follows KORVALENDO_PRODUCT_VERSION.
echo "Built $(cat "$build/win/installer-path.txt")"
