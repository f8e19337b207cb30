#!/usr/bin/env bash
# Checks the hardening of a built Linux library: full RELRO (a GNU_RELRO
# segment and immediate binding), the stack protector (__stack_chk_fail
# imported), _FORTIFY_SOURCE (checked __*_chk calls imported), and no call of
# the library's own exports through the PLT, which a host could redirect.
# --no-fortify skips the _FORTIFY_SOURCE check (sanitizer and debug builds).
#   tools/check-linux-binary.sh [--no-fortify] path/to/libPexlorToken.so
set -euo pipefail

fortify=1
if [ "${1:-}" = --no-fortify ]; then
  fortify=0
  shift
fi
LIBRARY="${1:?usage: check-linux-binary.sh [--no-fortify] path/to/libPexlorToken.so}"
EXPORTS=(genCSR generateCSR getHardDriveNumber getTokenSerialDetails gtp importCert importPFX pdr testFun)

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

[ -f "$LIBRARY" ] || { echo "FAIL: no file $LIBRARY" >&2; exit 1; }
command -v readelf >/dev/null || { echo "FAIL: readelf not found" >&2; exit 1; }

program_headers="$(readelf -W -l "$LIBRARY")"
dynamic="$(readelf -W -d "$LIBRARY")"
symbols="$(readelf -W --dyn-syms "$LIBRARY")"
relocations="$(readelf -W -r "$LIBRARY")"

grep -q 'GNU_RELRO' <<<"$program_headers" && pass "GNU_RELRO segment" || fail "no GNU_RELRO segment"
if grep -Eq '\(BIND_NOW\)|\(FLAGS\).*\bNOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic"; then
  pass "immediate binding (BIND_NOW)"
else
  fail "no BIND_NOW or NOW flag: symbols are bound lazily"
fi
grep -Eq ' UND +__stack_chk_fail(@|$)' <<<"$symbols" && pass "stack protector (__stack_chk_fail)" ||
  fail "__stack_chk_fail is not imported: no stack protector"
mapfile -t checked < <(awk '$7 == "UND" && $8 ~ /^__[a-z_]+_chk(@|$)/ { sub(/@.*/, "", $8); print $8 }' <<<"$symbols" | sort -u)
if [ "$fortify" -eq 0 ]; then
  echo "      _FORTIFY_SOURCE not checked (--no-fortify)"
elif [ "${#checked[@]}" -gt 0 ]; then
  pass "_FORTIFY_SOURCE: ${checked[*]}"
else
  fail "no __*_chk function imported: not fortified"
fi

for name in "${EXPORTS[@]}"; do
  if awk -v name="$name" '$3 ~ /JUMP_SLO?T|GLOB_DAT/ && ($5 == name || $5 ~ "^" name "@") { found = 1 } END { exit !found }' \
    <<<"$relocations"; then
    fail "the library calls its export $name through a relocation a host can redirect"
  fi
done
[ "$failures" -gt 0 ] || pass "no relocation against the library's own exports"

if [ "$failures" -gt 0 ]; then
  echo "check-linux-binary: $failures check(s) failed for $LIBRARY" >&2
  exit 1
fi
echo "check-linux-binary: all checks passed for $LIBRARY"
