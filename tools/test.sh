#!/usr/bin/env bash
# Installs what is missing, then configures, builds and runs the whole suite
# twice: a normal build and an AddressSanitizer/UndefinedBehaviorSanitizer build.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/tools/install-deps.sh"
"$ROOT/tools/check-windows-compile.sh"

JOBS="$(nproc 2>/dev/null || echo 4)"

run_suite() {
  local name="$1"; shift
  local dir="$ROOT/build/$name"
  echo "==> [$name] configure"
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  echo "==> [$name] build"
  cmake --build "$dir" -j "$JOBS"
  echo "==> [$name] test"
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 600)
}

run_suite normal
# The end-to-end suites once more under valgrind's memcheck, on the normal build.
"$ROOT/tools/valgrind.sh" "$ROOT/build/normal"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
LSAN_OPTIONS="suppressions=$ROOT/tools/lsan-thirdparty.supp:print_suppressions=0" \
  run_suite sanitize -DPEXLOR_SANITIZE=ON

# libFuzzer targets (clang, ASan/UBSan): replay kept reproducers, then fuzz each
# for a bounded time.
"$ROOT/tools/fuzz.sh"

# The real 32-bit DLL: cross-built, its export table checked, its flows run
# under Wine. PEXLOR_SKIP_WINDOWS=1 skips it for quick local runs; CI never does.
if [ "${PEXLOR_SKIP_WINDOWS:-0}" != 1 ]; then
  echo "==> [windows] build, binary checks and Wine flows"
  "$ROOT/tests/windows/run-wine-flows.sh"
fi

echo "==> all suites passed"
