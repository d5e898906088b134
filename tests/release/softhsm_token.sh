# shellcheck shell=bash
# A SoftHSM token of the test's own, for releases signed with a key that stays
# in a token. Sourced, with these set:
#   openssl   the openssl program
#   fail      a function that fails the test with a message
# have_softhsm: true when SoftHSM, pkcs11-tool and OpenSSL's pkcs11 engine are
# here; otherwise it says in $softhsm_missing what is missing.
# make_token DIR LABEL PIN: a token LABEL with the user PIN PIN, kept in DIR
# (made anew) with a configuration of its own, exported as SOFTHSM2_CONF; the
# module is $softhsm_module. PINs reach pkcs11-tool through the environment
# (env:NAME), never on a command line.
# make_token_key LABEL OBJECT ID: an RSA-3072 key pair generated in the token,
# its private key for signing only, sensitive and not extractable; its public
# key in DIR/OBJECT.pub.pem.
# put_token_cert LABEL OBJECT ID CERT.pem: the certificate into the token
# beside the key.

softhsm_module=
for candidate in /usr/lib/softhsm/libsofthsm2.so /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so; do
  if [ -f "$candidate" ]; then softhsm_module=$candidate; break; fi
done

have_softhsm() {
  softhsm_missing=
  [ -n "$softhsm_module" ] || softhsm_missing="SoftHSM's module libsofthsm2.so (package softhsm2)"
  command -v pkcs11-tool >/dev/null || softhsm_missing="${softhsm_missing:+$softhsm_missing, }pkcs11-tool (package opensc)"
  local engines
  engines=$("$openssl" version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')
  [ -f "$engines/pkcs11.so" ] ||
    softhsm_missing="${softhsm_missing:+$softhsm_missing, }OpenSSL's pkcs11 engine (package libengine-pkcs11-openssl)"
  [ -z "$softhsm_missing" ]
}

make_token() {
  token_dir=$1
  rm -rf "$token_dir"
  mkdir -m 700 "$token_dir"
  mkdir "$token_dir/tokens"
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$token_dir/tokens" \
    >"$token_dir/softhsm2.conf"
  export SOFTHSM2_CONF=$token_dir/softhsm2.conf
  # Kept in the shell, put into the environment of pkcs11-tool alone.
  token_so_pin="so-$RANDOM$RANDOM" token_pin=$3
  KORVA_TEST_SO_PIN=$token_so_pin pkcs11-tool --module "$softhsm_module" --init-token --label "$2" --so-pin env:KORVA_TEST_SO_PIN \
    >"$token_dir/setup.log" 2>&1 || { cat "$token_dir/setup.log"; fail "the token $2 cannot be made"; }
  KORVA_TEST_SO_PIN=$token_so_pin KORVA_TEST_PIN=$token_pin \
    pkcs11-tool --module "$softhsm_module" --token-label "$2" --login --login-type so --so-pin env:KORVA_TEST_SO_PIN \
    --init-pin --pin env:KORVA_TEST_PIN >>"$token_dir/setup.log" 2>&1 ||
    { cat "$token_dir/setup.log"; fail "the PIN of the token $2 cannot be set"; }
}

make_token_key() {
  KORVA_TEST_PIN=$token_pin pkcs11-tool --module "$softhsm_module" --token-label "$1" --login --pin env:KORVA_TEST_PIN --keypairgen \
    --key-type rsa:3072 --label "$2" --id "$3" --usage-sign --sensitive >>"$token_dir/setup.log" 2>&1 ||
    { cat "$token_dir/setup.log"; fail "no key can be generated in the token $1"; }
  pkcs11-tool --module "$softhsm_module" --token-label "$1" --read-object --type pubkey --id "$3" \
    -o "$token_dir/$2.pub.der" >>"$token_dir/setup.log" 2>&1 || fail "the public key of $2 cannot be read"
  "$openssl" pkey -pubin -inform DER -in "$token_dir/$2.pub.der" -out "$token_dir/$2.pub.pem"
}

put_token_cert() {
  "$openssl" x509 -in "$4" -outform DER -out "$token_dir/$2.cert.der"
  KORVA_TEST_PIN=$token_pin pkcs11-tool --module "$softhsm_module" --token-label "$1" --login --pin env:KORVA_TEST_PIN \
    --write-object "$token_dir/$2.cert.der" --type cert --label "$2" --id "$3" >>"$token_dir/setup.log" 2>&1 ||
    { cat "$token_dir/setup.log"; fail "the certificate cannot be put into the token $1"; }
}
