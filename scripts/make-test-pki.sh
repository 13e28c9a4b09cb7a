#!/usr/bin/env bash
# Makes the test key material in the given folder: a minisign key pair without a password, a test
# CA and a server certificate for localhost names, and a CA bundle = system bundle + test CA.
set -euo pipefail
dir=${1:?folder}
mkdir -p "$dir"
cd "$dir"
rm -f release.pub release.key
minisign -G -W -p release.pub -s release.key >/dev/null
base64 -w0 release.pub > release.pub.b64

openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Casewarden Test CA" \
  -keyout ca.key -out ca.pem -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=casewarden.localhost" -keyout server.key -out server.csr 2>/dev/null
cat > server.ext <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,DNS:casewarden.localhost,DNS:second.localhost,DNS:third.localhost,IP:127.0.0.1
EXT
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -out server.pem \
  -extfile server.ext 2>/dev/null
cat /etc/ssl/certs/ca-certificates.crt ca.pem > bundle.pem
touch ready
