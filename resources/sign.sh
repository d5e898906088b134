#!/usr/bin/env bash
# Signs an executable in place with Authenticode (SHA-256):
#   sign.sh OSSLSIGNCODE CERTIFICATE.pfx FILE.exe
# The certificate's password is read from the environment variable
# KORVALENDO_SIGN_PASSWORD and handed to osslsigncode through a pipe, so it
# shows on no command line and in no file; nothing here prints it.
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: sign.sh OSSLSIGNCODE CERTIFICATE.pfx FILE.exe" >&2
  exit 2
fi
osslsigncode=$1 pfx=$2 file=$3

if [ -z "${KORVALENDO_SIGN_PASSWORD+set}" ]; then
  echo "sign.sh: KORVALENDO_SIGN_PASSWORD is not set; it holds the password of $pfx" >&2
  rm -f "$file"
  exit 1
fi
password=$KORVALENDO_SIGN_PASSWORD
# osslsigncode and anything it starts do not need the password in their environment.
unset KORVALENDO_SIGN_PASSWORD

signed=$file.signed
rm -f "$signed"
trap 'rm -f "$signed"' EXIT
# printf is a shell builtin: the password reaches the pipe without a new program.
if ! "$osslsigncode" sign -pkcs12 "$pfx" -readpass /dev/fd/3 -h sha256 \
      -n "KorvaLendo Setup" -in "$file" -out "$signed" >/dev/null \
      3< <(printf '%s' "$password"); then
  # A failed signing leaves no unsigned executable where the signed one belongs.
  rm -f "$file"
  echo "sign.sh: $file could not be signed and was removed" >&2
  exit 1
fi
chmod --reference="$file" "$signed"
mv -f "$signed" "$file"
echo "Signed $file"
