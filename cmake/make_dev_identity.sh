#!/bin/sh
# Generates a development TLS identity: root CA -> intermediate CA -> server
# certificate for "localhost" (ECDSA P-256, as each user's own identity, DNS
# name only), plus a certificate for the vendor fixture server issued by the
# same intermediate.
# Usage: make_dev_identity.sh OUTPUT_DIR
set -eu
out=$1
mkdir -p "$out"
cd "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cat >"$tmp/inter.ext" <<'X'
basicConstraints=critical,CA:TRUE,pathlen:0
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
X
cat >"$tmp/server.ext" <<'X'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
X
cat >"$tmp/vendor.ext" <<'X'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
X

openssl genrsa -traditional -out "$tmp/root.key" 2048 2>/dev/null
openssl req -new -x509 -key "$tmp/root.key" -subj "/CN=Launcher Development Root CA" \
  -days 3650 -sha256 -out "$tmp/root.crt" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

issue() { # key name subject extfile issuer-cert issuer-key days
  # key: RSA bits, or p256 for an ECDSA P-256 key
  if [ "$1" = p256 ]; then
    openssl ecparam -name prime256v1 -genkey -noout -out "$tmp/$2.key"
  else
    openssl genrsa -traditional -out "$tmp/$2.key" "$1" 2>/dev/null
  fi
  openssl req -new -key "$tmp/$2.key" -subj "$3" -out "$tmp/$2.csr"
  openssl x509 -req -in "$tmp/$2.csr" -CA "$5" -CAkey "$6" -CAcreateserial \
    -days "$7" -sha256 -extfile "$4" -out "$tmp/$2.crt" 2>/dev/null
}
issue 2048 inter "/CN=Launcher Development Intermediate CA" "$tmp/inter.ext" \
  "$tmp/root.crt" "$tmp/root.key" 3650
issue p256 server "/CN=localhost" "$tmp/server.ext" "$tmp/inter.crt" "$tmp/inter.key" 397
issue 2048 vendor "/CN=localhost" "$tmp/vendor.ext" "$tmp/inter.crt" "$tmp/inter.key" 397

# The identity: key, server certificate, then its issuers; no newline at the end.
cat "$tmp/server.key" "$tmp/server.crt" "$tmp/inter.crt" "$tmp/root.crt" |
  awk 'NR>1{print prev} {prev=$0} END{printf "%s", prev}' >identity.pem
cat "$tmp/vendor.key" "$tmp/vendor.crt" "$tmp/inter.crt" >vendor.pem
cp "$tmp/root.crt" root-ca.pem
