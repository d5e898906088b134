#!/usr/bin/env bash
# Makes a release: from the release's files to a versioned, signed and
# verified installer, in one command. `scripts/release.sh --help` explains
# every option.
#
# Every refusal comes before the installer is compiled, names its cause and
# ends with exit code 1 (2 for a wrong command line); a failed release removes
# nothing that stood in the output folder and leaves nothing there. The
# installer alone is built, with the host tools it needs, in build/release
# (KORVA_BUILD_DIR/release), whose work the next release reuses.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVA_BUILD_DIR:-$root/build}/release
jobs=${KORVA_JOBS:-$(nproc)}

synopsis="usage: scripts/release.sh --from DIR|ZIP|sample [--version X.Y.Z] [--out DIR]
         [--sign PFX | --sign PKCS11_URI --pkcs11-module PATH [--cert FILE] | --sign-with PROGRAM]
         [--timestamp URL] [--ca FILE] [--url URL [--license TEXT] [--description TEXT]]"
help() {
  cat <<HELP
$synopsis

Makes the installer KorvaLendo-Setup-X.Y.Z.exe of a release, signs it and every
program file of the release, verifies the signatures, and puts the installer with
its SHA-256 digest file (and the package manager's manifest) into the output folder.

  --from DIR|ZIP      the release: a release folder, holding the program files at
                      its root as they stand in the install folder, or a release
                      archive (payload/... and PAYLOAD_SHA256.txt), embedded as it is
                      when it is not signed
  --from sample       the build's own sample release, of version 0.19.2 (or
                      --version), made without building the tests (a folder or
                      file named sample in the current folder is taken for that)
  --version X.Y.Z     the version the release must have; its VERSION.txt decides
                      the version, and this must agree with it
  --out DIR           where the installer and its digest file go (dist/ unless
                      given); it must lie outside the release folder
  --sign PFX          signs with the certificate and private key of a PKCS#12 file;
                      its password comes from the environment variable
                      KORVALENDO_SIGN_PASSWORD
  --sign PKCS11_URI   signs with a private key that stays in a token (USB token,
                      HSM, cloud key service, SoftHSM), named by an RFC 7512 URI
                      such as 'pkcs11:token=Release;object=codesign'; the token's
                      PIN comes from KORVALENDO_SIGN_PASSWORD
  --pkcs11-module PATH  the token's PKCS#11 library (needed with a pkcs11: URI)
  --cert FILE         the signing certificate (PEM, the signer's certificate first,
                      then its chain), when it is not in the token beside the key
  --sign-with PROGRAM signs by running PROGRAM IN OUT: IN is the unsigned
                      installer, OUT the path where PROGRAM writes the signed one
                      (for a signing service without a PKCS#11 module); the result
                      is verified like the release's own signature
  --timestamp URL     the RFC 3161 time-stamping authority of the signature (with
                      --sign; a --sign-with program time-stamps its signature itself)
  --ca FILE           the certificates (PEM) that the check of the signature and
                      its time stamp trusts, in place of the system's (a program
                      file that its maker signed is checked against both)
  --url URL           the https address the installer will be downloaded from:
                      also writes the Windows Package Manager's manifest of the
                      release into the output folder (manifests/d/Dovremark/...)
  --license TEXT      the manifest's license (Proprietary unless given)
  --description TEXT  the manifest's short Dutch description of KorvaLendo
  --help              prints this text

When the release is signed, every Windows program file of the release (found by
its content, whatever its name) is signed too, in a copy: the release folder is
never changed. A program file that its maker signed keeps its signature, which
must verify. The signing certificate must carry the extended key usage
codeSigning and be valid now. An installer that is not signed is named
KorvaLendo-Setup-X.Y.Z-unsigned.exe.
KORVALENDO_SIGN_TIMEOUT gives the signing its seconds (60 unless set);
KORVA_JOBS the build's parallel jobs. Exit code 0 for a release, 1 for a refused
or failed one, 2 for a wrong command line.
HELP
}
usage_error() {
  echo "release: $*" >&2
  echo "$synopsis" >&2
  echo "(scripts/release.sh --help explains every option)" >&2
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

from= version= out=$root/dist key= module= cert= sign_with= timestamp_url= ca= url=
license= description=
while [ $# -gt 0 ]; do
  case $1 in
    --help | -h) help; exit 0 ;;
    --from | --version | --out | --sign | --pkcs11-module | --cert | --sign-with | --timestamp | --ca | \
    --url | --license | --description)
      [ $# -ge 2 ] || usage_error "$1 needs a value"
      case $1 in
        --from) from=$2 ;;
        --version) version=$2 ;;
        --out) out=$2 ;;
        --sign) key=$2 ;;
        --pkcs11-module) module=$2 ;;
        --cert) cert=$2 ;;
        --sign-with) sign_with=$2 ;;
        --timestamp) timestamp_url=$2 ;;
        --ca) ca=$2 ;;
        --url) url=$2 ;;
        --license) license=$2 ;;
        --description) description=$2 ;;
      esac
      shift 2
      ;;
    *) usage_error "unknown option \"$1\"" ;;
  esac
done
[ -n "$from" ] || usage_error "--from is missing: it names the release folder or archive"
[ -n "$out" ] || usage_error "--out needs a folder"
token=
[[ $key == pkcs11:* ]] && token=1
if [ -n "$key" ] && [ -n "$sign_with" ]; then
  usage_error "--sign and --sign-with both sign: give one of them"
fi
if [ -n "$token" ] && [ -z "$module" ]; then
  usage_error "--sign $key names a key in a token: --pkcs11-module names the token's PKCS#11 library"
fi
if [ -z "$token" ] && [ -n "$module" ]; then
  usage_error "--pkcs11-module is for a key in a token: --sign must then give its pkcs11: URI"
fi
if [ -z "$token" ] && [ -n "$cert" ]; then
  usage_error "--cert is for a key in a token: a PKCS#12 file holds its own certificate"
fi
if [ -n "$timestamp_url" ] && [ -z "$key" ]; then
  if [ -n "$sign_with" ]; then
    usage_error "--timestamp is for --sign: the --sign-with program time-stamps its signature itself"
  fi
  usage_error "--timestamp needs --sign: there is no signature to time-stamp"
fi
if [ -z "$url" ] && [ -n "$license$description" ]; then
  usage_error "--license and --description are the manifest's: they need --url"
fi
signing=
[ -z "$key$sign_with" ] || signing=1

# ---- Refusals, before anything is compiled ---------------------------------------
if [ "$from" = sample ] && [ ! -e sample ]; then
  kind=sample
elif [ -d "$from" ]; then
  kind=folder
elif [ -f "$from" ]; then
  kind=archive
else
  refuse "--from $from: no such release folder or archive"
fi
[ "$kind" = sample ] || from=$(realpath -s "$from")
if [ "$kind" = folder ] && [ -d "$from/payload" ] && [ ! -e "$from/KorvaLendo.exe" ]; then
  refuse "the release folder $from holds a folder payload/ and no KorvaLendo.exe: the release's files belong at the root of the release folder, as they stand in the install folder ($from/KorvaLendo.exe, not $from/payload/KorvaLendo.exe)"
fi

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
if [ -L "$out" ] && [ ! -e "$out" ]; then
  refuse "--out $out is a symbolic link to $(readlink "$out"), which does not exist"
fi
if [ -e "$out" ] && [ ! -d "$out" ]; then
  refuse "--out $out is a file, not a folder"
fi
out=$(realpath -m -s "$out")
# An output folder inside the release folder would put this installer into
# the next release made from it.
if [ "$kind" = folder ] && [[ "$(realpath -m "$out")/" == "$(realpath "$from")/"* ]]; then
  refuse "--out $out lies inside the release folder $from: the installer would become part of the next release"
fi

limit=${KORVALENDO_SIGN_TIMEOUT:-60}
if [ -n "$signing" ]; then
  [[ $limit =~ ^[1-9][0-9]*$ ]] ||
    refuse "KORVALENDO_SIGN_TIMEOUT must be a whole number of seconds, not \"$limit\""
  command -v openssl >/dev/null && command -v osslsigncode >/dev/null ||
    refuse "signing needs openssl and osslsigncode (bash scripts/deps.sh installs them)"
fi
if [ -n "$ca" ] && { [ ! -f "$ca" ] || [ ! -r "$ca" ]; }; then
  refuse "--ca $ca: no such file, or it cannot be read"
fi

# check_certificate WHAT: the signing certificate (PEM on standard input) must
# serve for code signing and be valid now; refused naming its subject. Sets
# signer_subject and signer_until.
check_certificate() {
  local pem subject usage start until now
  pem=$(cat)
  subject=$(openssl x509 -noout -subject -nameopt RFC2253 <<<"$pem" 2>/dev/null | sed 's/^subject=//') ||
    refuse "$1 holds no certificate that can be read"
  [ -n "$subject" ] || refuse "$1 holds no certificate that can be read"
  usage=$(openssl x509 -noout -ext extendedKeyUsage <<<"$pem" 2>/dev/null | sed 1d | tr -d ' ')
  if ! tr ',' '\n' <<<"$usage" | grep -q -x "CodeSigning"; then
    refuse "the certificate \"$subject\" ($1) is not for code signing: its extended key usage is ${usage:-not given}, and it must include codeSigning"
  fi
  start=$(openssl x509 -noout -startdate <<<"$pem" | sed 's/^notBefore=//')
  until=$(openssl x509 -noout -enddate <<<"$pem" | sed 's/^notAfter=//')
  now=$(date -u +%s)
  if [ "$(date -u -d "$start" +%s)" -gt "$now" ]; then
    refuse "the certificate \"$subject\" ($1) is not valid yet: it is valid from $(date -u -d "$start" '+%Y-%m-%d %H:%M:%S UTC')"
  fi
  if [ "$(date -u -d "$until" +%s)" -le "$now" ]; then
    refuse "the certificate \"$subject\" ($1) has expired: it was valid until $(date -u -d "$until" '+%Y-%m-%d %H:%M:%S UTC')"
  fi
  signer_subject=$subject
  signer_until=$(date -u -d "$until" '+%Y-%m-%d %H:%M:%S UTC')
}

# ---- The PKCS#12 file: its password, its certificate and its key -------------------
if [ -n "$key" ] && [ -z "$token" ]; then
  pfx=$key
  [ -f "$pfx" ] && [ -r "$pfx" ] || refuse "certificate $pfx: no such file, or it cannot be read"
  [ -n "${KORVALENDO_SIGN_PASSWORD+set}" ] ||
    refuse "certificate $pfx: KORVALENDO_SIGN_PASSWORD is not set; it holds the certificate's password"
  # The certificate must open with its password and hold a certificate and its
  # private key. openssl takes the password from the environment, so it shows
  # on no command line; the key goes no further than the pipe. Certificates
  # exported with older ciphers open with the legacy provider only.
  opened= legacy_arg=
  for legacy in "" -legacy; do
    # shellcheck disable=SC2086
    if opened=$(openssl pkcs12 $legacy -in "$pfx" -passin env:KORVALENDO_SIGN_PASSWORD -nodes 2>/dev/null |
                grep -o -E '^-----BEGIN (CERTIFICATE|[A-Z ]*PRIVATE KEY)-----$' | sort -u) && [ -n "$opened" ]; then
      legacy_arg=$legacy
      break
    fi
  done
  [ -n "$opened" ] ||
    refuse "certificate $pfx cannot be opened with the password in KORVALENDO_SIGN_PASSWORD (no PKCS#12 file, or the wrong password)"
  grep -q "CERTIFICATE" <<<"$opened" && grep -q "PRIVATE KEY" <<<"$opened" ||
    refuse "certificate $pfx does not hold both a certificate and its private key"
  # The certificate of the private key (not those of its chain).
  # shellcheck disable=SC2086
  openssl pkcs12 $legacy_arg -in "$pfx" -passin env:KORVALENDO_SIGN_PASSWORD -clcerts -nokeys 2>/dev/null |
    check_certificate "certificate $pfx"
fi

# ---- The key in a token -------------------------------------------------------------
# The token is asked before anything is built: its library must load, the
# URI's token and key must be there, the PIN must open the token, and the
# certificate must serve. pkcs11-tool reads the PIN from the environment
# (env:NAME), so it shows on no command line.
if [ -n "$token" ]; then
  command -v pkcs11-tool >/dev/null ||
    refuse "signing with a key in a token needs pkcs11-tool (package opensc) and the pkcs11 engine of OpenSSL (package libengine-pkcs11-openssl): bash scripts/deps.sh installs them"
  [ -n "${KORVALENDO_SIGN_PASSWORD+set}" ] ||
    refuse "--sign $key: KORVALENDO_SIGN_PASSWORD is not set; it holds the token's PIN"
  [ -n "$KORVALENDO_SIGN_PASSWORD" ] ||
    refuse "--sign $key: KORVALENDO_SIGN_PASSWORD is empty; it must hold the token's PIN"
  [ -f "$module" ] && [ -r "$module" ] ||
    refuse "--pkcs11-module $module: no such PKCS#11 library, or it cannot be read"
  if [ -n "$cert" ] && { [ ! -f "$cert" ] || [ ! -r "$cert" ]; }; then
    refuse "--cert $cert: no such file, or it cannot be read"
  fi

  # uri_value NAME: the value of the URI's path attribute NAME, its %XX
  # escapes taken as bytes, in hexadecimal (empty when absent).
  uri_path=${key#pkcs11:}
  uri_path=${uri_path%%\?*}
  uri_query=
  [[ $key != *\?* ]] || uri_query=${key#*\?}
  IFS=';' read -r -a uri_attributes <<<"$uri_path"
  IFS='&' read -r -a uri_queries <<<"$uri_query"
  uri_hex() {
    local attribute value
    for attribute in "${uri_attributes[@]}"; do
      if [ "${attribute%%=*}" = "$1" ]; then
        value=${attribute#*=}
        value=${value//\\/%5C}
        printf '%b' "${value//%/\\x}" | od -An -v -tx1 | tr -d ' \n'
        return
      fi
    done
  }
  uri_text() { printf '%b' "$(uri_hex "$1" | sed 's/../\\x&/g')"; }
  for attribute in "${uri_queries[@]}"; do
    case ${attribute%%=*} in
      pin-value | pin-source)
        refuse "the URI of --sign holds the PIN (${attribute%%=*}): the PIN comes from KORVALENDO_SIGN_PASSWORD only, never from a command line" ;;
    esac
  done
  case $(uri_text type) in
    "" | private) ;;
    *) refuse "--sign $key names an object of type $(uri_text type): it must name the private key (type=private, or no type)" ;;
  esac

  # The tokens of the module, one line each: slot, label, manufacturer, model, serial.
  probe_log=$(mktemp -d)
  trap 'rm -rf "$probe_log"' EXIT
  if ! pkcs11-tool --module "$module" --list-token-slots >"$probe_log/slots" 2>"$probe_log/error"; then
    refuse "the PKCS#11 module $module does not load: it is no PKCS#11 library, or a library it needs is missing ($(grep -m1 -v '^Aborting' "$probe_log/error" || echo "pkcs11-tool failed"))"
  fi
  tokens=$(awk '
    /^Slot [0-9]+ \(0x[0-9a-fA-F]+\)/ { if (slot != "") print slot "\t" label "\t" maker "\t" model "\t" serial
                                          slot = $3; gsub(/[():]/, "", slot); label = maker = model = serial = "" }
    /^  token label +: /        { label = $0;  sub(/^  token label +: /, "", label) }
    /^  token manufacturer +: / { maker = $0;  sub(/^  token manufacturer +: /, "", maker) }
    /^  token model +: /        { model = $0;  sub(/^  token model +: /, "", model) }
    /^  serial num +: /         { serial = $0; sub(/^  serial num +: /, "", serial) }
    END { if (slot != "") print slot "\t" label "\t" maker "\t" model "\t" serial }' "$probe_log/slots")
  want_label=$(uri_text token) want_maker=$(uri_text manufacturer) want_model=$(uri_text model) want_serial=$(uri_text serial)
  matching=$(while IFS=$'\t' read -r slot label maker model serial; do
      [ -n "$slot" ] || continue
      [ -z "$want_label" ] || [ "$label" = "$want_label" ] || continue
      [ -z "$want_maker" ] || [ "$maker" = "$want_maker" ] || continue
      [ -z "$want_model" ] || [ "$model" = "$want_model" ] || continue
      [ -z "$want_serial" ] || [ "$serial" = "$want_serial" ] || continue
      printf '%s\t%s\t%s\n' "$slot" "$label" "$serial"
    done <<<"$tokens")
  wanted="token${want_label:+ \"$want_label\"}${want_serial:+ with the serial number $want_serial}${want_maker:+ of $want_maker}${want_model:+ ($want_model)}"
  if [ -z "$matching" ]; then
    present=$(cut -f2 <<<"$tokens" | sed '/^$/d; s/.*/"&"/' | paste -sd, - | sed 's/,/, /g')
    hint=
    if [[ $module == *softhsm* ]] && [ -z "${SOFTHSM2_CONF:-}" ]; then
      hint="; SoftHSM finds its tokens through the configuration file that SOFTHSM2_CONF names, and it is not set"
    fi
    if [ -n "$present" ]; then
      refuse "the $wanted is not found: the PKCS#11 module $module has no such token (its tokens: $present)$hint"
    fi
    refuse "the $wanted is not found: the PKCS#11 module $module has no token$hint"
  fi
  if [ "$(wc -l <<<"$matching")" -gt 1 ]; then
    refuse "--sign $key matches $(wc -l <<<"$matching") tokens: name one, by its label (token=) and serial number (serial=)"
  fi
  IFS=$'\t' read -r slot token_label token_serial <<<"$matching"

  # The PIN opens the token; its objects, one line each: kind, label, ID (hexadecimal), usage.
  if ! pkcs11-tool --module "$module" --slot "$slot" --login --pin env:KORVALENDO_SIGN_PASSWORD --list-objects \
         >"$probe_log/objects" 2>"$probe_log/error"; then
    case $(cat "$probe_log/error") in
      *CKR_PIN_INCORRECT* | *CKR_PIN_LEN_RANGE* | *CKR_PIN_INVALID*)
        refuse "the PIN in KORVALENDO_SIGN_PASSWORD is wrong for the token \"$token_label\" (the token refused the login; a token locks itself after a few wrong PINs)" ;;
      *CKR_PIN_LOCKED*)
        refuse "the token \"$token_label\" is locked: too many wrong PINs were given (its security officer can unlock it)" ;;
      *CKR_PIN_EXPIRED*)
        refuse "the PIN of the token \"$token_label\" has expired: set a new one first" ;;
      *)
        refuse "the token \"$token_label\" cannot be opened: $(grep -m1 -v '^Aborting' "$probe_log/error" || echo "pkcs11-tool failed")" ;;
    esac
  fi
  objects=$(awk '
    function flush() { if (kind != "") print kind "\t" label "\t" tolower(id) "\t" use; kind = label = id = use = "" }
    /^Private Key Object/ { flush(); kind = "key" }
    /^Certificate Object/ { flush(); kind = "cert" }
    /^Public Key Object/  { flush(); kind = "pubkey" }
    /^(Data|Secret Key|Profile) Object/ { flush(); kind = "other" }
    /^  label: +/ { label = $0; sub(/^  label: +/, "", label) }
    /^  ID: +/    { id = $2 }
    /^  Usage: +/ { use = $0; sub(/^  Usage: +/, "", use) }
    END { flush() }' "$probe_log/objects")
  want_object=$(uri_text object) want_id=$(uri_hex id)
  keys_found=$(awk -F'\t' -v label="$want_object" -v id="$want_id" \
    '$1 == "key" && (label == "" || $2 == label) && (id == "" || $3 == id)' <<<"$objects")
  wanted_key="private key${want_object:+ \"$want_object\"}${want_id:+ with the ID $want_id}"
  if [ -z "$keys_found" ]; then
    refuse "the token \"$token_label\" holds no $wanted_key (the PIN opened the token; check the URI's object= and id=)"
  fi
  if [ "$(wc -l <<<"$keys_found")" -gt 1 ]; then
    refuse "the token \"$token_label\" holds $(wc -l <<<"$keys_found") keys that match --sign $key: name one by its object= label or id="
  fi
  IFS=$'\t' read -r _ key_label key_id key_usage <<<"$keys_found"
  [[ ", $key_usage," == *", sign,"* ]] ||
    refuse "the $wanted_key in the token \"$token_label\" may not sign (its usage is: ${key_usage:-none})"

  # The key and its certificate as osslsigncode finds them: the one token by
  # its label and serial number, the objects by the key's ID (or its label).
  encode() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n' | sed 's/../%&/g'; }
  token_part="pkcs11:token=$(encode "$token_label")${token_serial:+;serial=$(encode "$token_serial")}"
  if [ -n "$key_id" ]; then
    object_part="id=$(sed 's/../%&/g' <<<"$key_id")"
  else
    object_part="object=$(encode "$key_label")"
  fi
  key_uri="$token_part;$object_part;type=private"
  read_by=(--label "$key_label")
  [ -z "$key_id" ] || read_by=(--id "$key_id")
  cert_uri=
  if [ -n "$cert" ]; then
    cert_what="certificate $cert"
    openssl x509 -in "$cert" -out "$probe_log/cert.pem" 2>/dev/null || refuse "--cert $cert holds no PEM certificate"
  else
    certs_found=$(awk -F'\t' -v label="$key_label" -v id="$key_id" \
      '$1 == "cert" && ((id != "" && $3 == id) || (id == "" && $2 == label))' <<<"$objects")
    [ -n "$certs_found" ] ||
      refuse "the token \"$token_label\" holds no certificate for the $wanted_key: import it into the token, or give it with --cert FILE (PEM, with its chain)"
    pkcs11-tool --module "$module" --slot "$slot" --login --pin env:KORVALENDO_SIGN_PASSWORD --read-object --type cert \
        "${read_by[@]}" -o "$probe_log/cert.der" >/dev/null 2>"$probe_log/error" ||
      refuse "the certificate of the $wanted_key cannot be read from the token \"$token_label\": $(grep -m1 -v '^Aborting' "$probe_log/error")"
    cert_what="in the token \"$token_label\""
    openssl x509 -inform DER -in "$probe_log/cert.der" -out "$probe_log/cert.pem"
    cert_uri="$token_part;$object_part;type=cert"
  fi
  check_certificate "$cert_what" <"$probe_log/cert.pem"
  # The certificate must be that of the key: its public key is the token's
  # public half of the key, where the token holds one.
  if awk -F'\t' -v label="$key_label" -v id="$key_id" \
       '$1 == "pubkey" && ((id != "" && $3 == id) || (id == "" && $2 == label)) { found = 1 } END { exit !found }' \
       <<<"$objects"; then
    pkcs11-tool --module "$module" --slot "$slot" --read-object --type pubkey "${read_by[@]}" \
        -o "$probe_log/key.der" >/dev/null 2>&1 &&
      openssl x509 -in "$probe_log/cert.pem" -noout -pubkey | openssl pkey -pubin -outform DER -out "$probe_log/cert-key.der" &&
      { cmp -s "$probe_log/key.der" "$probe_log/cert-key.der" ||
        refuse "the certificate \"$signer_subject\" ($cert_what) is not that of the $wanted_key in the token \"$token_label\": their public keys differ"; }
  fi
  rm -rf "$probe_log"
  trap - EXIT
fi

# ---- A signing program -----------------------------------------------------------------
if [ -n "$sign_with" ]; then
  if [[ $sign_with == */* ]]; then
    [ -f "$sign_with" ] && [ -x "$sign_with" ] || refuse "--sign-with $sign_with: no such program, or it cannot be run"
    sign_with=$(realpath "$sign_with")
  else
    command -v "$sign_with" >/dev/null || refuse "--sign-with $sign_with: no such program on the PATH"
  fi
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
# The build and what it starts never see the certificate's password or the PIN.
nopass=(env -u KORVALENDO_SIGN_PASSWORD)

# show_log: the end of the build's log, for a failed step.
show_log() {
  tail -n 40 "$log" >&2
  echo "(the whole log: $log)" >&2
}

tools=(make_release_archive check_release_archive release_programs make_package_manifest)
[ "$kind" != sample ] || tools+=(make_sample_release)
echo "Building the release tools in $build/host..."
if ! { "${nopass[@]}" cmake -S "$root/tools" -B "$build/host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVA_BUILD_FUZZER=OFF &&
       "${nopass[@]}" cmake --build "$build/host" -j "$jobs" --target "${tools[@]}"; } \
     >>"$log" 2>&1; then
  show_log
  fail "the release tools could not be built"
fi

# The manifest's options, refused by name before anything else is built.
manifest_args=()
if [ -n "$url" ]; then
  manifest_args=(--url "$url")
  [ -z "$license" ] || manifest_args+=(--license "$license")
  [ -z "$description" ] || manifest_args+=(--description "$description")
  "${nopass[@]}" "$build/host/make_package_manifest" --check "${manifest_args[@]}" 2>&1 |
    sed 's/^make_package_manifest: //' >"$work/manifest-check.log" || true
  [ ! -s "$work/manifest-check.log" ] || refuse "$(paste -sd';' "$work/manifest-check.log" | sed 's/;/; /g')"
fi

# The build folder of the installer, configured for the release's version
# and archive (and, to make the sample release, for none).
configure_win() {
  "${nopass[@]}" cmake -S "$root" -B "$build/win" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DKORVA_HOST_TOOLS_DIR="$build/host" -DKORVA_BUILD_TESTS=OFF \
    -DKORVALENDO_PRODUCT_VERSION="$1" -DKORVALENDO_RELEASE_ARCHIVE="$2" -DKORVALENDO_RELEASE_ARCHIVE_UNCHECKED=OFF \
    -DKORVALENDO_SIGN_PFX= -DKORVALENDO_SIGN_TIMESTAMP_URL= -DKORVA_SIGNED_AFTER_BUILD="${signing:+scripts/release.sh}"
}

# The sample release: its KorvaLendo.exe compiled, the rest made by the host tool.
if [ "$kind" = sample ]; then
  echo "Making the sample release in $build/win (the first build takes a minute)..."
  # The build's own version unless --version gives another.
  sample_version=${version:-$(sed -n 's/^set(KORVALENDO_PRODUCT_VERSION "\([0-9.]*\)".*/\1/p' "$root/CMakeLists.txt")}
  if ! { configure_win "$sample_version" "" &&
         "${nopass[@]}" cmake --build "$build/win" -j "$jobs" --target korva_sample_release; } >>"$log" 2>&1; then
    show_log
    fail "the sample release could not be made"
  fi
  from=$work/sample-release.zip
  cp "$build/win/generated/payload/sample-release.zip" "$from"
  kind=archive
  from_label="the sample release"
fi

# The release archive, and the release's own check of its files, names and version.
archive=$work/release.zip
check_args=()
[ -z "$version" ] || check_args=(--version "$version")
if [ "$kind" = folder ]; then
  echo "Making the release archive of $from..."
  "${nopass[@]}" "$build/host/make_release_archive" "$from" "$archive" ||
    refuse "the release folder $from cannot be made a release (above)"
  label="release folder $from"
  check_args+=(--folder-names)
else
  cp "$from" "$archive"
  label=${from_label:-release archive $from}
fi
echo "Checking the release..."
summary=$("${nopass[@]}" "$build/host/check_release_archive" --summary "${check_args[@]}" --label "$label" "$archive") ||
  refuse "the $label is not fit to be released (above)"
release_version=$(sed -n 's/^version //p' <<<"$summary")
release_files=$(sed -n 's/^files //p' <<<"$summary")
release_bytes=$(sed -n 's/^bytes //p' <<<"$summary")
is_version "$release_version" || fail "no version read from the release"
# The name the build gives the installer, and the name it has in the output
# folder: an unsigned installer never stands under a signed one's name.
name=KorvaLendo-Setup-$release_version.exe
final=$name
[ -n "$signing" ] || final=KorvaLendo-Setup-$release_version-unsigned.exe
outputs=("$final" "$final.sha256")
manifest_dir=manifests/d/Dovremark/KorvaLendo/$release_version
if [ -n "$url" ]; then
  for file in Dovremark.KorvaLendo.yaml Dovremark.KorvaLendo.installer.yaml Dovremark.KorvaLendo.locale.nl-NL.yaml; do
    outputs+=("$manifest_dir/$file")
  done
  folder=$out
  for part in manifests d Dovremark KorvaLendo "$release_version"; do
    folder=$folder/$part
    if [ -L "$folder" ] || { [ -e "$folder" ] && [ ! -d "$folder" ]; }; then
      refuse "--out $out holds ${folder#"$out"/}, which is no folder (a file or a link): the manifest cannot be written there"
    fi
  done
fi
for file in "${outputs[@]}"; do
  if [ -e "$out/$file" ] || [ -L "$out/$file" ]; then
    [ -f "$out/$file" ] && [ ! -L "$out/$file" ] ||
      refuse "--out $out holds $file, which is no plain file (a folder or a link): the release cannot take its place"
  fi
done

# ---- Signing, and the check of a signature ---------------------------------------------
# sign_file SHOWN PATH DESCRIPTION: signs the file at PATH in place, the way
# the release signs (the PKCS#12 file, the token or the program), named SHOWN
# in every failure; DESCRIPTION is the signature's program name.
sign_file() {
  local shown=$1 path=$2 description=$3 status=0
  if [ -n "$sign_with" ]; then
    rm -f "$work/unsigned.bin" "$work/signed.bin"
    cp "$path" "$work/unsigned.bin"
    # The program gets the unsigned file and the path of the signed one; it
    # sees neither the password nor the PIN.
    "${nopass[@]}" timeout --foreground --kill-after=5 "$limit" "$sign_with" "$work/unsigned.bin" "$work/signed.bin" \
      </dev/null >&2 || status=$?
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
      fail "$sign_with did not finish within $limit seconds (KORVALENDO_SIGN_TIMEOUT) signing $shown"
    fi
    [ "$status" -eq 0 ] || fail "$sign_with ended with exit code $status: $shown is not signed"
    [ -f "$work/signed.bin" ] && [ -s "$work/signed.bin" ] ||
      fail "$sign_with ended without writing the signed file to the path it was given: $shown is not signed"
    # What came back must be this file with a signature, nothing else.
    "${nopass[@]}" osslsigncode remove-signature -in "$work/signed.bin" -out "$work/without-signature.bin" \
      >/dev/null 2>&1 && "$build/host/release_programs" same "$work/without-signature.bin" "$path" ||
      fail "what $sign_with wrote is not $shown with a signature"
    mv -f "$work/signed.bin" "$path"
    rm -f "$work/unsigned.bin" "$work/without-signature.bin"
  else
    local sign_args=(--timeout "$limit" --description "$description") signing_key=$key
    if [ -n "$token" ]; then
      sign_args+=(--pkcs11-module "$module")
      if [ -n "$cert" ]; then sign_args+=(--cert "$cert"); else sign_args+=(--pkcs11-cert "$cert_uri"); fi
      signing_key=$key_uri
    fi
    bash "$root/resources/sign.sh" "${sign_args[@]}" "$(command -v osslsigncode)" "$signing_key" "$path" \
      ${timestamp_url:+"$timestamp_url"} >/dev/null 2>"$work/sign.log" || {
      sed "s|$path|$shown|g" "$work/sign.log" >&2
      fail "$shown could not be signed (above)"
    }
  fi
}

# verify_file SHOWN PATH TRUST [TRUST_SHOWN]: checks the signature of the file
# at PATH, and its time stamp when there is one, against the certificates of
# TRUST (the system's when empty), named TRUST_SHOWN (TRUST unless given). Sets verify_problem (empty when it verifies),
# verify_stamped, verify_stamp_time, and the signer's certificate in
# $work/signer.pem.
verify_file() {
  local shown=$1 path=$2 trust=$3 trust_shown=${4:-$3} value serial pem
  local args=()
  [ -z "$trust" ] || args=(-CAfile "$trust" -TSA-CAfile "$trust")
  "${nopass[@]}" osslsigncode verify "${args[@]}" -in "$path" >"$work/verify.log" 2>&1 || true
  "$build/host/release_programs" signature "$work/verify.log" >"$work/verify.summary"
  value() { sed -n "s/^$1 //p" "$work/verify.summary"; }
  verify_problem= verify_stamped= verify_stamp_time=
  [ "$(value stamped)" = no ] || verify_stamped=1
  if [ "$(value verified)" != yes ] || { [ -n "$verify_stamped" ] && [ "$(value stamp-verified)" != yes ]; }; then
    verify_problem="the signature of $shown does not verify${trust_shown:+ against $trust_shown}${verify_stamped:+ with its time stamp}"
    if [ "$(value untrusted-root)" = yes ]; then
      if [ -n "$ca" ]; then
        verify_problem+=": its chain leads to none of the authorities of --ca"
      else
        verify_problem+=": its chain leads to no authority the system trusts; for a private authority, give its certificate with --ca FILE"
      fi
    fi
    return
  fi
  verify_stamp_time=$(value stamp-time)
  [ -z "$verify_stamp_time" ] || verify_stamp_time=$(date -u -d "$verify_stamp_time" '+%Y-%m-%d %H:%M:%S UTC' 2>/dev/null || echo "$verify_stamp_time")
  # The signer's certificate, found in the signature by its serial number.
  serial=$(value serial)
  rm -f "$work/signer.pem" "$work/signature.pem" "$work"/signature-cert-*.pem
  "${nopass[@]}" osslsigncode extract-signature -pem -in "$path" -out "$work/signature.pem" >/dev/null 2>&1 ||
    fail "the signature of $shown cannot be read back"
  openssl pkcs7 -print_certs -in "$work/signature.pem" 2>/dev/null |
    awk -v dir="$work" '/^-----BEGIN CERTIFICATE-----$/ { n++ } n { print >(dir "/signature-cert-" n ".pem") }'
  for pem in "$work"/signature-cert-*.pem; do
    [ -f "$pem" ] || continue
    if [ "$(openssl x509 -noout -serial -in "$pem" | sed 's/^serial=//' | tr a-f A-F)" = "$serial" ]; then
      cp "$pem" "$work/signer.pem"
    fi
  done
  [ -f "$work/signer.pem" ] || fail "the signer's certificate is not found in the signature of $shown"
}

# signature_text: the report's words for the signature verify_file checked,
# whose signer check_certificate read.
signature_text() {
  if [ -n "$verify_stamped" ]; then
    echo "signed, time-stamped"
  else
    echo "signed, without a time stamp: it lapses with the certificate, at $signer_until"
  fi
}

# ---- Every program file of the release, signed in a copy ----------------------------------
program_lines=()
if [ -n "$signing" ]; then
  # The release's files: the folder itself, or those of the archive.
  if [ "$kind" = folder ]; then
    files=$from
  else
    files=$work/unpacked
    "${nopass[@]}" "$build/host/release_programs" unpack "$archive" "$files" ||
      fail "the files of the $label cannot be unpacked"
  fi
  "${nopass[@]}" "$build/host/release_programs" scan "$files" >"$work/programs" ||
    fail "the program files of the $label cannot be found"
  # A file that its maker signed is checked against the system's authorities
  # and those of --ca.
  maker_trust=
  if [ -n "$ca" ]; then
    maker_trust=$work/maker-trust.pem
    cat /etc/ssl/certs/ca-certificates.crt "$ca" >"$maker_trust" 2>/dev/null || cp "$ca" "$maker_trust"
  fi
  while IFS=$'\t' read -r -u 3 program_kind rel; do
    [ "$program_kind" = signed ] || continue
    verify_file "$rel" "$files/$rel" "$maker_trust" "${ca:+the authorities of the system and $ca}"
    [ -z "$verify_problem" ] ||
      refuse "$verify_problem: $rel carries its maker's signature, which the release keeps only when it verifies (take the maker's file again, or remove its signature with osslsigncode remove-signature, and the release signs it)"
    subject=$(openssl x509 -noout -subject -nameopt RFC2253 -in "$work/signer.pem" | sed 's/^subject=//')
    until=$(date -u -d "$(openssl x509 -noout -enddate -in "$work/signer.pem" | sed 's/^notAfter=//')" '+%Y-%m-%d %H:%M:%S UTC')
    program_lines+=("$rel: kept as its maker signed it: $subject, valid until $until${verify_stamped:+, time-stamped}")
  done 3<"$work/programs"
  count=$(grep -c -P '^program\t' "$work/programs" || true)
  echo "Signing the $count program files of the release${token:+ with the key in the token \"$token_label\"}${timestamp_url:+, time-stamped by $timestamp_url}..."
  signed_files=$work/signed
  rm -rf "$signed_files"
  cp -R "$files" "$signed_files"
  while IFS=$'\t' read -r -u 3 program_kind rel; do
    case $program_kind in
      program)
        sign_file "$rel" "$signed_files/$rel" KorvaLendo
        verify_file "$rel" "$signed_files/$rel" "$ca"
        [ -z "$verify_problem" ] || fail "$verify_problem"
        check_certificate "signer of $rel" <"$work/signer.pem"
        program_lines+=("$rel: $signer_subject, $(signature_text)")
        ;;
      named)
        program_lines+=("$rel: not signed: its name is a program's, but it holds no Windows program (no MZ and PE header)")
        ;;
    esac
  done 3<"$work/programs"
  # The archive of the signed files, checked as the release was.
  archive=$work/release-signed.zip
  "${nopass[@]}" "$build/host/make_release_archive" "$signed_files" "$archive" ||
    fail "the signed files cannot be made a release archive (above)"
  check_args=(--folder-names)
  [ -z "$version" ] || check_args+=(--version "$version")
  summary=$("${nopass[@]}" "$build/host/check_release_archive" --summary "${check_args[@]}" --label "signed $label" "$archive") ||
    fail "the signed files of the $label are not fit to be released (above)"
  release_bytes=$(sed -n 's/^bytes //p' <<<"$summary")
fi

# ---- The installer alone, in the release build folder --------------------------------
# The archive keeps its place and, when unchanged, its time: the next release
# of the same files rebuilds nothing.
embedded=$build/release.zip
if ! cmp -s "$archive" "$embedded"; then
  cp "$archive" "$embedded.tmp"
  mv -f "$embedded.tmp" "$embedded"
fi
if [ -d "$build/win/payload" ]; then
  echo "Building $name in $build/win, reusing the earlier releases' work..."
else
  echo "Building $name in $build/win (the first build takes some minutes)..."
fi
if ! { configure_win "$release_version" "$embedded" &&
       "${nopass[@]}" cmake --build "$build/win" -j "$jobs" --target korvalendo_setup; } >>"$log" 2>&1; then
  show_log
  fail "$name could not be built"
fi
built=$(cat "$build/win/installer-path.txt")
[ "$(basename "$built")" = "$name" ] || fail "the build made $built, not $name"
staged=$work/$name
cp "$built" "$staged"

# ---- The installer's signature ------------------------------------------------------------
signature=unsigned
signer_line= timestamp_line=
if [ -n "$signing" ]; then
  echo "Signing $name${sign_with:+ with $sign_with}${token:+ with the key in the token \"$token_label\"}${timestamp_url:+, time-stamped by $timestamp_url}..."
  sign_file "$name" "$staged" "KorvaLendo Setup"
  echo "Verifying the signature..."
  verify_file "$name" "$staged" "$ca"
  if [ -n "$verify_problem" ]; then
    grep -E -i "verification|error|failed" "$work/verify.log" >&2 || cat "$work/verify.log" >&2
    rm -f "$staged"
    fail "$verify_problem"
  fi
  # The signer, read from the signature itself: the certificate must serve for
  # code signing and be valid, whatever signed.
  check_certificate "signer of $name" <"$work/signer.pem"
  signer_line="$signer_subject, valid until $signer_until"
  signature=$(signature_text)
  timestamp_line=$verify_stamp_time
fi

# ---- Into the output folder -----------------------------------------------------------
digest=$(sha256sum "$staged" | cut -d' ' -f1)
mkdir -p "$work/out"
cp "$staged" "$work/out/$final"
printf '%s  %s\n' "$digest" "$final" >"$work/out/$final.sha256"
if [ -n "$url" ]; then
  "${nopass[@]}" "$build/host/make_package_manifest" --version "$release_version" --sha256 "$digest" \
    --release-date "$(date -u +%Y-%m-%d)" --out "$work/out" "${manifest_args[@]}" ||
    fail "the package manager's manifest cannot be written (above)"
fi
# The first folder of the output path that does not exist yet: what the
# release makes, and takes back when it fails; and so for the manifest's folders.
made_out=
if [ ! -d "$out" ]; then
  made_out=$out
  while [ ! -d "$(dirname "$made_out")" ]; do made_out=$(dirname "$made_out"); done
fi
made_folders=()
placed=() kept=()
# temp_of FILE: the temporary name of FILE (below the output folder) while it is placed.
temp_of() { echo "$(dirname "$out/$1")/.$(basename "$1").tmp"; }
previous_of() { echo "$(dirname "$out/$1")/.$(basename "$1").previous"; }
# A failed or interrupted placing takes back what it placed and puts back
# what stood there before.
take_back() {
  local file
  for file in "${outputs[@]}"; do
    rm -f "$(temp_of "$file")"
  done
  rm -f "${placed[@]}"
  for file in "${kept[@]}"; do
    if [ "$out/$file" -ef "$(previous_of "$file")" ]; then
      rm -f "$(previous_of "$file")"
    else
      mv -f "$(previous_of "$file")" "$out/$file"
    fi
  done
  for file in "${made_folders[@]}"; do rm -rf "$file"; done
  if [ -n "$made_out" ]; then rm -rf "$made_out"; fi
}
trap 'take_back; exit 1' INT TERM HUP
mkdir -p "$out" || { take_back; fail "the output folder $out cannot be made"; }
for file in "${outputs[@]}"; do
  folder=$(dirname "$out/$file")
  if [ ! -d "$folder" ]; then
    first=$folder
    while [ ! -d "$(dirname "$first")" ]; do first=$(dirname "$first"); done
    made_folders+=("$first")
    mkdir -p "$folder" || { take_back; fail "the folder $folder cannot be made"; }
  fi
  cp "$work/out/$file" "$(temp_of "$file")" || { take_back; fail "$out/$file cannot be written"; }
done
for file in "${outputs[@]}"; do
  if [ -f "$out/$file" ]; then
    # A hard link where the file system has them, a copy where it has not.
    { ln -f "$out/$file" "$(previous_of "$file")" 2>/dev/null || cp -p "$out/$file" "$(previous_of "$file")"; } ||
      { take_back; fail "$out/$file cannot be kept while it is replaced"; }
    kept+=("$file")
  fi
  mv -f "$(temp_of "$file")" "$out/$file" || { take_back; fail "$out/$file cannot be written"; }
  placed+=("$out/$file")
done
for file in "${kept[@]}"; do rm -f "$(previous_of "$file")"; done
trap - INT TERM HUP

archive_digest=$(sha256sum "$archive" | cut -d' ' -f1)
cat <<REPORT

Release $release_version
  release files   $release_files files, $release_bytes bytes (${from_label:-$kind $from})
  archive         SHA-256 $archive_digest
  installer       $out/$final
                  $(stat -c %s "$out/$final") bytes, SHA-256 $digest
  digest file     $out/$final.sha256
  signature       $signature
REPORT
[ -z "$signer_line" ] || echo "  signer          $signer_line"
[ -z "$timestamp_line" ] || echo "  time stamp      $timestamp_line"
for line in "${program_lines[@]}"; do echo "  program file    $line"; done
[ -z "$url" ] || echo "  manifest        $out/$manifest_dir ($url)"
