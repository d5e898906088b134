#!/usr/bin/env bash
# Makes a release: from the release's files to a versioned, signed and
# verified installer, in one command.
#
#   bash scripts/release.sh --from DIR|ZIP [--version X.Y.Z] [--out DIR]
#                           [--sign PFX [--timestamp URL]] [--ca FILE]
#
# --from       a release folder (the program files at its root, as they stand
#              in the install folder), which becomes the release archive
#              (tools/make_release_archive), or a release archive, taken as it is
# --version    the version the release must have: its VERSION.txt decides it,
#              and this must agree with it
# --out        where the installer and its digest go (dist/ unless given)
# --sign       the PKCS#12 certificate that signs the installer; its password
#              comes from the environment variable KORVALENDO_SIGN_PASSWORD
# --timestamp  the RFC 3161 time-stamping authority of the signature
# --ca         the certificates (PEM) that the check of the signature and its
#              time stamp trusts, in place of the system's
#
# Every refusal comes before the installer is compiled, names its cause and
# ends with exit code 1 (2 for a wrong command line); a failed release leaves
# nothing in the output folder. The installer alone is built, with the host
# tools it needs, in build/release (KORVA_BUILD_DIR/release), whose work the
# next release reuses. KORVALENDO_SIGN_TIMEOUT gives the signing its seconds
# (60 unless set); KORVA_JOBS the build's parallel jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVA_BUILD_DIR:-$root/build}/release
jobs=${KORVA_JOBS:-$(nproc)}

usage() {
  echo "usage: scripts/release.sh --from DIR|ZIP [--version X.Y.Z] [--out DIR] [--sign PFX [--timestamp URL]] [--ca FILE]" >&2
  exit 2
}
refuse() {
  echo "release refused: $*" >&2
  exit 1
}
fail() {
  echo "release failed: $*" >&2
  exit 1
}

from= version= out=$root/dist pfx= timestamp_url= ca=
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --from) from=$2 ;;
    --version) version=$2 ;;
    --out) out=$2 ;;
    --sign) pfx=$2 ;;
    --timestamp) timestamp_url=$2 ;;
    --ca) ca=$2 ;;
    *) usage ;;
  esac
  shift 2
done
[ -n "$from" ] && [ -n "$out" ] || usage
if [ -n "$timestamp_url" ] && [ -z "$pfx" ]; then
  echo "release: --timestamp needs --sign: there is no signature to time-stamp" >&2
  usage
fi

# ---- Refusals, before anything is compiled ---------------------------------------
if [ -d "$from" ]; then
  kind=folder
elif [ -f "$from" ]; then
  kind=archive
else
  refuse "--from $from: no such release folder or archive"
fi
from=$(realpath -s "$from")

# A version is three whole numbers of at most 65535 (parts of the version
# block), without leading zeros; the release's VERSION.txt follows the same rule.
is_version() {
  [[ $1 =~ ^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$ ]] &&
    [ "${#BASH_REMATCH[1]}" -le 5 ] && [ "${#BASH_REMATCH[2]}" -le 5 ] && [ "${#BASH_REMATCH[3]}" -le 5 ] &&
    [ "${BASH_REMATCH[1]}" -le 65535 ] && [ "${BASH_REMATCH[2]}" -le 65535 ] && [ "${BASH_REMATCH[3]}" -le 65535 ]
}
if [ -n "$version" ] && ! is_version "$version"; then
  refuse "--version $version is no version: it must read major.minor.patch in digits (such as 0.20.1, each number at most 65535, without leading zeros)"
fi
if [ -e "$out" ] && [ ! -d "$out" ]; then
  refuse "--out $out is a file, not a folder"
fi
out=$(realpath -m -s "$out")
# An output folder inside the release folder would put this installer into
# the next release made from it.
if [ "$kind" = folder ] && [[ $(realpath -m "$out")/ == $(realpath "$from")/* ]]; then
  refuse "--out $out lies inside the release folder $from: the installer would become part of the next release"
fi

limit=${KORVALENDO_SIGN_TIMEOUT:-60}
if [ -n "$pfx" ]; then
  [[ $limit =~ ^[1-9][0-9]*$ ]] ||
    refuse "KORVALENDO_SIGN_TIMEOUT must be a whole number of seconds, not \"$limit\""
  [ -f "$pfx" ] && [ -r "$pfx" ] || refuse "certificate $pfx: no such file, or it cannot be read"
  [ -n "${KORVALENDO_SIGN_PASSWORD+set}" ] ||
    refuse "certificate $pfx: KORVALENDO_SIGN_PASSWORD is not set; it holds the certificate's password"
  command -v openssl >/dev/null && command -v osslsigncode >/dev/null ||
    refuse "signing needs openssl and osslsigncode (bash scripts/deps.sh installs them)"
  # The certificate must open with its password and hold a certificate and its
  # private key. openssl takes the password from the environment, so it shows
  # on no command line; the key goes no further than the pipe. Certificates
  # exported with older ciphers open with the legacy provider only.
  opened=
  for legacy in "" -legacy; do
    # shellcheck disable=SC2086
    if opened=$(openssl pkcs12 $legacy -in "$pfx" -passin env:KORVALENDO_SIGN_PASSWORD -nodes 2>/dev/null |
                grep -o -E '^-----BEGIN (CERTIFICATE|[A-Z ]*PRIVATE KEY)-----$' | sort -u) && [ -n "$opened" ]; then
      break
    fi
  done
  [ -n "$opened" ] ||
    refuse "certificate $pfx cannot be opened with the password in KORVALENDO_SIGN_PASSWORD (no PKCS#12 file, or the wrong password)"
  grep -q "CERTIFICATE" <<<"$opened" && grep -q "PRIVATE KEY" <<<"$opened" ||
    refuse "certificate $pfx does not hold both a certificate and its private key"
fi
if [ -n "$ca" ] && { [ ! -f "$ca" ] || [ ! -r "$ca" ]; }; then
  refuse "--ca $ca: no such file, or it cannot be read"
fi

# ---- One release at a time in the build folder -------------------------------------
mkdir -p "$build"
exec 9>"$build/lock"
flock -n 9 || refuse "another release is being made in $build"
work=$build/work
rm -rf "$work"
mkdir -p "$work"
log=$build/build.log
: >"$log"
# The build and what it starts never see the certificate's password.
nopass=(env -u KORVALENDO_SIGN_PASSWORD)

# show_log: the end of the build's log, for a failed step.
show_log() {
  tail -n 40 "$log" >&2
  echo "(the whole log: $log)" >&2
}

echo "Building the release tools in $build/host..."
if ! { "${nopass[@]}" cmake -S "$root/tools" -B "$build/host" -G Ninja -DCMAKE_BUILD_TYPE=Release &&
       "${nopass[@]}" cmake --build "$build/host" -j "$jobs" --target make_release_archive check_release_archive; } \
     >>"$log" 2>&1; then
  show_log
  fail "the release tools could not be built"
fi

# The release archive, and the release's own check of its files, names and version.
archive=$work/release.zip
version_args=()
[ -z "$version" ] || version_args=(--version "$version")
if [ "$kind" = folder ]; then
  echo "Making the release archive of $from..."
  "$build/host/make_release_archive" "$from" "$archive" || refuse "the release folder $from cannot be made a release (above)"
  label="release folder $from"
else
  cp "$from" "$archive"
  label="release archive $from"
fi
echo "Checking the release..."
summary=$("$build/host/check_release_archive" --summary "${version_args[@]}" --label "$label" "$archive") ||
  refuse "the $label is not fit to be released (above)"
release_version=$(sed -n 's/^version //p' <<<"$summary")
release_files=$(sed -n 's/^files //p' <<<"$summary")
release_bytes=$(sed -n 's/^bytes //p' <<<"$summary")
is_version "$release_version" || fail "no version read from the release"
name=KorvaLendo-Setup-$release_version.exe

# ---- The installer alone, in the release build folder --------------------------------
# The archive keeps its place and, when unchanged, its time: the next release
# of the same files rebuilds nothing.
embedded=$build/release.zip
if ! cmp -s "$archive" "$embedded"; then
  cp "$archive" "$embedded.tmp"
  mv -f "$embedded.tmp" "$embedded"
fi
if [ -d "$build/win" ]; then
  echo "Building $name in $build/win, reusing the earlier releases' work..."
else
  echo "Building $name in $build/win (the first build takes some minutes)..."
fi
if ! { "${nopass[@]}" cmake -S "$root" -B "$build/win" -G Ninja \
         -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
         -DKORVA_HOST_TOOLS_DIR="$build/host" -DKORVA_BUILD_TESTS=OFF \
         -DKORVALENDO_PRODUCT_VERSION="$release_version" \
         -DKORVALENDO_RELEASE_ARCHIVE="$embedded" -DKORVALENDO_RELEASE_ARCHIVE_UNCHECKED=OFF \
         -DKORVALENDO_SIGN_PFX= -DKORVALENDO_SIGN_TIMESTAMP_URL= &&
       "${nopass[@]}" cmake --build "$build/win" -j "$jobs" --target korvalendo_setup; } >>"$log" 2>&1; then
  show_log
  fail "$name could not be built"
fi
built=$(cat "$build/win/installer-path.txt")
[ "$(basename "$built")" = "$name" ] || fail "the build made $built, not $name"
staged=$work/$name
cp "$built" "$staged"

# ---- Signing, and the check of the signature ------------------------------------------
signature=unsigned
if [ -n "$pfx" ]; then
  echo "Signing $name${timestamp_url:+, time-stamped by $timestamp_url}..."
  bash "$root/resources/sign.sh" --timeout "$limit" "$(command -v osslsigncode)" "$pfx" "$staged" \
    ${timestamp_url:+"$timestamp_url"} >/dev/null || fail "$name could not be signed (above)"
  echo "Verifying the signature..."
  trust=()
  [ -z "$ca" ] || trust=(-CAfile "$ca" -TSA-CAfile "$ca")
  verified=0
  "${nopass[@]}" osslsigncode verify "${trust[@]}" -in "$staged" >"$work/verify.log" 2>&1 || verified=$?
  grep -q "^Signature verification: ok" "$work/verify.log" || verified=1
  if [ -n "$timestamp_url" ]; then
    grep -q "^Timestamp Server Signature verification: ok" "$work/verify.log" || verified=1
  fi
  if [ "$verified" -ne 0 ]; then
    grep -E -i "verification|error|failed" "$work/verify.log" >&2 || cat "$work/verify.log" >&2
    rm -f "$staged"
    fail "the signature of $name does not verify${ca:+ against $ca}${timestamp_url:+ with its time stamp}"
  fi
  signature=signed${timestamp_url:+, time-stamped}
fi

# ---- Into the output folder -----------------------------------------------------------
digest=$(sha256sum "$staged" | cut -d' ' -f1)
printf '%s  %s\n' "$digest" "$name" >"$work/$name.sha256"
made_out=
[ -d "$out" ] || made_out=1
placed=()
# An interrupted or failed placing takes back what it placed.
take_back() {
  rm -f "${placed[@]}" "$out/.$name.tmp" "$out/.$name.sha256.tmp"
  if [ -n "$made_out" ]; then rmdir "$out" 2>/dev/null || true; fi
}
trap 'take_back; exit 1' INT TERM HUP
mkdir -p "$out" || { take_back; fail "the output folder $out cannot be made"; }
for file in "$name" "$name.sha256"; do
  if ! { cp "$work/$file" "$out/.$file.tmp" && mv -f "$out/.$file.tmp" "$out/$file"; }; then
    take_back
    fail "$out/$file cannot be written"
  fi
  placed+=("$out/$file")
done
trap - INT TERM HUP

archive_digest=$(sha256sum "$archive" | cut -d' ' -f1)
cat <<REPORT

Release $release_version
  release files   $release_files files, $release_bytes bytes ($kind $from)
  archive         SHA-256 $archive_digest
  installer       $out/$name
                  $(stat -c %s "$out/$name") bytes, SHA-256 $digest
  digest file     $out/$name.sha256
  signature       $signature
REPORT
