#!/bin/sh
# Test CA and server certificate for the loopback servers.
# usage: mkcerts.sh DIR  -> DIR/ca.crt ca.key server.crt server.key server-chain.crt (leaf + CA)
# The leaf names localhost, 127.0.0.1, 127.0.0.2, ::1 and imap.netease.test (a
# NetEase-looking name for the scripted IMAP peer). EC keys: generated in milliseconds.
set -eu
D=${1:?dir}; mkdir -p "$D"; cd "$D"
[ -s server-chain.crt ] && [ -s ca.crt ] && exit 0   # idempotent
openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -sha256 -days 3650 \
  -subj "/CN=Velmo Test CA" -keyout ca.key -out ca.crt \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -sha256 -subj "/CN=localhost" \
  -keyout server.key -out server.csr 2>/dev/null
cat > server.ext <<EOT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,DNS:imap.netease.test,IP:127.0.0.1,IP:127.0.0.2,IP:::1
EOT
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial \
  -days 3650 -sha256 -extfile server.ext -out server.crt 2>/dev/null
cat server.crt ca.crt > server-chain.crt
chmod 600 ca.key
chmod 644 server.key   # read by the unprivileged test processes (scripted peer)
rm -f server.csr server.ext ca.srl
