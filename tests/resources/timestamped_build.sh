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

# ---- A throwaway certificate authority and what it issues ----------------------
cat >"$keys/extensions.cnf" <<'EOF'
[ root ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ code_signing ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ time_stamping ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
"$openssl" req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=KorvaLendo test root" \
  -config "$keys/extensions.cnf" -extensions root -keyout "$keys/root.key" -out "$keys/root.pem" 2>/dev/null
# certify NAME SUBJECT EXTENSIONS: NAME.key and NAME.pem, signed by the root.
certify() {
  "$openssl" req -new -newkey rsa:2048 -nodes -subj "$2" -keyout "$keys/$1.key" -out "$keys/$1.csr" 2>/dev/null
  "$openssl" x509 -req -in "$keys/$1.csr" -CA "$keys/root.pem" -CAkey "$keys/root.key" -set_serial "0x$("$openssl" rand -hex 8)" \
    -days 2 -extfile "$keys/extensions.cnf" -extensions "$3" -out "$keys/$1.pem" 2>/dev/null
}
certify signer "/CN=KorvaLendo Setup test signer" code_signing
certify tsa "/CN=KorvaLendo test time-stamping authority" time_stamping

# Blanks, quotes and a dollar sign: the password must pass through unchanged.
password="korva \"ts\" \$pw '$$-$RANDOM$RANDOM'"
export KORVA_TEST_PFX_PASSWORD=$password
"$openssl" pkcs12 -export -inkey "$keys/signer.key" -in "$keys/signer.pem" -certfile "$keys/root.pem" \
  -out "$keys/signer.pfx" -passout env:KORVA_TEST_PFX_PASSWORD
unset KORVA_TEST_PFX_PASSWORD

# ---- The time-stamping authority -------------------------------------------------
# tsa_config: time stamps with SHA-256 as osslsigncode asks for them;
# refusing_config: an authority that takes SHA-1 digests only and so refuses
# every request of this build.
tsa_config() {
  cat <<EOF
[ tsa ]
default_tsa = authority
[ authority ]
serial = $keys/tsa-serial
signer_cert = $keys/tsa.pem
certs = $keys/root.pem
signer_key = $keys/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
digests = $1
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
EOF
}
echo 01 >"$keys/tsa-serial"
tsa_config "sha256, sha384, sha512" >"$keys/tsa.cnf"
tsa_config "sha1" >"$keys/refusing-tsa.cnf"

tsa_pid=
stop_tsa() {
  if [ -n "$tsa_pid" ]; then
    kill "$tsa_pid" 2>/dev/null || true
    wait "$tsa_pid" 2>/dev/null || true
    tsa_pid=
  fi
}
trap stop_tsa EXIT
# start_tsa CONFIG [--http-error | --stall]: serves on a free port; its URL in $tsa_url.
start_tsa() {
  local config=$1
  shift
  stop_tsa
  rm -f "$keys/tsa-port"
  "$python3" "$tsa_server" "$openssl" "$config" "$keys/tsa-port" "$@" >>"$keys/tsa.log" 2>&1 &
  tsa_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$keys/tsa-port" ] && break
    kill -0 "$tsa_pid" 2>/dev/null || { cat "$keys/tsa.log"; fail "the time-stamping authority did not start"; }
    sleep 0.1
  done
  [ -s "$keys/tsa-port" ] || fail "the time-stamping authority did not start listening"
  tsa_url="http://127.0.0.1:$(cat "$keys/tsa-port")/"
}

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
