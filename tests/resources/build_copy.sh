#!/usr/bin/env bash
# Builds the installer a second time from a copy of the source tree in another
# folder, with the configuration of the main build:
#   build_copy.sh SOURCE_DIR WORK_DIR INITIAL_CACHE TOOLCHAIN_FILE GENERATOR BUILD_TYPE
# The copy holds what a clean clone of the working tree holds: the tracked and
# the untracked, not ignored files (every file outside build folders when the
# source is no git working tree). Logs go to WORK_DIR/configure.log and build.log.
set -euo pipefail
source=$1 work=$2 cache=$3 toolchain=$4 generator=$5 build_type=$6

rm -rf "$work"
mkdir -p "$work/source-tree-copy"
copy=$work/source-tree-copy
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$source" ls-files -z --cached --others --exclude-standard --deduplicate |
    while IFS= read -r -d '' f; do
      # A tracked file deleted from the working tree is not part of the copy.
      if [ -e "$source/$f" ] || [ -L "$source/$f" ]; then printf '%s\0' "$f"; fi
    done |
    tar -C "$source" --null -T - -cf - | tar -C "$copy" -xf -
else
  tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -
fi

# The toolchain file of the copy when it lies in the source tree.
case $toolchain in
  "$source"/*) toolchain=$copy/${toolchain#"$source"/} ;;
esac

if ! cmake -S "$copy" -B "$work/build" -G "$generator" -C "$cache" \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE="$build_type" \
      >"$work/configure.log" 2>&1; then
  cat "$work/configure.log"
  exit 1
fi
if ! cmake --build "$work/build" --target korvalendo_setup -j 2 >"$work/build.log" 2>&1; then
  cat "$work/build.log"
  exit 1
fi
echo "Built $(ls "$work"/build/*.exe)"
