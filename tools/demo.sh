#!/usr/bin/env bash
# Shows the main job end to end on a throwaway SoftHSM2 token: installs what
# is missing, builds the library and pexlor-host, then has the library make a
# key pair and a token-signed certificate request, lets a throwaway CA issue
# the certificate, imports it, and shows the other exports at work.
#
#   PEXLOR_DEMO_BUILD   build folder (default build/demo)
#   SOFTHSM2_MODULE     SoftHSM2 PKCS#11 module (found on its own on Debian)
#   PEXLOR_DEMO_KEEP=1  keep the temporary folder with token, keys and certificates
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${PEXLOR_DEMO_BUILD:-$ROOT/build/demo}"
JOBS="$(nproc 2>/dev/null || echo 4)"
PIN=1234
SO_PIN=5678
ALIAS=demo-key

step() { printf '\n==> %s\n' "$*"; }
say() { printf '    %s\n' "$*"; }
# Indents text, also a last line without a line feed (the host writes results as they are).
indent() { awk '{ print "    " $0 }'; }
die() { echo "demo: $*" >&2; exit 1; }

status_name() {
  case "$1" in
    1) echo "success" ;;
    9001) echo "the PKCS#11 module could not be loaded" ;;
    9002) echo "the module's C_Initialize failed" ;;
    9003) echo "no session could be opened on a token" ;;
    9004) echo "no token present" ;;
    9006) echo "the login failed" ;;
    74) echo "the certificate could not be read" ;;
    88) echo "the certificate object could not be created" ;;
    *) echo "status word $1" ;;
  esac
}

# Runs pexlor-host and picks the status word out of its report line.
host_status=""
run_host() {
  local report
  report="$(mktemp)"
  set +e
  "$HOST" "$@" 2>"$report"
  set -e
  host_status="$(sed -n 's/^[A-Za-z]* status: \(-\{0,1\}[0-9]*\)$/\1/p' "$report" | tail -n 1)"
  grep -v ' status: ' "$report" | indent >&2 || true
  rm -f "$report"
}

step "Installing what is missing (tools/install-deps.sh demo)"
"$ROOT/tools/install-deps.sh" demo || die "install the packages above, then run the demo again"
say "build tools, OpenSSL, libcurl, SoftHSM2 and pkcs11-tool are present"

step "Building the library and the host program in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEXLOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target PexlorToken pexlor-host >/dev/null
HOST="$BUILD/src/pexlor-host"
LIBRARY="$BUILD/src/libPexlorToken.so"
[ -x "$HOST" ] && [ -f "$LIBRARY" ] || die "the build did not produce $HOST and $LIBRARY"
say "library: $LIBRARY"
say "host:    $HOST (loads the library by path and calls one export per command)"

MODULE="${SOFTHSM2_MODULE:-}"
if [ -z "$MODULE" ]; then
  for candidate in /usr/lib/softhsm/libsofthsm2.so /usr/lib/*/softhsm/libsofthsm2.so; do
    if [ -f "$candidate" ]; then MODULE="$candidate"; break; fi
  done
fi
[ -n "$MODULE" ] && [ -f "$MODULE" ] || die "SoftHSM2's module not found; set SOFTHSM2_MODULE"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/pexlor-demo.XXXXXX")"
if [ "${PEXLOR_DEMO_KEEP:-0}" = 1 ]; then
  trap 'echo; echo "kept: $WORK"' EXIT
else
  trap 'rm -rf "$WORK"' EXIT
fi

step "Making a throwaway SoftHSM2 token in $WORK"
mkdir -p "$WORK/tokens"
cat >"$WORK/softhsm2.conf" <<EOF
directories.tokendir = $WORK/tokens
objectstore.backend = file
log.level = ERROR
EOF
export SOFTHSM2_CONF="$WORK/softhsm2.conf"
softhsm2-util --init-token --free --label "pexlor demo" --pin "$PIN" --so-pin "$SO_PIN" >/dev/null
say "token \"pexlor demo\", user PIN $PIN, module $MODULE"
say "SOFTHSM2_CONF points at the temporary folder; /etc/softhsm is not touched"

step "generateCSR: key pair on the token and a certificate request the token signs"
run_host --out "$WORK/request.pem" generate-csr --module "$MODULE" --pin "$PIN" --alias "$ALIAS" \
  --cn "Demo User" --org "Example Org" --org-unit "Demo Unit" --country DE --state Berlin \
  --email demo.user@example.org
say "(the line with the local time above is the library's own, printed once per token request)"
say "generateCSR returned status $host_status ($(status_name "$host_status"))"
[ "$host_status" = 1 ] || die "generateCSR did not produce a request"
say "the request (PEM) as the library returned it:"
indent <"$WORK/request.pem"

step "Checking the request with openssl req -verify"
openssl req -in "$WORK/request.pem" -verify -noout -subject 2>&1 | indent
say "the signature the token made matches the public key in the request"

step "A throwaway CA issues the certificate"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/ca.key" -subj "/CN=Pexlor Demo CA" \
  -days 1 -out "$WORK/ca.pem" 2>/dev/null
openssl x509 -req -in "$WORK/request.pem" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial \
  -days 1 -out "$WORK/certificate.pem" 2>/dev/null
openssl x509 -in "$WORK/certificate.pem" -noout -subject -issuer -serial | indent

step "importCert: storing the certificate on the token under the key's id"
run_host import-cert --module "$MODULE" --pin "$PIN" --alias "$ALIAS" --cert "$WORK/certificate.pem"
say "importCert returned status $host_status ($(status_name "$host_status"))"
say "(the import runs on each initialised token the module lists and returns the status of the last"
say " one; SoftHSM2's spare, uninitialised token is passed over, so this is the demo token's own:"
say " 74 for a certificate it cannot read, 9006 for a wrong PIN; pkcs11-tool below shows the object)"
[ "$host_status" = 1 ] || die "importCert did not store the certificate"

step "The token's objects, listed by pkcs11-tool"
objects="$(pkcs11-tool --module "$MODULE" --login --pin "$PIN" --list-objects 2>/dev/null)"
indent <<<"$objects"
alias_hex="$(printf '%s' "$ALIAS" | od -An -tx1 | tr -d ' \n')"
if grep -A4 '^Certificate Object' <<<"$objects" | grep -q "ID: *$alias_hex"; then
  say "the certificate sits on the token with ID $alias_hex (\"$ALIAS\"), beside the key pair and"
  say "the key-information data object labelled with the SHA-256 of the key's modulus"
else
  die "no certificate object with ID $alias_hex on the token"
fi

step "getTokenSerialDetails: serial number and manufacturer of the token"
run_host --out "$WORK/serial-details.txt" serial-details --module "$MODULE"
indent <"$WORK/serial-details.txt"
say "returned status $host_status ($(status_name "$host_status")); the text is the serial number, \"\$@\""
say "and the manufacturer id of the last token listed: SoftHSM2's spare, uninitialised token has a"
say "blank serial number"
say "without a module the answer is the device identifier, \"\$@\" and \"Windows\":"
run_host --out "$WORK/serial-details.txt" serial-details
indent <"$WORK/serial-details.txt"

step "genCSR: a request signed in software with a PEM private key"
openssl genrsa -out "$WORK/software.key" 2048 2>/dev/null
run_host --out "$WORK/software-request.pem" gen-csr --key "$WORK/software.key" --alias software \
  --cn "Software User" --org "Example Org" --country DE
indent <"$WORK/software-request.pem"
openssl req -in "$WORK/software-request.pem" -verify -noout -subject 2>&1 | indent

step "getHardDriveNumber: the device identifier"
run_host --out "$WORK/device-id.txt" hard-drive-number
indent <"$WORK/device-id.txt"
say "as unsigned decimal text: on Linux the file-system id (statvfs's f_fsid, folded to 32 bits) of"
say "/home, which stands for the common documents folder (of / where there is no /home); the Windows"
say "DLL gives the serial number of the volume that holds the common documents folder"

step "Done"
say "every object above lived in $WORK and is removed now (PEXLOR_DEMO_KEEP=1 keeps it)"
