#!/bin/sh
# Makes a throw-away certificate authority and server certificates signed by
# it, for tests of the TLS transport only.
#   make_test_ca.sh DIR   → DIR/ca.pem, DIR/server.pem, DIR/server.key (for 127.0.0.1),
#                           DIR/localhost.pem, DIR/localhost.key (for the name localhost),
#                           DIR/elsewhere.pem, DIR/elsewhere.key (trusted, but for the
#                           name elsewhere.test and the address 127.0.0.2 only),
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
# server NAME CN SAN: NAME.pem and NAME.key for the subject alternative names SAN.
server() {
  openssl req $key -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 2 \
    -extfile "$1.ext" 2>/dev/null
}
server server 127.0.0.1 IP:127.0.0.1
server localhost localhost DNS:localhost
# The common name too is another host's, so that no fallback to it passes.
server elsewhere elsewhere.test DNS:elsewhere.test,IP:127.0.0.2
