#!/usr/bin/env bash
# Loads the cross-built PexlorToken.dll under Wine with a small Windows host
# (host.c) in a fresh Wine prefix and judges what it reports: exports by name
# and by ordinal, cdecl stack handling, testFun, gtp against the configured
# value, and getHardDriveNumber against the serial that "vol C:" shows.
#   tests/windows/wine-smoke.sh [windows build folder]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build/windows}" && pwd)"
DLL="$BUILD/src/PexlorToken.dll"
CC="${MINGW_CC:-i686-w64-mingw32-gcc-posix}"

[ -f "$DLL" ] || { echo "wine-smoke: no $DLL (run tools/build-windows.sh)" >&2; exit 1; }
command -v wine >/dev/null || { echo "wine-smoke: wine not found (run tools/build-windows.sh)" >&2; exit 1; }

gtp_value="$(sed -n 's/^PEXLOR_GTP_VALUE:STRING=//p' "$BUILD/CMakeCache.txt" | tr 'A-F' 'a-f')"
[ -n "$gtp_value" ] || { echo "wine-smoke: no PEXLOR_GTP_VALUE in $BUILD/CMakeCache.txt" >&2; exit 1; }

mkdir -p "$BUILD/tests-windows"
HOST="$BUILD/tests-windows/host.exe"
"$CC" -std=c11 -Wall -Wextra -Werror -O2 -municode -static-libgcc -o "$HOST" "$ROOT/tests/windows/host.c"

export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=d"
WINEPREFIX="$(mktemp -d)"
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

wineboot -i >/dev/null 2>&1
mkdir -p "$WINEPREFIX/drive_c/pexlor"
cp "$DLL" "$HOST" "$WINEPREFIX/drive_c/pexlor/"

vol="$(wine cmd /c vol C: 2>/dev/null | tr -d '\r')"
serial_hex="$(sed -n 's/.*Serial Number is \([0-9A-Fa-f]\{4\}\)-\([0-9A-Fa-f]\{4\}\).*/\1\2/p' <<<"$vol")"
[ -n "$serial_hex" ] || { echo "wine-smoke: no serial number in 'vol C:' output: $vol" >&2; exit 1; }
serial="$(printf '%u' "0x$serial_hex")"

status=0
report="$(wine 'C:\pexlor\host.exe' 'C:\pexlor\PexlorToken.dll' 2>&1 | tr -d '\r')" || status=$?
echo "$report" | sed 's/^/      host: /'

failures=0
expect() {
  local key="$1" want="$2" got
  got="$(sed -n "s/^$key=//p" <<<"$report")"
  if [ "$got" = "$want" ]; then
    echo "ok:   $key=$want"
  else
    echo "FAIL: $key is '${got:-missing}', expected '$want'" >&2
    failures=$((failures + 1))
  fi
}

[ "$status" -eq 0 ] && echo "ok:   host exited 0" || { echo "FAIL: host exited $status" >&2; failures=$((failures + 1)); }
expect importPFX.result 0
expect importPFX.stackDrift -12
expect testFun.name 1
expect testFun.ordinal 1
expect gtp.name "$gtp_value"
expect gtp.ordinal "$gtp_value"
expect getHardDriveNumber.name "$serial"
expect getHardDriveNumber.ordinal "$serial"
expect unloaded 1

if [ "$failures" -gt 0 ]; then
  echo "wine-smoke: $failures check(s) failed" >&2
  exit 1
fi
echo "wine-smoke: all checks passed (volume serial $serial_hex = $serial)"
