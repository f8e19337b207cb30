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

echo "==> [windows] cryptoki 32-bit layout"
"$CXX" "${FLAGS[@]}" -x c++ - <<'CPP'
#include <cstddef>
#include "token/Cryptoki.h"

static_assert(sizeof(void*) == 4, "32-bit target");
static_assert(sizeof(CK_ULONG) == 4, "CK_ULONG is 32 bits");
static_assert(sizeof(CK_SLOT_ID) == 4 && sizeof(CK_SESSION_HANDLE) == 4 && sizeof(CK_OBJECT_HANDLE) == 4,
              "slot ids and handles are 32 bits");
static_assert(sizeof(CK_RV) == 4, "CK_RV is 32 bits");
static_assert(sizeof(CK_BBOOL) == 1, "CK_BBOOL is one byte");
static_assert(sizeof(CK_VERSION) == 2, "CK_VERSION");
static_assert(sizeof(CK_ATTRIBUTE) == 12, "CK_ATTRIBUTE");
static_assert(offsetof(CK_ATTRIBUTE, pValue) == 4 && offsetof(CK_ATTRIBUTE, ulValueLen) == 8, "CK_ATTRIBUTE");
static_assert(sizeof(CK_MECHANISM) == 12, "CK_MECHANISM");
static_assert(offsetof(CK_MECHANISM, pParameter) == 4 && offsetof(CK_MECHANISM, ulParameterLen) == 8,
              "CK_MECHANISM");
static_assert(sizeof(CK_TOKEN_INFO) == 160, "CK_TOKEN_INFO");
static_assert(offsetof(CK_TOKEN_INFO, flags) == 96, "CK_TOKEN_INFO flags");
static_assert(offsetof(CK_TOKEN_INFO, ulFreePrivateMemory) == 136, "CK_TOKEN_INFO memory counts");
static_assert(offsetof(CK_TOKEN_INFO, hardwareVersion) == 140, "CK_TOKEN_INFO versions");
static_assert(offsetof(CK_TOKEN_INFO, firmwareVersion) == 142, "CK_TOKEN_INFO versions");
static_assert(offsetof(CK_TOKEN_INFO, utcTime) == 144, "CK_TOKEN_INFO utcTime");
CPP

echo "==> [windows] compile check passed"
