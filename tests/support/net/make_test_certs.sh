#!/bin/sh
# Certificates for the TLS tests, made fresh in the folder given as $1:
#   ca.crt/ca.key            a test authority
#   leaf.crt/leaf.key        "localhost" (and 127.0.0.1) signed by it
#   other.crt/other.key      "other.test" signed by it (a second server name)
#   self.crt/self.key        a self-signed "localhost"
#   expired.crt, future.crt  "localhost" from the authority, past and not yet valid (key leaf.key)
#   wrongname.crt            "wrong.test" from the authority (key leaf.key)
#   foreign.key              a key that belongs to none of them
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
key ca.key
openssl req -x509 -new -key ca.key -subj "/CN=plim test CA" -days 30 -out ca.crt \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
key leaf.key
key other.key
key foreign.key
cat > ca.cnf <<CNF
[ca]
default_ca = test
[test]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[any]
commonName = supplied
CNF
: > index.txt
echo 1000 > serial
# sign NAME KEY CN SAN [ca options...]
sign() {
  name=$1 k=$2 cn=$3 san=$4
  shift 4
  openssl req -new -key "$k" -subj "/CN=$cn" -addext "subjectAltName=$san" -out "$name.csr" 2>/dev/null
  openssl ca -batch -config ca.cnf -cert ca.crt -keyfile ca.key -in "$name.csr" -out "$name.crt" -notext "$@" 2>/dev/null
}
sign leaf leaf.key localhost "DNS:localhost,IP:127.0.0.1" -days 30
sign other other.key other.test "DNS:other.test" -days 30
sign expired leaf.key localhost "DNS:localhost" -startdate 20200101000000Z -enddate 20200102000000Z
sign future leaf.key localhost "DNS:localhost" -startdate 20991201000000Z -enddate 20991231000000Z
sign wrongname leaf.key wrong.test "DNS:wrong.test" -days 30
key self.key
openssl req -x509 -new -key self.key -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost" -days 30 \
  -out self.crt 2>/dev/null
echo ok
