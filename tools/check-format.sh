#!/usr/bin/env bash
# Checks that the tracked C and C++ sources keep the layout of .clang-format.
# Left out: the CMake templates (*.in), whose @NAME@ fields are no C++, and
# the fuzz regressions, which are inputs.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

mapfile -d '' sources < <(git ls-files -z -- '*.c' '*.cpp' '*.h' ':!:tests/fuzz/regressions/*')
[ "${#sources[@]}" -gt 0 ] || { echo "check-format: git lists no C or C++ source in $ROOT" >&2; exit 1; }
clang-format --version
clang-format --dry-run -Werror "${sources[@]}"
echo "==> ${#sources[@]} C and C++ sources laid out as .clang-format says"
