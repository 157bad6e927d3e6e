#!/bin/bash
# usage: make_certs.sh DIR
# Makes a test CA, a server certificate signed by it (valid for 127.0.0.1, ::1, localhost and this
# host's name) and a second, unrelated CA for the "wrong CA" cases. EC keys keep this fast.
set -euo pipefail
D="$1"; mkdir -p "$D"; cd "$D"
HOST=$(hostname 2>/dev/null || echo localhost)
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
key ca.key
openssl req -x509 -new -key ca.key -days 30 -subj "/CN=Quorvia Test CA" -out ca.crt 2>/dev/null
key other-ca.key
openssl req -x509 -new -key other-ca.key -days 30 -subj "/CN=Quorvia Other CA" -out other-ca.crt 2>/dev/null
key server.key
openssl req -new -key server.key -subj "/CN=localhost" -out server.csr 2>/dev/null
printf "subjectAltName=DNS:localhost,DNS:%s,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n" "$HOST" > server.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 -extfile server.ext \
    -out server.crt 2>/dev/null
rm -f server.csr server.ext ca.srl other-ca.key
chmod 600 ca.key server.key
