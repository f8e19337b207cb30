#!/usr/bin/env bash
# Holds the include lines of src/ to the layering api -> token -> crypto ->
# common, each of them -> platform: a folder includes itself and the folders
# below it, never one above. The host's header (PexlorToken.h) belongs to api.
# The operating system stays in the platform implementations
# (src/platform/linux/, src/platform/windows/): everywhere else, the platform
# headers included, a header in angle brackets is a C++ standard header
# (<cstdio>, <string>) or one of the dependencies (<openssl/...>,
# <curl/...>), and no #if tests which system it is built for, but in the
# files listed below.
#   tools/check-layers.sh [SRC_DIR]
set -euo pipefail

SRC="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/src}"
[ -d "$SRC" ] || { echo "check-layers: no folder $SRC" >&2; exit 1; }
declare -A allowed=(
  [api]="api token crypto common platform PexlorToken.h"
  [token]="token crypto common platform"
  [crypto]="crypto common platform"
  [common]="common platform"
  [platform]="platform"
)
# Compile-time choices of a library's own interface, not services of the
# system: cryptoki's packing and calling convention on 32-bit Windows, and
# libcurl's native CA store in the DLL.
declare -A systemTestAllowed=(
  [token/Cryptoki.h]=1
  [api/WebServicePost.cpp]=1
)
SYSTEM_MACROS='_WIN32|_WIN64|WIN32|__WIN32__|__MINGW32__|__MINGW64__|__CYGWIN__|__linux__|__linux|__gnu_linux__|__unix__|__unix|__APPLE__|__MACH__'
SOURCES=(--include='*.h' --include='*.cpp' --include='*.in')

failed=0
while IFS= read -r line; do
  file="${line%%:*}"
  target="$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${line#*:}")"
  layer="${file#"$SRC"/}"; layer="${layer%%/*}"
  [ -n "${allowed[$layer]+set}" ] || { echo "check-layers: $file is in no known layer" >&2; failed=1; continue; }
  [[ "$target" == */* ]] && target="${target%%/*}"
  if [[ " ${allowed[$layer]} " != *" $target "* ]]; then
    echo "check-layers: $file ($layer) includes \"${line#*\"}" >&2
    failed=1
  fi
done < <(grep -rHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$SRC" "${SOURCES[@]}")

# True for a file of the platform implementations.
in_platform_implementation() {
  case "${1#"$SRC"/}" in
    platform/linux/* | platform/windows/*) return 0 ;;
    *) return 1 ;;
  esac
}

while IFS= read -r line; do
  file="${line%%:*}"
  in_platform_implementation "$file" && continue
  rest="${line#*:}"; number="${rest%%:*}"
  target="$(sed -E 's/^[^<]*<([^>]*)>.*/\1/' <<<"${rest#*:}")"
  if [[ "$target" =~ ^[a-z_0-9]+$ || "$target" =~ ^(openssl|curl)/[A-Za-z_0-9]+\.h$ ]]; then
    continue
  fi
  echo "check-layers: $file:$number includes <$target>, a system header outside src/platform/linux and src/platform/windows" >&2
  failed=1
done < <(grep -rHnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<' "$SRC" "${SOURCES[@]}")

while IFS= read -r line; do
  file="${line%%:*}"
  in_platform_implementation "$file" && continue
  [ -n "${systemTestAllowed[${file#"$SRC"/}]+set}" ] && continue
  rest="${line#*:}"
  echo "check-layers: $file:${rest%%:*} tests the system it is built for (${rest#*:}) outside src/platform/linux and src/platform/windows" >&2
  failed=1
done < <(grep -rHnE "^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif)\\b.*\\b($SYSTEM_MACROS)\\b" "$SRC" "${SOURCES[@]}")

if [ "$failed" -ne 0 ]; then
  echo "check-layers: include lines break the layering api -> token -> crypto -> common, each -> platform," \
    "or the operating system shows outside the platform implementations" >&2
  exit 1
fi
echo "check-layers: every include of $SRC follows the layering"
