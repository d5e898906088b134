# A throwaway certificate authority, the code-signing and time-stamping
# certificates it issues, and a throwaway RFC 3161 time-stamping authority
# (tsa_server.py) on 127.0.0.1, for the tests of signed builds and releases.
# Sourced, with these set:
#   openssl python3 tsa_server  the programs and the server script
#   keys                        an empty folder for the keys, configurations and logs
#   password                    the password of the signer's PKCS#12 file
#   fail                        a function that fails the test with a message
# It makes $keys/root.pem (the root, which the signature and the time stamp
# verify against), $keys/signer.pfx, $keys/tsa.cnf (an authority that answers)
# and $keys/refusing-tsa.cnf (one that refuses every request of osslsigncode),
# and gives start_tsa and stop_tsa; the authority is stopped on exit.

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
