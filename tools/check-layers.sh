#!/usr/bin/env bash
# Holds the include lines of src/ to the layering api -> token -> crypto ->
# common, each of them -> platform: a folder includes itself and the folders
# below it, never one above. The host's header (PexlorToken.h) belongs to api.
#   tools/check-layers.sh [SRC_DIR]
set -euo pipefail

SRC="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/src}"
declare -A allowed=(
  [api]="api token crypto common platform PexlorToken.h"
  [token]="token crypto common platform"
  [crypto]="crypto common platform"
  [common]="common platform"
  [platform]="platform"
)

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
done < <(grep -rHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$SRC" --include='*.h' --include='*.cpp' --include='*.in')

if [ "$failed" -ne 0 ]; then
  echo "check-layers: include lines break the layering api -> token -> crypto -> common, each -> platform" >&2
  exit 1
fi
echo "check-layers: every include of $SRC follows the layering"
