#!/usr/bin/env bash
# Installs what the build needs, builds the installer, and runs it under Wine
# in a project-local prefix (.wine/), on the current display if there is one,
# else on a virtual one. A screenshot of its window goes to build/installer.png;
# with --refresh-screenshot it also replaces docs/installer.png, the README's
# picture. Other arguments go to scripts/build.sh:
#   scripts/run.sh [--refresh-screenshot] [build options]
# With --installer it runs that installer (a release's, say) the same way,
# building only the stand-ins it needs, not the installer and its tests;
# arguments after the installer's path go to the installer:
#   scripts/run.sh --installer dist/KorvaLendo-Setup-0.20.1.exe [installer arguments]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVA_BUILD_DIR:-$root/build}

if [ "${1:-}" = "--refresh-screenshot" ]; then
  export KORVA_REFRESH_SCREENSHOT=1
  shift
fi
if [ "${1:-}" = "--installer" ]; then
  [ $# -ge 2 ] || { echo "run.sh: --installer needs the installer's path" >&2; exit 2; }
  [ -f "$2" ] || { echo "run.sh: --installer $2: no such file" >&2; exit 2; }
  KORVA_RUN_INSTALLER=$(realpath "$2")
  export KORVA_RUN_INSTALLER
  shift 2
fi
export WINEPREFIX="$root/.wine"
export WINEDEBUG=-all
mkdir -p "$build"

session() {
  set -euo pipefail
  local root=$1 build=$2
  shift 2
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i >/dev/null 2>&1
    wineserver -w
  fi
  # Wine lacks a working tasklist.exe and powershell.exe and has no
  # winsqlite3.dll; the stand-ins that the tests build take their place.
  local standins="$build/win/standins"
  local sys32="$WINEPREFIX/drive_c/windows/system32"
  if [ -f "$standins/sqlite-complete/winsqlite3.dll" ]; then
    cp "$standins/sqlite-complete/winsqlite3.dll" "$sys32/winsqlite3.dll"
  fi
  mkdir -p "$WINEPREFIX/drive_c/korva-standins"
  for exe in "$standins/tasklist/tasklist.exe" "$standins/powershell/powershell.exe"; do
    [ -f "$exe" ] && cp "$exe" "$WINEPREFIX/drive_c/korva-standins/"
  done
  export WINEPATH='C:\korva-standins'

  # The installer given, or the one the build made, named after its version.
  wine "${KORVA_RUN_INSTALLER:-$(cat "$build/win/installer-path.txt")}" "$@" &
  local installer=$!
  local shot="$build/installer.png"
  for _ in $(seq 1 100); do
    local id
    id=$(xwininfo -root -tree 2>/dev/null | awk '/"KorvaLendo installeren"/ {print $1; exit}')
    if [ -n "$id" ]; then
      sleep 0.4
      if import -window "$id" "$shot" 2>/dev/null; then
        echo "Screenshot: $shot"
        if [ -n "${KORVA_REFRESH_SCREENSHOT:-}" ]; then
          cp "$shot" "$root/docs/installer.png"
          echo "Refreshed $root/docs/installer.png"
        fi
      fi
      break
    fi
    sleep 0.1
  done
  local rc=0
  if [ -n "${KORVA_HEADLESS:-}" ]; then
    # Nobody can answer a message box on a virtual display: give the run a
    # minute, then end it.
    for _ in $(seq 1 600); do
      kill -0 "$installer" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$installer" 2>/dev/null; then
      echo "The installer is waiting for an answer on the virtual display; ending it."
      import -window root "$build/last-screen.png" 2>/dev/null || true
      wineserver -k
    fi
  fi
  wait "$installer" || rc=$?
  echo "Installer ended with exit code $rc"
  return $rc
}
if [ "${1:-}" = "--on-display" ]; then
  shift
  session "$root" "$build" "$@"
  exit $?
fi

bash "$root/scripts/deps.sh"
installer_args=()
if [ -n "${KORVA_RUN_INSTALLER:-}" ]; then
  # The stand-ins alone, from the build folders build.sh makes.
  jobs=${KORVA_JOBS:-$(nproc)}
  cmake -S "$root/tools" -B "$build/host" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build/host" -j "$jobs" --target make_sample_release check_release_archive >/dev/null
  cmake -S "$root" -B "$build/win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DKORVA_HOST_TOOLS_DIR="$build/host" >/dev/null
  cmake --build "$build/win" -j "$jobs" --target korva_standins >/dev/null
  installer_args=("$@")
else
  bash "$root/scripts/build.sh" "$@"
fi
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  bash "$0" --on-display "${installer_args[@]}"
else
  KORVA_HEADLESS=1 xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" --on-display "${installer_args[@]}"
fi
