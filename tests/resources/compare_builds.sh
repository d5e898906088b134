#!/usr/bin/env bash
# Compares the main build's installer with the one built from the copy of the
# source tree: compare_builds.sh OSSLSIGNCODE MAIN.exe COPY.exe
# A signed main build is compared without its signature.
set -euo pipefail
osslsigncode=$1 main=$2 copy=$3

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if "$osslsigncode" extract-signature -in "$main" -out "$tmp/signature" >/dev/null 2>&1; then
  echo "The main build is signed: comparing it without its signature."
  "$osslsigncode" remove-signature -in "$main" -out "$tmp/main.exe" >/dev/null
  main=$tmp/main.exe
fi

if cmp -s "$main" "$copy"; then
  echo "Identical: $(stat -c %s "$copy") bytes, sha256 $(sha256sum <"$copy" | cut -d' ' -f1)"
  exit 0
fi
echo "The two builds differ:"
ls -l "$main" "$copy"
cmp -l "$main" "$copy" | head -n 20
# The sections holding the differences help to find their cause.
x86_64-w64-mingw32-objdump -h "$main" >"$tmp/main.sections" 2>&1 || true
x86_64-w64-mingw32-objdump -h "$copy" >"$tmp/copy.sections" 2>&1 || true
diff "$tmp/main.sections" "$tmp/copy.sections" || true
exit 1
