#!/usr/bin/env bash
# Signs an update package for publication: writes FILE.sig, the Ed25519 signature (64 raw bytes)
# over the file's SHA-256 digest, which Quorvia checks before it installs anything.
#   scripts/sign-package.sh RELEASE_KEY.pem FILE
set -euo pipefail
[ $# -eq 2 ] || { echo "Aufruf: $0 RELEASE_KEY.pem DATEI" >&2; exit 2; }
key=$1 file=$2
digest=$(mktemp)
trap 'rm -f "$digest"' EXIT
openssl dgst -sha256 -binary "$file" >"$digest"
openssl pkeyutl -sign -inkey "$key" -rawin -in "$digest" -out "$file.sig"
echo "$file.sig"
