#!/usr/bin/env bash
# Runs the window's end-to-end test program at another scaling: in a Wine
# prefix of its own, made for this run, whose HKCU\Control Panel\Desktop
# LogPixels is the dpi given, under the display of the suite (DISPLAY).
# Each Wine process reads LogPixels as it starts, so the prefix is set
# before any program of the test runs; the suite's own prefix stays at 96.
#
#   at_dpi.sh DPI PREFIX TEST_PROGRAM SLEEPER
set -euo pipefail
dpi=$1 prefix=$2 program=$3 sleeper=$4
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d"
rm -rf "$prefix"
mkdir -p "$prefix"
# The prefix's server ends on every way out, and the prefix goes with it.
trap 'wineserver -k 2>/dev/null || true; rm -rf "$prefix"' EXIT
wineboot -i >/dev/null 2>&1
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
wineserver -w
# As the suite starts its prefix: the long-lived processes (services, the
# desktop) start here with their output going nowhere, kept by a process
# that lives until the end, so that none holds the test's output open.
wine "$sleeper" 4294967295 desktop </dev/null >/dev/null 2>&1 &
wine rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 || true
KORVA_E2E_DPI=$dpi wine "$program"
