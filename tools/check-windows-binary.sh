#!/usr/bin/env bash
# Checks the cross-built PexlorToken.dll: a 32-bit x86 PE DLL, exactly the
# nine undecorated exports at ordinals 1 to 9 in alphabetical order, msvcrt.dll
# as its only C runtime, no DLL of the toolchain, OpenSSL or libcurl, and
# ASLR and DEP (DYNAMIC_BASE with a relocation table, NX_COMPAT).
#   tools/check-windows-binary.sh [path/to/PexlorToken.dll]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DLL="${1:-$ROOT/build/windows/src/PexlorToken.dll}"
OBJDUMP="${OBJDUMP:-i686-w64-mingw32-objdump}"
EXPORTS=(testFun gtp getHardDriveNumber pdr genCSR generateCSR getTokenSerialDetails importCert importPFX)

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

[ -f "$DLL" ] || { echo "FAIL: no file $DLL" >&2; exit 1; }
command -v "$OBJDUMP" >/dev/null || { echo "FAIL: $OBJDUMP not found" >&2; exit 1; }

kind="$(file -b "$DLL")"
if [[ "$kind" =~ ^PE32\ executable\ \(DLL\).*Intel\ 80386 ]]; then
  pass "file: $kind"
else
  fail "file reports '$kind', not a PE32 DLL for Intel 80386"
fi

headers="$("$OBJDUMP" -p "$DLL")"

# The export directory: its name, ordinal base, and the name table, whose
# bracketed number is the ordinal less the base.
export_table="$(sed -n '/^The Export Tables/,/^PE File Base Relocations/p' <<<"$headers")"
[ -n "$export_table" ] || fail "no export table"
dll_name="$(awk '$1 == "Name" && $2 ~ /^[0-9a-fA-F]+$/ { print $3 }' <<<"$export_table")"
base="$(awk '/^Ordinal Base/ { print $3 }' <<<"$export_table")"
address_count="$(awk '/^Export Address Table -- Ordinal Base/ { on = 1; next } on && /\+base\[/ { n++ } on && /^$/ { on = 0 } END { print n + 0 }' <<<"$export_table")"
mapfile -t named < <(awk -v base="${base:-0}" '
  /^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
  on && /^$/ { on = 0 }
  on { gsub(/[][]/, " "); print $1 + base, $2 }
' <<<"$export_table" | sort -n)

[ "$dll_name" = "PexlorToken.dll" ] && pass "export directory name $dll_name" ||
  fail "export directory names '$dll_name', not PexlorToken.dll"
[ "$address_count" -eq "${#EXPORTS[@]}" ] && pass "$address_count entries in the export address table" ||
  fail "$address_count entries in the export address table, expected ${#EXPORTS[@]}"
[ "${#named[@]}" -eq "${#EXPORTS[@]}" ] && pass "${#named[@]} named exports" ||
  fail "${#named[@]} named exports, expected ${#EXPORTS[@]}: ${named[*]:-none}"

mapfile -t alphabetical < <(printf '%s\n' "${EXPORTS[@]}" | LC_ALL=C sort)
for ((i = 0; i < ${#alphabetical[@]}; i++)); do
  want="$((i + 1)) ${alphabetical[i]}"
  got="${named[i]:-}"
  if [ "$got" = "$want" ]; then
    pass "ordinal $want"
  else
    fail "expected ordinal $want, found '${got:-nothing}'"
  fi
done
for entry in "${named[@]}"; do
  name="${entry#* }"
  [[ "$name" == _* || "$name" == *@* ]] && fail "decorated export name '$name'"
done

mapfile -t imports < <(awk '/DLL Name:/ { print tolower($3) }' <<<"$headers" | sort -u)
echo "      imports: ${imports[*]:-none}"
grep -qx 'msvcrt.dll' <<<"$(printf '%s\n' "${imports[@]}")" && pass "imports msvcrt.dll" ||
  fail "does not import msvcrt.dll"
for dll in "${imports[@]}"; do
  case "$dll" in
    ucrtbase*.dll | api-ms-win-crt-*.dll | msvcr[0-9]*.dll | msvcp*.dll | vcruntime*.dll | crtdll.dll)
      fail "imports another C runtime: $dll" ;;
    lib*.dll)
      fail "imports a DLL that should be linked in: $dll" ;;
  esac
done

# ASLR needs the relocation table to move the image; high-entropy ASLR is for
# 64-bit images only, so a PE32 DLL has no HIGH_ENTROPY_VA to check.
characteristics="$(awk '/^DllCharacteristics/ { on = 1; next } on && /^[[:space:]]+[A-Z_]+$/ { print $1; next } { on = 0 }' \
  <<<"$headers")"
for flag in DYNAMIC_BASE NX_COMPAT; do
  grep -qx "$flag" <<<"$characteristics" && pass "DllCharacteristics $flag" ||
    fail "DllCharacteristics lacks $flag (has: $(echo $characteristics))"
done
grep -q '^PE File Base Relocations' <<<"$headers" && pass "base relocation table" ||
  fail "no base relocation table: the DLL cannot be moved"

if [ "$failures" -gt 0 ]; then
  echo "check-windows-binary: $failures check(s) failed for $DLL" >&2
  exit 1
fi
echo "check-windows-binary: all checks passed for $DLL"
