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
# As many tests at once as the machine has cores for this run (nproc counts
# those the run may use, so that `taskset -c 0,1` gives 2), and no more than
# its free memory holds at about 1 GiB a test; KORVA_TEST_JOBS sets it. The
# tests that share prefix-wide state wait for one another by their resource
# locks, and a test that builds with two jobs asks for two processors.
if [ -z "${KORVA_TEST_JOBS:-}" ]; then
  cores=$(nproc)
  memory=$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo)
  KORVA_TEST_JOBS=$(( cores < memory ? cores : memory ))
  [ "$KORVA_TEST_JOBS" -ge 1 ] || KORVA_TEST_JOBS=1
fi
export KORVA_TEST_JOBS
# The inner script stops at the first failing command; the Wine server of the
# prefix is ended on every way out, and the exit code stays the failing
# command's (ctest's, when tests fail). A run that finds no tests fails.
xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  set -eu
  trap "wineserver -k 2>/dev/null || true" EXIT
  wineboot -i >/dev/null 2>&1
  wineserver -w
  # The long-lived processes of the prefix (its services, the desktop) are
  # started by the first program to run and inherit its error output; were
  # that a test, ctest would count it running, against its time limit, until
  # the last test of the run had ended. They start here instead, their output
  # going nowhere, and a process that lives until the end keeps them: the
  # desktop, which Wine ends a few seconds after its last process, only
  # while that process is one of the desktop.
  wine "$1/standins/bin/sleeper.exe" 4294967295 desktop </dev/null >/dev/null 2>&1 &
  wine rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 || true
  cd "$1"
  ctest --output-on-failure --no-tests=error -j "$KORVA_TEST_JOBS"
' _ "$build/win"
