#!/usr/bin/env bash
# Installs what the build needs, builds, and runs every test: the Windows
# tests under Wine in a prefix made for this run, all under one Xvfb display.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVA_BUILD_DIR:-$root/build}

bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh" "$@"

export WINEPREFIX="$build/win/wineprefix"
export WINEDEBUG=-all
rm -rf "$WINEPREFIX"
xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  set -u
  wineboot -i >/dev/null 2>&1
  wineserver -w
  cd "$1"
  ctest --output-on-failure -j "${KORVA_TEST_JOBS:-2}"
  rc=$?
  wineserver -k 2>/dev/null || true
  exit $rc
' _ "$build/win"
