#!/usr/bin/env bash
# Makes a throw-away test CA, a server certificate for localhost / 127.0.0.1 and
# a client certificate (RSA 2048, SHA-256) in the directory given, which is made
# when missing. Keys never leave that directory; the tests make it fresh in a
# temporary place.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"

# Quiet unless it fails.
ossl() {
    local out
    if ! out=$(openssl "$@" 2>&1); then
        echo "$out" >&2
        return 1
    fi
}

ossl req -x509 -newkey rsa:2048 -sha256 -nodes -days 2 \
    -keyout ca.key -out ca.crt -subj "/CN=Gate Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

ossl req -newkey rsa:2048 -sha256 -nodes -keyout server.key -out server.csr -subj "/CN=localhost"
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >server.ext
ossl x509 -req -sha256 -days 2 -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial \
    -extfile server.ext -out server.crt

ossl req -newkey rsa:2048 -sha256 -nodes -keyout client.key -out client.csr -subj "/CN=gate-terminal"
printf 'extendedKeyUsage=clientAuth\n' >client.ext
ossl x509 -req -sha256 -days 2 -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial \
    -extfile client.ext -out client.crt
