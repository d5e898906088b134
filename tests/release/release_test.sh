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
#                 127.0.0.1: the installer and every program file in its
#                 archive verify (one hidden under another name among them),
#                 a file its maker signed keeps that signature, every other
#                 file is the folder's, and the folder is unchanged; a
#                 signature that does not verify fails and leaves nothing;
#                 signed by a program of its own (--sign-with), and by
#                 programs that fail or write nothing
#   manifest      the sample release (--from sample), signed, with --url: its
#                 program files signed in its archive, the package manager's
#                 manifest valid by its schemas and true to the signed installer
#   token         signed and time-stamped with a key generated in a SoftHSM
#                 token of the test's own, never extractable, with the
#                 certificate in the token or in a file; the PIN shows on no
#                 command line, in no output, log or file (skipped, saying so,
#                 where SoftHSM is missing)
#   refusals      a table of releases refused before the installer is
#                 compiled, each naming its cause, removing nothing and
#                 leaving nothing behind; --help and a wrong option
# Every release but those of the refusals is built in WORK_DIR/build/release,
# the refusals' in a build folder of their own that must stay without an
# installer build.
set -euo pipefail
case_name=$1 source=$2 work=$3 sample=$4 version=$5 named=$6
openssl=${7:-} python3=${8:-python3} tsa_server=${9:-}
release=$source/scripts/release.sh
name=KorvaLendo-Setup-$version.exe
unsigned_name=KorvaLendo-Setup-$version-unsigned.exe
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
report_value() { sed -n "s/^  $2  *//p" "$1"; }

# cert_until CERT.pem: the end of the certificate's validity, as the report gives it.
cert_until() { date -u -d "$("$openssl" x509 -noout -enddate -in "$1" | sed 's/^notAfter=//')" '+%Y-%m-%d %H:%M:%S UTC'; }

# signed_release LOG DIST SIGNER PEM WHAT: the release that LOG reports, in
# DIST, is signed and time-stamped by the certificate PEM, whose common name
# is SIGNER; the report says so, the signature and its time stamp verify, the
# digest file is that of the signed installer, and without its signature the
# installer is the unsigned one of the folder's release. WHAT names it in a
# failure.
signed_release() {
  local log=$1 dist=$2 signer=$3 pem=$4 what=$5
  [ "$(report_value "$log" signature)" = "signed, time-stamped" ] ||
    fail "the report of $what does not say signed, time-stamped"
  [ "$(report_value "$log" signer)" = "CN=$signer, valid until $(cert_until "$pem")" ] ||
    fail "the report of $what does not name the signer and the end of its certificate"
  [ -n "$(report_value "$log" "time stamp")" ] || fail "the report of $what gives no time of the time stamp"
  osslsigncode verify -CAfile "$keys/root.pem" -TSA-CAfile "$keys/root.pem" -in "$dist/$name" \
    >"$dist.verify.log" 2>&1 || { cat "$dist.verify.log"; fail "$what does not verify"; }
  grep -q "Subject: /CN=$signer" "$dist.verify.log" || fail "$what is not signed by $signer"
  grep -q "^Timestamp Server Signature verification: ok" "$dist.verify.log" || fail "the time stamp of $what does not verify"
  (cd "$dist" && sha256sum --check --strict "$name.sha256") || fail "the digest file is not that of $what"
  [ "$(report_value "$log" archive)" = "SHA-256 $(sha256sum "$build_root/release/release.zip" | cut -d' ' -f1)" ] ||
    fail "the report's archive is not the one $what embeds"
  "$python3" -c 'import sys; sys.exit(open(sys.argv[2], "rb").read().find(open(sys.argv[1], "rb").read()) < 0)' \
    "$build_root/release/release.zip" "$dist/$name" || fail "$what does not carry the archive of its signed files"
}

# program_signed FILE SIGNER WHAT: FILE carries a signature of SIGNER (a
# common name) that verifies against the tests' root, with its time stamp.
program_signed() {
  osslsigncode verify -CAfile "$keys/root.pem" -TSA-CAfile "$keys/root.pem" -in "$1" >"$1.verify.log" 2>&1 ||
    { cat "$1.verify.log"; fail "$3 does not verify"; }
  grep -q "Subject: /CN=$2" "$1.verify.log" || fail "$3 is not signed by $2"
  grep -q "^Timestamp Server Signature verification: ok" "$1.verify.log" || fail "$3 is not time-stamped"
}

# no_leak SECRET WHAT PATHS...: fails when SECRET shows in any file below PATHS.
no_leak() {
  local secret=$1 what=$2 leaks
  shift 2
  leaks=$(grep -r -l -F -- "$secret" "$@" 2>/dev/null || true)
  [ -z "$leaks" ] || fail "the $what shows in: $leaks"
}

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
  [ "$(ls -A "$out" | sort)" = "$(printf '%s\n' "$unsigned_name" "$unsigned_name.sha256")" ] ||
    fail "the output folder holds $(ls -A "$out" | tr '\n' ' '), not $unsigned_name and its digest file"
  (cd "$out" && sha256sum --check --strict "$unsigned_name.sha256") || fail "$unsigned_name.sha256 is no sha256sum line of $unsigned_name"
  grep -q "^Release $version$" "$dir/release.log" || fail "the report names no version $version"
  files=$(find "$dir/files" -type f | wc -l)
  bytes=$(find "$dir/files" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
  [ "$(report_value "$dir/release.log" "release files")" = "$files files, $bytes bytes (folder $dir/files)" ] ||
    fail "the report does not give the release's $files files and $bytes bytes"
  [ "$(report_value "$dir/release.log" signature)" = unsigned ] || fail "the report does not say unsigned"
  ! grep -q "^  signer" "$dir/release.log" || fail "the report of an unsigned release names a signer"
  # The version block read back: FileVersion X.Y.Z.0, ProductVersion,
  # InternalName and OriginalFilename of the release's version.
  "$python3" "$source/tests/resources/check_resources.py" "$(command -v wrestool)" "$out/$unsigned_name" \
    "$source/resources/icons" "$version" >"$dir/resources.log" 2>&1 ||
    { cat "$dir/resources.log"; fail "the installer's resources are not those of version $version"; }
  installer_sha=$(sha256sum "$out/$unsigned_name" | cut -d' ' -f1)
  grep -q -F "$(stat -c %s "$out/$unsigned_name") bytes, SHA-256 $installer_sha" "$dir/release.log" ||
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
  echo "Made, reported and checked: $out/$unsigned_name"
  ;;

reproducible)
  dir=$work/reproducible
  [ -f "$work/folder/dist/$unsigned_name" ] || fail "no release from the folder case to compare with"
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
  cmp "$work/folder/dist/$unsigned_name" "$dir/other-dist/$unsigned_name" || fail "the two installers differ"
  [ "$(report_value "$dir/other.log" archive)" = "$(report_value "$work/folder/release.log" archive)" ] ||
    fail "the two release archives differ"

  echo "The first release's archive, given as it is:"
  release "$dir/archive.log" --from "$work/folder/release.zip" --out "$dir/archive-dist"
  cat "$dir/archive.log"
  [ "$status" = 0 ] || fail "the release from the archive failed"
  cmp "$build_root/release/release.zip" "$work/folder/release.zip" || fail "the archive was not embedded as it is"
  cmp "$work/folder/dist/$unsigned_name" "$dir/archive-dist/$unsigned_name" || fail "the installer of the archive differs"
  echo "Byte-identical: $(sha256sum <"$dir/other-dist/$unsigned_name" | cut -d' ' -f1)"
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

  # The release folder: the sample's files, a program under a name that is
  # none (found by its content), a library its maker signed, and a file
  # named as a library that holds none.
  files=$dir/files
  cp -a "$work/folder/files" "$files"
  mkdir -p "$files/Resources/Hulp" "$files/Resources/Maker"
  cp "$files/KorvaLendo.UpdateHost.exe" "$files/Resources/Hulp/hulpmiddel.bin"
  certify maker "/CN=KorvaLendo test maker" code_signing
  osslsigncode sign -certs "$keys/maker.pem" -key "$keys/maker.key" -h sha256 -ts "$tsa_url" \
    -in "$files/KorvaLendo.Energy.dll" -out "$files/Resources/Maker/leverancier.dll" >/dev/null
  echo "geen bibliotheek" >"$files/Resources/Lees mij.dll"
  folder_state() { (cd "$files" && find . -printf '%p %s %T@ %m\n' | sort && find . -type f -exec sha256sum {} + | sort); }
  before=$(folder_state)

  echo "Signed and time-stamped by $tsa_url:"
  sign_password=$password
  release "$dir/release.log" --from "$files" --out "$dir/dist" --sign "$keys/signer.pfx" \
    --timestamp "$tsa_url" --ca "$keys/root.pem"
  cat "$dir/release.log"
  [ "$status" = 0 ] || fail "the signed release failed"
  signed_release "$dir/release.log" "$dir/dist" "KorvaLendo Setup test signer" "$keys/signer.pem" "the signed release"
  [ "$(folder_state)" = "$before" ] || fail "the signed release changed the release folder"
  # The archive the installer carries: every program file signed, the
  # maker's kept, every other file the folder's.
  rm -rf "$dir/archive"
  "$python3" -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
    "$build_root/release/release.zip" "$dir/archive"
  [ "$(cd "$dir/archive/payload" && find . -type f | sort)" = "$(cd "$files" && find . -type f | sort)" ] ||
    fail "the archive does not hold the release folder's files"
  programs=0
  while IFS= read -r rel; do
    case $rel in
      Resources/Maker/leverancier.dll)
        cmp "$files/$rel" "$dir/archive/payload/$rel" || fail "the maker's signature of $rel was not kept as it is"
        program_signed "$dir/archive/payload/$rel" "KorvaLendo test maker" "$rel"
        report_value "$dir/release.log" "program file" | grep -q -F "$rel: kept as its maker signed it: CN=KorvaLendo test maker, valid until $(cert_until "$keys/maker.pem"), time-stamped" ||
          fail "the report does not name the maker of $rel"
        ;;
      *.dll | *.exe | Resources/Hulp/hulpmiddel.bin)
        [ "$rel" != "Resources/Lees mij.dll" ] || continue
        program_signed "$dir/archive/payload/$rel" "KorvaLendo Setup test signer" "$rel in the archive"
        rm -f "$dir/without.bin"
        osslsigncode remove-signature -in "$dir/archive/payload/$rel" -out "$dir/without.bin" >/dev/null
        "$build_root/release/host/release_programs" same "$dir/without.bin" "$files/$rel" ||
          fail "$rel in the archive is not the folder's file with a signature"
        report_value "$dir/release.log" "program file" | grep -q -x -F "$rel: CN=KorvaLendo Setup test signer, signed, time-stamped" ||
          fail "the report does not give $rel with its signer"
        programs=$((programs + 1))
        ;;
      *)
        cmp "$files/$rel" "$dir/archive/payload/$rel" || fail "$rel in the archive is not the folder's"
        ;;
    esac
  done < <(cd "$files" && find . -type f -printf '%P\n' | sort)
  [ "$programs" -ge 14 ] || fail "only $programs program files were signed"
  report_value "$dir/release.log" "program file" | grep -q -F "Resources/Lees mij.dll: not signed: its name is a program's" ||
    fail "the report does not name Resources/Lees mij.dll as no program file"
  stamped=$(report_value "$dir/release.log" "time stamp")
  [[ $stamped =~ ^20[0-9]{2}-[0-9]{2}-[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ UTC$ ]] &&
    [ $(( $(date -u +%s) - $(date -u -d "$stamped" +%s) )) -lt 3600 ] ||
    fail "the report gives the time stamp's time as \"$stamped\""

  echo "A signature that does not verify (its root is not trusted):"
  other_root=$dir/other-root
  mkdir -m 700 "$other_root"
  "$openssl" req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Another root" \
    -keyout "$other_root/root.key" -out "$other_root/root.pem" 2>/dev/null
  release "$dir/untrusted.log" --from "$work/folder/files" --out "$dir/untrusted-dist" --sign "$keys/signer.pfx" \
    --timestamp "$tsa_url" --ca "$other_root/root.pem"
  cat "$dir/untrusted.log"
  [ "$status" = 1 ] || fail "a release whose signature does not verify ended with $status"
  grep -q -F "the signature of KorvaLendo.Allowances.dll does not verify against $other_root/root.pem" "$dir/untrusted.log" &&
    grep -q -F "its chain leads to none of the authorities of --ca" "$dir/untrusted.log" ||
    fail "no word of the failed verification, by the file's name and its authority"
  [ ! -e "$dir/untrusted-dist" ] || fail "a failed release left $(ls -A "$dir/untrusted-dist")"
  echo "The same without --ca, its authority private:"
  release "$dir/untrusted.log" --from "$work/folder/files" --out "$dir/untrusted-dist" --sign "$keys/signer.pfx" \
    --timestamp "$tsa_url"
  cat "$dir/untrusted.log"
  [ "$status" = 1 ] || fail "a release whose signature leads to no trusted authority ended with $status"
  grep -q -F "for a private authority, give its certificate with --ca FILE" "$dir/untrusted.log" ||
    fail "no word of --ca for a private authority"
  [ ! -e "$dir/untrusted-dist" ] || fail "a failed release left $(ls -A "$dir/untrusted-dist")"

  # A signing program: the release gives it the unsigned installer and the
  # path of the signed one, and checks what it wrote.
  unset sign_password
  cat >"$dir/sign-program" <<PROGRAM
#!/bin/sh
# Signs \$1 into \$2 as a signing service would, time-stamped.
printf '%s\\n' "\$@" >"$dir/sign-program.args"
exec osslsigncode sign -certs "$keys/signer.pem" -key "$keys/signer.key" -h sha256 -ts "$tsa_url" -in "\$1" -out "\$2"
PROGRAM
  chmod +x "$dir/sign-program"
  echo "Signed by a program of its own ($dir/sign-program):"
  release "$dir/program.log" --from "$work/folder/files" --out "$dir/program-dist" --sign-with "$dir/sign-program" \
    --ca "$keys/root.pem"
  cat "$dir/program.log"
  [ "$status" = 0 ] || fail "the release signed by a program failed"
  [ "$(sed -n 2p "$dir/sign-program.args")" != "$(sed -n 1p "$dir/sign-program.args")" ] &&
    [ "$(wc -l <"$dir/sign-program.args")" = 2 ] || fail "the program was not given IN and OUT: $(cat "$dir/sign-program.args")"
  signed_release "$dir/program.log" "$dir/program-dist" "KorvaLendo Setup test signer" "$keys/signer.pem" \
    "the program's installer"

  # Programs that fail: each fails the release, removes nothing that stood in
  # the output folder, and leaves nothing there.
  mkdir -p "$dir/kept-dist"
  echo "an earlier release" >"$dir/kept-dist/$name"
  before=$(cd "$dir/kept-dist" && find . -printf '%p %s %T@\n' | sort)
  programs=(
    "exit 3|ended with exit code 3"
    "exit 0|ended without writing the signed file to the path it was given: KorvaLendo.Allowances.dll is not signed"
    ": >\"\$2\"|ended without writing the signed file"
    "cp \"$keys/signer.pem\" \"\$2\"|is not KorvaLendo.Allowances.dll with a signature"
    "cp \"\$1\" \"\$2\"|is not KorvaLendo.Allowances.dll with a signature"
  )
  for row in "${programs[@]}"; do
    IFS='|' read -r body expected <<<"$row"
    printf '#!/bin/sh\n%s\n' "$body" >"$dir/failing-program"
    chmod +x "$dir/failing-program"
    release "$dir/failing.log" --from "$work/folder/files" --out "$dir/kept-dist" --sign-with "$dir/failing-program"
    [ "$status" = 1 ] || { cat "$dir/failing.log"; fail "a program that runs \"$body\" ended the release with $status"; }
    grep -q -F -- "$expected" "$dir/failing.log" || { cat "$dir/failing.log"; fail "no word that the program \"$body\" $expected"; }
    [ "$(cd "$dir/kept-dist" && find . -printf '%p %s %T@\n' | sort)" = "$before" ] ||
      fail "a program that runs \"$body\" changed the output folder: $(ls -A "$dir/kept-dist")"
    echo "failed as it must: program \"$body\": $(grep -m1 -F -- "$expected" "$dir/failing.log")"
  done
  stop_tsa

  no_leak "$password" password "$build_root" "$dir"/*.log "$dir/dist"
  echo "Signed, time-stamped and verified: $dir/dist/$name"
  ;;

token)
  dir=$work/token
  rm -rf "$dir"
  mkdir -p "$dir"
  [ -d "$work/folder/files" ] || fail "no release folder of the folder case"
  source "$source/tests/release/softhsm_token.sh"
  if ! have_softhsm; then
    echo "SKIPPED: a key in a token cannot be tried here: missing $softhsm_missing (bash scripts/deps.sh installs them)"
    exit 77
  fi
  keys=$dir/keys
  mkdir -m 700 "$keys"
  password=unused
  source "$source/tests/resources/signing_authority.sh"
  # Blanks, quotes and a dollar sign: the PIN must pass through unchanged.
  pin="pin \"token\" \$x '$$-$RANDOM$RANDOM'"
  label="KorvaLendo release"
  make_token "$dir/softhsm" "$label" "$pin"
  make_token_key "$label" "code signing" 4b01
  # The key was made in the token and can never leave it.
  KORVA_TEST_PIN=$pin pkcs11-tool --module "$softhsm_module" --token-label "$label" --login --pin env:KORVA_TEST_PIN \
    --list-objects --type privkey >"$dir/key.log" 2>&1
  grep -q "never extractable" "$dir/key.log" && grep -q "sensitive" "$dir/key.log" ||
    { cat "$dir/key.log"; fail "the token's key is not sensitive and never extractable"; }
  # Its certificate from the tests' authority, for the key's public half.
  "$openssl" req -new -newkey rsa:2048 -nodes -subj "/CN=KorvaLendo Setup token signer" -keyout "$keys/request.key" \
    -out "$keys/token-signer.csr" 2>/dev/null
  "$openssl" x509 -req -in "$keys/token-signer.csr" -force_pubkey "$token_dir/code signing.pub.pem" \
    -CA "$keys/root.pem" -CAkey "$keys/root.key" -set_serial "0x$("$openssl" rand -hex 8)" -days 2 \
    -extfile "$keys/extensions.cnf" -extensions code_signing -out "$keys/token-signer.pem" 2>/dev/null
  put_token_cert "$label" "code signing" 4b01 "$keys/token-signer.pem"
  cat "$keys/token-signer.pem" "$keys/root.pem" >"$keys/token-signer-chain.pem"
  start_tsa "$keys/tsa.cnf"

  # Every osslsigncode and pkcs11-tool the release starts records its
  # arguments and environment, and then runs.
  recorders=$dir/recorders
  mkdir -p "$recorders"
  for tool in osslsigncode pkcs11-tool; do
    printf '#!/bin/sh\nprintf "%%s\\n" "$0" "$@" >>"%s/arguments"\n' "$dir" >"$recorders/$tool"
    [ "$tool" != osslsigncode ] || printf 'env >>"%s/environment.osslsigncode"\n' "$dir" >>"$recorders/$tool"
    printf 'exec "%s" "$@"\n' "$(command -v "$tool")" >>"$recorders/$tool"
    chmod +x "$recorders/$tool"
  done
  uri="pkcs11:token=KorvaLendo%20release;object=code%20signing"

  echo "Signed with the key in the token \"$label\", the certificate from the token, time-stamped by $tsa_url:"
  sign_password=$pin
  PATH=$recorders:$PATH release "$dir/release.log" --from "$work/folder/files" --out "$dir/dist" \
    --sign "$uri" --pkcs11-module "$softhsm_module" --timestamp "$tsa_url" --ca "$keys/root.pem"
  cat "$dir/release.log"
  [ "$status" = 0 ] || fail "the release signed in the token failed"
  signed_release "$dir/release.log" "$dir/dist" "KorvaLendo Setup token signer" "$keys/token-signer.pem" \
    "the installer signed in the token"
  grep -q -x -e "-pkcs11module" "$dir/arguments" && grep -q -x -e "-readpass" "$dir/arguments" ||
    fail "osslsigncode did not sign with the token's module, the PIN read from a descriptor"
  ! grep -q "^KORVALENDO_SIGN_PASSWORD=" "$dir/environment.osslsigncode" ||
    fail "osslsigncode was given the PIN in its environment"

  echo "The same key, the certificate with its chain from a file, without a time stamp:"
  PATH=$recorders:$PATH release "$dir/cert.log" --from "$work/folder/files" --out "$dir/cert-dist" \
    --sign "$uri" --pkcs11-module "$softhsm_module" --cert "$keys/token-signer-chain.pem" --ca "$keys/root.pem"
  cat "$dir/cert.log"
  [ "$status" = 0 ] || fail "the release signed in the token with --cert failed"
  [ "$(report_value "$dir/cert.log" signature)" = "signed, without a time stamp: it lapses with the certificate, at $(cert_until "$keys/token-signer.pem")" ] ||
    fail "the report does not say that the signature without a time stamp lapses with the certificate"
  ! grep -q "^  time stamp" "$dir/cert.log" || fail "the report gives a time stamp that is not there"
  osslsigncode verify -CAfile "$keys/root.pem" -in "$dir/cert-dist/$name" >"$dir/cert-verify.log" 2>&1 ||
    { cat "$dir/cert-verify.log"; fail "the installer signed with --cert does not verify"; }
  stop_tsa
  ! grep -q "is not signed" "$build_root/release/build.log" ||
    fail "the build log of a release signed in the token says that the installer is not signed"

  # The PIN on no command line, in no output, log or file of the release.
  no_leak "$pin" PIN "$dir/arguments" "$dir"/*.log "$dir/dist" "$dir/cert-dist" "$build_root"
  echo "Signed in the token, time-stamped and verified: $dir/dist/$name"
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

  # Certificates that may not sign, in PKCS#12 files: a web server's, one that
  # has expired and one that is not valid yet, from an authority of the test's.
  cat >"$keys/ca.cnf" <<CONFIG
[ ca ]
default_ca = test_ca
[ test_ca ]
database = $keys/ca-index
new_certs_dir = $keys
serial = $keys/ca-serial
default_md = sha256
policy = any_name
unique_subject = no
[ any_name ]
commonName = supplied
[ web_server ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
[ code_signing ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
CONFIG
  : >"$keys/ca-index"
  echo 1000 >"$keys/ca-serial"
  # issue NAME SUBJECT EXTENSIONS START END: NAME.pfx (password "juist").
  issue() {
    "$openssl" req -new -newkey rsa:2048 -nodes -subj "$2" -keyout "$keys/$1.key" -out "$keys/$1.csr" 2>/dev/null
    "$openssl" ca -batch -config "$keys/ca.cnf" -cert "$keys/cert.pem" -keyfile "$keys/key.pem" -notext \
      -startdate "$4" -enddate "$5" -extensions "$3" -in "$keys/$1.csr" -out "$keys/$1.pem" >"$keys/ca.log" 2>&1 ||
      { cat "$keys/ca.log"; fail "the certificate $1 cannot be issued"; }
    KORVA_TEST_PFX_PASSWORD=juist "$openssl" pkcs12 -export -inkey "$keys/$1.key" -in "$keys/$1.pem" \
      -out "$keys/$1.pfx" -passout env:KORVA_TEST_PFX_PASSWORD
  }
  now=$(date -u +%s)
  issue web "/CN=www.korvalendo.example" web_server "$(date -u -d @$((now - 3600)) +%Y%m%d%H%M%SZ)" \
    "$(date -u -d @$((now + 86400)) +%Y%m%d%H%M%SZ)"
  issue expired "/CN=KorvaLendo Setup old signer" code_signing 20200101000000Z 20210101000000Z
  issue future "/CN=KorvaLendo Setup next signer" code_signing 20900101000000Z 20910101000000Z
  issue other "/CN=KorvaLendo Setup other signer" code_signing "$(date -u -d @$((now - 3600)) +%Y%m%d%H%M%SZ)" \
    "$(date -u -d @$((now + 86400)) +%Y%m%d%H%M%SZ)"

  # A token for the rows of a key in a token.
  source "$source/tests/release/softhsm_token.sh"
  token_rows=1
  if have_softhsm; then
    make_token "$dir/softhsm" "korva refusals" "1234-juist"
    make_token_key "korva refusals" signer 01
  else
    token_rows=
    echo "SKIPPED (the rows of a key in a token): missing $softhsm_missing (bash scripts/deps.sh installs them)"
  fi
  token_uri="pkcs11:token=korva%20refusals;object=signer"

  # Each row: a name, the release folder's name below $dir (case unless
  # given), how it differs from the fit one (a shell command run in it), the
  # release's arguments beyond --from and --out (read as shell words), the
  # password (or "-" for none), and a text its refusal must show.
  rows=(
    "required file missing||rm KorvaLendo.Security.dll||-|release folder $dir/case: required file \"KorvaLendo.Security.dll\" is missing"
    "device name||echo x >Resources/aux.txt||-|\"Resources/aux.txt\" has the element \"aux.txt\", which Windows takes for the device AUX"
    "refused character||echo x >'Resources/Wat is dit?.txt'||-|\"Resources/Wat is dit?.txt\" holds ?, which Windows refuses in names"
    "backslash in a name||echo x >'Resources\\extra.txt'||-|\"Resources\\extra.txt\" holds \\ in its name, which Windows refuses in names"
    "version against VERSION.txt||:|--version 0.20.2|-|release folder $dir/case: VERSION.txt gives the version $version, not 0.20.2 as asked"
    "version without its line feed||printf $version >VERSION.txt||-|release folder $dir/case: VERSION.txt reads \"$version\", which is no version"
    "version of two numbers||echo 0.20 >VERSION.txt||-|VERSION.txt reads \"0.20\\x0A\", which is no version"
    "version with a leading zero||echo 0.020.1 >VERSION.txt||-|VERSION.txt reads \"0.020.1\\x0A\", which is no version"
    "version beyond 16 bits||echo 0.65536.1 >VERSION.txt||-|VERSION.txt reads \"0.65536.1\\x0A\", which is no version"
    "no version on the command line||:|--version 0.20|-|--version 0.20 is no version"
    "output inside the release folder||:|--out $dir/case/dist|-|lies inside the release folder $dir/case"
    "output inside a bracketed folder|Mijn release [final]|:|--out '$dir/Mijn release [final]/dist'|-|lies inside the release folder $dir/Mijn release [final]"
    "output beside a folder named like a pattern|rel/a*|rm KorvaLendo.Energy.dll|--out '$dir/rel/abc'|-|release folder $dir/rel/a*: required file \"KorvaLendo.Energy.dll\" is missing"
    "an installer in the release folder||cp VERSION.txt KorvaLendo-Setup-0.19.2-unsigned.exe||-|\"KorvaLendo-Setup-0.19.2-unsigned.exe\" is an installer or digest file that a release made"
    "the files in a folder payload/||mkdir ../files && mv ./* ../files/ && mv ../files payload||-|holds a folder payload/ and no KorvaLendo.exe: the release's files belong at the root of the release folder"
    "symbolic link||ln -s ../VERSION.txt Resources/versie.txt||-|\"Resources/versie.txt\" is a symbolic link"
    "a folder named like the installer||mkdir -p '$dir/out/$unsigned_name'||-|--out $dir/out holds $unsigned_name, which is no plain file (a folder or a link)"
    "a dangling link as the output||ln -s '$dir/nowhere' '$dir/out'||-|--out $dir/out is a symbolic link to $dir/nowhere, which does not exist"
    "certificate with a wrong password||:|--sign $keys/cert.pfx|onjuist|certificate $keys/cert.pfx cannot be opened with the password in KORVALENDO_SIGN_PASSWORD"
    "certificate that is no PKCS#12 file||:|--sign $keys/no-pfx.pfx|juist|certificate $keys/no-pfx.pfx cannot be opened"
    "certificate without a password||:|--sign $keys/cert.pfx|-|certificate $keys/cert.pfx: KORVALENDO_SIGN_PASSWORD is not set"
    "certificate that is missing||:|--sign $keys/missing.pfx|juist|certificate $keys/missing.pfx: no such file"
    "a web server's certificate||:|--sign $keys/web.pfx|juist|the certificate \"CN=www.korvalendo.example\" (certificate $keys/web.pfx) is not for code signing: its extended key usage is TLSWebServerAuthentication"
    "an expired certificate||:|--sign $keys/expired.pfx|juist|the certificate \"CN=KorvaLendo Setup old signer\" (certificate $keys/expired.pfx) has expired: it was valid until 2021-01-01 00:00:00 UTC"
    "a certificate not valid yet||:|--sign $keys/future.pfx|juist|the certificate \"CN=KorvaLendo Setup next signer\" (certificate $keys/future.pfx) is not valid yet: it is valid from 2090-01-01 00:00:00 UTC"
    "token: a wrong PIN||:|--sign '$token_uri' --pkcs11-module $softhsm_module|4321-fout|the PIN in KORVALENDO_SIGN_PASSWORD is wrong for the token \"korva refusals\""
    "token: an unknown token||:|--sign 'pkcs11:token=elders;object=signer' --pkcs11-module $softhsm_module|1234-juist|the token \"elders\" is not found: the PKCS#11 module $softhsm_module has no such token (its tokens: \"korva refusals\")"
    "token: a key that is not there||:|--sign 'pkcs11:token=korva%20refusals;object=elders' --pkcs11-module $softhsm_module|1234-juist|the token \"korva refusals\" holds no private key \"elders\""
    "token: a key without its certificate||:|--sign '$token_uri' --pkcs11-module $softhsm_module|1234-juist|the token \"korva refusals\" holds no certificate for the private key \"signer\": import it into the token, or give it with --cert FILE"
    "token: the certificate of another key||:|--sign '$token_uri' --pkcs11-module $softhsm_module --cert $keys/other.pem|1234-juist|the certificate \"CN=KorvaLendo Setup other signer\" (certificate $keys/other.pem) is not that of the private key \"signer\" in the token \"korva refusals\": their public keys differ"
    "token: a missing module||:|--sign '$token_uri' --pkcs11-module $dir/geen-module.so|1234-juist|--pkcs11-module $dir/geen-module.so: no such PKCS#11 library"
    "token: a module that does not load||:|--sign '$token_uri' --pkcs11-module $keys/cert.pem|1234-juist|the PKCS#11 module $keys/cert.pem does not load"
    "token: without the module||:|--sign '$token_uri'|1234-juist|--pkcs11-module names the token's PKCS#11 library"
    "token: an empty PIN||:|--sign '$token_uri' --pkcs11-module $softhsm_module||--sign $token_uri: KORVALENDO_SIGN_PASSWORD is empty; it must hold the token's PIN"
    "a colon in a name||echo x >'Resources/Notities: mei.txt'||-|\"Resources/Notities: mei.txt\" holds :, which Windows refuses in names"
    "an http address||:|--url http://downloads.example.nl/KorvaLendo-Setup.exe|-|--url http://downloads.example.nl/KorvaLendo-Setup.exe is no https address"
    "a program file whose own signature does not verify||osslsigncode sign -certs $keys/other.pem -key $keys/other.key -h sha256 -in KorvaLendo.exe -out Resources/gewijzigd.exe >/dev/null && dd if=VERSION.txt of=Resources/gewijzigd.exe bs=1 count=1 seek=2048 conv=notrunc 2>/dev/null|--sign $keys/other.pfx --ca $keys/cert.pem|juist|the signature of Resources/gewijzigd.exe does not verify"
    "a program file that cannot be signed||$python3 -c \"open('Resources/kapot.dll', 'wb').write(b'MZ' + bytes(58) + bytes([64, 0, 0, 0]) + b'PE' + bytes(302))\"|--sign $keys/other.pfx --ca $keys/cert.pem|juist|Resources/kapot.dll could not be signed"
  )
  # What the test's folder holds, but for the release's own build folder, the
  # log and the token's store: a refusal must change none of it.
  snapshot() {
    find "$dir" \( -path "$build_root" -o -path "$dir/case.log" -o -path "$dir/softhsm" \) -prune -o -type d -printf '%p %y\n' \
      -o -printf '%p %y %s %T@ %l\n' | sort
  }
  failures=0
  for row in "${rows[@]}"; do
    IFS='|' read -r what folder_name change args password expected <<<"$row"
    if [[ $what == token:* ]] && [ -z "$token_rows" ]; then
      echo "skipped: $what"
      continue
    fi
    folder=$dir/${folder_name:-case}
    rm -rf "$dir/case" "$dir/Mijn release [final]" "$dir/rel" "$dir/out" "$dir/nowhere"
    mkdir -p "$(dirname "$folder")"
    cp -a "$base" "$folder"
    (cd "$folder" && eval "$change")
    eval "extra=($args)"
    before=$(snapshot)
    started=$SECONDS
    unset sign_password
    [ "$password" = - ] || sign_password=$password
    release "$dir/case.log" --from "$folder" --out "$dir/out" "${extra[@]}"
    problem=
    expected_status=1
    # A token's key without its module is a wrong command line.
    [[ $what != *"without the module" ]] || expected_status=2
    [ "$status" = "$expected_status" ] || problem="ended with $status, not $expected_status"
    grep -q -F -- "$expected" "$dir/case.log" || problem="${problem:+$problem; }does not say: $expected"
    after=$(snapshot)
    [ "$after" = "$before" ] || problem="${problem:+$problem; }changed: $(diff <(echo "$before") <(echo "$after") | tr '\n' ' ')"
    [ ! -e "$build_root/release/win" ] || problem="${problem:+$problem; }began to build the installer"
    if [ -n "$problem" ]; then
      echo "FAILED: $what: $problem"
      sed 's/^/    /' "$dir/case.log"
      failures=$((failures + 1))
    else
      echo "refused in $((SECONDS - started)) s: $what: $(grep -m1 -F -- "$expected" "$dir/case.log")"
    fi
  done
  [ -z "$token_rows" ] || no_leak "1234-juist" PIN "$dir"/*.log "$build_root"

  # The help, and a wrong option named.
  unset sign_password
  release "$dir/help.log" --help
  [ "$status" = 0 ] || { failures=$((failures + 1)); echo "FAILED: --help ended with $status"; }
  for option in --from --version --out --sign --pkcs11-module --cert --sign-with --timestamp --ca; do
    grep -q -e "^  $option " "$dir/help.log" || { failures=$((failures + 1)); echo "FAILED: --help does not explain $option"; }
  done
  release "$dir/wrong-option.log" --from "$base" --frm "$base"
  if [ "$status" != 2 ] || ! grep -q -F 'unknown option "--frm"' "$dir/wrong-option.log"; then
    failures=$((failures + 1))
    echo "FAILED: a wrong option (ended with $status):"
    sed 's/^/    /' "$dir/wrong-option.log"
  else
    echo "refused: a wrong option: $(head -n 1 "$dir/wrong-option.log")"
  fi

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

manifest)
  dir=$work/manifest
  rm -rf "$dir"
  keys=$dir/keys
  mkdir -p "$dir"
  mkdir -m 700 "$keys"
  password="manifest-$$"
  source "$source/tests/resources/signing_authority.sh"
  start_tsa "$keys/tsa.cnf"
  url="https://downloads.example.nl/korvalendo/KorvaLendo-Setup-0.19.2.exe"
  echo "The sample release, signed, with the package manager's manifest for $url:"
  sign_password=$password
  release "$dir/release.log" --from sample --out "$dir/dist" --url "$url" --sign "$keys/signer.pfx" \
    --timestamp "$tsa_url" --ca "$keys/root.pem"
  cat "$dir/release.log"
  [ "$status" = 0 ] || fail "the signed sample release with --url failed"
  stop_tsa
  report_value "$dir/release.log" "release files" | grep -q -F "(the sample release)" ||
    fail "the report does not say that it is the sample release"
  sample_installer=$dir/dist/KorvaLendo-Setup-0.19.2.exe
  [ -f "$sample_installer" ] || fail "no signed installer of the sample release, version 0.19.2"
  # The archive of the sample, unpacked, signed and packed again.
  rm -rf "$dir/archive"
  "$python3" -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
    "$build_root/release/release.zip" "$dir/archive"
  program_signed "$dir/archive/payload/KorvaLendo.exe" "KorvaLendo Setup test signer" "the sample's KorvaLendo.exe"
  program_signed "$dir/archive/payload/KorvaLendo.Core.dll" "KorvaLendo Setup test signer" "the sample's KorvaLendo.Core.dll"
  # The manifest names the signed installer, valid by the schemas.
  "$python3" "$source/tests/release/check_manifest.py" "$source/tests/release/schemas" "$dir/dist" 0.19.2 "$url" \
    "$sample_installer" || fail "the manifest is not valid, or not true to the installer"
  echo "Valid by the schemas of manifest version 1.10.0, and true to $sample_installer"
  ;;

*)
  fail "no such case: $case_name"
  ;;
esac
