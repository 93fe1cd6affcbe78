#!/usr/bin/env bash
# Test certificates for the TLS tests, made with openssl in DIR:
#   ca.pem, ca.key        a test CA (not in any trust store)
#   valid.pem/.key        signed by the CA for DNS:localhost and IP:127.0.0.1
#   wronghost.pem/.key    signed by the CA for DNS:mail.example.net only
#   expired.pem/.key      signed by the CA for localhost/127.0.0.1, valid in January 2020
#   selfsigned.pem/.key   self-signed for localhost/127.0.0.1
#   wildcard.pem/.key     signed by the CA for DNS:*.zem.test
#   cadir/                the CA as a hashed directory
# Usage: make-test-certs.sh DIR   (an existing set in DIR is kept)
set -euo pipefail
DIR=${1:?usage: make-test-certs.sh DIR}
mkdir -p "$DIR"
cd "$DIR"
command -v openssl >/dev/null || { echo "make-test-certs: openssl is missing" >&2; exit 1; }
# tests running side by side make the set once
exec 9>"$DIR/.lock"
flock -w 60 9
# a set that is complete and valid for another day is kept
if [ -f cadir/ca.pem ] && openssl x509 -checkend 86400 -noout -in ca.pem >/dev/null 2>&1 &&
    openssl x509 -checkend 86400 -noout -in wildcard.pem >/dev/null 2>&1; then
    exit 0
fi
rm -rf cadir

rm -rf db && mkdir -p db/new && : >db/index.txt && echo 1000 >db/serial
cat >ca.cnf <<CNF
[ca]
default_ca = test_ca
[test_ca]
dir = $DIR/db
database = \$dir/index.txt
new_certs_dir = \$dir/new
serial = \$dir/serial
certificate = $DIR/ca.pem
private_key = $DIR/ca.key
default_md = sha256
default_days = 30
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = \$ENV::ZEM_SAN
CNF

quiet() { "$@" >/dev/null 2>&1 || { echo "make-test-certs: failed: $*" >&2; "$@"; exit 1; }; }

quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj "/CN=zem test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

# signed NAME SAN [openssl ca options...]
signed() {
    local name=$1 san=$2
    shift 2
    quiet openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$name"
    ZEM_SAN=$san quiet openssl ca -batch -notext -config ca.cnf -extensions server -in "$name.csr" -out "$name.pem" "$@"
    rm -f "$name.csr"
}
signed valid "DNS:localhost,IP:127.0.0.1"
signed wronghost "DNS:mail.example.net"
signed expired "DNS:localhost,IP:127.0.0.1" -startdate 20200101000000Z -enddate 20200201000000Z
signed wildcard "DNS:*.zem.test"
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout selfsigned.key -out selfsigned.pem -days 30 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"
mkdir -p cadir
cp ca.pem cadir/ca.pem
ln -sf ca.pem "cadir/$(openssl x509 -hash -noout -in ca.pem).0"
chmod 644 ./*.pem
chmod 600 ./*.key
