#!/usr/bin/env bash
# Compile-only check of the Windows platform layer and of the 32-bit cryptoki
# layout, with the 32-bit MinGW compiler.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CXX="${MINGW_CXX:-i686-w64-mingw32-g++}"
FLAGS=(-std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$ROOT/src")

if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "check-windows-compile: $CXX not found" >&2
  exit 1
fi

shopt -s nullglob
sources=("$ROOT"/src/platform/windows/*.cpp)
for source in "${sources[@]}"; do
  echo "==> [windows] ${source#"$ROOT"/}"
  "$CXX" "${FLAGS[@]}" "$source"
done

# The 32-bit layout is asserted in the header itself, on every Windows compile.
echo "==> [windows] cryptoki 32-bit layout and function list"
for header in token/Cryptoki.h token/ModuleExports.h; do
  "$CXX" "${FLAGS[@]}" -x c++ -include "$header" /dev/null
done

echo "==> [windows] compile check passed"
