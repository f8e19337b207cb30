#!/usr/bin/env bash
# The Windows stage of the test command. Cross-builds PexlorToken.dll and
# checks its binary (tools/build-windows.sh), runs the Wine smoke test, then
# builds the Windows test programs (the soft-token test module, its check,
# the flow host, pexlor-host.exe and a service-test DLL whose pdr posts to a
# local server) and runs them under Wine in a fresh prefix:
#   - softtoken-check.exe: the soft token's own PKCS#11 answers;
#   - flow-host.exe: the token flows through the exports by ordinal, with
#     the request judged and a certificate issued to it here by openssl;
#   - pexlor-host.exe: every subcommand, one process each;
#   - pdr against tests/api/web_test_server.py over HTTPS with a CA made here.
# Prints every case; exits non-zero on the first build failure or after all
# cases when any check failed.
#   tests/windows/run-wine-flows.sh
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export PEXLOR_WINDOWS_BUILD="${PEXLOR_WINDOWS_BUILD:-$ROOT/build/windows}"
BUILD="$PEXLOR_WINDOWS_BUILD"
TESTS_BUILD="$ROOT/build/windows-tests"
SERVICE_BUILD="$ROOT/build/windows-servicetest"
TOOLCHAIN="$ROOT/cmake/mingw-i686.cmake"
JOBS="$(nproc 2>/dev/null || echo 4)"
# The fixed endpoints of the service-test DLLs; their seam connects both to
# the port the test server took, named in PEXLOR_TEST_SERVICE_PORT.
DEFAULT_HOST=127.0.0.1:55836
ALTERNATE_HOST=localhost:55837
WINE_TIMEOUT=180

log() { echo "==> $*"; }
die() { echo "run-wine-flows: $*" >&2; exit 1; }

failures=0
pass() { echo "ok:   $*"; }
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_equal() {
  local got="$1" want="$2" what="$3"
  if [ "$got" = "$want" ]; then pass "$what"; else fail "$what: got '$got', expected '$want'"; fi
}
expect_file_equal() {
  if cmp -s "$1" "$2"; then pass "$3"; else fail "$3: $1 and $2 differ"; fi
}
expect_true() {
  local what="$1"; shift
  if "$@" >/dev/null 2>&1; then pass "$what"; else fail "$what (failed: $*)"; fi
}

cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"
}

# --- builds ---------------------------------------------------------------

"$ROOT/tools/build-windows.sh"
"$ROOT/tests/windows/wine-smoke.sh" "$BUILD"

OPENSSL_PREFIX="$(cache_value OPENSSL_ROOT_DIR)"
CURL_INCLUDE="$(cache_value CURL_INCLUDE_DIR)"
CURL_LIBRARY="$(cache_value CURL_LIBRARY)"
FIND_ROOT="$(cache_value CMAKE_FIND_ROOT_PATH)"
[ -d "$OPENSSL_PREFIX" ] && [ -f "$CURL_LIBRARY" ] || die "no OpenSSL or libcurl build named in $BUILD/CMakeCache.txt"
GTP_VALUE="$(cache_value PEXLOR_GTP_VALUE | tr 'A-F' 'a-f')"

log "pexlor-host.exe"
cmake --build "$BUILD" -j "$JOBS" --target pexlor-host >/dev/null

log "Windows test programs in $TESTS_BUILD"
cmake -S "$ROOT/tests/windows" -B "$TESTS_BUILD" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_FIND_ROOT_PATH="$OPENSSL_PREFIX" -DOPENSSL_ROOT_DIR="$OPENSSL_PREFIX" >/dev/null
cmake --build "$TESTS_BUILD" -j "$JOBS" >/dev/null

# The service-test DLLs post to the local test server, built with the seam
# that sends their fixed URLs to the server's port. The first trusts only
# the CA file at a fixed Windows path under its build folder (Wine's drive Z:
# is the Linux root; the CA is remade there at every run); the second has the
# production trust settings, no CA file, and so trusts the Windows root store.
SERVICE_CA_DIR="$SERVICE_BUILD/servicetest-ca"
SERVICE_CA_WINDOWS="Z:$SERVICE_CA_DIR/ca.pem"
NATIVE_CA_BUILD="$ROOT/build/windows-nativeca"
build_service_dll() { # build folder, CA file
  log "service-test PexlorToken.dll in $1"
  PKG_CONFIG_LIBDIR="" PKG_CONFIG_PATH="" \
    cmake -S "$ROOT" -B "$1" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
      -DPEXLOR_BUILD_TESTS=OFF -DCMAKE_FIND_ROOT_PATH="$FIND_ROOT" \
      -DOPENSSL_ROOT_DIR="$OPENSSL_PREFIX" -DOPENSSL_USE_STATIC_LIBS=ON \
      -DCURL_INCLUDE_DIR="$CURL_INCLUDE" -DCURL_LIBRARY="$CURL_LIBRARY" \
      -DPEXLOR_WINDOWS_SERVICE_TEST=ON \
      -DPEXLOR_DEFAULT_SERVICE_HOST:STRING="$DEFAULT_HOST" \
      -DPEXLOR_ALTERNATE_SERVICE_HOST:STRING="${ALTERNATE_HOST%:*}" \
      -DPEXLOR_SERVICE_CA_FILE:STRING="$2" >/dev/null
  cmake --build "$1" -j "$JOBS" --target PexlorToken pexlor-host >/dev/null
}
build_service_dll "$SERVICE_BUILD" "$SERVICE_CA_WINDOWS"
build_service_dll "$NATIVE_CA_BUILD" ""

# --- the Wine prefix --------------------------------------------------------

export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=d" LC_ALL=C.UTF-8
WINEPREFIX="$(mktemp -d /tmp/pexlor-wine-prefix.XXXXXX)"
WORK="$(mktemp -d /tmp/pexlor-wine-work.XXXXXX)"
WORK_WINDOWS="Z:${WORK//\//\\}"
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX" "$WORK"
}
trap cleanup EXIT

log "fresh Wine prefix $WINEPREFIX"
wineboot -i >/dev/null 2>&1
HOST_DIR="$WINEPREFIX/drive_c/pexlor"
SERVICE_DIR="$WINEPREFIX/drive_c/pexlor-service"
NATIVE_CA_DIR="$WINEPREFIX/drive_c/pexlor-nativeca"
# A host folder without eTPKCS11.dll, for the DLL planted in the current directory.
BARE_DIR="$WINEPREFIX/drive_c/pexlor-bare"
# "modul" and e-acute: Wine shows this UTF-8 file name to Windows as U+00E9,
# the byte 0xE9 in the ANSI code page 1252.
HIGH_BYTE_FOLDER="pexlor\\modul$(printf '\xc3\xa9')"
HIGH_BYTE_DIR="$HOST_DIR/modul$(printf '\xc3\xa9')"
mkdir -p "$HOST_DIR" "$SERVICE_DIR" "$NATIVE_CA_DIR" "$BARE_DIR" "$HIGH_BYTE_DIR"
cp "$BUILD/src/PexlorToken.dll" "$BUILD/src/pexlor-host.exe" "$TESTS_BUILD/flow-host.exe" \
  "$TESTS_BUILD/softtoken-check.exe" "$TESTS_BUILD/pexlor-softtoken.dll" "$TESTS_BUILD/add-root-ca.exe" "$HOST_DIR/"
cp "$TESTS_BUILD/pexlor-softtoken.dll" "$BUILD/src/PexlorToken.dll" "$BUILD/src/pexlor-host.exe" "$HIGH_BYTE_DIR/"
# The module an empty module path loads, found in the host's folder.
cp "$TESTS_BUILD/pexlor-softtoken.dll" "$HOST_DIR/eTPKCS11.dll"
cp "$SERVICE_BUILD/src/PexlorToken.dll" "$SERVICE_BUILD/src/pexlor-host.exe" "$SERVICE_DIR/"
cp "$NATIVE_CA_BUILD/src/PexlorToken.dll" "$NATIVE_CA_BUILD/src/pexlor-host.exe" "$NATIVE_CA_DIR/"
cp "$BUILD/src/PexlorToken.dll" "$BUILD/src/pexlor-host.exe" "$BARE_DIR/"
MODULE='C:\pexlor\pexlor-softtoken.dll'

# The volume serial number that Wine's "vol" shows for a drive, as decimal.
volume_serial() {
  local shown hex
  shown="$(wine cmd /c vol "$1:" 2>/dev/null | tr -d '\r')"
  hex="$(sed -n 's/.*Serial Number is \([0-9A-Fa-f]\{4\}\)-\([0-9A-Fa-f]\{4\}\).*/\1\2/p' <<<"$shown")"
  [ -n "$hex" ] || die "no serial number in 'vol $1:': $shown"
  printf '%u' "0x$hex"
}

# openssl on the Linux side: a throwaway CA and what it issues.
make_ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 2 -subj "/CN=$2" 2>/dev/null
}
issue() { # request, CA, certificate, [extension file]
  openssl x509 -req -in "$1" -CA "$2.pem" -CAkey "$2.key" -set_serial "0x$(openssl rand -hex 8)" -days 1 \
    ${4:+-extfile "$4"} -out "$3" 2>/dev/null
}

# --- the soft token's own answers ---------------------------------------------

log "case group: the soft token behind the test module (softtoken-check.exe)"
check_status=0
timeout "$WINE_TIMEOUT" wine 'C:\pexlor\softtoken-check.exe' "$MODULE" >"$WORK/check.out" 2>&1 || check_status=$?
tr -d '\r' <"$WORK/check.out" | sed 's/^/      softtoken-check: /'
expect_equal "$check_status" 0 "softtoken-check exited 0"

# --- the flows through the exports -------------------------------------------

log "case group: token flows in one process (flow-host.exe)"
make_ca "$WORK/ca" "Pexlor Wine Test CA"
flow_status=0
timeout "$WINE_TIMEOUT" wine 'C:\pexlor\flow-host.exe' 'C:\pexlor\PexlorToken.dll' 'C:\pexlor' "$WORK_WINDOWS" \
  >"$WORK/flow.out" 2>&1 &
flow_pid=$!
for _ in $(seq 1 600); do
  [ -f "$WORK/csr.pem" ] || ! kill -0 "$flow_pid" 2>/dev/null && break
  sleep 0.2
done
if [ -f "$WORK/csr.pem" ]; then
  # The host writes the file beside it and renames it: it is whole by now.
  # A request that does not verify gets a text that is no certificate, so
  # the host goes on at once (and its import checks fail).
  if ! { openssl req -in "$WORK/csr.pem" -noout -verify >/dev/null 2>&1 &&
    issue "$WORK/csr.pem" "$WORK/ca" "$WORK/cert.tmp"; }; then
    echo "no certificate" >"$WORK/cert.tmp"
  fi
  mv "$WORK/cert.tmp" "$WORK/cert.pem"
fi
wait "$flow_pid" || flow_status=$?
tr -d '\r' <"$WORK/flow.out" >"$WORK/flow.txt"
sed 's/^/      flow-host: /' "$WORK/flow.txt"
flow_value() { sed -n "s/^$1=//p" "$WORK/flow.txt" | head -n 1; }

echo "case: flow-host results"
expect_equal "$flow_status" 0 "flow-host exited 0"
expect_equal "$(grep -c '^FAIL' "$WORK/flow.txt" || true)" 0 "flow-host found no fault"
expect_equal "$(flow_value failures)" 0 "flow-host ran to its end"

echo "case: the token request judged by openssl"
expect_true "openssl req -verify accepts the token-signed request" \
  openssl req -in "$WORK/csr.pem" -noout -verify
subject="$(openssl req -in "$WORK/csr.pem" -noout -subject -nameopt RFC2253 2>/dev/null)"
for part in "CN=Wine Host Example" "O=Example Org" "C=DE"; do
  [[ "$subject" == *"$part"* ]] && pass "subject has $part" || fail "subject '$subject' lacks $part"
done
request_modulus="$(openssl req -in "$WORK/csr.pem" -noout -modulus 2>/dev/null | sed 's/^Modulus=//')"
expect_equal "$(tr -d '\n' <"$WORK/token-modulus.hex" 2>/dev/null)" "$request_modulus" \
  "the request's key is the public key on the token"
modulus_digest="$(xxd -r -p <<<"$request_modulus" | openssl dgst -sha256 -r | cut -d' ' -f1)"
expect_equal "$(cat "$WORK/keyinfo-label.txt" 2>/dev/null)" "$modulus_digest" \
  "the key-information object is labelled with the modulus digest"
if openssl x509 -in "$WORK/cert.pem" -outform DER -out "$WORK/cert.der" 2>/dev/null; then
  expect_file_equal "$WORK/token-cert.der" "$WORK/cert.der" "the token holds the issued certificate, byte for byte"
else
  fail "no certificate was issued to the request"
fi

echo "case: the token-less serial details and the volume of the common documents folder"
documents="$(flow_value commonDocuments)"
drive="${documents:0:1}"
[ -n "$drive" ] || drive=C
serial="$(volume_serial "$drive")"
echo "      common documents folder $documents, volume serial $serial"
expect_equal "$(flow_value serialDetails.tokenless)" "$serial\$@Windows" "getTokenSerialDetails without a module"
token_serial_text="$(flow_value serialDetails.token)"
expect_equal "${#token_serial_text}" 50 "the token path's text is 50 bytes long"

# --- pexlor-host, one process per export ---------------------------------------

# Runs pexlor-host.exe from a folder under C:; sets host_status, host_out,
# host_err and host_result (the --out file, written when given as RESULT).
run_host() {
  local folder="$1"; shift
  local arguments=() argument
  rm -f "$WORK/result"
  for argument in "$@"; do
    [ "$argument" = RESULT ] && argument="$WORK_WINDOWS\\result"
    arguments+=("$argument")
  done
  host_status=0
  timeout "$WINE_TIMEOUT" wine "C:\\$folder\\pexlor-host.exe" "${arguments[@]}" \
    >"$WORK/host.out" 2>"$WORK/host.err" || host_status=$?
  host_out="$(tr -d '\r' <"$WORK/host.out")"
  host_err="$(tr -d '\r' <"$WORK/host.err")"
  host_result=""
  [ ! -f "$WORK/result" ] || host_result="$(cat "$WORK/result")"
}
host_case() { echo "case: pexlor-host $*"; }
SUBJECT=(--cn "Wine Host Program" --org "Example Org" --country DE --email host@example.org)

host_case test-fun
run_host pexlor test-fun
expect_equal "$host_status/$host_out" "0/1" "testFun returns 1"

host_case gtp
run_host pexlor gtp
expect_equal "$host_status/$host_out" "0/$GTP_VALUE" "gtp gives the configured bytes"

host_case hard-drive-number
run_host pexlor hard-drive-number
expect_equal "$host_status/$host_out" "0/$serial" "getHardDriveNumber is the volume serial"

host_case serial-details without a module
run_host pexlor --out RESULT serial-details
expect_equal "$host_status/$host_result" "0/$serial\$@Windows" "the token-less text"

host_case serial-details --module "$MODULE"
run_host pexlor --out RESULT serial-details --module "$MODULE"
expect_equal "$host_status/$host_err" "0/getTokenSerialDetails status: 1" "status 1"
expect_equal "$host_result" "$token_serial_text" "the soft token's serial and manufacturer"

host_case serial-details --module "C:\\$HIGH_BYTE_FOLDER\\pexlor-softtoken.dll"
run_host pexlor --out RESULT serial-details --module "C:\\$HIGH_BYTE_FOLDER\\pexlor-softtoken.dll"
expect_equal "$host_status/$host_err" "0/getTokenSerialDetails status: 1" "loaded through the ANSI code page"
expect_equal "$host_result" "$token_serial_text" "the soft token's serial and manufacturer"

host_case "--library C:\\$HIGH_BYTE_FOLDER\\PexlorToken.dll" test-fun
run_host pexlor --library "C:\\$HIGH_BYTE_FOLDER\\PexlorToken.dll" test-fun
expect_equal "$host_status/$host_out" "0/1" "the library path is taken in the ANSI code page"
host_case "from C:\\$HIGH_BYTE_FOLDER, with the library beside it" test-fun
run_host "$HIGH_BYTE_FOLDER" test-fun
expect_equal "$host_status/$host_out" "0/1" "the program's own folder is found"

host_case generate-csr
run_host pexlor --out RESULT generate-csr --module "$MODULE" --pin 1234 --alias host-key "${SUBJECT[@]}"
expect_equal "$host_status/$(grep -v '^Current local time' <<<"$host_err")" "0/generateCSR status: 1" "status 1"
printf '%s\n' "$host_result" >"$WORK/host-csr.pem"
expect_true "openssl req -verify accepts the request" openssl req -in "$WORK/host-csr.pem" -noout -verify
# pexlor-host sends the library's console line to standard error.
time_lines="$(grep -c '^Current local time and date: ' <<<"$host_err" || true)"
expect_equal "$time_lines/$host_out" "1/" "one local-time line, on standard error"
expect_true "the local-time line is in asctime form" \
  grep -Eqx 'Current local time and date: [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}' \
  <<<"$host_err"

host_case generate-csr with a wrong PIN
run_host pexlor generate-csr --module "$MODULE" --pin 0000 --alias host-key "${SUBJECT[@]}"
expect_equal "$host_status/$host_err" "1/generateCSR status: 9006" "status 9006 (login failed)"
expect_equal "$host_out" "" "csrBuffer still empty, as at load"

host_case import-cert of a certificate issued to that request
issue "$WORK/host-csr.pem" "$WORK/ca" "$WORK/host-cert.pem"
run_host pexlor import-cert --module "$MODULE" --pin 1234 --alias host-key --cert "$WORK_WINDOWS\\host-cert.pem"
expect_equal "$host_status/$host_err" "0/importCert status: 1" "status 1"

host_case import-cert with a wrong PIN
run_host pexlor import-cert --module "$MODULE" --pin 0000 --alias host-key --cert "$WORK_WINDOWS\\host-cert.pem"
expect_equal "$host_status/$host_err" "1/importCert status: 9006" "status 9006 (login failed)"

host_case gen-csr
openssl genrsa -out "$WORK/software.key" 2048 2>/dev/null
run_host pexlor --out RESULT gen-csr --key "$WORK_WINDOWS\\software.key" --alias sw-key "${SUBJECT[@]}"
expect_equal "$host_status/$host_err" "0/genCSR returned a request" "a request"
printf '%s\n' "$host_result" >"$WORK/software-csr.pem"
expect_true "openssl req -verify accepts the request" openssl req -in "$WORK/software-csr.pem" -noout -verify
expect_equal "$(openssl req -in "$WORK/software-csr.pem" -noout -pubkey 2>/dev/null)" \
  "$(openssl pkey -in "$WORK/software.key" -pubout 2>/dev/null)" "the request carries the given key"

host_case import-pfx
run_host pexlor import-pfx --module "$MODULE" --file a.pfx --file2 b.pfx
expect_equal "$host_status/$host_err" "0/importPFX status: 0" "result 0"
run_host pexlor import-pfx --module 'C:\pexlor\no-such-module.dll'
expect_equal "$host_status/$host_err" "0/importPFX status: 0" "result 0 without a module"

host_case generate-csr with a module that cannot be loaded
run_host pexlor --out RESULT generate-csr --module 'C:\pexlor\no-such-module.dll' --pin 1234 --alias k "${SUBJECT[@]}"
expect_equal "$host_status/$host_err" "1/generateCSR status: 9001" "status 9001"

host_case "generate-csr with an empty module path, from a folder without eTPKCS11.dll, in a current directory with one"
pushd "$HOST_DIR" >/dev/null
run_host pexlor-bare --out RESULT generate-csr --module "" --pin 1234 --alias planted "${SUBJECT[@]}"
popd >/dev/null
expect_equal "$host_status/$host_err" "1/generateCSR status: 9001" "the DLL in the current directory is not loaded"

# --- pdr over HTTPS ----------------------------------------------------------

log "case group: pdr against the local HTTPS test server"
rm -rf "$SERVICE_CA_DIR" && mkdir -p "$SERVICE_CA_DIR" "$WORK/server-state"
make_ca "$WORK/service-ca" "Pexlor Wine Service CA"
cp "$WORK/service-ca.pem" "$SERVICE_CA_DIR/ca.pem"
openssl req -newkey rsa:2048 -nodes -keyout "$WORK/server.key" -out "$WORK/server.csr" -subj /CN=localhost 2>/dev/null
echo "subjectAltName=DNS:localhost,IP:127.0.0.1" >"$WORK/server.ext"
issue "$WORK/server.csr" "$WORK/service-ca" "$WORK/server.pem" "$WORK/server.ext"
echo echo >"$WORK/server-state/scenario"
python3 "$ROOT/tests/api/web_test_server.py" --cert "$WORK/server.pem" --key "$WORK/server.key" \
  --state-dir "$WORK/server-state" --port 0 --port-file "$WORK/server-port" \
  </dev/null >"$WORK/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do
  [ -f "$WORK/server-port" ] || ! kill -0 "$server_pid" 2>/dev/null && break
  sleep 0.1
done
[ -f "$WORK/server-port" ] || die "the test server did not start: $(cat "$WORK/server.out")"
# Wine hands the environment on to the Windows programs.
export PEXLOR_TEST_SERVICE_PORT
PEXLOR_TEST_SERVICE_PORT="$(cat "$WORK/server-port")"

xml='<?xml version="1.0"?><kyc><id>wine</id></kyc>'
printf '%s' "$xml" >"$WORK/request.xml"
for selector in 0 7; do
  if [ "$selector" = 0 ]; then
    path=/pexlorkyc1.3/PexlorkycProcessor host=$DEFAULT_HOST
  else
    path=/pexlorkyc1.0/PexlorkycProcessor host=$ALTERNATE_HOST
  fi
  host_case pdr --selector "$selector"
  run_host pexlor-service --out RESULT pdr --selector "$selector" --xml "$WORK_WINDOWS\\request.xml"
  expect_equal "$host_status/$host_err" "0/pdr returned an answer" "an answer"
  expected="method=POST
path=$path
host=$host
content-type=text/xml
content-length=${#xml}
body=$xml"
  expect_equal "$host_result" "$expected" "the server's echo of the post"
done
expect_equal "$(wc -l <"$WORK/server-state/requests.log")" 2 "the server saw two requests"

host_case "pdr with the production trust settings, before the CA is a trusted root"
run_host pexlor-nativeca --out RESULT pdr --selector 0 --xml "$WORK_WINDOWS\\request.xml"
expect_equal "$host_status/$host_err/$host_result" "1/pdr returned an empty text/" "an empty text"
expect_equal "$(wc -l <"$WORK/server-state/requests.log")" 2 "no request went through the refused connection"
openssl x509 -in "$WORK/service-ca.pem" -outform DER -out "$WORK/service-ca.der"
add_status=0
timeout "$WINE_TIMEOUT" wine 'C:\pexlor\add-root-ca.exe' "$WORK_WINDOWS\\service-ca.der" >"$WORK/add-root.out" 2>&1 ||
  add_status=$?
expect_equal "$add_status/$(tr -d '\r' <"$WORK/add-root.out")" "0/added" "the CA is added to the ROOT store"
host_case "pdr with the production trust settings, the CA a trusted root"
run_host pexlor-nativeca --out RESULT pdr --selector 0 --xml "$WORK_WINDOWS\\request.xml"
expect_equal "$host_status/$host_err" "0/pdr returned an answer" "an answer"
expect_equal "$host_result" "method=POST
path=/pexlorkyc1.3/PexlorkycProcessor
host=$DEFAULT_HOST
content-type=text/xml
content-length=${#xml}
body=$xml" "the server's echo of the post"

# A peer that keeps sending: a followed redirect's endless body, endless
# trailers. The server logs each flood once it ends; complete=0 says the DLL
# hung up before taking it all.
for scenario in flood-redirect-chunked flood-trailers; do
  host_case "pdr against $scenario"
  : >"$WORK/server-state/floods.log"
  echo "$scenario" >"$WORK/server-state/scenario"
  run_host pexlor-service --out RESULT pdr --selector 0 --xml "$WORK_WINDOWS\\request.xml"
  expect_equal "$host_status/$host_err/$host_result" "1/pdr returned an empty text/" "an empty text"
  for _ in $(seq 1 100); do
    [ -s "$WORK/server-state/floods.log" ] && break
    sleep 0.1
  done
  expect_equal "$(sed -n 's/^sent=[0-9]* complete=\([01]\)$/\1/p' "$WORK/server-state/floods.log")" 0 \
    "the DLL hung up before the flood ended"
done
echo echo >"$WORK/server-state/scenario"

kill "$server_pid"
wait "$server_pid" || true
server_pid=""
host_case pdr with the server gone
run_host pexlor-service --out RESULT pdr --selector 0 --xml "$WORK_WINDOWS\\request.xml"
expect_equal "$host_status/$host_err/$host_result" "1/pdr returned an empty text/" "an empty text"
expect_equal "$(find "$WORK" -maxdepth 1 -name 'result*' | wc -l)" 0 "no --out file, nor a temporary one, is left"

if [ "$failures" -gt 0 ]; then
  echo "run-wine-flows: $failures check(s) failed" >&2
  exit 1
fi
echo "run-wine-flows: all Windows checks passed"
