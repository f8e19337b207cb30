#!/usr/bin/env bash
# Builds the libFuzzer targets (and only them) with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer, replays the seeds and every
# kept reproducer, then fuzzes all targets side by side, each for the same
# time, from fresh working corpora. Any crash, leak, timeout or sanitizer
# report fails the run; its reproducer is copied to
# tests/fuzz/regressions/<target>/ to be kept.
#
#   PEXLOR_FUZZ_SECONDS  fuzzing time per target (default 60)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/fuzz"
SECONDS_PER_TARGET="${PEXLOR_FUZZ_SECONDS:-60}"
JOBS="$(nproc 2>/dev/null || echo 4)"
# The targets, as tests/fuzz/CMakeLists.txt lists them.
read -ra TARGETS <<<"$(sed -n 's/^set(PEXLOR_FUZZ_TARGETS \(.*\))$/\1/p' "$ROOT/tests/fuzz/CMakeLists.txt")"
[ "${#TARGETS[@]}" -gt 0 ] || { echo "fuzz: no targets in tests/fuzz/CMakeLists.txt" >&2; exit 1; }

for tool in clang clang++; do
  if ! command -v "$tool" >/dev/null; then
    echo "fuzz: $tool is missing; install clang and libclang-rt-14-dev" >&2
    exit 1
  fi
done

echo "==> [fuzz] configure"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPEXLOR_SANITIZE=ON -DPEXLOR_FUZZ=ON >/dev/null
echo "==> [fuzz] build ${TARGETS[*]}"
cmake --build "$BUILD" -j "$JOBS" --target "${TARGETS[@]/%/_fuzz}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$ROOT/tools/lsan-thirdparty.supp:print_suppressions=0"

echo "==> [fuzz] replay seeds and kept reproducers"
(cd "$BUILD" && ctest -L fuzz --output-on-failure -j "$JOBS")

WORK="$(mktemp -d "${TMPDIR:-/tmp}/pexlor-fuzz.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
# SoftHSM token folders of the import target go here too.
export TMPDIR="$WORK"

# All targets at once, each in its own folder with its own log.
fuzz_target() {
  local target="$1"
  mkdir -p "$WORK/$target/corpus" "$WORK/$target/artifacts"
  cd "$WORK/$target" && "$BUILD/tests/fuzz/${target}_fuzz" \
    -max_total_time="$SECONDS_PER_TARGET" -timeout=30 -rss_limit_mb=4096 -detect_leaks=1 \
    -print_final_stats=1 -artifact_prefix="$WORK/$target/artifacts/" \
    "$WORK/$target/corpus" "$BUILD/tests/fuzz/seeds/$target" >"$WORK/$target/log" 2>&1
}
echo "==> [fuzz] ${TARGETS[*]} side by side, ${SECONDS_PER_TARGET}s each"
declare -A pids
for target in "${TARGETS[@]}"; do
  fuzz_target "$target" & pids[$target]=$!
done

failed=()
for target in "${TARGETS[@]}"; do
  artifacts="$WORK/$target/artifacts"
  log="$WORK/$target/log"
  status=0
  wait "${pids[$target]}" || status=$?
  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  if [ "$status" -ne 0 ] || grep -qE 'ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|runtime error:' "$log"; then
    echo "fuzz: $target failed (exit $status); last lines of its log:" >&2
    tail -n 60 "$log" >&2
    kept="$ROOT/tests/fuzz/regressions/$target"
    mkdir -p "$kept"
    for reproducer in "$artifacts"/*; do
      [ -e "$reproducer" ] || continue
      cp "$reproducer" "$kept/"
      echo "fuzz: reproducer kept as ${kept#"$ROOT/"}/$(basename "$reproducer")" >&2
    done
    failed+=("$target")
  else
    echo "    $target: ${executions:-?} executions in ${SECONDS_PER_TARGET}s"
  fi
done

if [ "${#failed[@]}" -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "==> [fuzz] all targets passed"
