#!/usr/bin/env bash
# Signs an executable in place with Authenticode (SHA-256), and has the
# signature time-stamped when a time-stamping authority is named:
#   sign.sh [--timeout SECONDS] [--description TEXT] OSSLSIGNCODE CERTIFICATE.pfx FILE.exe [TIMESTAMP_URL]
#   sign.sh [--timeout SECONDS] [--description TEXT] --pkcs11-module MODULE (--pkcs11-cert CERT_URI | --cert CERT.pem)
#           OSSLSIGNCODE KEY_URI FILE.exe [TIMESTAMP_URL]
# The first signs with the certificate and private key of a PKCS#12 file; the
# second with a private key that stays in a token (a hardware module, a cloud
# key service or SoftHSM), named by the RFC 7512 URI KEY_URI and reached
# through the PKCS#11 library MODULE, and the certificate in the token
# (CERT_URI) or in a PEM file with its chain.
# TEXT is the signature's program name ("KorvaLendo Setup" unless given),
# which Windows shows when it asks whether the file may run.
# TIMESTAMP_URL is an RFC 3161 time-stamping authority; a signature with its
# time stamp stays valid after the certificate has expired. A failed signing
# or time stamp removes FILE.exe.
# osslsigncode waits without limit for an authority that takes the connection
# and never answers: it is ended after SECONDS (60 unless given), which fails
# the signing like any other failure.
# The certificate's password, or the token's PIN, is read from the environment
# variable KORVALENDO_SIGN_PASSWORD and handed to osslsigncode through a pipe,
# so it shows on no command line and in no file; nothing here prints it.
set -euo pipefail
usage="usage: sign.sh [--timeout SECONDS] [--description TEXT] [--pkcs11-module MODULE (--pkcs11-cert CERT_URI | --cert CERT.pem)] OSSLSIGNCODE CERTIFICATE.pfx|KEY_URI FILE.exe [TIMESTAMP_URL]"
limit=60 module= cert_uri= cert_file= description="KorvaLendo Setup"
while [ $# -ge 2 ]; do
  case $1 in
    --timeout) limit=$2 ;;
    --description) description=$2 ;;
    --pkcs11-module) module=$2 ;;
    --pkcs11-cert) cert_uri=$2 ;;
    --cert) cert_file=$2 ;;
    *) break ;;
  esac
  shift 2
done
if [ $# -lt 3 ] || [ $# -gt 4 ] || ! [[ $limit =~ ^[1-9][0-9]*$ ]] ||
   { [ -n "$module" ] && [ -z "$cert_uri$cert_file" ]; } || { [ -z "$module" ] && [ -n "$cert_uri$cert_file" ]; } ||
   { [ -n "$cert_uri" ] && [ -n "$cert_file" ]; }; then
  echo "$usage" >&2
  exit 2
fi
osslsigncode=$1 key=$2 file=$3 timestamp_url=${4:-}
# What signs: the PKCS#12 file, or the key in its token with its certificate.
if [ -n "$module" ]; then
  signer=(-pkcs11module "$module" -key "$key")
  if [ -n "$cert_uri" ]; then signer+=(-pkcs11cert "$cert_uri"); else signer+=(-certs "$cert_file"); fi
else
  signer=(-pkcs12 "$key")
fi

if [ -z "${KORVALENDO_SIGN_PASSWORD+set}" ]; then
  echo "sign.sh: KORVALENDO_SIGN_PASSWORD is not set; it holds the password or PIN of $key" >&2
  rm -f "$file"
  exit 1
fi
password=$KORVALENDO_SIGN_PASSWORD
# osslsigncode and anything it starts do not need the password in their environment.
unset KORVALENDO_SIGN_PASSWORD

timestamp=()
what="signed"
if [ -n "$timestamp_url" ]; then
  timestamp=(-ts "$timestamp_url")
  what="signed and time-stamped by $timestamp_url"
fi

signed=$file.signed
rm -f "$signed"
trap 'rm -f "$signed"' EXIT
# printf is a shell builtin: the password reaches the pipe without a new program.
# In the foreground, an interrupt of the build still reaches osslsigncode.
status=0
timeout --foreground --kill-after=5 "$limit" "$osslsigncode" sign "${signer[@]}" -readpass /dev/fd/3 -h sha256 \
  -n "$description" "${timestamp[@]}" -in "$file" -out "$signed" >/dev/null \
  3< <(printf '%s' "$password") || status=$?
if [ "$status" -ne 0 ]; then
  # A failed signing or time stamp leaves no unsigned executable where the
  # signed one belongs.
  rm -f "$file"
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "sign.sh: osslsigncode did not finish within $limit seconds${timestamp_url:+ (no answer from the time-stamping authority $timestamp_url)}; $file was removed" >&2
  else
    echo "sign.sh: $file could not be $what and was removed" >&2
  fi
  exit 1
fi
chmod --reference="$file" "$signed"
mv -f "$signed" "$file"
echo "Signed $file${timestamp_url:+ (time-stamped by $timestamp_url)}"
