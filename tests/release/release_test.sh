#!/usr/bin/env bash
# The release command (scripts/release.sh), run as a release engineer runs it:
#   release_test.sh CASE SOURCE_DIR WORK_DIR SAMPLE_RELEASE VERSION NAMED_FILE [OPENSSL PYTHON3 TSA_SERVER]
# CASE is one of
#   folder        a release from a release folder: the sample release's files
#                 with VERSION.txt VERSION and a file NAMED_FILE whose name goes
#                 beyond ASCII; its installer, digest file, report and archive
#                 (left in WORK_DIR/folder for release_install_test)
#   reproducible  the same files in another folder on a tmpfs, listed in
#                 another order and with other times, and the archive of the
#                 first release given as it is: byte-identical installers
#   signed        signed and time-stamped by throwaway authorities on
#                 127.0.0.1: it verifies; a signature that does not verify
#                 fails and leaves nothing
#   refusals      a table of releases refused before anything is compiled,
#                 each naming its cause and leaving nothing behind
# Every release but those of the refusals is built in WORK_DIR/build/release,
# the refusals' in a build folder of their own that must stay without an
# installer build.
set -euo pipefail
case_name=$1 source=$2 work=$3 sample=$4 version=$5 named=$6
openssl=${7:-} python3=${8:-python3} tsa_server=${9:-}
release=$source/scripts/release.sh
name=KorvaLendo-Setup-$version.exe
fail() { echo "FAILED: $*" >&2; exit 1; }
export KORVA_JOBS=${KORVA_JOBS:-2}
unset KORVALENDO_SIGN_PASSWORD

# make_folder DIR [reverse]: the sample release's files in DIR (made anew),
# with VERSION.txt VERSION and NAMED_FILE, each created in the byte order of
# its path, or in the reverse order.
make_folder() {
  rm -rf "$1"
  mkdir -p "$1"
  "$python3" - "$sample" "$1" "$version" "$named" "${2:-}" <<'PY'
import os, sys, zipfile
sample, folder, version, named, order = sys.argv[1:6]
files = {}
with zipfile.ZipFile(sample) as z:
    for info in z.infolist():
        if info.filename.startswith("payload/") and not info.is_dir():
            files[info.filename[len("payload/"):]] = z.read(info)
files["VERSION.txt"] = (version + "\n").encode()
files[named] = "<!DOCTYPE html>\n<p>Privé financiën, één overzicht: € 12,50.</p>\n".encode()
for rel in sorted(files, reverse=(order == "reverse")):
    path = os.path.join(folder, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(files[rel])
PY
}

# release OUTPUT_LOG ARGS...: runs the release command, with the certificate's
# password KORVALENDO_SIGN_PASSWORD set to $sign_password when that is set; its
# output (both streams) in OUTPUT_LOG, its exit code in $status.
release() {
  local log=$1
  shift
  status=0
  if [ -n "${sign_password+set}" ]; then
    KORVALENDO_SIGN_PASSWORD=$sign_password KORVA_BUILD_DIR=$build_root bash "$release" "$@" >"$log" 2>&1 ||
      status=$?
  else
    KORVA_BUILD_DIR=$build_root bash "$release" "$@" >"$log" 2>&1 || status=$?
  fi
}

# report_value LOG KEY: the rest of the report's line that starts with KEY.
report_value() { sed -n "s/^  $2 *//p" "$1"; }

build_root=$work/build
case $case_name in

folder)
  dir=$work/folder
  rm -rf "$dir"
  mkdir -p "$dir"
  make_folder "$dir/files"
  out=$dir/dist
  echo "A release from a folder (the first build of the installer takes some minutes):"
  release "$dir/release.log" --from "$dir/files" --out "$out"
  cat "$dir/release.log"
  [ "$status" = 0 ] || fail "the release from a folder failed"
  [ "$(ls -A "$out" | sort)" = "$(printf '%s\n' "$name" "$name.sha256")" ] ||
    fail "the output folder holds $(ls -A "$out" | tr '\n' ' '), not $name and its digest file"
  (cd "$out" && sha256sum --check --strict "$name.sha256") || fail "$name.sha256 is no sha256sum line of $name"
  grep -q "^Release $version$" "$dir/release.log" || fail "the report names no version $version"
  files=$(find "$dir/files" -type f | wc -l)
  bytes=$(find "$dir/files" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
  [ "$(report_value "$dir/release.log" "release files")" = "$files files, $bytes bytes (folder $dir/files)" ] ||
    fail "the report does not give the release's $files files and $bytes bytes"
  [ "$(report_value "$dir/release.log" signature)" = unsigned ] || fail "the report does not say unsigned"
  # The version block read back: FileVersion X.Y.Z.0, ProductVersion,
  # InternalName and OriginalFilename of the release's version.
  "$python3" "$source/tests/resources/check_resources.py" "$(command -v wrestool)" "$out/$name" \
    "$source/resources/icons" "$version" >"$dir/resources.log" 2>&1 ||
    { cat "$dir/resources.log"; fail "the installer's resources are not those of version $version"; }
  installer_sha=$(sha256sum "$out/$name" | cut -d' ' -f1)
  grep -q -F "$(stat -c %s "$out/$name") bytes, SHA-256 $installer_sha" "$dir/release.log" ||
    fail "the report does not give the installer's size and SHA-256"
  # The archive the installer embeds, read by Python's own ZIP reader.
  cp "$build_root/release/release.zip" "$dir/release.zip"
  [ "$(report_value "$dir/release.log" archive)" = "SHA-256 $(sha256sum "$dir/release.zip" | cut -d' ' -f1)" ] ||
    fail "the report's archive digest is not that of the embedded archive"
  "$python3" - "$dir/release.zip" "$dir/files" <<'PY' || fail "the release archive is not as it must be"
import hashlib, os, sys, zipfile
archive, folder = sys.argv[1:3]
required = ["KorvaLendo.exe", "KorvaLendo.Core.dll", "KorvaLendo.Security.dll", "KorvaLendo.Import.dll",
            "KorvaLendo.Categories.dll", "KorvaLendo.Guidance.dll", "KorvaLendo.SampleData.dll",
            "KorvaLendo.Scenarios.dll", "KorvaLendo.Energy.dll", "KorvaLendo.EnergyContracts.dll",
            "KorvaLendo.EnergyMarketFeed.dll", "KorvaLendo.Allowances.dll", "KorvaLendo.UpdateAgent.exe",
            "KorvaLendo.UpdateHost.exe", "KorvaLendo.ico", "VERSION.txt"]
on_disk = sorted(os.path.relpath(os.path.join(d, f), folder).replace(os.sep, "/")
                 for d, _, fs in os.walk(folder) for f in fs)
rest = sorted((r for r in on_disk if r not in required), key=lambda r: r.encode())
expected = ["payload/" + r for r in required + rest] + ["PAYLOAD_SHA256.txt"]
problems = []
with zipfile.ZipFile(archive) as z:
    infos = z.infolist()
    names = [i.filename for i in infos]
    if names != expected:
        problems.append("entries %s, expected %s" % (names, expected))
    for i in infos:
        if not i.flag_bits & 0x800: problems.append(i.filename + ": no UTF-8 flag")
        if i.compress_type != zipfile.ZIP_DEFLATED: problems.append(i.filename + ": not deflated")
        if i.date_time != (1980, 0, 0, 0, 0, 0): problems.append(i.filename + ": date and time %s" % (i.date_time,))
        if i.extra: problems.append(i.filename + ": extra fields")
    listing = []
    for r in required + rest:
        data = open(os.path.join(folder, r), "rb").read()
        if z.read("payload/" + r) != data: problems.append(r + ": other content")
        listing.append("payload/%s %d %s\n" % (r, len(data), hashlib.sha256(data).hexdigest().upper()))
    if z.read("PAYLOAD_SHA256.txt").decode() != "".join(listing):
        problems.append("PAYLOAD_SHA256.txt does not list every file's path, size and SHA-256")
for p in problems: print(p)
sys.exit(1 if problems else 0)
PY
  echo "Made, reported and checked: $out/$name"
  ;;

reproducible)
  dir=$work/reproducible
  [ -f "$work/folder/dist/$name" ] || fail "no release from the folder case to compare with"
  # A run that was killed may have left its tmpfs mounted.
  umount "$dir/tmpfs" 2>/dev/null || true
  rm -rf "$dir"
  mkdir -p "$dir/tmpfs"
  # Another file system, which lists a folder in the reverse order of its
  # making, where the first folder's lists it by the hash of the names.
  if ! mount -t tmpfs -o size=256m korva-release-test "$dir/tmpfs" 2>"$dir/mount.log"; then
    echo "SKIPPED: a tmpfs cannot be mounted here ($(cat "$dir/mount.log")); the listing order cannot be changed"
    exit 77
  fi
  trap 'umount "$dir/tmpfs" 2>/dev/null || true' EXIT
  other="$dir/tmpfs/Andere map/files"
  make_folder "$other" reverse
  # Other times and modes for every file and folder.
  find "$other" -exec touch -d "2031-05-04 03:02:01" {} + -exec chmod go-rwx {} +
  first=$(cd "$work/folder/files" && find . -print | sed 1d)
  second=$(cd "$other" && find . -print | sed 1d)
  [ "$(sort <<<"$first")" = "$(sort <<<"$second")" ] || fail "the two folders do not hold the same files"
  [ "$first" != "$second" ] || fail "the two folders list their files in the same order: the test shows nothing"
  [ "$(stat -c %Y "$other/VERSION.txt")" != "$(stat -c %Y "$work/folder/files/VERSION.txt")" ] ||
    fail "the two folders' files have the same times"

  echo "The same files in another folder, order and times, the installer linked anew:"
  rm -f "$build_root/release/win/$name"
  release "$dir/other.log" --from "$other" --out "$dir/other-dist" --version "$version"
  cat "$dir/other.log"
  [ "$status" = 0 ] || fail "the release from the other folder failed"
  cmp "$work/folder/dist/$name" "$dir/other-dist/$name" || fail "the two installers differ"
  [ "$(report_value "$dir/other.log" archive)" = "$(report_value "$work/folder/release.log" archive)" ] ||
    fail "the two release archives differ"

  echo "The first release's archive, given as it is:"
  release "$dir/archive.log" --from "$work/folder/release.zip" --out "$dir/archive-dist"
  cat "$dir/archive.log"
  [ "$status" = 0 ] || fail "the release from the archive failed"
  cmp "$build_root/release/release.zip" "$work/folder/release.zip" || fail "the archive was not embedded as it is"
  cmp "$work/folder/dist/$name" "$dir/archive-dist/$name" || fail "the installer of the archive differs"
  echo "Byte-identical: $(sha256sum <"$dir/other-dist/$name" | cut -d' ' -f1)"
  ;;

signed)
  dir=$work/signed
  rm -rf "$dir"
  keys=$dir/keys
  mkdir -p "$dir"
  mkdir -m 700 "$keys"
  [ -d "$work/folder/files" ] || fail "no release folder of the folder case"
  # Blanks, quotes and a dollar sign: the password must pass through unchanged.
  password="korva \"release\" \$pw '$$-$RANDOM$RANDOM'"
  source "$source/tests/resources/signing_authority.sh"
  start_tsa "$keys/tsa.cnf"

  echo "Signed and time-stamped by $tsa_url:"
  sign_password=$password
  release "$dir/release.log" --from "$work/folder/files" --out "$dir/dist" --sign "$keys/signer.pfx" \
    --timestamp "$tsa_url" --ca "$keys/root.pem"
  cat "$dir/release.log"
  [ "$status" = 0 ] || fail "the signed release failed"
  [ "$(report_value "$dir/release.log" signature)" = "signed, time-stamped" ] ||
    fail "the report does not say signed, time-stamped"
  osslsigncode verify -CAfile "$keys/root.pem" -TSA-CAfile "$keys/root.pem" -in "$dir/dist/$name" \
    >"$dir/verify.log" 2>&1 || { cat "$dir/verify.log"; fail "the signed release does not verify"; }
  grep -q "Subject: /CN=KorvaLendo Setup test signer" "$dir/verify.log" || fail "not signed by the test's certificate"
  grep -q "^Timestamp Server Signature verification: ok" "$dir/verify.log" || fail "the time stamp does not verify"
  (cd "$dir/dist" && sha256sum --check --strict "$name.sha256") || fail "the digest file is not that of the signed installer"
  # The signed installer is the unsigned one with a signature.
  osslsigncode remove-signature -in "$dir/dist/$name" -out "$dir/unsigned.exe" >/dev/null
  cmp "$dir/unsigned.exe" "$work/folder/dist/$name" || fail "the signed installer is not the release's installer"

  echo "A signature that does not verify (its root is not trusted):"
  other_root=$dir/other-root
  mkdir -m 700 "$other_root"
  "$openssl" req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Another root" \
    -keyout "$other_root/root.key" -out "$other_root/root.pem" 2>/dev/null
  release "$dir/untrusted.log" --from "$work/folder/files" --out "$dir/untrusted-dist" --sign "$keys/signer.pfx" \
    --timestamp "$tsa_url" --ca "$other_root/root.pem"
  cat "$dir/untrusted.log"
  [ "$status" = 1 ] || fail "a release whose signature does not verify ended with $status"
  grep -q -F "the signature of $name does not verify" "$dir/untrusted.log" || fail "no word of the failed verification"
  [ ! -e "$dir/untrusted-dist" ] || fail "a failed release left $(ls -A "$dir/untrusted-dist")"
  stop_tsa

  leaks=$(grep -r -l -F -- "$password" "$build_root" "$dir"/*.log || true)
  [ -z "$leaks" ] || fail "the password shows in: $leaks"
  echo "Signed, time-stamped and verified: $dir/dist/$name"
  ;;

refusals)
  dir=$work/refusals
  rm -rf "$dir"
  mkdir -p "$dir"
  build_root=$dir/build
  base=$dir/release
  make_folder "$base"
  keys=$dir/keys
  mkdir -m 700 "$keys"
  "$openssl" req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=KorvaLendo Setup test signer" \
    -keyout "$keys/key.pem" -out "$keys/cert.pem" 2>/dev/null
  KORVA_TEST_PFX_PASSWORD=juist "$openssl" pkcs12 -export -inkey "$keys/key.pem" -in "$keys/cert.pem" \
    -out "$keys/cert.pfx" -passout env:KORVA_TEST_PFX_PASSWORD
  cp "$keys/cert.pem" "$keys/no-pfx.pfx"

  # Each row: a name, how its release folder differs from the fit one (a
  # shell command run in a copy of it), the release's arguments beyond --from
  # and --out, the password (or "-" for none), and a text its refusal must show.
  rows=(
    "required file missing|rm KorvaLendo.Security.dll||-|required file \"payload/KorvaLendo.Security.dll\" is missing"
    "device name|echo x >Resources/aux.txt||-|\"payload/Resources/aux.txt\" has the element \"aux.txt\", which Windows takes for the device AUX"
    "refused character|echo x >'Resources/Wat is dit?.txt'||-|\"payload/Resources/Wat is dit?.txt\" holds ?, which Windows refuses in names"
    "version against VERSION.txt|:|--version 0.20.2|-|payload/VERSION.txt gives the version $version, not 0.20.2 as asked"
    "version without its line feed|printf $version >VERSION.txt||-|payload/VERSION.txt reads \"$version\", which is no version"
    "version of two numbers|echo 0.20 >VERSION.txt||-|payload/VERSION.txt reads \"0.20\\x0A\", which is no version"
    "version with a leading zero|echo 0.020.1 >VERSION.txt||-|payload/VERSION.txt reads \"0.020.1\\x0A\", which is no version"
    "version beyond 16 bits|echo 0.65536.1 >VERSION.txt||-|payload/VERSION.txt reads \"0.65536.1\\x0A\", which is no version"
    "no version on the command line|:|--version 0.20|-|--version 0.20 is no version"
    "output inside the release folder|:|--out $dir/case/dist|-|lies inside the release folder $dir/case"
    "symbolic link|ln -s ../VERSION.txt Resources/versie.txt||-|\"payload/Resources/versie.txt\" is a symbolic link"
    "certificate with a wrong password|:|--sign $keys/cert.pfx|onjuist|certificate $keys/cert.pfx cannot be opened with the password in KORVALENDO_SIGN_PASSWORD"
    "certificate that is no PKCS#12 file|:|--sign $keys/no-pfx.pfx|juist|certificate $keys/no-pfx.pfx cannot be opened"
    "certificate without a password|:|--sign $keys/cert.pfx|-|certificate $keys/cert.pfx: KORVALENDO_SIGN_PASSWORD is not set"
    "certificate that is missing|:|--sign $keys/missing.pfx|juist|certificate $keys/missing.pfx: no such file"
  )
  failures=0
  for row in "${rows[@]}"; do
    IFS='|' read -r what change args password expected <<<"$row"
    folder=$dir/case
    rm -rf "$folder" "$dir/out"
    cp -a "$base" "$folder"
    (cd "$folder" && eval "$change")
    # shellcheck disable=SC2206
    extra=($args)
    started=$SECONDS
    unset sign_password
    [ "$password" = - ] || sign_password=$password
    release "$dir/case.log" --from "$folder" --out "$dir/out" "${extra[@]}"
    problem=
    [ "$status" = 1 ] || problem="ended with $status, not 1"
    grep -q -F -- "$expected" "$dir/case.log" || problem="${problem:+$problem; }does not say: $expected"
    [ ! -e "$dir/out" ] || problem="${problem:+$problem; }left the output folder $dir/out"
    [ ! -e "$build_root/release/win" ] || problem="${problem:+$problem; }began to build the installer"
    if [ -n "$problem" ]; then
      echo "FAILED: $what: $problem"
      sed 's/^/    /' "$dir/case.log"
      failures=$((failures + 1))
    else
      echo "refused in $((SECONDS - started)) s: $what: $(grep -m1 -F -- "$expected" "$dir/case.log")"
    fi
  done
  # And a release archive given as it is, refused like a folder.
  (cd "$base" && "$python3" -c '
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for d, _, fs in os.walk("."):
        for f in fs:
            if f != "KorvaLendo.ico": z.write(os.path.join(d, f), "payload/" + os.path.relpath(os.path.join(d, f)))
' "$dir/no-icon.zip")
  unset sign_password
  release "$dir/case.log" --from "$dir/no-icon.zip" --out "$dir/out"
  if [ "$status" != 1 ] || [ -e "$dir/out" ] ||
     ! grep -q -F "release archive $dir/no-icon.zip: required file \"payload/KorvaLendo.ico\" is missing" "$dir/case.log"; then
    echo "FAILED: archive without its icon (ended with $status):"
    sed 's/^/    /' "$dir/case.log"
    failures=$((failures + 1))
  else
    echo "refused: archive without its icon: $(grep -m1 -F "KorvaLendo.ico" "$dir/case.log")"
  fi
  [ "$failures" = 0 ] || fail "$failures refusals were not as they must be"
  echo "Every release refused, by name, before the installer was built, leaving nothing behind."
  ;;

*)
  fail "no such case: $case_name"
  ;;
esac
