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
# No menu entries on the host for the shortcuts the tests make: Wine would
# start winemenubuilder.exe for each, and one that hangs holds the output of
# the test that made the shortcut open, so that ctest waits out the test's
# time limit.
export WINEDLLOVERRIDES="winemenubuilder.exe=d"
rm -rf "$WINEPREFIX"
# The inner script stops at the first failing command; the Wine server of the
# prefix is ended on every way out, and the exit code stays the failing
# command's (ctest's, when tests fail). A run that finds no tests fails.
xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  set -eu
  trap "wineserver -k 2>/dev/null || true" EXIT
  wineboot -i >/dev/null 2>&1
  wineserver -w
  cd "$1"
  ctest --output-on-failure --no-tests=error -j "${KORVA_TEST_JOBS:-2}"
' _ "$build/win"
