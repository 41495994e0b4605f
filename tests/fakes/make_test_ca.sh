#!/bin/sh
# Makes a throw-away certificate authority and a server certificate for
# 127.0.0.1 signed by it, for tests of the TLS transport only.
#   make_test_ca.sh DIR   → DIR/ca.pem, DIR/server.pem, DIR/server.key
#                           and DIR/other-ca.pem (an authority that signed nothing)
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $key -keyout ca.key -out ca.pem -days 2 -subj "/CN=nupi throw-away test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -x509 $key -keyout other-ca.key -out other-ca.pem -days 2 -subj "/CN=nupi unrelated CA" \
  -addext "basicConstraints=critical,CA:TRUE" 2>/dev/null
openssl req $key -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
  -extfile server.ext 2>/dev/null
