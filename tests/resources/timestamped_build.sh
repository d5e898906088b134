#!/usr/bin/env bash
# Signs and time-stamps the installer of the copy build (build_copy.sh) through
# the build's own signing step, offline: a throwaway certificate authority
# issues a code-signing certificate and a time-stamping one, and a throwaway
# time-stamping authority (tsa_server.py) answers on 127.0.0.1.
#   timestamped_build.sh OSSLSIGNCODE OPENSSL PYTHON3 TSA_SERVER WORK_DIR INSTALLER_NAME
# Checks that the time stamp is asked for and verifies, that a time-stamping
# authority that refuses, fails or never answers the request fails the build
# and leaves no installer, and that the password shows in no command line, log
# or file.
set -euo pipefail
osslsigncode=$1 openssl=$2 python3=$3 tsa_server=$4 work=$5 name=$6
build=$work/build
installer=$build/$name
fail() { echo "FAILED: $*" >&2; exit 1; }

keys=$work/timestamping
rm -rf "$keys"
mkdir -m 700 "$keys"

# Blanks, quotes and a dollar sign: the password must pass through unchanged.
password="korva \"ts\" \$pw '$$-$RANDOM$RANDOM'"
# The throwaway authorities: root.pem, signer.pfx, tsa.cnf, refusing-tsa.cnf,
# start_tsa and stop_tsa.
source "$(dirname "$0")/signing_authority.sh"

# ---- Building ------------------------------------------------------------------
# Records the arguments and the environment of every osslsigncode call.
recorder=$keys/osslsigncode-recorder
cat >"$recorder" <<RECORDER
#!/bin/sh
printf '%s\n' "\$@" >>"$keys/arguments"
env >>"$keys/environment"
exec "$osslsigncode" "\$@"
RECORDER
chmod +x "$recorder"

# build_stamped_by URL [SECONDS]: configures the copy build to sign with the
# test's certificate and have URL time-stamp it, giving the signing SECONDS
# (60 unless given), and links the installer anew. A build still running after
# five minutes is ended: one that hangs fails the test instead of stalling it.
build_stamped_by() {
  cmake -S "$work/source-tree-copy" -B "$build" -DKORVALENDO_SIGN_PFX="$keys/signer.pfx" \
    -DKORVALENDO_SIGN_TIMESTAMP_URL="$1" -DKORVALENDO_SIGN_TIMEOUT="${2:-60}" -DKORVA_OSSLSIGNCODE="$recorder" \
    >>"$keys/configure.log" 2>&1 || { cat "$keys/configure.log"; fail "configure with a time-stamping authority"; }
  rm -f "$installer"
  (
    export KORVALENDO_SIGN_PASSWORD=$password
    timeout 300 cmake --build "$build" --target korvalendo_setup >>"$keys/build.log" 2>&1
  )
}

echo "Time-stamped by an authority that answers:"
start_tsa "$keys/tsa.cnf"
good_url=$tsa_url
build_stamped_by "$good_url" || { cat "$keys/build.log"; fail "the time-stamped build"; }
grep -q -x -F -- "$good_url" "$keys/arguments" || fail "osslsigncode was not given $good_url"
grep -q -x -F -- "-ts" "$keys/arguments" || fail "osslsigncode was not asked for an RFC 3161 time stamp"
"$osslsigncode" verify -CAfile "$keys/root.pem" -TSA-CAfile "$keys/root.pem" -in "$installer" \
  >"$keys/verify.log" 2>&1 || { cat "$keys/verify.log"; fail "the time-stamped signature does not verify"; }
grep -q "Subject: /CN=KorvaLendo Setup test signer" "$keys/verify.log" ||
  { cat "$keys/verify.log"; fail "not signed by the test's certificate"; }
grep -q "Subject: /CN=KorvaLendo test time-stamping authority" "$keys/verify.log" ||
  { cat "$keys/verify.log"; fail "no time stamp of the test's authority"; }
grep -q "^Timestamp Server Signature verification: ok" "$keys/verify.log" ||
  { cat "$keys/verify.log"; fail "the time stamp does not verify"; }
grep -q "^Signature verification: ok" "$keys/verify.log" ||
  { cat "$keys/verify.log"; fail "the signature does not verify"; }

# An authority that fails: the build fails and leaves no installer. One that
# never answers fails it once the signing's time is up, and says so.
stall_limit=5
for authority in refusing http-error stalling; do
  echo "Time-stamped by an authority that fails ($authority):"
  case $authority in
    refusing) start_tsa "$keys/refusing-tsa.cnf" ;;
    http-error) start_tsa "$keys/tsa.cnf" --http-error ;;
    stalling) start_tsa "$keys/tsa.cnf" --stall ;;
  esac
  requests_before=$(grep -c "POST" "$keys/tsa.log" || true)
  log_before=$(wc -l <"$keys/build.log")
  started=$SECONDS
  if build_stamped_by "$tsa_url" $([ "$authority" = stalling ] && echo "$stall_limit"); then
    fail "the build succeeded although the time stamp failed ($authority)"
  fi
  if [ "$authority" = stalling ]; then
    tail -n +"$((log_before + 1))" "$keys/build.log" |
      grep -q -F "osslsigncode did not finish within $stall_limit seconds (no answer from the time-stamping authority $tsa_url)" ||
      { cat "$keys/build.log"; fail "the build did not end the wait for a silent authority, or did not say so"; }
    echo "  failed after $((SECONDS - started)) s, the signing given $stall_limit s"
  fi
  requests_after=$(grep -c "POST" "$keys/tsa.log" || true)
  [ "$requests_after" -gt "$requests_before" ] || fail "the authority was not asked ($authority)"
  [ ! -e "$installer" ] || fail "a failed time stamp left an unsigned $name behind ($authority)"
  [ ! -e "$installer.signed" ] || fail "a failed time stamp left $name.signed behind ($authority)"
done
stop_tsa

# Nowhere in the build folder (cache, build rules, logs), in osslsigncode's
# arguments or environment, or in what the build printed.
leaks=$(grep -r -l -F -- "$password" "$build" "$keys"/*.log "$keys/arguments" "$keys/environment" || true)
[ -z "$leaks" ] || fail "the password shows in: $leaks"

# The copy build signs no more: the next user of it finds it unsigned.
cmake -S "$work/source-tree-copy" -B "$build" -DKORVALENDO_SIGN_PFX= -DKORVALENDO_SIGN_TIMESTAMP_URL= \
  -UKORVALENDO_SIGN_TIMEOUT >>"$keys/configure.log" 2>&1 || fail "configure without signing"
echo "Signed, time-stamped and verified: $installer"
