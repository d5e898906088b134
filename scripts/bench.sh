#!/usr/bin/env bash
# The benchmark: the installer's whole install of the default payload and of
# generated payloads (100 and 500 MiB by default; releases of many small files
# on demand), broken into its phases,
# beside an NSIS installer of the same files, beside the floor (the mandated
# file calls of an install alone, payload_bench.exe floor) in the same rounds,
# and beside the work an install must do, each part measured alone over the
# same bytes, all on this machine
# in one Wine prefix (build/bench/wineprefix). Prints a table of medians with
# their spread (min-max) and the ratios; the raw figures stay in
# build/bench/results/.
#
#   scripts/bench.sh                 the whole run (about 10 to 15 minutes)
#   scripts/bench.sh default         one payload only (default, 100 or 500)
#   scripts/bench.sh files           the series by file count: the sample
#                                    release with 2,000, 10,000 and 20,000
#                                    small files more (files2000 files10000
#                                    files20000; any filesN may be named)
#
# Knobs (environment):
#   KORVA_BENCH_RUNS        runs per figure for the default, 100 MiB and
#                           fewer than 10,000 files (5)
#   KORVA_BENCH_RUNS_LARGE  runs per figure for 300 MiB or more and for
#                           10,000 files or more (3)
#   KORVA_BENCH_PARTS_RUNS  of those runs, how many also measure the work's
#                           parts alone (all); a parts run of 20,000 files
#                           takes longer than the installs beside it
#   KORVA_BENCH_MAX_LOAD    the runs of each payload wait until the 1-minute
#                           load average is below this (1.5), as long as the
#                           budget for waiting lasts (KORVA_BENCH_WAIT, 300
#                           seconds in all); the load at each run's start,
#                           the benchmark's own share included, is reported
#   KORVA_JOBS              build jobs (all cores)
#
# Generated payloads, their installers and the NSIS installers are made once
# and kept under build/bench/ until their inputs change.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVA_BUILD_DIR:-$root/build}
bench=$build/bench
runs=${KORVA_BENCH_RUNS:-5}
runsLarge=${KORVA_BENCH_RUNS_LARGE:-3}
partsRuns=${KORVA_BENCH_PARTS_RUNS:-}
maxLoad=${KORVA_BENCH_MAX_LOAD:-1.5}
maxWait=${KORVA_BENCH_WAIT:-300}
jobs=${KORVA_JOBS:-$(nproc)}
if [ "${1:-}" = --measure ]; then
  read -r -a payloads <<<"$KORVA_BENCH_PAYLOADS"
else
  read -r -a payloads <<<"${*:-default 100 500}"
  expanded=()
  for p in "${payloads[@]}"; do
    if [ "$p" = files ]; then expanded+=(files2000 files10000 files20000); else expanded+=("$p"); fi
  done
  payloads=("${expanded[@]}")
fi
version=0.19.2
setupName=KorvaLendo-Setup-$version.exe

say() { printf '%s\n' "$*" >&2; }

results=$bench/results

# ---- The runs, on the virtual display (bash bench.sh --measure) ------------------

measure() {
  set -euo pipefail
  cd "$bench"
  load1() { cut -d' ' -f1 /proc/loadavg; }
  local waited=0  # seconds, over all runs
  waitForQuiet() {
    while awk -v l="$(load1)" -v m="$maxLoad" 'BEGIN { exit !(l >= m) }' && [ "$waited" -lt "$maxWait" ]; do
      sleep 5
      waited=$((waited + 5))
    done
  }
  run() {  # name kind run command...
    local out=$results/$1-$2-$3.txt
    shift 3
    # Data that the run before left unwritten is written out first, so
    # that no run pays for the write-back of another.
    sync
    echo "load $(load1)" >"$out"
    if ! wine "$@" >>"$out" 2>&1; then
      say "failed: $* (see $out)"
      cat "$out" >&2
      return 1
    fi
  }
  wineboot >/dev/null 2>&1 || true  # the prefix's services, started once
  for p in "${payloads[@]}"; do
    local n=$runs
    case $p in
      default) ;;
      files*) if [ "${p#files}" -ge 10000 ]; then n=$runsLarge; fi ;;
      *) if [ "$p" -ge 300 ]; then n=$runsLarge; fi ;;
    esac
    waitForQuiet
    say "Measuring the $p payload, $n runs (load average $(load1))"
    # One warm-up of each, so that every measured run finds the files in the
    # page cache alike.
    run "$p" warmup 0 korva_launch.exe 'C:\korva-bench' "$p/setup.exe"
    run "$p" warmup 1 korva_launch.exe 'C:\korva-bench' "$p/nsis.exe" /S
    run "$p" warmup 2 payload_bench.exe floor "$p/release.zip" "$p/setup.exe" 'C:\korva-floor'
    # Each round runs the floor, ours and NSIS one after another, so that
    # the three meet the same load and their ratios can be taken round by
    # round.
    for r in $(seq 1 "$n"); do
      run "$p" floor "$r" payload_bench.exe floor "$p/release.zip" "$p/setup.exe" 'C:\korva-floor'
      run "$p" ours "$r" korva_launch.exe 'C:\korva-bench' "$p/setup.exe"
      run "$p" nsis "$r" korva_launch.exe 'C:\korva-bench' "$p/nsis.exe" /S
    done
    # The parts come after the installs: an install started right after a
    # parts run of a large payload finds its window hundreds of
    # milliseconds late (the parts' reading and writing of the same
    # installer and archive, not the installer's own start-up).
    for r in $(seq 1 "$n"); do
      if [ -z "$partsRuns" ] || [ "$r" -le "$partsRuns" ]; then
        run "$p" parts "$r" payload_bench.exe install "$p/release.zip" "$p/setup.exe" 'C:\korva-parts'
      fi
    done
  done
  wineserver -k 2>/dev/null || true
  say "Waited ${waited} s in all for a load average below $maxLoad"
}
if [ "${1:-}" = --measure ]; then
  export HOME=$bench/home WINEPREFIX=$bench/wineprefix WINEDEBUG=-all
  export WINEDLLOVERRIDES="winemenubuilder.exe=d" WINEPATH='C:\korva-standins'
  measure
  exit 0
fi

bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh"
mkdir -p "$bench"

# ---- What is measured ---------------------------------------------------------

# installer, archive and release folder of one payload, made when missing
prepare() {
  local name=$1
  local dir=$bench/$name
  mkdir -p "$dir"
  if [ "$name" = default ]; then
    cp -p "$build/win/$setupName" "$dir/setup.exe"
    cp -p "$build/win/generated/payload/release.zip" "$dir/release.zip"
  else
    local tool=$build/host/make_sample_release
    local app=$build/win/generated/payload/sample-app/KorvaLendo.exe
    if [ ! -f "$dir/release.zip" ] || [ "$tool" -nt "$dir/release.zip" ] || [ "$app" -nt "$dir/release.zip" ]; then
      case $name in
        files*)
          say "Making a release with ${name#files} small files more"
          "$tool" --app "$app" --version "$version" --files "${name#files}" --out "$dir/release.zip" ;;
        *)
          say "Making a release of $name MiB"
          "$tool" --app "$app" --version "$version" --size-mib "$name" --out "$dir/release.zip" ;;
      esac
    fi
    say "Building the installer with the $name release"
    cmake -S "$root" -B "$dir/win" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
      -DKORVA_HOST_TOOLS_DIR="$build/host" -DKORVALENDO_RELEASE_ARCHIVE="$dir/release.zip" >/dev/null
    cmake --build "$dir/win" -j "$jobs" --target korvalendo_setup >/dev/null
    cp -p "$dir/win/$setupName" "$dir/setup.exe"
  fi
  if [ ! -f "$dir/nsis.exe" ] || [ "$dir/release.zip" -nt "$dir/nsis.exe" ] ||
     [ "$root/scripts/bench/peer.nsi" -nt "$dir/nsis.exe" ]; then
    say "Building the NSIS installer of the $name release"
    rm -rf "$dir/tree"
    python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
      "$dir/release.zip" "$dir/tree"
    makensis -V1 -INPUTCHARSET UTF8 -DRELEASE_DIR="$dir/tree/payload" -DOUT_FILE="$dir/nsis.exe" \
      "$root/scripts/bench/peer.nsi" >/dev/null
    rm -rf "$dir/tree"
  fi
}

for p in "${payloads[@]}"; do
  case $p in
    default) ;;
    files[0-9]*) case ${p#files} in *[!0-9]*) say "unknown payload '$p'"; exit 2 ;; esac ;;
    *[!0-9]*|'') say "unknown payload '$p' (default, a size in MiB, files or filesN)"; exit 2 ;;
  esac
  prepare "$p"
done

# ---- The prefix ---------------------------------------------------------------------

export HOME=$bench/home  # Wine links the prefix's desktop folder here
export WINEPREFIX=$bench/wineprefix
export WINEDEBUG=-all
# No menu entries on the host for the shortcuts that both installers make.
export WINEDLLOVERRIDES="winemenubuilder.exe=d"
mkdir -p "$HOME"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  say "Making the Wine prefix"
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
# Wine lacks tasklist.exe, powershell.exe and winsqlite3.dll: the stand-ins
# that the tests build take their place, as in scripts/run.sh.
standins=$build/win/standins
mkdir -p "$WINEPREFIX/drive_c/korva-standins"
cp "$standins/sqlite-complete/winsqlite3.dll" "$WINEPREFIX/drive_c/windows/system32/winsqlite3.dll"
for exe in "$standins/tasklist/tasklist.exe" "$standins/powershell/powershell.exe"; do
  if [ -f "$exe" ]; then cp "$exe" "$WINEPREFIX/drive_c/korva-standins/"; fi
done
export WINEPATH='C:\korva-standins'
cp "$build/win/tests/bench/korva_launch.exe" "$build/win/tests/payload/payload_bench.exe" "$bench/"

rm -rf "$results"
mkdir -p "$results"
export KORVA_BENCH_PAYLOADS="${payloads[*]}"
xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" --measure

for p in "${payloads[@]}"; do
  stat -c "%s" "$bench/$p/setup.exe" >"$results/$p-size-setup.txt"
  stat -c "%s" "$bench/$p/release.zip" >"$results/$p-size-archive.txt"
  stat -c "%s" "$bench/$p/nsis.exe" >"$results/$p-size-nsis.txt"
done
python3 "$root/scripts/bench/report.py" "$results" "${payloads[@]}"
